// --json on every command of dbbackupctl: one JSON object on stdout, on
// success and on failure (a usage error too), with the exit code in it; list
// and verify --repo print an array of such objects on success.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/DrillFixture.h"
#include "support/CaseName.h"

namespace e2e {
namespace {

// Checks that what dbbackupctl prints on stdout under --json parses and agrees with the exit code
// of the run. A table of failing command lines feeds one parameterized test, which puts the test's
// own directory into the arguments, runs the command and compares the printed object with the exit
// code and stderr. Two further tests start a host and walk through lists of commands that must
// succeed. Their steps run in order within one test and share its database, so a later step can
// depend on what an earlier one left behind.
struct FailureCase {
    const char* name;
    std::vector<std::string> args;  // "DIR/" is replaced by the test's directory
    int code;
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// FailureCase; without it a failing case would be shown as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

// The flag's place varies on purpose: alone without a command, after an unknown command, in its
// short form -j, and before an option that lacks its value. JSON is expected even where parsing
// the command line fails.
const FailureCase kFailures[] = {
    {"program_option", {"--json"}, 2},
    {"unknown_command", {"nosuch", "--json"}, 2},
    {"unknown_option", {"backup", "--json", "--bogus"}, 2},
    {"short_json", {"verify", "-j"}, 2},
    {"missing_required_found_late", {"announce", "--json"}, 2},
    {"missing_hosts_file", {"status", "--json", "--hosts", "DIR/none"}, 2},
    {"backup_check", {"backup", "--json", "--db", "DIR/none.db", "-o", "DIR/b.db", "--socket", "DIR/h.sock"}, 2},
    {"verify_missing", {"verify", "--json", "DIR/none.db"}, 1},
    {"announce_unwritable", {"announce", "--json", "--db", "DIR/no/dir.db"}, 1},
    {"clear_unwritable", {"clear", "--json", "--db", "DIR/no/dir.db"}, 1},
    {"clean_env_no_host", {"clean-env", "--json", "--socket", "DIR/none.sock", "--wait-limit", "5"}, 1},
    {"cancel_no_host", {"cancel", "--json", "--socket", "DIR/none.sock"}, 1},
    {"restore_missing", {"restore", "--json", "DIR/none.db", "--to", "DIR/r.db"}, 1},
    {"restore_without_to", {"restore", "--json", "DIR/none.db"}, 2},
    {"restore_unknown_entry", {"restore", "--json", "--repo", "DIR/", "nosuch", "--to", "DIR/r.db"}, 1},
    {"restore_start_sqlite", {"restore", "--json", "--start", "DIR/none.db", "--to", "DIR/r.db"}, 2},
    {"status_no_host", {"status", "--json", "--socket", "DIR/none.sock"}, 1},
    {"list_unreadable", {"list", "--json", "--repo", "DIR/none"}, 1},
    {"list_option_without_value", {"list", "--json", "--repo"}, 2},
    {"forget_no_rule", {"forget", "--json", "--repo", "DIR/"}, 2},
    {"forget_bad_now", {"forget", "--json", "--repo", "DIR/", "--keep-last", "1", "--now", "yesterday"}, 2},
    {"forget_no_repository", {"forget", "--json", "--repo", "DIR/none", "--keep-last", "1"}, 1},
    {"verify_repo_unreadable", {"verify", "--json", "--repo", "DIR/none"}, 1},
    {"verify_latest_without_repo", {"verify", "--json", "--latest", "DIR/none.db"}, 2},
    {"backup_out_and_repo", {"backup", "--json", "--db", "DIR/a.db", "-o", "DIR/b.db", "--repo", "DIR/", "--socket",
                             "DIR/h.sock"}, 2},
};

// WithParamInterface adds just the parameter, because DrillFixture already brings the gtest base
// class; TestWithParam would bring in a second one.
class JsonFailure : public DrillFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(JsonFailure, IsOneObjectWithTheExitCodeAndTheMessage) {
    // A copy, since GetParam() gives a const reference and the placeholders are rewritten below.
    std::vector<std::string> args = GetParam().args;
    for (std::string& arg : args) {
        // Only a leading "DIR/" counts: "DIR/none.db" becomes the path of "none.db" in the test's
        // directory, while "--json" passes unchanged.
        if (arg.rfind("DIR/", 0) == 0) arg = m_dir.File(arg.substr(4));
    }
    const CtlResult run = RunCtl(args, "run");
    EXPECT_EQ(run.code, GetParam().code) << run.out << run.err;
    // With exceptions off, text that doesn't parse gives a discarded value, which is no object and
    // so fails the next check. Anything but whitespace after the object is a parse error too,
    // which is what holds stdout to a single object.
    const nlohmann::json object = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(object.is_object()) << "stdout: " << run.out << "\nstderr: " << run.err;
    // The default of -1 makes a missing field fail, as the table expects 1 or 2.
    EXPECT_EQ(object.value("exit_code", -1), run.code) << run.out;
    // The message, also on stderr as without --json.
    if (object.contains("error")) {
        // The conversion to std::string below would throw on another type, so the test stops here
        // first.
        ASSERT_TRUE(object["error"].is_string()) << run.out;
        const std::string message = object["error"];
        EXPECT_FALSE(message.empty());
        EXPECT_THAT(run.err, ::testing::HasSubstr(message));
        // The default is the opposite of the wanted value, so an object without "ok" fails as
        // well.
        EXPECT_EQ(object.value("ok", true), false) << run.out;
    } else {
        // verify's own report tells its problems.
        EXPECT_EQ(object.value("ok", true), false) << run.out;
        // A missing "problems" counts as an empty array and fails like one.
        EXPECT_FALSE(object.value("problems", nlohmann::json::array()).empty()) << run.out;
    }
}

// gtest needs the generated names to be unique within the suite and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Commands, JsonFailure, ::testing::ValuesIn(kFailures), test_support::CaseName<FailureCase>);

// The commands that had text only, given --json, on success.
TEST_F(DrillFixture, SingleStepCommandsPrintJson) {
    StartHost({"alpha", 101, 1});
    struct Step {
        std::vector<std::string> args;
        const char* key;  // a field their object has
    };
    // The repeated clear is deliberate: with nothing left to clear, the command must still exit
    // with 0 and print the same field.
    const Step steps[] = {
        {{"announce", "--json", "--db", Db(), "--ago", "5"}, "announced_at"},
        {{"clear", "--json", "--db", Db()}, "cleared"},
        {{"clear", "--json", "--db", Db()}, "cleared"},
        {{"cancel", "--json", "--socket", Socket("alpha")}, "cancel"},
    };
    for (const Step& step : steps) {
        const CtlResult run = RunCtl(step.args, "step");
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        const nlohmann::json object = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(object.is_object()) << run.out;
        EXPECT_EQ(object.value("ok", false), true) << run.out;
        EXPECT_EQ(object.value("exit_code", -1), 0) << run.out;
        EXPECT_TRUE(object.contains(step.key)) << run.out;
    }
    // The first clear found the announcement, the second none.
}

// Every command on success, given --json: what it prints parses, an object
// with the exit code (and ok, where it tells one), or for list and verify
// --repo an array of objects; one step each, in the order an operator
// would run them.
TEST_F(DrillFixture, EveryCommandPrintsJsonOnSuccess) {
    StartHost({"alpha", 101, 1});
    const std::string repo = m_dir.File("repo");
    ASSERT_EQ(::mkdir(repo.c_str(), 0755), 0);
    const std::string host = "alpha=" + Socket("alpha");
    struct Step {
        const char* name;
        std::vector<std::string> args;
        bool array;       // else one object
        const char* key;  // a field of the object (of each element of the array)
    };
    // The order matters: the first backup writes the file that verify and restore read, and
    // backup_repo fills the repository, without which the arrays of list and verify --repo would
    // be empty. The dry run of forget comes before the real one, and the announcement made late in
    // the list is cleared by the last step.
    const Step steps[] = {
        {"backup", {"backup", "--json", "--quiet", "--db", Db(), "--out", Out(), "--socket", host}, false, "backup_id"},
        {"backup_repo", {"backup", "--json", "--quiet", "--db", Db(), "--repo", repo, "--socket", host}, false,
         "backup_id"},
        {"status", {"status", "--json", "--socket", host}, false, "hosts"},
        {"verify", {"verify", "--json", Out()}, false, "passed"},
        {"verify_repo", {"verify", "--json", "--repo", repo}, true, "entry"},
        {"verify_latest", {"verify", "--json", "--repo", repo, "--latest"}, true, "entry"},
        {"restore", {"restore", "--json", Out(), "--to", m_dir.File("restored.db")}, false, "sha256"},
        {"list", {"list", "--json", "--repo", repo}, true, "state"},
        {"forget_dry_run", {"forget", "--json", "--repo", repo, "--keep-last", "1", "--dry-run"}, false, "keep"},
        {"forget", {"forget", "--json", "--repo", repo, "--keep-last", "1"}, false, "keep"},
        {"announce", {"announce", "--json", "--db", Db(), "--ago", "5"}, false, "announced_at"},
        {"clean_env", {"clean-env", "--json", "--socket", Socket("alpha")}, false, "result"},
        {"cancel", {"cancel", "--json", "--socket", Socket("alpha")}, false, "cancel"},
        {"clear", {"clear", "--json", "--db", Db()}, false, "cleared"},
    };
    for (const Step& step : steps) {
        // All steps share one test, so the trace is what names the failing step in a message.
        SCOPED_TRACE(step.name);
        const CtlResult run = RunCtl(step.args, step.name);
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        const nlohmann::json printed = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_FALSE(printed.is_discarded()) << run.out;
        // A single object is wrapped in a vector of one, so that the loop below serves both
        // shapes.
        const std::vector<nlohmann::json> objects =
            step.array ? printed.get<std::vector<nlohmann::json>>() : std::vector<nlohmann::json>{printed};
        if (step.array) {
            ASSERT_TRUE(printed.is_array()) << run.out;
            // An empty array would pass through the loop below with nothing checked.
            EXPECT_FALSE(printed.empty()) << run.out;
        }
        for (const nlohmann::json& object : objects) {
            ASSERT_TRUE(object.is_object()) << run.out;
            EXPECT_TRUE(object.contains(step.key)) << run.out;
            // Elements of an array describe entries, not the run, so no exit code is asked of
            // them.
            if (!step.array) {
                EXPECT_EQ(object.value("exit_code", -1), 0) << run.out;
            }
            if (object.contains("ok")) {
                EXPECT_EQ(object["ok"], true) << run.out;
            }
        }
    }
}

}  // namespace
}  // namespace e2e
