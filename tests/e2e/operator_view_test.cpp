// What an operator sees of real hosts through the controller: status with
// the function listing, the functions that held up a timed-out backup,
// verify against the manifest, hosts files, and an older host that does not
// serve the listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/DrillFixture.h"
#include "e2e/TextMatch.h"
#include "platform/asn/AsnType.h"
#include "platform/asn/asn_frame_codes.h"
#include "platform/asn/asn_frame_dbbackup.h"
#include "channel/ControlServer.h"
#include "platform/ovex/OvexTask.h"
#include "support/CaseName.h"
#include "support/StatusText.h"
#include "tools/ctl/Manifest.h"

namespace e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using std::chrono::seconds;

// Runs the real controller as a child process and holds its exit code, JSON and text output
// against what the hosts behind it did. The fixture's m_env carries settings into the processes,
// so a test fills it before it starts the host or controller that is to see them. A run's standard
// output goes through ParseJson, and HostIn then picks one host's part of the report; each records
// a failure and gives back an empty object when it finds nothing usable. OlderHost answers from
// inside the test where a fixed reply is needed.
nlohmann::json ParseJson(const CtlResult& result) {
    try {
        return nlohmann::json::parse(result.out);
    } catch (const std::exception& e) {
        // ADD_FAILURE marks the test as failed for good but lets it run on. Inside a polling loop
        // one unreadable report therefore fails the test, even if a later poll succeeds.
        ADD_FAILURE() << "not one JSON object: " << e.what() << "\n" << result.out << result.err;
        return nlohmann::json::object();
    }
}

// The host object of the given name in a report's "hosts".
nlohmann::json HostIn(const nlohmann::json& report, const std::string& name) {
    // A report without "hosts" counts as one with no hosts, so the empty object from a failed
    // ParseJson ends in the failure below and not in an exception.
    for (const nlohmann::json& host : report.value("hosts", nlohmann::json::array())) {
        if (host.value("name", "") == name) return host;
    }
    ADD_FAILURE() << "no host " << name << " in " << report.dump(2);
    return nlohmann::json::object();
}

class OperatorView : public DrillFixture {
protected:
    // The text has one name=socket pair per line; the tests also give it a comment line, a blank
    // line and spaces round the equals sign.
    void WriteHostsFile(const std::string& path, const std::string& text) {
        testsupport::WriteWholeFile(path, text, 0600);
    }
};

// A host started with the --opt=value form, one worker and the stubborn
// function: once a backup is announced, the worker suspends and the stubborn
// function runs on; status --json shows both, and the announcement.
TEST_F(OperatorView, StatusJsonListsTheRunningAndTheSuspendedFunctions) {
    m_env["DBBACKUP_LOGTASK_PERIOD_UNIT_MS"] = "10";  // the clock is polled every 300 ms
    Process host(DBBACKUP_HOST_BIN,
                 {"--socket=" + Socket("alpha"), "--db=" + Db(), "--name=alpha", "--workers=1", "--pause-ms=5",
                  "--stubborn", "--trace-file=" + TraceFile("alpha")},
                 m_dir.File("alpha.out"), m_dir.File("alpha.err"), m_env);
    // The socket file shows that the host is up. If it does not appear within 20 s, the host's own
    // error output is printed as the reason.
    ASSERT_TRUE(Eventually(seconds(20), [&] { return FileExists(Socket("alpha")); }))
        << testsupport::ReadWholeFile(m_dir.File("alpha.err"));
    // Backdated by 5 s, which gives the age check further down a known lower bound. The host
    // suspends its worker because of this announcement, so it comes before the polling.
    ASSERT_EQ(RunCtl({"announce", "--db=" + Db(), "--ago=5"}, "announce").code, 0);

    // Declared outside the lambda so that the checks after the loop see the report of the last
    // poll.
    nlohmann::json report;
    const bool suspended = Eventually(seconds(20), [&] {
        const CtlResult status = RunCtl({"status", "--socket=alpha=" + Socket("alpha"), "--db", Db(), "-j"}, "status");
        report = ParseJson(status);
        const nlohmann::json alpha = HostIn(report, "alpha");
        // The first polls may come before the host has noticed the announcement. is_object() has
        // to be asked first: a null listing cannot be indexed by "suspended" without an exception.
        return status.code == 0 && alpha["listing"].is_object() && alpha["listing"]["suspended"].size() == 1;
    });
    ASSERT_TRUE(suspended) << report.dump(2);
    const nlohmann::json alpha = HostIn(report, "alpha");
    EXPECT_EQ(alpha["reachable"], true);
    EXPECT_EQ(alpha["clean_env"], "served");
    EXPECT_EQ(alpha["cancel"], "served");
    EXPECT_TRUE(alpha["listing_error"].is_null());
    const auto running = alpha["listing"]["running"].get<std::vector<std::string>>();
    const auto suspendedNow = alpha["listing"]["suspended"].get<std::vector<std::string>>();
    const auto holding = alpha["listing"]["holding"].get<std::vector<std::string>>();
    // One worker and one stubborn function make 2. A suspended function still counts as running,
    // and "holding" is the rest: 2 running less 1 suspended leaves the StubbornWriter_ handle.
    EXPECT_EQ(running.size(), 2u) << alpha.dump(2);
    EXPECT_THAT(suspendedNow, ElementsAre(StartsWith("WriteWorkRows_")));
    EXPECT_THAT(holding, ElementsAre(StartsWith("StubbornWriter_")));
    EXPECT_THAT(running, Contains(suspendedNow[0]));
    EXPECT_THAT(running, Contains(holding[0]));
    ASSERT_TRUE(report["announcement"].is_object()) << report.dump(2);
    // The announce command above was given no backup id, so the field is there but empty.
    EXPECT_EQ(report["announcement"]["backup_id"], "");
    // At least 5 and not exactly 5, because time passes between announce and the last status.
    EXPECT_GE(report["announcement"]["age_s"].get<int>(), 5);
    EXPECT_EQ(report["backup_clock"], report["announcement"]["age_s"]);
    EXPECT_GT(report["rows"]["alpha"]["rows"].get<int>(), 0);

    // The text form says the same in words.
    const CtlResult text = RunCtl({"status", "--socket", "alpha=" + Socket("alpha")}, "status-text");
    EXPECT_THAT(text.out, HasSubstr("alpha (" + Socket("alpha") + "): reachable; clean-environment served, cancel served"));
    // The handle read from the JSON run can be expected here too, since the announcement still
    // stands and keeps the same function suspended.
    EXPECT_THAT(text.out, HasSubstr("  suspended: " + suspendedNow[0] + "\n"));

    ASSERT_EQ(RunCtl({"clear", "--db", Db()}, "clear").code, 0);
    // Run without any socket or hosts file: status then reports on the database alone.
    const CtlResult cleared = RunCtl({"status", "--db", Db(), "--json"}, "status-cleared");
    EXPECT_TRUE(ParseJson(cleared)["announcement"].is_null()) << cleared.out;
    // -1 stands for no announcement, which keeps it apart from an age of 0 s.
    EXPECT_EQ(ParseJson(cleared)["backup_clock"], -1) << cleared.out;
}

// A backup that times out: the --json report names the stubborn function's
// handle under the host that held it up, the same handle the host traced at
// its time-out; the clean host was not asked.
TEST_F(OperatorView, TimedOutBackupNamesTheStubbornFunctionUnderItsHost) {
    // Ten times the unit of the test above. It is set before StartHost because a process gets its
    // environment when it starts.
    m_env["DBBACKUP_LOGTASK_PERIOD_UNIT_MS"] = "100";
    StartHost({"alpha", 101, 1});
    StartHost({"beta", 102, 2, 2, true});
    std::vector<std::string> args = BackupArgs({"alpha", "beta"}, 590);
    args.push_back("--json");
    const CtlResult result = RunCtl(args);
    ASSERT_EQ(result.code, 1) << result.out << result.err;
    const nlohmann::json report = ParseJson(result);
    EXPECT_EQ(report["result"], "timeout");
    const nlohmann::json beta = HostIn(report, "beta");
    // The same number that the text report spells out as an application time-out in
    // OlderHostThatTimesOutIsReportedWithoutAListing.
    EXPECT_EQ(beta["answer"], 1207888202);
    ASSERT_TRUE(beta["holding"].is_array()) << beta.dump(2);
    const auto holding = beta["holding"].get<std::vector<std::string>>();
    // ASSERT and not EXPECT, because holding[0] is read below and must exist.
    ASSERT_THAT(holding, ElementsAre(StartsWith("StubbornWriter_"))) << beta.dump(2);
    EXPECT_TRUE(beta["listing_error"].is_null());
    // Null, not an empty list: an empty list would say that the host was asked and named no
    // function.
    EXPECT_TRUE(HostIn(report, "alpha")["holding"].is_null());
    // This sentence goes to standard error, since standard output must stay a single JSON object
    // for ParseJson to accept it.
    EXPECT_THAT(result.err, HasSubstr("beta held up the backup with: " + holding[0]));

    // The host has to end before its trace is read, so that the file is complete. Exit code 0 also
    // shows that the stubborn function does not keep the host from an orderly stop.
    Host("beta").Signal(SIGTERM);
    ASSERT_EQ(Host("beta").Wait(seconds(30)), 0);
    const std::string trace = testsupport::ReadWholeFile(TraceFile("beta"));
    // The closing newline makes the whole handle match, not just the beginning of a longer one.
    EXPECT_THAT(trace, HasSubstr("[TraceAppFuncHandle.m_vecAppFuncHandle][]: " + holding[0] + "\n"));
}

// A backup and its manifest, changed in one way each.
struct VerifyCase {
    const char* name;
    // A plain function pointer, so a lambda in the table may not capture anything. It gets the
    // path of the finished backup and changes the backup or its manifest in place.
    void (*damage)(const std::string& backup);
    // The exit code expected from verify: 0 when backup and manifest agree, 1 when they do not.
    // The test also chooses by it which words to look for.
    int code;
    std::string says;  // in verify's output
};

// GoogleTest finds this by the argument's type and prints the case's name in place of the struct's
// raw bytes.
void PrintTo(const VerifyCase& c, std::ostream* os) {
    *os << c.name;
}

// Changes one bit and keeps the file's size, so a comparison of sizes would not notice. Opening
// for both input and output leaves the existing content in place.
void FlipByte(const std::string& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // For a file of 8192 bytes this is offset 8092. An SQLite page has at least 512 bytes, so 100
    // bytes from the end never reaches back into the page before.
    const std::streamoff at = std::filesystem::file_size(path) - 100;  // inside the last page: table data
    file.seekg(at);
    char byte = 0;
    file.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x01);
    // The read moved the position on by one; without this seek the changed byte would land on its
    // neighbour. A file stream also needs a seek between reading and writing.
    file.seekp(at);
    file.write(&byte, 1);
}

// Parses the manifest, lets edit change it in memory and writes it back whole. The result is still
// valid JSON, so verify gets as far as comparing the values.
void EditManifest(const std::string& backup, void (*edit)(nlohmann::json&)) {
    const std::string path = ctl::ManifestPath(backup);
    nlohmann::json manifest = nlohmann::json::parse(testsupport::ReadWholeFile(path));
    edit(manifest);
    // The temporary stream is closed at the end of this statement, so the new text is in the file
    // before verify runs.
    std::ofstream(path, std::ios::trunc) << manifest.dump(2);
}

const VerifyCase kVerifyCases[] = {
    {"good", [](const std::string&) {}, 0, "verified"},
    {"flipped_byte", FlipByte, 1, "SHA-256"},
    {"missing_manifest", [](const std::string& b) { std::filesystem::remove(ctl::ManifestPath(b)); }, 1, "manifest"},
    {"manifest_with_other_hash",
     [](const std::string& b) {
         // 64 hex digits are the length of a real SHA-256, so the value is wrong but not its form.
         EditManifest(b, [](nlohmann::json& m) { m["backup"]["sha256"] = std::string(64, '0'); });
     },
     1, "SHA-256"},
    {"manifest_with_other_rows",
     [](const std::string& b) {
         // The backup and its recorded hash still agree here, so the count of rows has to give the
         // change away.
         EditManifest(b, [](nlohmann::json& m) { m["backup"]["tables"]["work_rows"] = 1; });
     },
     1, "work_rows"},
    {"manifest_not_json", [](const std::string& b) { std::ofstream(ctl::ManifestPath(b), std::ios::trunc) << "{\"manifest"; },
     1, "manifest"},
};

// GoogleTest makes a new fixture for each case, so each has its own host and backup and no damage
// carries over to the next.
class VerifyBackup : public DrillFixture, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyBackup, AgreesOnlyWithAnUntouchedBackupAndManifest) {
    StartHost({"alpha", 101, 1});
    const CtlResult backup = RunCtl(BackupArgs({"alpha"}), "backup");
    ASSERT_EQ(backup.code, 0) << backup.out << backup.err;
    ASSERT_TRUE(FileExists(ctl::ManifestPath(Out())));
    EXPECT_THAT(backup.out, HasSubstr("manifest: " + ctl::ManifestPath(Out())));
    // The manifest holds the backup's report.
    const nlohmann::json manifest = nlohmann::json::parse(testsupport::ReadWholeFile(ctl::ManifestPath(Out())));
    EXPECT_EQ(manifest["report"]["result"], "ok");
    EXPECT_EQ(manifest["report"]["out"], Out());
    // The macro comes from the build, so the manifest must name the version that was built along
    // with this test.
    EXPECT_EQ(manifest["tool"]["version"], DBBACKUP_TEST_PROJECT_VERSION);

    // Damage comes after the checks of the manifest, because some cases delete it or make it
    // unreadable.
    GetParam().damage(Out());
    const CtlResult verify = RunCtl({"verify", Out()}, "verify");
    EXPECT_EQ(verify.code, GetParam().code) << verify.out << verify.err;
    EXPECT_THAT(verify.out, HasSubstr(GetParam().says));
    if (GetParam().code == 0) {
        EXPECT_THAT(verify.out, Not(HasSubstr("FAILED")));
    } else {
        EXPECT_THAT(verify.out, HasSubstr("FAILED: "));
        EXPECT_THAT(verify.out, HasSubstr(": NOT verified\n"));
    }
    // A second run over the same damaged files: the JSON form must reach the same verdict and exit
    // code as the text form.
    const CtlResult json = RunCtl({"verify", "--json", Out()}, "verify-json");
    EXPECT_EQ(json.code, GetParam().code);
    EXPECT_EQ(ParseJson(json)["ok"], GetParam().code == 0);
}

INSTANTIATE_TEST_SUITE_P(Damage, VerifyBackup, ::testing::ValuesIn(kVerifyCases),
                         test_support::CaseName<VerifyCase>);

// A host of an older build: it serves the two backup commands but not the
// listing. It runs in this test's process; the controller is the real one.
class OlderHost {
public:
    // answer becomes the result of each clean-environment reply: 0 lets a backup go ahead,
    // 1207888202 plays a host that timed out.
    OlderHost(const std::string& socketPath, std::int64_t answer) {
        ovexctl::ControlServer::Options options;
        // answer is captured by value because the server calls dispatch long after the constructor
        // has returned.
        options.dispatch = [answer](std::uint32_t code, const std::uint8_t* body, std::size_t length,
                                    std::vector<std::uint8_t>& response, std::string&) -> std::uint32_t {
            const std::vector<std::uint8_t> request(body, body + length);
            if (code == asn_frame_dbbackup::kCleanEnvCode) {
                // The request must match the encoding of a default-made message byte for byte;
                // anything else is answered as a decoding error.
                if (request != AsnEncodeMessage(asn_frame_dbbackup::AsnCleanEnvReq())) return OVEX_ERR_DECODE;
                asn_frame_dbbackup::AsnCleanEnvRes res;
                // 7 and 8 are arbitrary but distinct, so the tests can find them again in the
                // report as this host's process id and handle.
                res.procId = AsnInt(7);
                res.procHandle = AsnInt(8);
                res.result = AsnInt(answer);
                response = AsnEncodeMessage(res);
                return OVEX_SUCCESS;
            }
            if (code == asn_frame_dbbackup::kCancelCleanEnvCode) {
                if (request != AsnEncodeMessage(asn_frame_dbbackup::AsnCancelCleanEnvReq())) return OVEX_ERR_DECODE;
                return OVEX_SUCCESS;
            }
            // The listing request ends here like any other unknown code, and this is what makes
            // the host an older one to the controller.
            return OVEX_ERR_UNKNOWN_CMD;
        };
        m_server = std::make_unique<ovexctl::ControlServer>(options);
        std::string error;
        // A constructor cannot return an error, so a server that does not start ends the test by
        // an exception that carries the reason.
        if (!testsupport::Ok(m_server->Start(socketPath), error)) throw std::runtime_error(error);
    }
    ~OlderHost() { m_server->Stop(); }

private:
    std::unique_ptr<ovexctl::ControlServer> m_server;
};

TEST_F(OperatorView, OlderHostWithoutTheListingStillWorksAndIsSaidToHaveNone) {
    StartHost({"alpha", 101, 1});
    OlderHost older(Socket("old"), 0);
    // Both hosts through the hosts file that DBBACKUPCTL_HOSTS names.
    WriteHostsFile(m_dir.File("hosts"), "# the drill's hosts\nalpha = " + Socket("alpha") + "\n\nold=" + Socket("old") + "\n");
    // From here on the controller runs without --socket or --hosts and takes both hosts from this
    // file.
    m_env["DBBACKUPCTL_HOSTS"] = m_dir.File("hosts");

    const CtlResult status = RunCtl({"status", "--json"}, "status");
    // A missing listing is no error: status still ends with 0.
    EXPECT_EQ(status.code, 0) << status.out << status.err;
    const nlohmann::json report = ParseJson(status);
    const nlohmann::json old = HostIn(report, "old");
    EXPECT_EQ(old["reachable"], true);
    EXPECT_EQ(old["clean_env"], "served");
    EXPECT_TRUE(old["listing"].is_null());
    // listing and listing_error complement each other: here the first is null and the second gives
    // the reason, while a served listing leaves the error null.
    EXPECT_THAT(old["listing_error"].get<std::string>(), StartsWith("listing not available: "));
    EXPECT_TRUE(HostIn(report, "alpha")["listing"].is_object());
    const CtlResult text = RunCtl({"status"}, "status-text");
    EXPECT_THAT(text.out, HasSubstr("old (" + Socket("old") + "): reachable"));
    EXPECT_THAT(text.out, HasSubstr("  listing not available: " + Socket("old")));

    const CtlResult backup = RunCtl({"backup", "--db", Db(), "--out", Out(), "--json", "--quiet"}, "backup");
    EXPECT_EQ(backup.code, 0) << backup.out << backup.err;
    EXPECT_EQ(HostIn(ParseJson(backup), "old")["proc_id"], 7);
    // The cancel goes out after a successful backup too, and the older host serves it.
    EXPECT_EQ(HostIn(ParseJson(backup), "old")["cancel"], "sent");
    EXPECT_EQ(backup.err, "") << "--quiet shows no progress";
}

TEST_F(OperatorView, OlderHostThatTimesOutIsReportedWithoutAListing) {
    OlderHost older(Socket("old"), 1207888202);
    testsupport::WriteWholeFile(m_dir.File("hosts"), "old=" + Socket("old") + "\n", 0600);
    // No started host uses the database in this test. announce is the first command to touch it,
    // and clear takes the announcement away again before the backup begins.
    const CtlResult created = RunCtl({"announce", "--db", Db()}, "announce");
    ASSERT_EQ(created.code, 0) << created.err;
    ASSERT_EQ(RunCtl({"clear", "--db", Db()}, "clear").code, 0);

    const CtlResult backup = RunCtl({"backup", "--db", Db(), "-o", Out(), "--hosts", m_dir.File("hosts")}, "backup");
    EXPECT_EQ(backup.code, 1) << backup.out << backup.err;
    // The blank after "old" picks the row of the table and not the later line that begins with
    // "old:". Comparing words leaves the widths of the columns open.
    EXPECT_TRUE(WordsAre(LineStartingWith(backup.out, "old "),
                         {"old", "7", "8", "1207888202", "(application", "time-out)", "*", "sent", "listing", "not",
                          "available"}))
        << backup.out;
    EXPECT_THAT(backup.out, HasSubstr("old: listing not available: " + Socket("old")));

    const CtlResult json = RunCtl({"backup", "--db", Db(), "-o", Out(), "--hosts=" + m_dir.File("hosts"), "-j"},
                                  "backup-json");
    const nlohmann::json old = HostIn(ParseJson(json), "old");
    // Null together with an error text says that the functions are unknown, which an empty list
    // would not.
    EXPECT_TRUE(old["holding"].is_null());
    EXPECT_THAT(old["listing_error"].get<std::string>(), StartsWith("listing not available: "));
}

// --socket and --hosts add up; one name twice is refused before anything.
TEST_F(OperatorView, HostsFileBesideSocketsAndDuplicateNames) {
    StartHost({"alpha", 101, 1});
    StartHost({"beta", 102, 2});
    WriteHostsFile(m_dir.File("hosts"), "beta=" + Socket("beta") + "\n");
    const CtlResult both = RunCtl({"status", "--socket", "alpha=" + Socket("alpha"), "--hosts", m_dir.File("hosts"), "-j"});
    EXPECT_EQ(both.code, 0) << both.out << both.err;
    // One host from --socket and one from the file make 2.
    EXPECT_EQ(ParseJson(both)["hosts"].size(), 2u);

    // alpha is given beta's socket here, so the two entries clash by name and not by path.
    WriteHostsFile(m_dir.File("twice"), "alpha=" + Socket("beta") + "\n");
    const CtlResult twice = RunCtl({"backup", "--db", Db(), "-o", Out(), "--socket", "alpha=" + Socket("alpha"),
                                    "--hosts", m_dir.File("twice")});
    EXPECT_EQ(twice.code, 2);
    EXPECT_THAT(twice.err, HasSubstr("two hosts are named alpha"));
    // The refusal came before the database was touched: no announcement was left for the hosts to
    // obey.
    EXPECT_EQ(Announcements(Db()), 0);
}

}  // namespace
}  // namespace e2e
