// The command lines of both programs, run as separate processes: help and
// version on the programs and on every command, and usage errors (one line
// on stderr, exit 2).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e/Process.h"
#include "support/CaseName.h"
#include "support/ScratchDir.h"

namespace e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct ProgramRun {
    int code = -1;
    std::string out;
    std::string err;
};

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args) {
    testsupport::ScratchDir dir;
    Process process(program, args, dir.File("out"), dir.File("err"));
    ProgramRun run;
    run.code = process.Wait(std::chrono::seconds(30));
    run.out = testsupport::ReadWholeFile(dir.File("out"));
    run.err = testsupport::ReadWholeFile(dir.File("err"));
    return run;
}

struct Invocation {
    const char* name;
    std::string program;
    std::vector<std::string> words;  // the command, if any
    std::string shownAs;             // how the help's usage line names it
};

void PrintTo(const Invocation& c, std::ostream* os) {
    *os << c.name;
}

const Invocation kInvocations[] = {
    {"host", DBBACKUP_HOST_BIN, {}, "dbbackup-host"},
    {"ctl", DBBACKUPCTL_BIN, {}, "dbbackupctl"},
    {"ctl_backup", DBBACKUPCTL_BIN, {"backup"}, "dbbackupctl backup"},
    {"ctl_status", DBBACKUPCTL_BIN, {"status"}, "dbbackupctl status"},
    {"ctl_verify", DBBACKUPCTL_BIN, {"verify"}, "dbbackupctl verify"},
    {"ctl_announce", DBBACKUPCTL_BIN, {"announce"}, "dbbackupctl announce"},
    {"ctl_clear", DBBACKUPCTL_BIN, {"clear"}, "dbbackupctl clear"},
    {"ctl_clean_env", DBBACKUPCTL_BIN, {"clean-env"}, "dbbackupctl clean-env"},
    {"ctl_cancel", DBBACKUPCTL_BIN, {"cancel"}, "dbbackupctl cancel"},
};

class HelpAndVersion : public ::testing::TestWithParam<Invocation> {
protected:
    ProgramRun With(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = GetParam().words;
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProgram(GetParam().program, args);
    }
};

TEST_P(HelpAndVersion, HelpGoesToStdoutWithOptionsExitCodesAndAnExample) {
    const ProgramRun help = With({"--help"});
    EXPECT_EQ(help.code, 0) << help.err;
    EXPECT_EQ(help.err, "");
    EXPECT_THAT(help.out, StartsWith("usage: " + GetParam().shownAs + " "));
    EXPECT_THAT(help.out, HasSubstr("\noptions:\n"));
    EXPECT_THAT(help.out, HasSubstr("  -h, --help "));
    EXPECT_THAT(help.out, HasSubstr("\nexit codes:\n"));
    EXPECT_THAT(help.out, HasSubstr("\nexample:\n  " + GetParam().shownAs.substr(0, GetParam().shownAs.find(' '))));
    // The short form says the same; so does help beside an option that would
    // be an error.
    EXPECT_EQ(With({"-h"}).out, help.out);
    const ProgramRun besideBogus = With({"--bogus", "--help"});
    EXPECT_EQ(besideBogus.code, 0);
    EXPECT_EQ(besideBogus.out, help.out);
}

TEST_P(HelpAndVersion, VersionNamesTheToolAndTheLibrary) {
    for (const char* flag : {"--version", "-V"}) {
        const ProgramRun version = With({flag});
        EXPECT_EQ(version.code, 0) << flag << ": " << version.err;
        const std::string program = GetParam().shownAs.substr(0, GetParam().shownAs.find(' '));
        EXPECT_THAT(version.out, StartsWith(program + " " DBBACKUP_TEST_PROJECT_VERSION "\n")) << flag;
        EXPECT_THAT(version.out, HasSubstr(DBBACKUP_TEST_LIBRARY_SONAME)) << flag;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, HelpAndVersion, ::testing::ValuesIn(kInvocations), test_support::CaseName<Invocation>);

struct UsageCase {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string says;    // in the one line on stderr
    std::string helpOf;  // the help the line points to
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

const UsageCase kUsageCases[] = {
    {"no_command", DBBACKUPCTL_BIN, {}, "missing command", "dbbackupctl"},
    {"unknown_command", DBBACKUPCTL_BIN, {"restore"}, "unknown command restore", "dbbackupctl"},
    {"unknown_program_option", DBBACKUPCTL_BIN, {"--bogus"}, "unknown option --bogus", "dbbackupctl"},
    {"unknown_option", DBBACKUPCTL_BIN, {"backup", "--bogus"}, "unknown option --bogus", "dbbackupctl backup"},
    {"unknown_short_option", DBBACKUPCTL_BIN, {"status", "-x"}, "unknown option -x", "dbbackupctl status"},
    {"missing_value", DBBACKUPCTL_BIN, {"announce", "--db"}, "option --db needs a value", "dbbackupctl announce"},
    {"value_for_a_switch", DBBACKUPCTL_BIN, {"status", "--db=x", "--json=yes"}, "option --json takes no value",
     "dbbackupctl status"},
    {"missing_required", DBBACKUPCTL_BIN, {"backup", "--out=/tmp/x", "--socket=/tmp/s"}, "option --db is required",
     "dbbackupctl backup"},
    {"no_hosts", DBBACKUPCTL_BIN, {"backup", "--db=/tmp/x", "-o", "/tmp/y"}, "needs at least one host",
     "dbbackupctl backup"},
    {"bad_number", DBBACKUPCTL_BIN, {"announce", "--db=/tmp/x", "--ago=soon"}, "--ago must be a whole number",
     "dbbackupctl announce"},
    {"missing_positional", DBBACKUPCTL_BIN, {"verify"}, "missing argument BACKUP", "dbbackupctl verify"},
    {"extra_positional", DBBACKUPCTL_BIN, {"verify", "a", "b"}, "unexpected argument b", "dbbackupctl verify"},
    {"missing_hosts_file", DBBACKUPCTL_BIN, {"status", "--hosts=/nonexistent/hosts"},
     "cannot read the hosts file /nonexistent/hosts: No such file or directory", "dbbackupctl status"},
    {"host_without_address", DBBACKUP_HOST_BIN, {"--db=/tmp/x"}, "option --listen (or --socket) is required",
     "dbbackup-host"},
    {"host_unknown_option", DBBACKUP_HOST_BIN, {"--socket=/tmp/s", "--db=/tmp/x", "--color"},
     "unknown option --color", "dbbackup-host"},
    {"host_bad_number", DBBACKUP_HOST_BIN, {"--socket=/tmp/s", "--db=/tmp/x", "--workers=-1"},
     "--workers must be a whole number from 0 to 256", "dbbackup-host"},
};

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, OneLineSayingWhatAndWhereToGetHelpAndExitTwo) {
    const UsageCase& c = GetParam();
    const ProgramRun run = RunProgram(c.program, c.args);
    EXPECT_EQ(run.code, 2) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith(c.helpOf + ": "));
    EXPECT_THAT(run.err, HasSubstr(c.says));
    EXPECT_THAT(run.err, EndsWith("; see '" + c.helpOf + " --help'\n"));
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "more than one line: " << run.err;
}

INSTANTIATE_TEST_SUITE_P(Programs, UsageErrors, ::testing::ValuesIn(kUsageCases), test_support::CaseName<UsageCase>);

// "--" ends the options: a backup whose name starts with a dash is a backup,
// not an option (there is none there, so verify fails, with exit 1).
TEST(CommandLine, DoubleDashEndsTheOptions) {
    const ProgramRun run = RunProgram(DBBACKUPCTL_BIN, {"verify", "--", "--json"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("--json: NOT verified"));
}

}  // namespace
}  // namespace e2e
