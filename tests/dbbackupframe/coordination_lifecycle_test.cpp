// Creation and destruction of the coordination state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/reliableevent/ReliableEventService.h"
#include "platform/testing/ScriptedBackupClock.h"
#include "support/Eventually.h"
#include "support/ProxyFixture.h"

using DBBACKUP_FRAME::CDBBackupFrameProxy;
using FrameUtil::ScriptedBackupClock;

namespace {

using LifecycleTest = dbftest::ProxyTest;

TEST_F(LifecycleTest, InstanceIsStable) {
    CDBBackupFrameProxy* first = CDBBackupFrameProxy::Instance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(CDBBackupFrameProxy::Instance(), first);
    // Two Instance calls but one read: the clock is read on creation, not on lookup.
    EXPECT_EQ(clock->Calls(), 1);
}

TEST_F(LifecycleTest, DestroyThenInstanceGivesAFreshObject) {
    clock->Push(ScriptedBackupClock::Value(100));
    clock->Push(ScriptedBackupClock::Value(200));
    // Fill both registries and the pause list first, so that anything surviving Destroy would show
    // below.
    Proxy().PushAppFuncHandle("a_1");
    Proxy().PushSuspentFuncHandle("a_1");
    std::vector<std::int32_t> ids{5};
    Proxy().AppendPauseEvent(ids);
    EXPECT_EQ(Proxy().GetTimeFlag(), 100);

    CDBBackupFrameProxy::Destroy();
    // This call creates the second object, which consumes the next scripted step. A 200 can
    // therefore only come from a new read, not from the old state.
    EXPECT_EQ(Proxy().GetTimeFlag(), 200);
    EXPECT_EQ(clock->Calls(), 2);
    const dbftest::Registries r = Read();
    EXPECT_THAT(r.running, ::testing::IsEmpty());
    EXPECT_THAT(r.suspended, ::testing::IsEmpty());
    // The pause request is gone with the old object: the service is not told.
    NSTE_util::ProcessReliableEventService().ClearBackupCalls();
    Proxy().PauseEvent();
    Proxy().ResumeEvent();
    EXPECT_THAT(NSTE_util::ProcessReliableEventService().BackupCalls(), ::testing::IsEmpty());
}

TEST_F(LifecycleTest, DestroyWithoutInstanceDoesNothing) {
    CDBBackupFrameProxy::Destroy();
    CDBBackupFrameProxy::Destroy();
    // Zero reads also show that Destroy does not create an object just to delete it.
    EXPECT_EQ(clock->Calls(), 0);
}

TEST_F(LifecycleTest, RacingFirstCallsCreateOneObjectWithOneRead) {
    // A slow read keeps the first creator inside the lock while the others
    // arrive.
    clock->SetDelay(std::chrono::milliseconds(50));
    clock->Set(ScriptedBackupClock::Value(12));
    constexpr int kThreads = 16;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Sized before the threads start, so each one writes only its own element and no lock is
    // needed. The index is captured by value because the loop variable moves on.
    std::vector<CDBBackupFrameProxy*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            EXPECT_TRUE(dbftest::SpinUntil([&] { return go.load(); }));
            seen[i] = CDBBackupFrameProxy::Instance();
        });
    }
    // An EXPECT, not an ASSERT: returning here would destroy joinable threads, which terminates
    // the process. The release and the joins below must run even when a thread is late.
    EXPECT_TRUE(dbftest::SpinUntil([&] { return ready.load() == kThreads; }))
        << "only " << ready.load() << " of " << kThreads << " threads started";
    go.store(true);
    for (std::thread& t : threads) t.join();
    for (CDBBackupFrameProxy* p : seen) EXPECT_EQ(p, seen[0]);
    ASSERT_NE(seen[0], nullptr);
    // A second creator would have read the clock again, even if all pointers ended up equal.
    EXPECT_EQ(clock->Calls(), 1);
    EXPECT_EQ(seen[0]->GetTimeFlag(), 12);
}

}  // namespace
