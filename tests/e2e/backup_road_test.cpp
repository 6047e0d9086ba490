// The backup road with real processes: two dbbackup-host processes writing
// into one database, and dbbackupctl driving a backup across them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/DrillFixture.h"
#include "e2e/TextMatch.h"

namespace e2e {
namespace {

using std::chrono::seconds;

class BackupRoad : public DrillFixture {
protected:
    // Waits until the host has committed at least this many rows.
    void WaitForRows(const std::string& host, std::int64_t rows) {
        std::int64_t seen = 0;
        EXPECT_TRUE(Eventually(seconds(30), [&] { return (seen = RowsOf(host)) >= rows; }))
            << host << " wrote only " << seen << " rows";
    }

    // The number after "clean at unix ms" in the report.
    static std::int64_t CleanAt(const std::string& report) {
        return NumberAfter(report, "every host clean at unix ms ");
    }

    // The report line of one host.
    static std::string ReportLine(const std::string& report, const std::string& host) {
        return LineStartingWith(report, host + " ");
    }
};

TEST_F(BackupRoad, CleanBackupHoldsEveryRowCommittedBeforeTheAnswerAndWorkersGoOn) {
    // The hosts' heartbeat, which ticks twice a second, must see their
    // reliable events held: with the plain 3 s polling the pause outlasts a
    // tick, with prompt wake it need not.
    for (HostSetup setup : {HostSetup{"alpha", 101, 7}, HostSetup{"beta", 102, 8}}) {
        setup.promptWake = false;
        StartHost(setup);
    }
    WaitForRows("alpha", 4 * kRowsPerUnit);
    WaitForRows("beta", 4 * kRowsPerUnit);

    const CtlResult ctl = RunCtl(BackupArgs({"alpha", "beta"}));
    const std::int64_t ctlDone = NowMillis();
    ASSERT_EQ(ctl.code, 0) << ctl.out << ctl.err;
    EXPECT_TRUE(WordsAre(ReportLine(ctl.out, "alpha"), {"alpha", "101", "7", "0", "(clean)", "*", "sent"})) << ctl.out;
    EXPECT_TRUE(WordsAre(ReportLine(ctl.out, "beta"), {"beta", "102", "8", "0", "(clean)", "*", "sent"})) << ctl.out;
    EXPECT_NE(ctl.err.find("waiting"), std::string::npos) << "no progress shown: " << ctl.err;
    const std::int64_t cleanAt = CleanAt(ctl.out);
    ASSERT_GT(cleanAt, 0) << ctl.out;

    // The copy checks out on its own, and holds no announcement.
    ASSERT_TRUE(FileExists(Out()));
    EXPECT_FALSE(FileExists(Out() + ".partial"));
    {
        tools::SqliteDb copy(Out(), SQLITE_OPEN_READONLY, 5000);
        tools::SqliteStmt check(copy, "PRAGMA integrity_check");
        ASSERT_TRUE(check.Step());
        EXPECT_EQ(check.ColumnText(0), "ok");
    }
    EXPECT_EQ(Announcements(Out()), 0);
    EXPECT_EQ(Announcements(Db()), 0) << "the announcement was not cleared";

    // Workers of both hosts write again after the cancel.
    ExpectWorkersResume("alpha", {1, 2, 3}, ctlDone);
    ExpectWorkersResume("beta", {1, 2, 3}, ctlDone);

    // Their reliable events were held while the backup blocked them and
    // delivered afterwards. The heartbeat says so at its first tick after the
    // cancel, which may come after the workers resumed: wait for the line
    // before stopping the hosts.
    for (const char* name : {"alpha", "beta"}) {
        std::string trace;
        EXPECT_TRUE(Eventually(seconds(30), [&] {
            trace = testsupport::ReadWholeFile(TraceFile(name));
            return NumberAfter(trace, "[dbbackup-host] reliable events flowing again: ") >= 1;
        })) << name;
        EXPECT_NE(trace.find("[dbbackup-host] reliable events held by the backup pause"), std::string::npos) << name;
    }

    // Stopping the hosts lets every function finish its unit.
    for (const char* name : {"alpha", "beta"}) {
        Host(name).Signal(SIGTERM);
        EXPECT_EQ(Host(name).Wait(seconds(30)), 0) << testsupport::ReadWholeFile(m_dir.File(std::string(name) + ".err"));
    }

    const std::map<std::int64_t, WorkRow> copyRows = ReadRows(Out());
    const std::map<std::int64_t, WorkRow> sourceRows = ReadRows(Db());
    std::size_t before = 0;
    for (const auto& row : sourceRows) {
        if (row.second.writtenAt <= cleanAt) {
            ++before;
            auto it = copyRows.find(row.first);
            EXPECT_TRUE(it != copyRows.end() && it->second == row.second)
                << "row " << row.first << " committed before the answer is missing from the copy";
        }
    }
    EXPECT_GE(before, static_cast<std::size_t>(8 * kRowsPerUnit));
    EXPECT_EQ(copyRows.size(), before) << "the copy holds rows written after the answer";
    for (const auto& row : copyRows) {
        auto it = sourceRows.find(row.first);
        EXPECT_TRUE(it != sourceRows.end() && it->second == row.second) << "row " << row.first << " differs";
    }
    ExpectWholeUnits(copyRows, "copy");
    ExpectWholeUnits(sourceRows, "database after shutdown");
}

// The hosts are held for the snapshot only: they write again while the copy
// of the snapshot still runs (the copy waits at a gate after its first step
// until the test has seen that), and the copy holds exactly the rows
// committed by the clean moment, none of those written during the copy.
TEST_F(BackupRoad, HostsWriteDuringTheCopyAndTheCopyHoldsExactlyTheCleanMoment) {
    MakeBallast(6000);
    const std::string gate = m_dir.File("copy-gate");
    m_env["DBBACKUPCTL_TEST_COPY_GATE"] = gate;
    StartHost({"alpha", 101, 7});
    StartHost({"beta", 102, 8});
    WaitForRows("alpha", 2 * kRowsPerUnit);
    WaitForRows("beta", 2 * kRowsPerUnit);

    std::vector<std::string> args = BackupArgs({"alpha", "beta"});
    args.push_back("--json");
    auto ctl = StartCtl(args);
    ASSERT_TRUE(Eventually(seconds(60), [&] {
        return testsupport::ReadWholeFile(ctl->StderrPath()).find("copying the snapshot while the hosts write") !=
               std::string::npos;
    })) << testsupport::ReadWholeFile(ctl->StderrPath());
    const std::int64_t seenCopying = NowMillis();
    ExpectWorkersResume("alpha", {1, 2, 3}, seenCopying);
    ExpectWorkersResume("beta", {1, 2, 3}, seenCopying);
    ASSERT_TRUE(ctl->Running()) << "the copy ended before the gate opened";
    std::map<std::int64_t, WorkRow> duringCopy;
    for (const auto& row : ReadRows(Db())) {
        if (row.second.writtenAt > seenCopying) duringCopy.insert(row);
    }
    testsupport::WriteWholeFile(gate, "", 0600);

    const CtlResult result = Finish(*ctl);
    ASSERT_EQ(result.code, 0) << result.out << result.err;
    const nlohmann::json report = nlohmann::json::parse(result.out);
    const std::int64_t cleanAt = report["clean_at_ms"];
    const std::int64_t snapshotAt = report["snapshot_at_ms"];
    const std::int64_t releasedAt = report["released_at_ms"];
    const std::int64_t copiedAt = report["copied_at_ms"];
    EXPECT_LE(cleanAt, snapshotAt);
    EXPECT_LE(snapshotAt, releasedAt);
    EXPECT_EQ(report["database"]["hosts_held_for"], "snapshot");
    ASSERT_FALSE(duringCopy.empty());
    std::int64_t lastWrittenDuringCopy = 0;
    for (const auto& row : duringCopy) {
        EXPECT_GT(row.second.writtenAt, releasedAt);
        lastWrittenDuringCopy = std::max(lastWrittenDuringCopy, row.second.writtenAt);
    }
    EXPECT_GT(copiedAt, lastWrittenDuringCopy) << "the copy was complete before the hosts wrote again";

    for (const char* name : {"alpha", "beta"}) {
        Host(name).Signal(SIGTERM);
        EXPECT_EQ(Host(name).Wait(seconds(30)), 0);
    }
    const std::map<std::int64_t, WorkRow> copyRows = ReadRows(Out());
    const std::map<std::int64_t, WorkRow> sourceRows = ReadRows(Db());
    std::map<std::int64_t, WorkRow> byCleanMoment;
    for (const auto& row : sourceRows) {
        if (row.second.writtenAt <= cleanAt) byCleanMoment.insert(row);
    }
    EXPECT_EQ(copyRows, byCleanMoment) << "the copy is not the state of the clean moment";
    for (const auto& row : duringCopy) EXPECT_EQ(copyRows.count(row.first), 0u) << "row " << row.first;
    ExpectWholeUnits(copyRows, "copy");
    tools::SqliteDb copy(Out(), SQLITE_OPEN_READONLY, 5000);
    EXPECT_EQ(copy.QueryInt("SELECT COUNT(*) FROM ballast"), 6000);
}

TEST_F(BackupRoad, StubbornFunctionMakesTheHostAnswerTheTimeOutAndNoCopyIsTaken) {
    // Polls every 3 s, and a backup dated 590 s back: the application
    // time-out comes within a few polls.
    m_env["DBBACKUP_LOGTASK_PERIOD_UNIT_MS"] = "100";
    StartHost({"alpha", 101, 1});
    StartHost({"beta", 102, 2, 3, true});
    WaitForRows("alpha", 2 * kRowsPerUnit);

    const CtlResult ctl = RunCtl(BackupArgs({"alpha", "beta"}, 590));
    const std::int64_t ctlDone = NowMillis();
    EXPECT_EQ(ctl.code, 1) << ctl.out << ctl.err;
    // The table names the function that held beta up; alpha was clean and
    // was not asked.
    const std::string betaLine = ReportLine(ctl.out, "beta");
    EXPECT_TRUE(WordsAre(betaLine, {"beta", "102", "2", "1207888202", "(application", "time-out)", "*", "sent", "*"}))
        << ctl.out;
    EXPECT_GT(NumberAfter(betaLine, "StubbornWriter_"), 0) << ctl.out;
    EXPECT_TRUE(WordsAre(ReportLine(ctl.out, "alpha"), {"alpha", "101", "1", "0", "(clean)", "*", "sent", "-"}))
        << ctl.out;
    EXPECT_NE(ctl.out.find("no backup taken: beta answered 1207888202"), std::string::npos) << ctl.out;
    EXPECT_FALSE(FileExists(Out()));
    EXPECT_FALSE(FileExists(Out() + ".partial"));
    EXPECT_EQ(Announcements(Db()), 0) << "the announcement was not cleared";

    // Its well-behaved workers go on after the cancel (within a wait step),
    // as do the other host's; a stopped host starts no further unit, so this
    // is seen before beta is stopped.
    EXPECT_TRUE(Eventually(seconds(30), [&] { return !WorkersWritingAfter("beta", ctlDone).empty(); }));
    ExpectWorkersResume("alpha", {1, 2, 3}, ctlDone);

    // The host traced which functions it was still waiting for.
    Host("beta").Signal(SIGTERM);
    EXPECT_EQ(Host("beta").Wait(seconds(30)), 0);
    const std::string trace = testsupport::ReadWholeFile(TraceFile("beta"));
    EXPECT_NE(trace.find("[AsnCleanEnvReq] app_func timeout."), std::string::npos);
    EXPECT_GT(NumberAfter(trace, "[TraceAppFuncHandle.m_vecAppFuncHandle][]: StubbornWriter_"), 0)
        << "no listing of the stubborn function";
    EXPECT_GT(NumberAfter(trace, "[TraceAppFuncHandle.m_vecSuspentFuncHandle][]: WriteWorkRows_"), 0);
}

TEST_F(BackupRoad, HostKilledWhileTheControllerWaitsIsReportedAndTheOthersAreCancelled) {
    StartHost({"alpha", 101, 1});
    StartHost({"beta", 102, 2, 3, true});  // never clean, so the controller keeps waiting for it
    WaitForRows("alpha", 2 * kRowsPerUnit);

    auto ctl = StartCtl(BackupArgs({"alpha", "beta"}));
    EXPECT_TRUE(Eventually(seconds(30), [&] {
        return testsupport::ReadWholeFile(ctl->StderrPath()).find("1/2 hosts clean, ") != std::string::npos;
    })) << testsupport::ReadWholeFile(ctl->StderrPath());
    Host("beta").Signal(SIGKILL);

    const CtlResult result = Finish(*ctl, seconds(30));
    const std::int64_t ctlDone = NowMillis();
    EXPECT_EQ(result.code, 1) << result.out << result.err;
    EXPECT_TRUE(WordsAre(ReportLine(result.out, "alpha"), {"alpha", "101", "1", "0", "(clean)", "*", "sent"}))
        << result.out;
    EXPECT_TRUE(WordsAre(ReportLine(result.out, "beta"), {"beta", "-", "-", "unreachable", "*", "failed"}))
        << result.out;
    EXPECT_NE(result.out.find("no backup taken: beta could not be asked"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("cancel sent to 1 of 2 host(s)"), std::string::npos) << result.out;
    EXPECT_FALSE(FileExists(Out()));
    EXPECT_EQ(Announcements(Db()), 0) << "the announcement was not cleared";
    ExpectWorkersResume("alpha", {1, 2, 3}, ctlDone);
}

TEST_F(BackupRoad, InterruptedControllerStillClearsTheAnnouncementAndCancels) {
    StartHost({"alpha", 101, 1, 3, true});  // never clean
    WaitForRows("alpha", 2 * kRowsPerUnit);

    auto ctl = StartCtl(BackupArgs({"alpha"}));
    EXPECT_TRUE(Eventually(seconds(30), [&] {
        return testsupport::ReadWholeFile(ctl->StderrPath()).find("waiting for alpha") != std::string::npos;
    }));
    ctl->Signal(SIGINT);
    const CtlResult result = Finish(*ctl, seconds(30));
    const std::int64_t ctlDone = NowMillis();
    EXPECT_EQ(result.code, 130) << result.out << result.err;
    EXPECT_NE(result.out.find("no backup taken: interrupted while waiting for the hosts"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("cancel sent to 1 of 1 host(s)"), std::string::npos) << result.out;
    EXPECT_FALSE(FileExists(Out()));
    EXPECT_EQ(Announcements(Db()), 0) << "the announcement was not cleared";
    ExpectWorkersResume("alpha", {1, 2, 3}, ctlDone);
}

TEST_F(BackupRoad, SingleStepsDriveOneHostByHand) {
    StartHost({"alpha", 101, 5, 2});
    WaitForRows("alpha", kRowsPerUnit);

    CtlResult status = RunCtl({"status", "--socket", Socket("alpha"), "--socket", m_dir.File("nobody.sock")});
    EXPECT_EQ(status.code, 1) << status.out;
    EXPECT_NE(status.out.find("alpha (" + Socket("alpha") + "): reachable; clean-environment served, cancel served"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("nobody (" + m_dir.File("nobody.sock") + "): unreachable"), std::string::npos)
        << status.out;

    EXPECT_EQ(RunCtl({"announce", "--db", Db(), "--ago", "100"}).code, 0);
    status = RunCtl({"status", "--db", Db()});
    const std::int64_t clock = NumberAfter(status.out, "backup clock: ");
    EXPECT_TRUE(clock >= 100 && clock < 200) << status.out;
    EXPECT_NE(status.out.find(" s since the announcement"), std::string::npos) << status.out;

    const CtlResult clean = RunCtl({"clean-env", "--socket", Socket("alpha")});
    EXPECT_EQ(clean.code, 0) << clean.err;
    EXPECT_EQ(clean.out, "proc id 101, proc handle 5, result 0 (clean)\n");

    EXPECT_EQ(RunCtl({"clear", "--db", Db()}).code, 0);
    EXPECT_EQ(Announcements(Db()), 0);
    const CtlResult cancel = RunCtl({"cancel", "--socket", Socket("alpha")});
    EXPECT_EQ(cancel.code, 0) << cancel.err;
    const std::int64_t cancelled = NowMillis();
    ExpectWorkersResume("alpha", {1, 2}, cancelled);
    status = RunCtl({"status", "--db", Db()});
    EXPECT_NE(status.out.find("backup clock: -1 (no backup announced)"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace e2e
