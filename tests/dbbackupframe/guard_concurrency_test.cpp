// Many application threads enter, suspend and leave while the poller stores
// new clock values and the controller's commands begin and end backups.
// Meant to run under ThreadSanitizer as well.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dbbackupframe/DBBackupGuard.h"
#include "support/Eventually.h"
#include "support/GuardFixture.h"
#include "platform/testing/ScriptedBackupClock.h"

using DBBACKUP_FRAME::DBBackupGuard;
using FrameUtil::ScriptedBackupClock;
using FrameUtil::TraceKind;
using ::testing::IsEmpty;

namespace {

using GuardConcurrencyTest = dbftest::GuardTest;

// Eight workers loop over construction of a guard, IsBlocked, Suspend and TimeToStart while the
// poller copies the scripted clock into the proxy and a controller thread changes that clock and
// issues begin and end commands. The workers are joined before the controller is told to stop,
// because a suspended worker returns once a value that does not block has been stored. Afterwards
// the registries must be empty, and the trace must hold one Enter and one Leave line per round and
// one resume line per suspend.
TEST_F(GuardConcurrencyTest, ManyThreadsEnterSuspendAndLeaveWhileThePollerStores) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;   // at least, per thread
    constexpr std::uint64_t kPolls = 10;  // the workers go on until the poller has polled this often
    // Polls every 30 ms; wait steps of 1 ms.
    LogTask::SetPeriodUnit(std::chrono::milliseconds(1));
    dbftest::WaitSteps::Install([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    Frame().SuspendRelEvtOnBackup({3, 4});
    Proxy().SetTimeFlag(100);
    // The stored value and the scripted one both block, so an early poll stores 100 again and the
    // first answers stay blocked.
    clock->Set(ScriptedBackupClock::Value(100));

    std::atomic<bool> workersDone{false};
    std::atomic<bool> enoughPolls{false};
    std::atomic<int> rounds{0};
    std::atomic<int> suspends{0};
    std::atomic<int> firstAsked{0};
    std::thread controller([&] {
        // Every worker's first round asks while the clock blocks.
        EXPECT_TRUE(dbftest::SpinUntil([&] { return firstAsked.load() == kThreads; }))
            << "only " << firstAsked.load() << " of " << kThreads << " workers asked";
        const std::int32_t script[] = {100, 2400, -1, 700, 0, 2500};
        // The clock must keep moving until the workers are joined: if it came to rest at 100, 700
        // or 0, a worker could wait in Suspend for good and its join would hang.
        for (int i = 0; !workersDone.load(); ++i) {
            clock->Set(ScriptedBackupClock::Value(script[i % 6]));
            if (i % 7 == 0) Proxy().OnBeginDBBackup();
            if (i % 5 == 0) Proxy().OnEndDBBackup();
            Proxy().IsAnyAppRunning();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < kRounds || !enoughPolls.load(); ++round) {
                rounds.fetch_add(1);
                DBBackupGuard guard("Worker" + std::to_string(t));
                const bool blocked = guard.IsBlocked();
                // Counted after the answer, so the controller cannot change the clock before all
                // first answers are in.
                if (round == 0) firstAsked.fetch_add(1);
                if (blocked) {
                    suspends.fetch_add(1);
                    guard.Suspend();
                }
                guard.TimeToStart();
            }
        });
    }
    EXPECT_TRUE(dbftest::Eventually([] {
        const std::vector<LogTask::Status> running = LogTask::Running();
        return !running.empty() && running[0].runs >= kPolls;
    }));
    // Set even if the wait above timed out; otherwise the workers would loop on and the joins
    // would hang.
    enoughPolls.store(true);
    for (std::thread& w : workers) w.join();
    workersDone.store(true);
    controller.join();

    const dbftest::Registries r = Read();
    EXPECT_THAT(r.running, IsEmpty());
    EXPECT_THAT(r.suspended, IsEmpty());
    EXPECT_FALSE(Proxy().IsAnyAppRunning());

    int enters = 0;
    int leaves = 0;
    for (const std::string& line : trace->Texts(TraceKind::Info)) {
        enters += line.rfind("[DBBackupGuardFrame::Enter] ", 0) == 0;
        leaves += line.rfind("[DBBackupGuardFrame::Leave] ", 0) == 0;
    }
    EXPECT_EQ(enters, rounds.load());
    EXPECT_EQ(leaves, rounds.load());
    int resumes = 0;
    for (const std::string& line : trace->Texts(TraceKind::Trace)) {
        // A worker has a name of its own and holds one guard at a time, so no handle is registered
        // twice or erased twice.
        EXPECT_EQ(line.find("already exists"), std::string::npos) << line;
        EXPECT_EQ(line.find("not found"), std::string::npos) << line;
        resumes += line.rfind("[DBBackupGuardFrame::Suspent] resume ", 0) == 0;
    }
    EXPECT_EQ(resumes, suspends.load());
    EXPECT_GE(suspends.load(), kThreads);
}

}  // namespace
