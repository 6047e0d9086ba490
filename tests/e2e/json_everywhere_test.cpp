// --json on every command of dbbackupctl: one JSON object on stdout, on
// success and on failure (a usage error too), with the exit code in it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/DrillFixture.h"
#include "support/CaseName.h"

namespace e2e {
namespace {

struct FailureCase {
    const char* name;
    std::vector<std::string> args;  // "DIR/" is replaced by the test's directory
    int code;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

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
};

class JsonFailure : public DrillFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(JsonFailure, IsOneObjectWithTheExitCodeAndTheMessage) {
    std::vector<std::string> args = GetParam().args;
    for (std::string& arg : args) {
        if (arg.rfind("DIR/", 0) == 0) arg = m_dir.File(arg.substr(4));
    }
    const CtlResult run = RunCtl(args, "run");
    EXPECT_EQ(run.code, GetParam().code) << run.out << run.err;
    const nlohmann::json object = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(object.is_object()) << "stdout: " << run.out << "\nstderr: " << run.err;
    EXPECT_EQ(object.value("exit_code", -1), run.code) << run.out;
    // The message, also on stderr as without --json.
    if (object.contains("error")) {
        ASSERT_TRUE(object["error"].is_string()) << run.out;
        const std::string message = object["error"];
        EXPECT_FALSE(message.empty());
        EXPECT_THAT(run.err, ::testing::HasSubstr(message));
        EXPECT_EQ(object.value("ok", true), false) << run.out;
    } else {
        // verify's own report tells its problems.
        EXPECT_EQ(object.value("ok", true), false) << run.out;
        EXPECT_FALSE(object.value("problems", nlohmann::json::array()).empty()) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, JsonFailure, ::testing::ValuesIn(kFailures), test_support::CaseName<FailureCase>);

// The commands that had text only, given --json, on success.
TEST_F(DrillFixture, SingleStepCommandsPrintJson) {
    StartHost({"alpha", 101, 1});
    struct Step {
        std::vector<std::string> args;
        const char* key;  // a field their object has
    };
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

}  // namespace
}  // namespace e2e
