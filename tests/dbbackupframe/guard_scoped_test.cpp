// The scoped guard that application code holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbbackupframe/DBBackupGuard.h"
#include "support/AllocFailure.h"
#include "support/GuardFixture.h"

using DBBACKUP_FRAME::DBBackupGuard;
using FrameUtil::TraceKind;
using NSTE_util::BackupPauseCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Kinds = std::vector<BackupPauseCall::Kind>;
using ScopedGuardTest = dbftest::GuardTest;

// Checks that a guard enters the frame when constructed, keeps the handle it got, and leaves with
// that handle when destroyed; IsBlocked, Suspend and TimeToStart are answered from the shared
// proxy state. Guards sit in inner scopes where the effect of the destructor is to be seen, so
// that registries and trace can be read after it has run. Expected handles are built from the
// guard's name and the id of the thread that constructs it.
const std::string kEnter = "[DBBackupGuardFrame::Enter] osAppFuncHandle: ";
const std::string kLeave = "[DBBackupGuardFrame::Leave] strAppFuncHandle: ";

// With an empty handle the text has two spaces in a row, which is what a guard without a
// registration leaves in the trace.
std::string NotFound(const std::string& handle) {
    return "[CDBBackupFrameProxy::EraseAppFuncHandle] strAppFuncHandle " + handle + " not found.";
}

TEST_F(ScopedGuardTest, RegistersForItsLifetime) {
    const std::string handle = "Sync_" + dbftest::StreamedThreadId();
    {
        DBBackupGuard guard("Sync");
        EXPECT_THAT(Read().running, ElementsAre(handle));
    }
    EXPECT_THAT(Read().running, IsEmpty());
    EXPECT_THAT(trace->Texts(TraceKind::Info), ElementsAre(kEnter + handle, kLeave + handle));
    // The first guard of the process created the facade and its poller.
    EXPECT_THAT(trace->Texts(TraceKind::Trace), ElementsAre("spawn CheckTimeFlag: 0"));
}

// The handle includes the name, so a second guard on the same thread adds a registration and does
// not replace the first.
TEST_F(ScopedGuardTest, TwoNamesOnOneThreadRegisterTwoHandles) {
    const std::string id = dbftest::StreamedThreadId();
    {
        DBBackupGuard first("Alpha");
        DBBackupGuard second("Beta");
        EXPECT_THAT(Read().running, ElementsAre("Alpha_" + id, "Beta_" + id));
    }
    EXPECT_THAT(Read().running, IsEmpty());
}

// Both guards hold the same handle, which is registered once. When the inner guard ends, the
// function no longer counts as running although the outer guard is still alive.
TEST_F(ScopedGuardTest, NestedGuardsWithOneNameShareOneRegistration) {
    StartFrame();
    const std::string handle = "Nested_" + dbftest::StreamedThreadId();
    {
        DBBackupGuard outer("Nested");
        {
            DBBackupGuard inner("Nested");
            EXPECT_THAT(Read().running, ElementsAre(handle));
            EXPECT_THAT(trace->Texts(TraceKind::Trace),
                        ElementsAre("[CDBBackupFrameProxy::PushAppFuncHandle] strAppFuncHandle " + handle +
                                    " already exists."));
        }
        EXPECT_THAT(Read().running, IsEmpty()) << "the inner guard removed the shared registration";
        trace->Clear();
    }
    EXPECT_THAT(trace->Texts(), ElementsAre(kLeave + handle, NotFound(handle)));
}

TEST_F(ScopedGuardTest, FailedRegistrationLeavesAnEmptyHandle) {
    StartFrame();
    // The failure threshold equals the length of the name; the handle is longer by an underscore
    // and the id, so building it must ask for more than 1000 bytes.
    const std::string longName(1000, 'x');
    {
        // The handle for this name is the one allocation of at least 1000
        // bytes that Enter makes.
        dbftest::FailNextAllocation(longName.size());
        DBBackupGuard guard(longName);
        // Withdraws the request in case no allocation met it, so that it cannot hit a later one in
        // the checks.
        dbftest::CancelAllocationFailure();
        EXPECT_THAT(Read().running, IsEmpty());
        EXPECT_THAT(trace->Texts(), IsEmpty());
    }
    // The constructor did not throw, so the destructor still runs and leaves with the empty
    // handle, which the registry does not know.
    EXPECT_THAT(trace->Texts(), ElementsAre(kLeave, NotFound("")));
}

TEST_F(ScopedGuardTest, SuspendWhileNothingBlocksReturnsAtOnce) {
    DBBackupGuard guard("Free");
    const std::string handle = "Free_" + dbftest::StreamedThreadId();
    Frame().SuspendRelEvtOnBackup();
    trace->Clear();

    guard.Suspend();

    EXPECT_EQ(dbftest::WaitSteps::steps.load(), 0);
    EXPECT_THAT(trace->Texts(), ElementsAre("[DBBackupGuardFrame::Suspent] resume strAppFuncHandle: " + handle));
    EXPECT_EQ(CallKinds(), Kinds{BackupPauseCall::Resume});
    EXPECT_THAT(Read().suspended, IsEmpty());
    EXPECT_THAT(Read().running, ElementsAre(handle));
}

TEST_F(ScopedGuardTest, SuspendWhileBlockedWaitsSuspendedUnderItsHandle) {
    DBBackupGuard guard("Held");
    const std::string handle = "Held_" + dbftest::StreamedThreadId();
    Proxy().SetTimeFlag(100);
    std::vector<std::vector<std::string>> suspendedAtStep;
    dbftest::WaitSteps::Install([&](int step) {
        suspendedAtStep.push_back(Read().suspended);
        // The third step ends the backup, so the wait takes three steps and the vector gets three
        // entries, each listing this handle alone.
        if (step == 3) Proxy().SetTimeFlag(-1);
    });

    ASSERT_TRUE(guard.IsBlocked());
    guard.Suspend();

    EXPECT_EQ(suspendedAtStep, std::vector<std::vector<std::string>>(3, {handle}));
    EXPECT_THAT(Read().suspended, IsEmpty());
    EXPECT_FALSE(guard.IsBlocked());
}

TEST_F(ScopedGuardTest, IsBlockedAndTimeToStartFollowTheClock) {
    struct Case {
        std::int32_t clock;
        bool blocked;
        std::int32_t timeToStart;
    };
    // The remaining time and the verdict are independent: at 700 the start time has passed by 100,
    // yet the clock still blocks until it reaches 2400.
    const Case cases[] = {{-1, false, 601}, {100, true, 500}, {700, true, -100}, {2400, false, -1800}};
    DBBackupGuard guard("Asker");
    for (const Case& c : cases) {
        Proxy().SetTimeFlag(c.clock);
        EXPECT_EQ(guard.IsBlocked(), c.blocked) << c.clock;
        EXPECT_EQ(guard.TimeToStart(), c.timeToStart) << c.clock;
    }
}

// The destructor uses the handle stored at construction. Building it again on the other thread
// would give that thread's id, and the registration would stay behind.
TEST_F(ScopedGuardTest, DestroyedOnAnotherThreadLeavesItsOwnHandle) {
    auto guard = std::make_unique<DBBackupGuard>("Handover");
    const std::string handle = "Handover_" + dbftest::StreamedThreadId();
    std::thread other([&guard] { guard.reset(); });
    other.join();
    EXPECT_THAT(Read().running, IsEmpty());
    EXPECT_THAT(trace->Texts(TraceKind::Info), ElementsAre(kEnter + handle, kLeave + handle));
}

}  // namespace
