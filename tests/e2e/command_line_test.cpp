// The command lines of both programs, run as separate processes: help and
// version on the programs and on every command, and usage errors (one line
// on stderr, exit 2).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/Process.h"
#include "tools/common/Sqlite.h"
#include "tools/ctl/Manifest.h"
#include "support/CaseName.h"
#include "support/ScratchDir.h"

namespace e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the two command-line programs from outside, as a shell would: RunProgram starts a real
// process, waits for it, and hands back its exit code and both output streams for the tests to
// compare. Most checks are table-driven: rows of invocations, usage mistakes and period units feed
// parameterized tests, so a new case usually needs a new row and no new test body. Each run
// captures its output in a scratch directory of its own, so runs share only the paths that a test
// passes to them. The plain tests at the end cover the end-of-options marker and a chain of
// restores in which the second run depends on the file left by the first.
bool FileExistsAt(const std::string& path) {
    struct stat st;
    // A failing stat for whatever reason counts as "not there", so a path inside a directory that
    // cannot be entered also gives false.
    return ::stat(path.c_str(), &st) == 0;
}

struct ProgramRun {
    // Starts at -1, which no exited process can report, as exit statuses run from 0 to 255.
    int code = -1;
    std::string out;
    std::string err;
};

// Runs one program to its end and returns what it left behind. The output goes to files rather
// than pipes, so a long help text cannot block the child while nobody reads. The contents are
// copied into strings because the scratch directory object dies on return.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {}) {
    testsupport::ScratchDir dir;
    Process process(program, args, dir.File("out"), dir.File("err"), env);
    ProgramRun run;
    // The wait must come before the reads: until the process has ended, its output files may be
    // incomplete.
    run.code = process.Wait(std::chrono::seconds(30));
    run.out = testsupport::ReadWholeFile(dir.File("out"));
    run.err = testsupport::ReadWholeFile(dir.File("err"));
    return run;
}

// One way of calling a program. The first word of shownAs must be the program's own name, because
// the tests cut it at the first space to get the name without the command.
struct Invocation {
    const char* name;
    std::string program;
    std::vector<std::string> words;  // the command, if any
    std::string shownAs;             // how the help's usage line names it
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Invocation. Without it a failure would show the struct as raw bytes.
void PrintTo(const Invocation& c, std::ostream* os) {
    *os << c.name;
}

// The case names use underscores because GoogleTest test names allow no dash; the real command
// word stands in the third column, as in ctl_clean_env with "clean-env". A new command gets its
// help and version checks by a row here.
const Invocation kInvocations[] = {
    {"host", DBBACKUP_HOST_BIN, {}, "dbbackup-host"},
    {"ctl", DBBACKUPCTL_BIN, {}, "dbbackupctl"},
    {"ctl_backup", DBBACKUPCTL_BIN, {"backup"}, "dbbackupctl backup"},
    {"ctl_status", DBBACKUPCTL_BIN, {"status"}, "dbbackupctl status"},
    {"ctl_verify", DBBACKUPCTL_BIN, {"verify"}, "dbbackupctl verify"},
    {"ctl_restore", DBBACKUPCTL_BIN, {"restore"}, "dbbackupctl restore"},
    {"ctl_announce", DBBACKUPCTL_BIN, {"announce"}, "dbbackupctl announce"},
    {"ctl_clear", DBBACKUPCTL_BIN, {"clear"}, "dbbackupctl clear"},
    {"ctl_clean_env", DBBACKUPCTL_BIN, {"clean-env"}, "dbbackupctl clean-env"},
    {"ctl_cancel", DBBACKUPCTL_BIN, {"cancel"}, "dbbackupctl cancel"},
    {"ctl_list", DBBACKUPCTL_BIN, {"list"}, "dbbackupctl list"},
    {"ctl_forget", DBBACKUPCTL_BIN, {"forget"}, "dbbackupctl forget"},
};

class HelpAndVersion : public ::testing::TestWithParam<Invocation> {
protected:
    // Puts the extra arguments after the command word: for ctl_backup, {"--help"} becomes "backup
    // --help", while for the bare programs it is the only argument.
    ProgramRun With(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = GetParam().words;
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProgram(GetParam().program, args);
    }
};

// No required option is passed, so this also shows that help comes before the check for them:
// "backup --help" succeeds although backup without --db is a usage error.
TEST_P(HelpAndVersion, HelpGoesToStdoutWithOptionsExitCodesAndAnExample) {
    const ProgramRun help = With({"--help"});
    EXPECT_EQ(help.code, 0) << help.err;
    EXPECT_EQ(help.err, "");
    EXPECT_THAT(help.out, StartsWith("usage: " + GetParam().shownAs + " "));
    // The line breaks on both sides make this match a heading on a line of its own, not the word
    // somewhere in the text.
    EXPECT_THAT(help.out, HasSubstr("\noptions:\n"));
    EXPECT_THAT(help.out, HasSubstr("  -h, --help "));
    EXPECT_THAT(help.out, HasSubstr("\nexit codes:\n"));
    // Cuts shownAs to the program name: "dbbackupctl backup" gives "dbbackupctl". For
    // "dbbackup-host" find returns npos and substr keeps the whole string. The example therefore
    // only has to begin with the program, not with the command under test.
    EXPECT_THAT(help.out, HasSubstr("\nexample:\n  " + GetParam().shownAs.substr(0, GetParam().shownAs.find(' '))));
    // The short form says the same; so does help beside an option that would
    // be an error.
    EXPECT_EQ(With({"-h"}).out, help.out);
    // The unknown option stands first on purpose: a parser that stopped at the first error would
    // never reach --help. Alone, the same option is a usage error in the table below.
    const ProgramRun besideBogus = With({"--bogus", "--help"});
    EXPECT_EQ(besideBogus.code, 0);
    EXPECT_EQ(besideBogus.out, help.out);
}

TEST_P(HelpAndVersion, VersionNamesTheToolAndTheLibrary) {
    for (const char* flag : {"--version", "-V"}) {
        const ProgramRun version = With({flag});
        EXPECT_EQ(version.code, 0) << flag << ": " << version.err;
        const std::string program = GetParam().shownAs.substr(0, GetParam().shownAs.find(' '));
        // The literals are joined at compile time, so the version macro must expand to a string
        // literal. The closing line break keeps a longer version, such as one with a suffix, from
        // matching.
        EXPECT_THAT(version.out, StartsWith(program + " " DBBACKUP_TEST_PROJECT_VERSION "\n")) << flag;
        EXPECT_THAT(version.out, HasSubstr(DBBACKUP_TEST_LIBRARY_SONAME)) << flag;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, HelpAndVersion, ::testing::ValuesIn(kInvocations), test_support::CaseName<Invocation>);

// One mistaken call and the message it must give. helpOf is the narrowest help that applies: an
// unknown command points to the program's help, a mistake after a known command to that command's
// help.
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

// Some rows hold two mistakes and so fix which is reported first: "backup --bogus" also lacks
// --db, yet the unknown option must be named. Messages use the long option name even when the
// short one was typed, as with -o and --out. Range rows sit just past the limit: port 65536 after
// 65535, --trace-keep 1001 after 1000.
const UsageCase kUsageCases[] = {
    {"no_command", DBBACKUPCTL_BIN, {}, "missing command", "dbbackupctl"},
    {"unknown_command", DBBACKUPCTL_BIN, {"rewind"}, "unknown command rewind", "dbbackupctl"},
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
    {"value_looks_like_an_option", DBBACKUPCTL_BIN, {"announce", "--db", "-1"},
     "option --db needs a value, not '-1', which looks like an option (write ./-1", "dbbackupctl announce"},
    {"out_without_its_value", DBBACKUPCTL_BIN, {"backup", "--db=/tmp/x", "--socket=/tmp/s", "-o", "--json"},
     "option --out needs a value, not '--json'", "dbbackupctl backup"},
    {"host_value_looks_like_an_option", DBBACKUP_HOST_BIN, {"--socket", "-s", "--db=/tmp/x"},
     "option --socket needs a value, not '-s'", "dbbackup-host"},
    {"one_address_under_two_names", DBBACKUPCTL_BIN,
     {"backup", "--db=/tmp/x", "-o", "/tmp/y", "--socket", "a=/run/h.sock", "--socket", "b=/run//h.sock"},
     "the hosts a and b have one address, /run//h.sock", "dbbackupctl backup"},
    {"missing_positional", DBBACKUPCTL_BIN, {"verify"}, "missing argument BACKUP", "dbbackupctl verify"},
    {"extra_positional", DBBACKUPCTL_BIN, {"verify", "a", "b"}, "unexpected argument b", "dbbackupctl verify"},
    {"restore_without_to", DBBACKUPCTL_BIN, {"restore", "/tmp/x"}, "--to is required", "dbbackupctl restore"},
    {"missing_hosts_file", DBBACKUPCTL_BIN, {"status", "--hosts=/nonexistent/hosts"},
     "cannot read the hosts file /nonexistent/hosts: No such file or directory", "dbbackupctl status"},
    {"host_without_address", DBBACKUP_HOST_BIN, {"--db=/tmp/x"}, "option --listen (or --socket) is required",
     "dbbackup-host"},
    {"host_unknown_option", DBBACKUP_HOST_BIN, {"--socket=/tmp/s", "--db=/tmp/x", "--color"},
     "unknown option --color", "dbbackup-host"},
    {"host_bad_number", DBBACKUP_HOST_BIN, {"--socket=/tmp/s", "--db=/tmp/x", "--workers=-1"},
     "--workers must be a whole number from 0 to 256", "dbbackup-host"},
    {"host_trace_keep_alone", DBBACKUP_HOST_BIN, {"--socket=/tmp/s", "--db=/tmp/x", "--trace-keep=3"},
     "option --trace-keep needs --trace-max-size", "dbbackup-host"},
    {"host_metrics_without_port", DBBACKUP_HOST_BIN, {"--socket=/tmp/s", "--db=/tmp/x", "--metrics-listen=127.0.0.1"},
     "--metrics-listen must be IPV4:PORT or [IPV6]:PORT", "dbbackup-host"},
    {"host_metrics_host_name", DBBACKUP_HOST_BIN, {"--socket=/tmp/s", "--db=/tmp/x", "--metrics-listen=localhost:9100"},
     "--metrics-listen must be IPV4:PORT or [IPV6]:PORT", "dbbackup-host"},
    {"host_metrics_port_too_high", DBBACKUP_HOST_BIN,
     {"--socket=/tmp/s", "--db=/tmp/x", "--metrics-listen=127.0.0.1:65536"},
     "--metrics-listen must be IPV4:PORT or [IPV6]:PORT", "dbbackup-host"},
    {"host_metrics_port_suffix", DBBACKUP_HOST_BIN,
     {"--socket=/tmp/s", "--db=/tmp/x", "--metrics-listen=127.0.0.1:9100s"},
     "--metrics-listen must be IPV4:PORT or [IPV6]:PORT", "dbbackup-host"},
    {"host_trace_size_without_file", DBBACKUP_HOST_BIN, {"--socket=/tmp/s", "--db=/tmp/x", "--trace-max-size=1M"},
     "option --trace-max-size needs a trace file", "dbbackup-host"},
    {"host_trace_size_unreadable", DBBACKUP_HOST_BIN,
     {"--socket=/tmp/s", "--db=/tmp/x", "--trace-file=/tmp/t", "--trace-max-size=12X"},
     "--trace-max-size must be a size from 1K to 1024G", "dbbackup-host"},
    {"host_trace_keep_out_of_range", DBBACKUP_HOST_BIN,
     {"--socket=/tmp/s", "--db=/tmp/x", "--trace-file=/tmp/t", "--trace-max-size=1M", "--trace-keep=1001"},
     "--trace-keep must be a whole number from 0 to 1000", "dbbackup-host"},
};

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, OneLineSayingWhatAndWhereToGetHelpAndExitTwo) {
    const UsageCase& c = GetParam();
    const ProgramRun run = RunProgram(c.program, c.args);
    EXPECT_EQ(run.code, 2) << run.out << run.err;
    // A usage error must leave stdout empty, so that a script reading results from it gets nothing
    // to misread.
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith(c.helpOf + ": "));
    EXPECT_THAT(run.err, HasSubstr(c.says));
    EXPECT_THAT(run.err, EndsWith("; see '" + c.helpOf + " --help'\n"));
    // The first line break must be the last character. Empty output would pass this line alone,
    // since find gives npos and 0 - 1 wraps to the same value; the StartsWith and EndsWith checks
    // above exclude that.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "more than one line: " << run.err;
}

INSTANTIATE_TEST_SUITE_P(Programs, UsageErrors, ::testing::ValuesIn(kUsageCases), test_support::CaseName<UsageCase>);

// DBBACKUP_LOGTASK_PERIOD_UNIT_MS as both programs read it: a value the
// library would silently replace by its default is refused (the host and
// the controller must agree on it), and so is a unit with which no backup
// could pass the hold check (the controller refuses it before it announces
// anything; up to 39866 ms a backup can pass).
struct PeriodUnitCase {
    const char* name;
    std::string value;
    std::string says;  // empty: accepted (the controller goes on to its next check)
};

void PrintTo(const PeriodUnitCase& c, std::ostream* os) {
    *os << c.name;
}

// Ends inside the opening quote: a row adds its value and the closing quote, so "abc" is expected
// back as 'abc'. The test also uses this text as a prefix to tell a malformed value from a unit
// that is merely too long.
constexpr char kNotAUnit[] =
    "DBBACKUP_LOGTASK_PERIOD_UNIT_MS must be a whole number of milliseconds from 1 to 3600000 (digits only), got '";

// The values lie on both sides of two limits. 3600001 is outside the accepted range, while 3600000
// is inside it and fails only the hold check; 39867 and 39866 are the last refused and first
// accepted by that check. "+5" and " 5" are forms that strtol would take, and the twenty nines do
// not fit in 64 bits.
const PeriodUnitCase kPeriodUnitCases[] = {
    {"letters", "abc", std::string(kNotAUnit) + "abc'"},
    {"zero", "0", std::string(kNotAUnit) + "0'"},
    {"negative", "-5", std::string(kNotAUnit) + "-5'"},
    {"exponent", "1e3", std::string(kNotAUnit) + "1e3'"},
    {"plus_sign", "+5", std::string(kNotAUnit) + "+5'"},
    {"blank_before", " 5", std::string(kNotAUnit) + " 5'"},
    {"above_an_hour", "3600001", std::string(kNotAUnit) + "3600001'"},
    {"overflowing", "99999999999999999999", std::string(kNotAUnit) + "99999999999999999999'"},
    {"an_hour_no_backup_can_pass", "3600000", "with a period unit of 3600000 ms no backup can pass the hold check"},
    {"just_too_long", "39867", "with a period unit of 39867 ms no backup can pass the hold check"},
    {"longest_that_can_pass", "39866", ""},
    {"one_ms", "1", ""},
    {"empty_is_the_default", "", ""},
};

class PeriodUnit : public ::testing::TestWithParam<PeriodUnitCase> {};

// The backup command is run for each row. The other two runs follow only for malformed values,
// because the hold check concerns a backup and is not expected of clean-env or the host.
TEST_P(PeriodUnit, BothProgramsRefuseWhatTheHostsWouldNotUse) {
    const PeriodUnitCase& c = GetParam();
    const std::map<std::string, std::string> env = {{"DBBACKUP_LOGTASK_PERIOD_UNIT_MS", c.value}};
    testsupport::ScratchDir dir;
    // No host is given: an accepted unit ends at the check that follows.
    const ProgramRun backup =
        RunProgram(DBBACKUPCTL_BIN, {"backup", "--db", dir.File("app.db"), "-o", dir.File("out.db")}, env);
    // Accepted units end with exit 2 as well, because of the missing host, so only the message
    // below tells the two outcomes apart.
    EXPECT_EQ(backup.code, 2) << backup.err;
    EXPECT_THAT(backup.err, HasSubstr(c.says.empty() ? "backup needs at least one host" : c.says));
    // The database does not exist beforehand, so its absence afterwards shows that the controller
    // stopped before creating it.
    EXPECT_FALSE(FileExistsAt(dir.File("app.db"))) << "something was announced";

    // rfind with position 0 looks only at the start of the string, which makes this a "starts
    // with" test. It is false for the hold check's message and for the empty text of accepted
    // units.
    const bool badValue = c.says.rfind(kNotAUnit, 0) == 0;
    if (!badValue) return;
    // Nothing listens on this socket, so the unit's message with exit 2 shows that the value is
    // refused rather than a failed connection being reported.
    const ProgramRun cleanEnv = RunProgram(DBBACKUPCTL_BIN, {"clean-env", "--socket", dir.File("none.sock")}, env);
    EXPECT_EQ(cleanEnv.code, 2) << cleanEnv.err;
    EXPECT_THAT(cleanEnv.err, HasSubstr(c.says));
    // Both the socket and the database are given, so that the refusal can be put down to the unit.
    // A host that accepted the value would keep running instead of exiting by itself.
    const ProgramRun host =
        RunProgram(DBBACKUP_HOST_BIN, {"--socket", dir.File("h.sock"), "--db", dir.File("host.db")}, env);
    EXPECT_EQ(host.code, 2) << host.err;
    EXPECT_THAT(host.err, HasSubstr(c.says));
    // No socket file means that the host gave up before it bound its address.
    EXPECT_FALSE(FileExistsAt(dir.File("h.sock")));
}

INSTANTIATE_TEST_SUITE_P(Values, PeriodUnit, ::testing::ValuesIn(kPeriodUnitCases),
                         test_support::CaseName<PeriodUnitCase>);

// "--" ends the options: a backup whose name starts with a dash is a backup,
// not an option (there is none there, so verify fails, with exit 1).
TEST(CommandLine, DoubleDashEndsTheOptions) {
    // Without the "--", --json would be read as an option and verify would have no BACKUP
    // argument, which is a usage error with exit 2 instead of 1.
    const ProgramRun run = RunProgram(DBBACKUPCTL_BIN, {"verify", "--", "--json"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    // The name comes back in a plain text line, which also shows that it did not switch the output
    // to JSON.
    EXPECT_THAT(run.out, HasSubstr("--json: NOT verified"));
}

// restore --json prints one object, restored or not; a failed restore
// leaves nothing at --to.
TEST(CommandLine, RestoreJsonOnSuccessAndFailure) {
    testsupport::ScratchDir dir;
    const std::string backup = dir.File("app.db");
    {
        // The inner scope ends the connection's life before the manifest is written and the file
        // is hashed.
        tools::SqliteDb db(backup, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
        db.Exec("CREATE TABLE work_rows(x)");
        db.Exec("INSERT INTO work_rows VALUES (1), (2)");
    }
    // The backup is made by hand, so its manifest is too. The counts are taken from the file
    // itself, here 2 rows in work_rows, so manifest and file agree.
    ctl::WriteManifest(backup, nlohmann::json::object(), ctl::CountTableRows(backup));

    const ProgramRun good = RunProgram(DBBACKUPCTL_BIN, {"restore", backup, "--to", dir.File("restored.db"), "--json"});
    EXPECT_EQ(good.code, 0) << good.out << good.err;
    // parse throws on text before or after the object, so it also checks that stdout holds one
    // JSON value and nothing else.
    const nlohmann::json report = nlohmann::json::parse(good.out);
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["to"], dir.File("restored.db"));
    EXPECT_EQ(report["sha256"], ctl::Sha256OfFile(backup));
    // The count is read from the restored file itself, not from the report; at() throws if the
    // table did not come across.
    EXPECT_EQ(ctl::CountTableRows(dir.File("restored.db")).at("work_rows"), 2);

    // Again onto the same file: refused, the file stays the restored one.
    const ProgramRun again = RunProgram(DBBACKUPCTL_BIN, {"restore", backup, "--to", dir.File("restored.db"), "--json"});
    // An existing target is a failed run, exit 1, and not a usage error, exit 2: the command line
    // itself was right.
    EXPECT_EQ(again.code, 1) << again.out << again.err;
    const nlohmann::json refused = nlohmann::json::parse(again.out);
    EXPECT_EQ(refused["ok"], false);
    // The problems are searched as dumped text, so the check does not depend on their number or
    // order.
    EXPECT_THAT(refused["problems"].dump(), HasSubstr("exists already"));
    // Equal hashes show that the refusal left the target alone and that the first restore had
    // copied the backup byte for byte.
    EXPECT_EQ(ctl::Sha256OfFile(dir.File("restored.db")), ctl::Sha256OfFile(backup));

    // A backup that does not exist must still be reported as JSON on stdout, so a caller can parse
    // the result of a failure in the same way.
    const ProgramRun missing =
        RunProgram(DBBACKUPCTL_BIN, {"restore", dir.File("none.db"), "--to", dir.File("other.db"), "--json"});
    EXPECT_EQ(missing.code, 1) << missing.out << missing.err;
    EXPECT_EQ(nlohmann::json::parse(missing.out)["ok"], false);
    EXPECT_FALSE(FileExistsAt(dir.File("other.db")));
}

}  // namespace
}  // namespace e2e
