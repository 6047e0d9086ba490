// The guard frame facade: handles, leaving, suspending, the verdicts it
// passes on and the pause requests it records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/GuardFixture.h"

using DBBACKUP_FRAME::DBBackupGuardFrame;
using FrameUtil::TraceKind;
using NSTE_util::BackupPauseCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

using Kinds = std::vector<BackupPauseCall::Kind>;
using FrameTest = dbftest::GuardTest;

// Drives the facade directly and compares handles, registry contents, trace lines and pause calls
// after each step. The tests store clock values by hand with SetTimeFlag, which decides whether
// IsBlocked and Suspent see a running backup. Registries, stored clock and pause list live in the
// proxy, not in the facade, so tests that need a fresh state per case destroy the proxy and repeat
// their pause request. Trace and recorded calls are cleared just before the call under test, so
// that the exact comparisons see its output alone.
const std::string kEnter = "[DBBackupGuardFrame::Enter] osAppFuncHandle: ";
const std::string kLeave = "[DBBackupGuardFrame::Leave] strAppFuncHandle: ";
const std::string kWaiting = "[DBBackupGuardFrame::Suspent] strAppFuncHandle: ";
const std::string kResume = "[DBBackupGuardFrame::Suspent] resume strAppFuncHandle: ";

// Accepts digits without a leading zero: "0" and "1204" pass, "007" and the empty string do not.
bool IsPlainDecimal(const std::string& s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    for (char c : s) {
        // isdigit is undefined for negative values other than EOF, which a plain char can hold,
        // hence the cast.
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

TEST_F(FrameTest, EnterBuildsNameUnderscoreThreadIdTracesAndRegisters) {
    const std::string names[] = {"AlarmSync", "", "a_b_", "with space", std::string(40, 'n')};
    StartFrame();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        trace->Clear();
        const std::string handle = Frame().Enter(name);

        EXPECT_EQ(handle, name + "_" + dbftest::StreamedThreadId());
        // The id is cut out by length and not by searching for an underscore, because names may
        // contain underscores or be empty: "a_b_" gives "a_b__" plus the id, and "" gives "_" plus
        // the id.
        EXPECT_TRUE(IsPlainDecimal(handle.substr(name.size() + 1))) << handle;
        EXPECT_THAT(trace->Texts(TraceKind::Info), ElementsAre(kEnter + handle));
        EXPECT_THAT(trace->Texts(TraceKind::Trace), IsEmpty());
        EXPECT_THAT(Read().running, ElementsAre(handle));

        Frame().Leave(handle);
        EXPECT_THAT(trace->Texts(TraceKind::Info), ElementsAre(kEnter + handle, kLeave + handle));
        EXPECT_THAT(trace->Texts(TraceKind::Trace), IsEmpty());
        EXPECT_THAT(Read().running, IsEmpty());
    }
}

TEST_F(FrameTest, TwoThreadsWithOneNameGetTheirOwnHandles) {
    StartFrame();
    struct Seen {
        std::string handle;
        std::string id;
    } seen[2];
    // Serves as a meeting point: a thread leaves work() only after both have entered, or after the
    // spin gives up.
    std::atomic<int> entered{0};
    auto work = [&](Seen& s) {
        s.handle = Frame().Enter("Job");
        s.id = dbftest::StreamedThreadId();
        // Both threads are alive together, so the system cannot reuse an id.
        entered.fetch_add(1);
        EXPECT_TRUE(dbftest::SpinUntil([&] { return entered.load() == 2; })) << "the other thread never entered";
    };
    // std::thread copies its arguments, so the slot has to be passed by std::ref for the thread to
    // fill in the original.
    std::thread a(work, std::ref(seen[0]));
    std::thread b(work, std::ref(seen[1]));
    a.join();
    b.join();

    EXPECT_EQ(seen[0].handle, "Job_" + seen[0].id);
    EXPECT_EQ(seen[1].handle, "Job_" + seen[1].id);
    EXPECT_NE(seen[0].handle, seen[1].handle);
    // Neither thread leaves, so both handles are still registered after the joins; which one
    // entered first is open.
    EXPECT_THAT(Read().running, UnorderedElementsAre(seen[0].handle, seen[1].handle));
}

// The registry keeps a handle once and does not count entries. The second Enter returns the same
// text and reports the duplicate, the first Leave already removes the registration, and the second
// Leave finds nothing to erase.
TEST_F(FrameTest, SameNameTwiceOnOneThreadSharesOneRegistration) {
    StartFrame();
    const std::string first = Frame().Enter("Twice");
    const std::string second = Frame().Enter("Twice");
    EXPECT_EQ(first, second);
    EXPECT_THAT(Read().running, ElementsAre(first));
    EXPECT_THAT(trace->Texts(TraceKind::Trace),
                ElementsAre("[CDBBackupFrameProxy::PushAppFuncHandle] strAppFuncHandle " + first +
                            " already exists."));

    trace->Clear();
    Frame().Leave(first);
    EXPECT_THAT(Read().running, IsEmpty());
    Frame().Leave(second);
    EXPECT_THAT(trace->Texts(), ElementsAre(kLeave + first, kLeave + second,
                                            "[CDBBackupFrameProxy::EraseAppFuncHandle] strAppFuncHandle " +
                                                second + " not found."));
}

TEST_F(FrameTest, SuspentReturnsAtOnceWhenNothingBlocks) {
    for (const std::int32_t clockValue : {-1, -5, 2400, 9999}) {
        SCOPED_TRACE(clockValue);
        // Without a pause request the resume would not reach the service, and the check of the
        // recorded calls below would find none.
        Frame().SuspendRelEvtOnBackup();
        const std::string handle = Frame().Enter("Free");
        Proxy().SetTimeFlag(clockValue);
        trace->Clear();
        NSTE_util::ProcessReliableEventService().ClearBackupCalls();

        Frame().Suspent(handle);

        EXPECT_EQ(dbftest::WaitSteps::steps.load(), 0) << "no sleep";
        // No not-found line: the handle went into the suspended registry and
        // out again.
        EXPECT_THAT(trace->Texts(), ElementsAre(kResume + handle));
        EXPECT_EQ(CallKinds(), Kinds{BackupPauseCall::Resume});
        const dbftest::Registries r = Read();
        EXPECT_THAT(r.running, ElementsAre(handle));
        EXPECT_THAT(r.suspended, IsEmpty());
        Frame().Leave(handle);
    }
}

// One wait: the hook makes the clock stop blocking in releaseStep, and waitingLines is the total
// number of waiting lines Suspent has written by the time it returns.
struct WaitCase {
    int releaseStep;  // the wait step in which the clock stops blocking
    std::int32_t releaseValue;
    int waitingLines;
};

// Waiting lines written before the sleep of the given step.
int WaitingLinesBeforeStep(int step) {
    // A waiting line comes before steps 1, 21 and 41, so with steps of 3000 ms there is one per
    // minute. The last branch is enough because the cases end at step 41.
    return step <= 20 ? 1 : step <= 40 ? 2 : 3;
}

TEST_F(FrameTest, SuspentWaitsInStepsWhileTheClockBlocks) {
    const WaitCase cases[] = {
        {1, 2400, 1}, {2, -1, 1}, {20, 2400, 1}, {21, -1, 2}, {25, 2400, 2}, {41, -1, 3},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.releaseStep);
        // The previous case leaves its handle entered, and this case builds the same handle; a new
        // proxy starts with empty registries.
        DBBACKUP_FRAME::CDBBackupFrameProxy::Destroy();
        Frame().SuspendRelEvtOnBackup();
        const std::string handle = Frame().Enter("Waiter");
        Proxy().SetTimeFlag(100);
        trace->Clear();
        NSTE_util::ProcessReliableEventService().ClearBackupCalls();

        std::vector<int> linesBeforeSleep;
        // The two flags collect over all steps: one step without the handle in the suspended
        // registry turns this one false for good, and one step counted as running turns the next
        // one true for good.
        bool suspendedWhileWaiting = true;
        bool countedAsRunning = false;
        dbftest::WaitSteps::Install([&](int step) {
            int lines = 0;
            for (const std::string& t : trace->Texts()) lines += t == kWaiting + handle;
            linesBeforeSleep.push_back(lines);
            const dbftest::Registries r = Read();
            suspendedWhileWaiting = suspendedWhileWaiting && r.suspended == std::vector<std::string>{handle};
            countedAsRunning = countedAsRunning || Proxy().IsAnyAppRunning();
            // The clock is changed inside the step, so Suspent notices it when the step is over: a
            // release in step 20 gives 20 steps and one waiting line, a release in step 21 gives
            // 21 steps and two.
            if (step == c.releaseStep) Proxy().SetTimeFlag(c.releaseValue);
        });

        Frame().Suspent(handle);

        // Has to be an ASSERT, since the loop below indexes the vector up to releaseStep.
        ASSERT_EQ(static_cast<int>(linesBeforeSleep.size()), c.releaseStep) << "returns after the releasing step";
        for (int step = 1; step <= c.releaseStep; ++step) {
            EXPECT_EQ(linesBeforeSleep[step - 1], WaitingLinesBeforeStep(step)) << "step " << step;
        }
        EXPECT_EQ(dbftest::WaitSteps::lastMs.load(), 3000u);
        EXPECT_TRUE(suspendedWhileWaiting);
        EXPECT_FALSE(countedAsRunning) << "the controller does not wait for a suspended function";

        std::vector<std::string> expected(c.waitingLines, kWaiting + handle);
        expected.push_back(kResume + handle);
        EXPECT_EQ(trace->Texts(), expected);
        EXPECT_EQ(CallKinds(), Kinds{BackupPauseCall::Resume});
        EXPECT_THAT(Read().suspended, IsEmpty());
        EXPECT_THAT(Read().running, ElementsAre(handle));
    }
}

struct BlockCase {
    std::int32_t clock;
    bool blocked;
};

// Values from 0 to 2399 block; negative values and values from 2400 on do not. A blocked answer
// also pauses the requested events, while a free answer makes no call at all, not even a resume.
TEST_F(FrameTest, IsBlockedTracesTheClockAndPausesOnlyWhenBlocked) {
    const BlockCase cases[] = {{-1, false}, {-5, false}, {0, true}, {599, true},
                               {2399, true}, {2400, false}, {5000, false}};
    Frame().SuspendRelEvtOnBackup({5});
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.clock);
        Proxy().SetTimeFlag(c.clock);
        trace->Clear();
        NSTE_util::ProcessReliableEventService().ClearBackupCalls();

        EXPECT_EQ(Frame().IsBlocked(), c.blocked);
        EXPECT_THAT(trace->Texts(),
                    ElementsAre("[DBBackupGuardFrame::IsBlocked] nTimeFromDbBackup: " + std::to_string(c.clock)));
        const std::vector<BackupPauseCall> calls = Calls();
        if (c.blocked) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].kind, BackupPauseCall::Pause);
            EXPECT_EQ(calls[0].ids, std::vector<std::int32_t>{5});
        } else {
            EXPECT_THAT(calls, IsEmpty());
        }
    }
}

struct TimeCase {
    std::int32_t clock;
    std::int32_t expected;
};

// Overflow is possible at the upper end only. The largest clock gives 600 - 2147483647 =
// -2147483047, which still fits, but clocks below kMin + 601 would give more than kMax and are
// held at kMax.
TEST_F(FrameTest, TimeToStartIsSixHundredMinusTheClockSaturated) {
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    const TimeCase cases[] = {
        {-1, 601},     {0, 600},    {600, 0}, {2400, -1800}, {-5, 605}, {kMax, -2147483047},
        {kMin + 601, kMax},  // the last value that fits exactly
        {kMin + 600, kMax},  // 2^31: saturated
        {kMin, kMax},
    };
    StartFrame();
    for (const TimeCase& c : cases) {
        Proxy().SetTimeFlag(c.clock);
        EXPECT_EQ(Frame().TimeToStart(), c.expected) << c.clock;
    }
    EXPECT_THAT(trace->Texts(), IsEmpty());
}

TEST_F(FrameTest, PauseRequestsReachThePauseList) {
    struct Case {
        std::vector<std::vector<std::int32_t>> requests;  // empty request: all events
        // An empty list in the pause call means all events, just as an empty request does.
        std::vector<std::int32_t> paused;
    };
    // Requests add up: {5, 7} and {9} give {5, 7, 9}. A request for all events wins over single
    // ids whether it comes first or last.
    const Case cases[] = {
        {{{}, {5}}, {}},
        {{{5, 7}, {9}}, {5, 7, 9}},
        {{{5}, {}}, {}},
    };
    for (const Case& c : cases) {
        DBBACKUP_FRAME::CDBBackupFrameProxy::Destroy();
        for (const std::vector<std::int32_t>& r : c.requests) {
            if (r.empty()) {
                Frame().SuspendRelEvtOnBackup();
            } else {
                Frame().SuspendRelEvtOnBackup(r);
            }
        }
        NSTE_util::ProcessReliableEventService().ClearBackupCalls();
        Proxy().PauseEvent();
        const std::vector<BackupPauseCall> calls = Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].ids, c.paused);
    }
}

TEST_F(FrameTest, DestroyLeavesTheCoordinationStateAlone) {
    DBBackupGuardFrame::Destroy();  // nothing to destroy yet
    const std::string handle = Frame().Enter("Kept");
    DBBackupGuardFrame::Destroy();
    EXPECT_THAT(Read().running, ElementsAre(handle));
    // The proxy reads the clock once when it is created, so a second read would show that
    // destroying the facade had replaced the proxy too.
    EXPECT_EQ(clock->Calls(), 1) << "the proxy was not created again";
}

}  // namespace
