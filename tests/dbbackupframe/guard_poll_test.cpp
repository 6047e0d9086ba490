// The "CheckTimeFlag" poller: one poll, and the task that runs the polls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "dbbackupframe/detail/CheckTimeFlag.h"
#include "platform/ovex/OvexExit.h"
#include "platform/testing/ScriptedBackupClock.h"
#include "support/Eventually.h"
#include "support/GuardFixture.h"

using DBBACKUP_FRAME::CDBBackupFrameProxy;
using DBBACKUP_FRAME::DBBackupGuardFrame;
using DBBACKUP_FRAME::detail::CheckTimeFlag;
using FrameUtil::ScriptedBackupClock;
using NSTE_util::BackupPauseCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Kinds = std::vector<BackupPauseCall::Kind>;
using Lines = std::vector<std::string>;
// Checks a single poll by calling CheckTimeFlag directly, then the task that repeats it. A poll
// reads the scripted clock, stores the value if the read succeeded, and takes its verdict from the
// stored clock: 0 to 2399 pauses events, 2400 and above resumes them, and a negative value does
// nothing. The trace line shows the value that was read, which differs from the stored one after a
// failed read. The task tests start the poller by creating the facade.
constexpr BackupPauseCall::Kind kPause = BackupPauseCall::Pause;
constexpr BackupPauseCall::Kind kResume = BackupPauseCall::Resume;

// One poll with the state before it, the scripted read and everything the poll may change or
// write.
struct PollCase {
    const char* name;
    bool exitFlag;
    std::int32_t stored;  // the clock before the poll
    // What the database clock answers; a failed read must leave the stored clock as it was.
    ScriptedBackupClock::Step read;
    // Zero with the exit flag up, because the poll then returns before it reads, stores or traces
    // anything.
    int reads;  // database reads the poll makes
    std::int32_t storedAfter;
    Kinds calls;
    // The number is the value read, not the stored one: with 300 stored and a failed read, the
    // poll still pauses but writes -1, or 777 if the failed read wrote its argument.
    Lines lines;
};

using PollTest = dbftest::GuardTest;

TEST_F(PollTest, OnePoll) {
    const ScriptedBackupClock::Step failed = ScriptedBackupClock::Failure();
    // A failed read that nevertheless wrote its argument.
    const ScriptedBackupClock::Step failedWriting{777, 5u, true};
    const PollCase cases[] = {
        {"exit flag up", true, 300, ScriptedBackupClock::Value(120), 0, 300, {}, {}},
        {"read 120", false, -1, ScriptedBackupClock::Value(120), 1, 120, {kPause},
         {"[CheckTimeFlag] block m_nTimeFromDbBackup: 120"}},
        {"read 0", false, -1, ScriptedBackupClock::Value(0), 1, 0, {kPause},
         {"[CheckTimeFlag] block m_nTimeFromDbBackup: 0"}},
        {"read 2399", false, 100, ScriptedBackupClock::Value(2399), 1, 2399, {kPause},
         {"[CheckTimeFlag] block m_nTimeFromDbBackup: 2399"}},
        {"read 2400", false, 2399, ScriptedBackupClock::Value(2400), 1, 2400, {kResume},
         {"[CheckTimeFlag] dbbackup timeout m_nTimeFromDbBackup: 2400"}},
        {"read 5000", false, 100, ScriptedBackupClock::Value(5000), 1, 5000, {kResume},
         {"[CheckTimeFlag] dbbackup timeout m_nTimeFromDbBackup: 5000"}},
        {"read -1", false, 300, ScriptedBackupClock::Value(-1), 1, -1, {}, {}},
        {"read -7", false, 300, ScriptedBackupClock::Value(-7), 1, -7, {}, {}},
        {"failed read, stored 300", false, 300, failed, 1, 300, {kPause},
         {"[CheckTimeFlag] block m_nTimeFromDbBackup: -1"}},
        {"failed read, stored 2500", false, 2500, failed, 1, 2500, {kResume},
         {"[CheckTimeFlag] dbbackup timeout m_nTimeFromDbBackup: -1"}},
        {"failed read, stored -1", false, -1, failed, 1, -1, {}, {}},
        {"failed read that wrote", false, 300, failedWriting, 1, 300, {kPause},
         {"[CheckTimeFlag] block m_nTimeFromDbBackup: 777"}},
    };
    for (const PollCase& c : cases) {
        SCOPED_TRACE(c.name);
        CDBBackupFrameProxy::Destroy();
        // The next line creates a new proxy, which reads the clock itself. The case's own read is
        // scripted further down, so that the poll is what consumes it.
        clock->Set(ScriptedBackupClock::Value(-1));
        Proxy().SetTimeFlag(c.stored);
        std::vector<std::int32_t> allEvents;
        Proxy().AppendPauseEvent(allEvents);  // so that pause and resume reach the service
        NSTE_util::ProcessReliableEventService().ClearBackupCalls();
        trace->Clear();
        clock->Set(c.read);
        // Creating the proxy has read the clock as well, so the reads of the poll are counted as a
        // difference.
        const int readsBefore = clock->Calls();

        OvexSetExit(c.exitFlag);
        const std::uint32_t result = CheckTimeFlag(nullptr);
        // The flag outlasts the call; left up, it would make the polls of the following cases
        // return without reading.
        OvexSetExit(false);

        EXPECT_EQ(result, 0u);
        EXPECT_EQ(clock->Calls() - readsBefore, c.reads);
        EXPECT_EQ(Proxy().GetTimeFlag(), c.storedAfter);
        EXPECT_EQ(CallKinds(), c.calls);
        EXPECT_EQ(trace->Texts(), c.lines);
    }
}

// Without a pause request neither the block verdict nor the timeout verdict leads to a call to the
// service, yet both trace lines are written.
TEST_F(PollTest, PollWithoutPauseRequestDoesNotReachTheService) {
    clock->Set(ScriptedBackupClock::Value(120));
    CheckTimeFlag(nullptr);
    clock->Set(ScriptedBackupClock::Value(2400));
    CheckTimeFlag(nullptr);
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_THAT(trace->Texts(), ElementsAre("[CheckTimeFlag] block m_nTimeFromDbBackup: 120",
                                            "[CheckTimeFlag] dbbackup timeout m_nTimeFromDbBackup: 2400"));
}

TEST_F(PollTest, StartedPollerTracesSpawnAndKeepsTheClockInStep) {
    // The poller's period is 30 units, so a unit of 1 ms gives a poll every 30 ms. It is set
    // before Instance() starts the task.
    LogTask::SetPeriodUnit(std::chrono::milliseconds(1));
    ASSERT_NE(DBBackupGuardFrame::Instance(), nullptr);
    EXPECT_THAT(trace->Texts(), ElementsAre("spawn CheckTimeFlag: 0"));
    const std::vector<LogTask::Status> running = LogTask::Running();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].name, "CheckTimeFlag");
    EXPECT_EQ(running[0].period, 30);

    clock->Set(ScriptedBackupClock::Value(150));
    EXPECT_TRUE(dbftest::Eventually([&] { return Proxy().GetTimeFlag() == 150; }));
    // Waited for separately, because a poll stores the clock before it writes its line. The line
    // is searched for and not compared with the whole trace, since later polls write it again.
    EXPECT_TRUE(dbftest::Eventually([&] {
        const Lines lines = trace->Texts();
        return std::find(lines.begin(), lines.end(), "[CheckTimeFlag] block m_nTimeFromDbBackup: 150") !=
               lines.end();
    }));
}

TEST_F(PollTest, OneFacadeStartsOnePoller) {
    DBBackupGuardFrame* first = DBBackupGuardFrame::Instance();
    EXPECT_EQ(DBBackupGuardFrame::Instance(), first);
    EXPECT_EQ(LogTask::Running().size(), 1u);
    EXPECT_THAT(trace->Texts(), ElementsAre("spawn CheckTimeFlag: 0"));
    EXPECT_EQ(clock->Calls(), 1) << "the proxy's first read; the poller waits a period first";
}

TEST_F(PollTest, FailedSpawnIsTracedAndTheFrameStillWorks) {
    // Has to come before the first Instance(), which is where the task is activated.
    LogTask::ForceActivateFailure(true);
    ASSERT_NE(DBBackupGuardFrame::Instance(), nullptr);
    EXPECT_THAT(trace->Texts(), ElementsAre("spawn CheckTimeFlag failed."));
    EXPECT_TRUE(LogTask::Running().empty());

    trace->Clear();
    const std::string handle = Frame().Enter("Job");
    EXPECT_THAT(Read().running, ElementsAre(handle));
    // No poller runs here, so the stored clock changes through this call alone: 100 blocks, and
    // 600 - 100 leaves 500.
    Proxy().SetTimeFlag(100);
    EXPECT_TRUE(Frame().IsBlocked());
    EXPECT_EQ(Frame().TimeToStart(), 500);
    Frame().Leave(handle);
    EXPECT_THAT(Read().running, IsEmpty());
}

// Destroying the facade does not stop its poller, and the next facade starts another one, so two
// tasks with the same name run side by side.
TEST_F(PollTest, FacadeCreatedAgainAfterDestroyAddsASecondPoller) {
    LogTask::SetPeriodUnit(std::chrono::milliseconds(1));
    DBBackupGuardFrame::Instance();
    DBBackupGuardFrame::Destroy();
    DBBackupGuardFrame::Instance();
    EXPECT_THAT(trace->Texts(), ElementsAre("spawn CheckTimeFlag: 0", "spawn CheckTimeFlag: 0"));

    ASSERT_EQ(LogTask::Running().size(), 2u);
    EXPECT_TRUE(dbftest::Eventually([] {
        const std::vector<LogTask::Status> running = LogTask::Running();
        // The size is checked before indexing, and two runs of each task show that both go on
        // polling after their first poll.
        return running.size() == 2 && running[0].runs >= 2 && running[1].runs >= 2;
    })) << "both pollers poll";
    for (const LogTask::Status& s : LogTask::Running()) EXPECT_EQ(s.name, "CheckTimeFlag");
}

}  // namespace
