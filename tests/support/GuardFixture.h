#pragma once
// Fixture pieces for tests of the guard frame, the poller and the scoped
// guard: wait steps that do not sleep, pollers that never poll unless a test
// asks for it, and a way to stop the pollers a test started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <ace/Thread.h>

#include "dbbackupframe/DBBackupGuardFrame.h"
#include "dbbackupframe/detail/WaitStep.h"
#include "platform/logtask/LogTask.h"
#include "platform/reliableevent/ReliableEventService.h"
#include "support/ProxyFixture.h"
#include "support/TaskThreads.h"

namespace dbftest {

// Replaces the 3000 ms sleep of a wait step: counts the steps and runs the
// test's action for each (with the number of the step, from 1).
struct WaitSteps {
    static inline std::mutex mutex;
    static inline std::function<void(int)> onStep;  // guarded by mutex
    static inline std::atomic<int> steps{0};
    static inline std::atomic<std::uint32_t> lastMs{0};

    static void Sleep(std::uint32_t milliseconds) {
        const int step = steps.fetch_add(1) + 1;
        lastMs.store(milliseconds);
        std::function<void(int)> action;
        {
            std::lock_guard<std::mutex> guard(mutex);
            action = onStep;
        }
        if (action) action(step);
    }
    static void Install(std::function<void(int)> action = nullptr) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            onStep = std::move(action);
        }
        steps.store(0);
        lastMs.store(0);
        DBBACKUP_FRAME::detail::SetWaitStepSleeper(&WaitSteps::Sleep);
    }
    static void Uninstall() {
        DBBACKUP_FRAME::detail::SetWaitStepSleeper(nullptr);
        std::lock_guard<std::mutex> guard(mutex);
        onStep = nullptr;
    }
};

// The id of the calling thread as a default-formatted stream writes it.
inline std::string StreamedThreadId() {
    std::ostringstream os;
    os << ACE_Thread::self();
    return os.str();
}

class GuardTest : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        // Pollers started by these tests wait 30 hours: no poll interferes
        // unless a test shortens the unit.
        LogTask::SetPeriodUnit(std::chrono::hours(1));
        DBBACKUP_FRAME::DBBackupGuardFrame::Destroy();
        NSTE_util::ProcessReliableEventService().ClearBackupCalls();
        WaitSteps::Install();
    }
    void TearDown() override {
        StopPollers();
        DBBACKUP_FRAME::DBBackupGuardFrame::Destroy();
        WaitSteps::Uninstall();
        LogTask::ResetPeriodUnit();
        LogTask::ForceActivateFailure(false);
        ProxyTest::TearDown();
    }
    static DBBACKUP_FRAME::DBBackupGuardFrame& Frame() { return *DBBACKUP_FRAME::DBBackupGuardFrame::Instance(); }
    static std::vector<NSTE_util::BackupPauseCall> Calls() {
        return NSTE_util::ProcessReliableEventService().BackupCalls();
    }
    static std::vector<NSTE_util::BackupPauseCall::Kind> CallKinds() {
        std::vector<NSTE_util::BackupPauseCall::Kind> kinds;
        for (const NSTE_util::BackupPauseCall& c : Calls()) kinds.push_back(c.kind);
        return kinds;
    }
    // Starts the frame (and its poller) and forgets what that traced.
    void StartFrame() {
        Frame();
        trace->Clear();
    }
};

}  // namespace dbftest
