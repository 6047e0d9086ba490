// A worker thread in a guard suspends while the backup clock blocks and goes
// on once the poller has stored a clock that no longer blocks. Runs against
// libdbbackupframe.so with the real 3000 ms wait steps; only the clock
// source is scripted and the poll period shortened (300 ms).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ace/Thread_Manager.h>

#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "dbbackupframe/DBBackupGuard.h"
#include "dbbackupframe/DBBackupGuardFrame.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/asn/asn_frame_codes.h"
#include "platform/logtask/LogTask.h"
#include "platform/ovex/OvexCommand.h"
#include "platform/ovex/OvexExit.h"
#include "platform/reliableevent/ReliableEventService.h"
#include "platform/testing/CaptureTraceSink.h"
#include "platform/testing/ScriptedBackupClock.h"
#include "support/Eventually.h"

using DBBACKUP_FRAME::CDBBackupFrameProxy;
using DBBACKUP_FRAME::DBBackupGuard;
using DBBACKUP_FRAME::DBBackupGuardFrame;
using FrameUtil::ScriptedBackupClock;
using NSTE_util::BackupPauseCall;
using ::testing::Contains;

namespace {

// The waits below: a bound that only turns a hang into a failure.
constexpr std::chrono::seconds kPatience{30};
constexpr std::chrono::milliseconds kEvery{5};

bool HasLine(const FrameUtil::CaptureTraceSink& trace, const std::string& line) {
    const std::vector<std::string> lines = trace.Texts();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(GuardEndToEnd, WorkerSuspendsWhileTheClockBlocksAndGoesOnAfterwards) {
    auto trace = std::make_shared<FrameUtil::CaptureTraceSink>();
    FrameUtil::SetTraceSink(trace);
    auto clock = std::make_shared<ScriptedBackupClock>();
    clock->Set(ScriptedBackupClock::Value(100));  // a backup announced 100 s ago
    FrameUtil::SetBackupClockSource(clock);
    NSTE_util::ReliableEventService& events = NSTE_util::ProcessReliableEventService();
    LogTask::SetPeriodUnit(std::chrono::milliseconds(10));

    // Another module of the host asks for reliable events to be paused.
    DBBackupGuardFrame::Instance()->SuspendRelEvtOnBackup({42});

    std::atomic<bool> wasBlocked{false};
    std::atomic<bool> wentOn{false};
    std::thread worker([&] {
        DBBackupGuard guard("E2EWorker");
        wasBlocked.store(guard.IsBlocked());
        if (wasBlocked.load()) guard.Suspend();
        wentOn.store(true);
    });

    // The worker is in its wait: suspended, so the controller would no
    // longer wait for it.
    std::string handle;
    ASSERT_TRUE(dbftest::Eventually([&] {
        for (const std::string& line : trace->Texts()) {
            const std::string prefix = "[DBBackupGuardFrame::Suspent] strAppFuncHandle: ";
            if (line.rfind(prefix, 0) == 0) handle = line.substr(prefix.size());
        }
        return !handle.empty();
    }, kPatience, kEvery));
    EXPECT_EQ(handle.rfind("E2EWorker_", 0), 0u) << handle;
    EXPECT_FALSE(CDBBackupFrameProxy::Instance()->IsAnyAppRunning());
    EXPECT_FALSE(wentOn.load());
    EXPECT_TRUE(dbftest::Eventually(
        [&] { return HasLine(*trace, "[CheckTimeFlag] block m_nTimeFromDbBackup: 100"); }, kPatience, kEvery));

    // The backup is overdue: the poller stores 2400, the worker goes on.
    clock->Set(ScriptedBackupClock::Value(2400));
    worker.join();
    EXPECT_TRUE(wasBlocked.load());
    EXPECT_TRUE(wentOn.load());

    EXPECT_TRUE(HasLine(*trace, "[DBBackupGuardFrame::Suspent] resume strAppFuncHandle: " + handle));
    EXPECT_TRUE(HasLine(*trace, "[DBBackupGuardFrame::Leave] strAppFuncHandle: " + handle));
    EXPECT_TRUE(HasLine(*trace, "[CheckTimeFlag] dbbackup timeout m_nTimeFromDbBackup: 2400"));
    EXPECT_FALSE(CDBBackupFrameProxy::Instance()->IsAnyAppRunning());

    std::vector<BackupPauseCall::Kind> kinds;
    for (const BackupPauseCall& call : events.BackupCalls()) {
        kinds.push_back(call.kind);
        if (call.kind == BackupPauseCall::Pause) {
            EXPECT_EQ(call.ids, std::vector<std::int32_t>{42});
        }
    }
    EXPECT_THAT(kinds, Contains(BackupPauseCall::Pause));
    EXPECT_EQ(kinds.back(), BackupPauseCall::Resume);

    // The host's shutdown: raise the exit flag and join the poller.
    OvexSetExit(true);
    EXPECT_EQ(LogTask::getThrMgr()->wait(), 0);
    DBBackupGuardFrame::Destroy();
    CDBBackupFrameProxy::Destroy();
    FrameUtil::SetBackupClockSource(nullptr);
    FrameUtil::SetTraceSink(nullptr);
}

// With prompt wake on, Suspend in the shipped library returns at the end of
// the block instead of at its next 3 s step. The time from the release to
// the return is recorded (resume_after_release_us), not asserted.
TEST(GuardEndToEnd, WithPromptWakeSuspendReturnsWhenTheBackupEnds) {
    OvexSetExit(false);  // a test before this one shut its poller down
    auto trace = std::make_shared<FrameUtil::CaptureTraceSink>();
    FrameUtil::SetTraceSink(trace);
    auto clock = std::make_shared<ScriptedBackupClock>();
    clock->Set(ScriptedBackupClock::Value(100));
    FrameUtil::SetBackupClockSource(clock);
    LogTask::SetPeriodUnit(std::chrono::milliseconds(10));
    DBBackupGuardFrame::SetPromptWake(true);

    std::atomic<bool> wasBlocked{false};
    std::chrono::steady_clock::time_point resumedAt;
    std::thread worker([&] {
        DBBackupGuard guard("E2EPrompt");
        wasBlocked.store(guard.IsBlocked());
        if (wasBlocked.load()) guard.Suspend();
        resumedAt = std::chrono::steady_clock::now();
    });
    ASSERT_TRUE(dbftest::Eventually([&] {
        for (const std::string& line : trace->Texts()) {
            if (line.rfind("[DBBackupGuardFrame::Suspent] strAppFuncHandle: E2EPrompt_", 0) == 0) return true;
        }
        return false;
    }, kPatience, kEvery));

    // The controller's release: the announcement goes, then cancel arrives
    // through the command framework.
    const auto releasedAt = std::chrono::steady_clock::now();
    clock->Set(ScriptedBackupClock::Value(-1));
    const std::vector<std::uint8_t> request = {0x30, 0x00};
    std::vector<std::uint8_t> response;
    std::string error;
    EXPECT_EQ(OvexDispatchCommand(asn_frame_dbbackup::kCancelCleanEnvCode, request.data(), request.size(), response,
                                  error),
              OVEX_SUCCESS)
        << error;
    worker.join();
    EXPECT_TRUE(wasBlocked.load());
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(resumedAt - releasedAt).count();
    ::testing::Test::RecordProperty("resume_after_release_us", std::to_string(us));
    std::printf("Suspend returned %lld us after the release began\n", static_cast<long long>(us));
    bool resumed = false;
    for (const std::string& line : trace->Texts()) {
        resumed = resumed || line.rfind("[DBBackupGuardFrame::Suspent] resume strAppFuncHandle: E2EPrompt_", 0) == 0;
    }
    EXPECT_TRUE(resumed);

    OvexSetExit(true);
    EXPECT_EQ(LogTask::getThrMgr()->wait(), 0);
    DBBackupGuardFrame::SetPromptWake(false);
    DBBackupGuardFrame::Destroy();
    CDBBackupFrameProxy::Destroy();
    FrameUtil::SetBackupClockSource(nullptr);
    FrameUtil::SetTraceSink(nullptr);
}

}  // namespace
