// What the controller promises beyond the plain road, with real processes:
// the hold checked on the backup clock around the copy, bounded waits, one
// backup at a time, every check made before the announcement, its own exit
// code for a backup whose hosts could not all be released, and the JSON
// report.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "e2e/DrillFixture.h"
#include "e2e/TextMatch.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using nlohmann::json;

class BackupGuarantees : public DrillFixture {
protected:
    void WaitForRows(const std::string& host, std::int64_t rows) {
        std::int64_t seen = 0;
        EXPECT_TRUE(Eventually(seconds(30), [&] { return (seen = RowsOf(host)) >= rows; }))
            << host << " wrote only " << seen << " rows";
    }

    std::vector<std::string> JsonBackupArgs(const std::vector<std::string>& hosts, std::int64_t ago = 0) const {
        std::vector<std::string> args = BackupArgs(hosts, ago);
        args.push_back("--json");
        return args;
    }

    // The JSON report of a run; fails the test when it does not parse.
    static json Report(const CtlResult& ctl) {
        try {
            return json::parse(ctl.out);
        } catch (const json::exception& e) {
            ADD_FAILURE() << "not one JSON object: " << e.what() << "\n" << ctl.out << ctl.err;
            return json::object();
        }
    }

    static json HostIn(const json& report, const std::string& name) {
        if (report.contains("hosts")) {
            for (const json& host : report["hosts"]) {
                if (host.value("name", "") == name) return host;
            }
        }
        ADD_FAILURE() << "no host " << name << " in " << report.dump();
        return json::object();
    }

    // Whether the host entered a backup at all (its reliable events were
    // paused). The host is stopped first: it flushes its trace at exit, after
    // its last line ("stopped: ..."), so a line not in the file then was
    // never written.
    bool HostWasHeld(const std::string& host) {
        Process& process = Host(host);
        process.Signal(SIGTERM);
        EXPECT_EQ(process.Wait(seconds(30)), 0)
            << "host " << host << " did not stop cleanly: " << testsupport::ReadWholeFile(process.StderrPath());
        const std::string trace = testsupport::ReadWholeFile(TraceFile(host));
        EXPECT_NE(trace.find("[dbbackup-host] stopped: "), std::string::npos)
            << "the trace of " << host << " does not end with the host's stop:\n" << trace;
        return trace.find("reliable events held by the backup pause") != std::string::npos;
    }

    bool StderrHas(Process& ctl, const std::string& text) {
        return testsupport::ReadWholeFile(ctl.StderrPath()).find(text) != std::string::npos;
    }
};

TEST_F(BackupGuarantees, CleanBackupReportsEveryFieldInJson) {
    StartHost({"alpha", 101, 7});
    StartHost({"beta", 102, 8});
    WaitForRows("alpha", 2 * kRowsPerUnit);
    WaitForRows("beta", 2 * kRowsPerUnit);

    const std::int64_t before = NowMillis();
    const CtlResult ctl = RunCtl(JsonBackupArgs({"alpha", "beta"}));
    ASSERT_EQ(ctl.code, 0) << ctl.out << ctl.err;
    const json report = Report(ctl);
    EXPECT_EQ(report["result"], "ok");
    EXPECT_EQ(report["exit_code"], 0);
    EXPECT_EQ(report["out"], Out());
    EXPECT_FALSE(report["backup_id"].get<std::string>().empty());
    const std::int64_t announced = report["announced_at_ms"];
    const std::int64_t clean = report["clean_at_ms"];
    const std::int64_t snapshot = report["snapshot_at_ms"];
    const std::int64_t copied = report["copied_at_ms"];
    const std::int64_t released = report["released_at_ms"];
    // The announcement is dated in whole seconds. The hosts are held for the
    // snapshot only: released before the copy is complete.
    EXPECT_GE(announced, before - 1000);
    EXPECT_LE(announced, clean);
    EXPECT_LE(clean, snapshot);
    EXPECT_LE(snapshot, released);
    EXPECT_LE(released, copied);
    EXPECT_EQ(report["database"]["journal_mode"], "wal");
    EXPECT_EQ(report["database"]["hosts_held_for"], "snapshot");
    EXPECT_GE(report["database"]["wal_bytes_at_end"].get<std::int64_t>(),
              report["database"]["wal_bytes_at_snapshot"].get<std::int64_t>());
    EXPECT_EQ(report["verified"]["integrity_check"], "ok");
    EXPECT_GT(report["verified"]["rows"]["work_rows"].get<std::int64_t>(), 0);
    for (const auto& expected : {std::make_tuple("alpha", 101, 7), std::make_tuple("beta", 102, 8)}) {
        const json host = HostIn(report, std::get<0>(expected));
        EXPECT_EQ(host["socket"], Socket(std::get<0>(expected)));
        EXPECT_EQ(host["proc_id"], std::get<1>(expected));
        EXPECT_EQ(host["proc_handle"], std::get<2>(expected));
        EXPECT_EQ(host["answer"], 0);
        EXPECT_GE(host["wait_ms"].get<std::int64_t>(), 0);
        EXPECT_EQ(host["cancel"], "sent");
    }
    // The hosts were released before the copy was made and verified.
    const std::size_t releasedAt = ctl.err.find("released the hosts");
    const std::size_t copyingAt = ctl.err.find("copying the snapshot while the hosts write");
    const std::size_t verifyingAt = ctl.err.find("verifying the copy");
    ASSERT_NE(releasedAt, std::string::npos) << ctl.err;
    ASSERT_NE(copyingAt, std::string::npos) << ctl.err;
    ASSERT_NE(verifyingAt, std::string::npos) << ctl.err;
    EXPECT_LT(releasedAt, copyingAt) << ctl.err;
    EXPECT_LT(copyingAt, verifyingAt) << ctl.err;
    EXPECT_TRUE(FileExists(Out()));
    EXPECT_EQ(Announcements(Db()), 0);
}

// An announcement dated near 2400: an idle host answers clean at once, but
// the clock is within one poll period and one step of the moment the hosts
// resume by themselves, so the hold may lapse during the copy.
TEST_F(BackupGuarantees, HoldNearItsEndIsReportedLapsedAndNoCopyIsKept) {
    m_env["DBBACKUP_LOGTASK_PERIOD_UNIT_MS"] = "10";  // polls every 300 ms: margin 3.3 s, last safe reading 2395
    StartHost({"idle", 101, 1, 0});

    const CtlResult ctl = RunCtl(JsonBackupArgs({"idle"}, 2396));
    EXPECT_EQ(ctl.code, 6) << ctl.out << ctl.err;
    const json report = Report(ctl);
    EXPECT_EQ(report["result"], "lapsed");
    EXPECT_EQ(report["exit_code"], 6);
    EXPECT_EQ(HostIn(report, "idle")["answer"], 0);
    EXPECT_TRUE(report["out"].is_null());
    EXPECT_TRUE(report["snapshot_at_ms"].is_null());
    EXPECT_TRUE(report["copied_at_ms"].is_null());
    EXPECT_TRUE(report["verified"].is_null());
    EXPECT_NE(ctl.err.find("lapsed"), std::string::npos) << ctl.err;
    EXPECT_EQ(HostIn(report, "idle")["cancel"], "sent");
    EXPECT_FALSE(FileExists(Out()));
    EXPECT_EQ(Announcements(Db()), 0) << "the announcement was not cleared";

    // The same host with the clock a little further from the end: taken.
    const CtlResult fine = RunCtl(BackupArgs({"idle"}, 2385), "fine");
    EXPECT_EQ(fine.code, 0) << fine.out << fine.err;
    EXPECT_TRUE(FileExists(Out()));
}

// A host stopped while the controller waits: the wait ends a little after
// the hosts' own time-out, the host is reported "no answer" and nothing is
// copied.
TEST_F(BackupGuarantees, StoppedHostIsNoAnswerOnceTheClockPassesTheTimeOut) {
    m_env["DBBACKUP_LOGTASK_PERIOD_UNIT_MS"] = "100";  // margin 6 s: gives up past 606, 18 s in
    // The clock in a database of its own: the stopped host may hold the
    // application database's write lock, which would only delay the clear.
    const std::string clockDb = m_dir.File("clock.db");
    StartHost({"alpha", 101, 1, 3, false, 10, clockDb});
    StartHost({"beta", 102, 2, 3, true, 10, clockDb});  // never clean: the controller waits for it
    WaitForRows("alpha", 2 * kRowsPerUnit);

    std::vector<std::string> args = JsonBackupArgs({"alpha", "beta"}, 590);
    args.push_back("--clock-db");
    args.push_back(clockDb);
    // What the hosts said, for a failure. A host whose process ends (killed
    // or crashed) while the controller waits for its answer has read the
    // request and closes the connection without a reply: the controller
    // says "connection closed by the server before the reply" and the
    // result is unreachable, not no answer. The checks below then name the
    // host that ended and how.
    auto hostsSaid = [&] {
        std::string text;
        for (const std::string name : {"alpha", "beta"}) {
            text += "\n" + name + ": " + testsupport::ReadWholeFile(m_dir.File(name + ".err"));
        }
        return text;
    };
    auto ctl = StartCtl(args);
    ASSERT_TRUE(Eventually(seconds(30), [&] { return StderrHas(*ctl, "1/2 hosts clean, "); }))
        << testsupport::ReadWholeFile(ctl->StderrPath()) << hostsSaid();
    Host("beta").Signal(SIGSTOP);

    const CtlResult result = Finish(*ctl, seconds(50));
    Host("beta").Signal(SIGCONT);
    for (const std::string name : {"alpha", "beta"}) {
        EXPECT_TRUE(Host(name).Running()) << name << " ended during the backup, with "
                                          << Host(name).Wait(seconds(0)) << hostsSaid();
    }
    ASSERT_EQ(result.code, 1) << "the controller did not give up: " << result.out << result.err << hostsSaid();
    const json report = Report(result);
    EXPECT_EQ(report["result"], "no_answer") << result.err << hostsSaid();
    EXPECT_TRUE(HostIn(report, "beta")["answer"].is_null());
    EXPECT_EQ(HostIn(report, "alpha")["answer"], 0);
    EXPECT_EQ(HostIn(report, "alpha")["cancel"], "sent");
    EXPECT_NE(HostIn(report, "beta")["cancel"], "sent") << "a stopped host cannot take the cancel";
    EXPECT_TRUE(report["copied_at_ms"].is_null());
    EXPECT_FALSE(FileExists(Out()));
    EXPECT_EQ(Announcements(clockDb), 0);
}

// clean-env by hand against a busy host with no announcement: the host
// would wait for ever, the command gives up at its limit.
TEST_F(BackupGuarantees, SingleStepCleanEnvGivesUpAtItsWaitLimit) {
    StartHost({"alpha", 101, 1, 2, true});
    WaitForRows("alpha", kRowsPerUnit);

    const auto start = std::chrono::steady_clock::now();
    const CtlResult clean = RunCtl({"clean-env", "--socket", Socket("alpha"), "--wait-limit", "2"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(clean.code, 1) << clean.out << clean.err;
    EXPECT_NE(clean.err.find("clean-environment on " + Socket("alpha") + " failed"), std::string::npos) << clean.err;
    EXPECT_LT(took, seconds(20));
    EXPECT_EQ(RunCtl({"cancel", "--socket", Socket("alpha"), "--wait-limit", "5"}, "cancel").code, 0);
}

// Two real controllers: the second refuses while the first one's
// announcement is live, and leaves it alone; an operator's clear says whose
// announcement it removed, and the first controller then stops at once.
TEST_F(BackupGuarantees, SecondControllerRefusesAndClearsNothing) {
    StartHost({"alpha", 101, 1, 3, true});  // never clean: the first controller keeps waiting
    WaitForRows("alpha", 2 * kRowsPerUnit);

    auto first = StartCtl(JsonBackupArgs({"alpha"}), "first");
    ASSERT_TRUE(Eventually(seconds(30), [&] { return StderrHas(*first, "waiting for alpha"); }))
        << testsupport::ReadWholeFile(first->StderrPath());
    const std::string firstErr = testsupport::ReadWholeFile(first->StderrPath());
    const std::string announcedLine = LineStartingWith(firstErr, "announced backup ");
    ASSERT_FALSE(announcedLine.empty()) << firstErr;
    const std::string firstId = Words(announcedLine).at(2);

    std::vector<std::string> secondArgs = JsonBackupArgs({"alpha"});
    secondArgs[4] = m_dir.File("second.db");  // --out
    const CtlResult second = RunCtl(secondArgs, "second");
    EXPECT_EQ(second.code, 4) << second.out << second.err;
    const json report = Report(second);
    EXPECT_EQ(report["result"], "busy");
    EXPECT_NE(report["backup_id"], firstId);
    EXPECT_NE(second.err.find("another backup is announced"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find(firstId), std::string::npos) << "does not say whose: " << second.err;
    EXPECT_TRUE(first->Running()) << "the second controller ended the first one's backup";
    EXPECT_EQ(Announcements(Db()), 1) << "the second controller cleared the first one's announcement";
    EXPECT_FALSE(FileExists(m_dir.File("second.db")));

    // The operator clears it: the first controller notices that its hold is
    // gone and stops instead of waiting on.
    const CtlResult clear = RunCtl({"clear", "--db", Db()}, "clear");
    EXPECT_EQ(clear.code, 0) << clear.err;
    EXPECT_NE(clear.out.find("backup " + firstId), std::string::npos) << clear.out;
    const CtlResult firstDone = Finish(*first, seconds(30));
    EXPECT_EQ(firstDone.code, 6) << firstDone.out << firstDone.err;
    EXPECT_EQ(Report(firstDone)["result"], "lapsed");
    EXPECT_FALSE(FileExists(Out()));
    ExpectWorkersResume("alpha", {1, 2, 3}, NowMillis());
}

// A bad --out is found before any host is held.
TEST_F(BackupGuarantees, BadOutPathFailsBeforeTheAnnouncement) {
    StartHost({"alpha", 101, 1});
    WaitForRows("alpha", kRowsPerUnit);
    testsupport::WriteWholeFile(m_dir.File("plain-file"), "x", 0600);
    ASSERT_EQ(::symlink(m_dir.File("nowhere").c_str(), m_dir.File("dangling").c_str()), 0);
    testsupport::WriteWholeFile(m_dir.File("has-manifest.db.manifest.json"), "{}", 0600);
    const std::string checked = "nothing was announced";
    const struct {
        const char* name;
        std::string out;
        std::string says;  // on stderr
    } cases[] = {
        // An empty value is refused by the parser, before any check.
        {"empty", "", "option --out needs a value"},
        {"missing directory", m_dir.File("missing/backup.db"), checked},
        {"dangling symlink", m_dir.File("dangling"), checked},
        {"directory is a file", m_dir.File("plain-file") + "/backup.db", checked},
        {"exists", m_dir.File("plain-file"), checked},
        {"manifest exists", m_dir.File("has-manifest.db"), "a manifest exists already"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = BackupArgs({"alpha"});
        args[4] = c.out;
        const CtlResult ctl = RunCtl(args, "bad");
        EXPECT_EQ(ctl.code, 2) << c.name << ": " << ctl.out << ctl.err;
        EXPECT_NE(ctl.err.find(c.says), std::string::npos) << c.name << ": " << ctl.err;
    }
    EXPECT_EQ(testsupport::ReadWholeFile(m_dir.File("has-manifest.db.manifest.json")), "{}");
    EXPECT_FALSE(HostWasHeld("alpha")) << "a host was held for a backup that could not be written";
    EXPECT_EQ(testsupport::ReadWholeFile(m_dir.File("plain-file")), "x");
}

// The backup is taken and verified, but one host died after its clean
// answer and cannot take the cancel: an exit code of its own.
TEST_F(BackupGuarantees, BackupTakenButOneHostNotReleasedHasItsOwnExitCode) {
    StartHost({"alpha", 101, 1});
    // Units of 5 x 1.5 s: beta answers only once its current unit is done.
    StartHost({"beta", 102, 2, 1, false, 1500});
    WaitForRows("alpha", 2 * kRowsPerUnit);

    auto ctl = StartCtl(JsonBackupArgs({"alpha", "beta"}));
    ASSERT_TRUE(Eventually(seconds(30), [&] { return StderrHas(*ctl, "1/2 hosts clean, "); }))
        << testsupport::ReadWholeFile(ctl->StderrPath());
    Host("alpha").Signal(SIGKILL);
    Host("alpha").Wait(seconds(10));

    const CtlResult result = Finish(*ctl, seconds(60));
    EXPECT_EQ(result.code, 5) << result.out << result.err;
    const json report = Report(result);
    EXPECT_EQ(report["result"], "not_released");
    EXPECT_EQ(report["out"], Out());
    EXPECT_EQ(report["verified"]["integrity_check"], "ok");
    EXPECT_NE(HostIn(report, "alpha")["cancel"], "sent");
    EXPECT_EQ(HostIn(report, "beta")["cancel"], "sent");
    EXPECT_TRUE(FileExists(Out()));
    EXPECT_EQ(Announcements(Db()), 0);
    // The backup is kept, so it has its manifest and can be verified.
    EXPECT_EQ(report["manifest"], Out() + ".manifest.json");
    EXPECT_EQ(RunCtl({"verify", Out()}, "verify").code, 0);
}

// A host of another user: refused before anything is announced, unless
// --host-uid names that user.
TEST_F(BackupGuarantees, HostUidNamesTheOneOtherUserWhoseHostIsTrusted) {
    OtherUserHost other = StartHostAsNobody();
    if (!other.skip.empty()) GTEST_SKIP() << other.skip;
    ASSERT_TRUE(FileExists(other.socket));
    const std::string& socket = other.socket;
    const std::string& db = other.db;
    Process& host = *other.process;

    const std::vector<std::string> args = {"backup", "--db", db, "--out", Out(), "--socket", "alpha=" + socket,
                                           "--json"};
    const CtlResult refused = RunCtl(args, "refused");
    EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
    const json report = Report(refused);
    EXPECT_EQ(report["result"], "unreachable");
    EXPECT_TRUE(report["announced_at_ms"].is_null()) << "announced for a host it could not trust";
    EXPECT_FALSE(FileExists(Out()));

    std::vector<std::string> trusting = args;
    trusting.push_back("--host-uid");
    trusting.push_back(std::to_string(other.uid));
    const CtlResult taken = RunCtl(trusting, "trusting");
    EXPECT_EQ(taken.code, 0) << taken.out << taken.err;
    EXPECT_EQ(HostIn(Report(taken), "alpha")["answer"], 0);
    EXPECT_TRUE(FileExists(Out()));
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(seconds(20)), 0);
}

}  // namespace
}  // namespace e2e
