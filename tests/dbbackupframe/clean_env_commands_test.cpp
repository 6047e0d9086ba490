// The clean-environment and cancel-clean-environment handlers of the module,
// called directly and through the command framework.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "dbbackupframe/detail/DBBackupCommands.h"
#include "dbbackupframe/detail/WaitStep.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/ovex/OvexCommand.h"
#include "platform/ovex/OvexProc.h"
#include "platform/reliableevent/ReliableEventService.h"
#include "platform/testing/CaptureTraceSink.h"
#include "platform/testing/ScriptedBackupClock.h"
#include "support/CaseName.h"

namespace {

using asn_frame_dbbackup::AsnCancelCleanEnvReq;
using asn_frame_dbbackup::AsnCleanEnvReq;
using asn_frame_dbbackup::AsnCleanEnvRes;
using DBBACKUP_FRAME::CDBBackupFrameProxy;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// The trace texts are compared as whole lists, so wording, order and number of lines all count.
const char* const kNoAppRunning = "[AsnCleanEnvReq] no app_func running.";
const char* const kAppTimeout = "[AsnCleanEnvReq] app_func timeout.";
const char* const kAppBegin = "[TraceAppFuncHandle.m_vecAppFuncHandle] begin ------------------";
const char* const kAppEnd = "[TraceAppFuncHandle.m_vecAppFuncHandle] end ------------------";
const char* const kSuspentBegin = "[TraceAppFuncHandle.m_vecSuspentFuncHandle] begin ------------------";
const char* const kSuspentEnd = "[TraceAppFuncHandle.m_vecSuspentFuncHandle] end ------------------";

// Wait steps of the handler: counted, each running the test's action, and
// bounded so that a wait that never ends fails the test.
std::atomic<int> g_nSleeps{0};
// Receives the number of the current step, starting at 1. It is called without a lock, so it must
// be set before a handler runs; TearDown clears it because the actions capture test data by
// reference.
std::function<void(int)> g_onSleep;

// The requested duration is ignored, so a wait takes no real time unless the action sleeps. Steps
// 1 to 100 pass and the 101st throws.
void TestSleeper(std::uint32_t) {
    // The counter is atomic because the wait may run on the framework's task thread while the test
    // thread reads it.
    const int n = ++g_nSleeps;
    if (n > 100) throw std::runtime_error("the wait did not end");
    if (g_onSleep) g_onSleep(n);
}

// The proxy is created on first use and reads the backup clock at that moment, so a test scripts
// the clock before its first call here.
CDBBackupFrameProxy& Proxy() {
    return *CDBBackupFrameProxy::Instance();
}

// The backup pause and resume calls the service received since nFirst.
std::vector<NSTE_util::BackupPauseCall> BackupCallsSince(std::size_t nFirst) {
    const auto calls = NSTE_util::ProcessReliableEventService().BackupCalls();
    return std::vector<NSTE_util::BackupPauseCall>(calls.begin() + static_cast<std::ptrdiff_t>(nFirst),
                                                   calls.end());
}

// Replaces the process-wide clock, trace sink and wait step for the length of one test. The proxy
// is shared through its singleton and is therefore destroyed after each test, so that handles,
// pause requests and the time flag do not reach the next one.
class CleanEnvCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        FrameUtil::SetBackupClockSource(m_clock);
        FrameUtil::SetTraceSink(m_trace);
        DBBACKUP_FRAME::detail::SetWaitStepSleeper(&TestSleeper);
        g_nSleeps = 0;
    }
    void TearDown() override {
        DBBACKUP_FRAME::detail::SetWaitStepSleeper(nullptr);
        g_onSleep = nullptr;
        FrameUtil::SetTraceSink(nullptr);
        FrameUtil::SetBackupClockSource(nullptr);
        // Without this the next test would inherit the registered functions and would not see the
        // clock read that creation performs.
        CDBBackupFrameProxy::Destroy();
    }

    AsnCleanEnvRes RunCleanEnv() {
        AsnCleanEnvReq req;
        AsnCleanEnvRes res;
        // A value no case expects, so a handler that forgets to set the result is noticed.
        res.result = -77;
        DBBACKUP_FRAME::OnAsnCleanEnvReq(&req, &res, nullptr);
        return res;
    }

    std::shared_ptr<FrameUtil::ScriptedBackupClock> m_clock =
        std::make_shared<FrameUtil::ScriptedBackupClock>();
    std::shared_ptr<FrameUtil::CaptureTraceSink> m_trace = std::make_shared<FrameUtil::CaptureTraceSink>();
};

// What happens to the state while the handler sleeps its nth step.
enum class During { Nothing, FunctionLeavesInStep2, FunctionSuspendsInStep2, ClockReaches600InStep3 };

// One run of the handler. A suspended function is listed in running as well, since suspending does
// not remove it. The clock decides only while some function is unsuspended: at 599 the handler
// waits, at 600 it answers 1207888202 with no wait step, yet at 2500 with a_1 suspended it still
// answers 0. A clock of -1 stands for no backup and sets no timeout.
struct HandlerCase {
    const char* name;
    std::int32_t clock;
    Lines running;
    Lines suspended;
    During during;
    std::int32_t result;
    int sleeps;
    Lines trace;
};

class CleanEnvHandler : public CleanEnvCommandTest, public ::testing::WithParamInterface<HandlerCase> {
protected:
    // Shared by both parameterized tests, so each case must give the same answer, trace and number
    // of steps with prompt wake on and off.
    void Check(const HandlerCase& c);
};

// A prompt step that counts like TestSleeper and then asks the wake once;
// its time passes at once.
void TestPromptStep(std::uint32_t milliseconds, DBBACKUP_FRAME::detail::PromptStep& step) {
    // Counting first keeps the step number, the action and the limit of 100 steps the same as in
    // the plain sleeper.
    TestSleeper(milliseconds);
    step.WaitFor(0);
}

TEST_P(CleanEnvHandler, AnswersWhenCleanOrAtTheApplicationTimeout) {
    Check(GetParam());
}

// Prompt wake changes when a step ends, never what the handler answers or
// writes, nor in which step.
TEST_P(CleanEnvHandler, AnswersTheSameWithPromptWake) {
    DBBACKUP_FRAME::detail::SetPromptWake(true);
    // Prompt wake and its sleeper are global and are not reset by TearDown. Check uses only EXPECT
    // macros, so a failed expectation still reaches the two resets below.
    DBBACKUP_FRAME::detail::SetPromptStepSleeper(&TestPromptStep);
    Check(GetParam());
    DBBACKUP_FRAME::detail::SetPromptStepSleeper(nullptr);
    DBBACKUP_FRAME::detail::SetPromptWake(false);
}

void CleanEnvHandler::Check(const HandlerCase& c) {
    // Must come before the first Proxy() call, which reads the clock if it creates the proxy.
    m_clock->Set(FrameUtil::ScriptedBackupClock::Value(c.clock));
    for (const std::string& h : c.running) Proxy().PushAppFuncHandle(h);
    for (const std::string& h : c.suspended) Proxy().PushSuspentFuncHandle(h);
    // The action changes the state inside a step, and the handler notices it when that step ends.
    // If a_1 leaves in step 2, the wait ends with exactly 2 steps counted.
    g_onSleep = [&c](int n) {
        if (c.during == During::FunctionLeavesInStep2 && n == 2) Proxy().EraseAppFuncHandle("a_1");
        if (c.during == During::FunctionSuspendsInStep2 && n == 2) Proxy().PushSuspentFuncHandle("a_1");
        // The scripted clock stays at 10 and only the proxy's time flag moves to 600, so the case
        // shows that the wait follows the flag.
        if (c.during == During::ClockReaches600InStep3 && n == 3) Proxy().SetTimeFlag(600);
    };
    OvexSetProcId(17);
    OvexSetProcHandle(4);

    const AsnCleanEnvRes res = RunCleanEnv();

    EXPECT_EQ(res.result.Value(), c.result);
    EXPECT_EQ(res.procId.Value(), 17);
    EXPECT_EQ(res.procHandle.Value(), 4);
    // The exact count catches both a needless wait step and a change that is noticed one step
    // late.
    EXPECT_EQ(g_nSleeps.load(), c.sleeps);
    EXPECT_EQ(m_trace->Texts(), c.trace);
}

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const HandlerCase& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanEnvHandler,
    ::testing::Values(
        // name, clock, running, suspended, what happens during the wait,
        //     result, wait steps, trace
        HandlerCase{"NoFunctionRegistered", 599, {}, {}, During::Nothing,
                    0, 0, {kNoAppRunning}},
        HandlerCase{"AllFunctionsSuspended", 300, {"a_1", "b_2"}, {"b_2", "a_1"}, During::Nothing,
                    0, 0, {kNoAppRunning}},
        HandlerCase{"UnsuspendedAt599WaitsUntilItLeaves", 599, {"a_1"}, {}, During::FunctionLeavesInStep2,
                    0, 2, {kNoAppRunning}},
        HandlerCase{"UnsuspendedAt599WaitsUntilItSuspends", 599, {"a_1"}, {}, During::FunctionSuspendsInStep2,
                    0, 2, {kNoAppRunning}},
        HandlerCase{"UnsuspendedWithoutBackupWaitsUntilItLeaves", -1, {"a_1"}, {}, During::FunctionLeavesInStep2,
                    0, 2, {kNoAppRunning}},
        HandlerCase{"UnsuspendedAt600TimesOutAtOnce", 600, {"a_1", "b_2"}, {"b_2"}, During::Nothing,
                    1207888202, 0,
                    {kAppTimeout,
                     kAppBegin,
                     "[TraceAppFuncHandle.m_vecAppFuncHandle][]: a_1",
                     "[TraceAppFuncHandle.m_vecAppFuncHandle][]: b_2",
                     kAppEnd,
                     kSuspentBegin,
                     "[TraceAppFuncHandle.m_vecSuspentFuncHandle][]: b_2",
                     kSuspentEnd}},
        HandlerCase{"ClockReaching600DuringTheWaitTimesOut", 10, {"a_1"}, {}, During::ClockReaches600InStep3,
                    1207888202, 3,
                    {kAppTimeout,
                     kAppBegin,
                     "[TraceAppFuncHandle.m_vecAppFuncHandle][]: a_1",
                     kAppEnd,
                     kSuspentBegin,
                     kSuspentEnd}},
        HandlerCase{"NoUnsuspendedFunctionAt2500IsClean", 2500, {"a_1"}, {"a_1"}, During::Nothing,
                    0, 0, {kNoAppRunning}}),
    test_support::CaseName<HandlerCase>);
// clang-format on

TEST_F(CleanEnvCommandTest, BeginsTheBackupBeforeChecking) {
    // The service keeps its calls across tests, so only those after this point are looked at.
    const std::size_t nFirst = NSTE_util::ProcessReliableEventService().BackupCalls().size();
    // Values are taken in the order pushed: creating the proxy takes 5 and the handler takes 120.
    // A time flag of 120 afterwards proves that the handler read the clock again.
    m_clock->Push(FrameUtil::ScriptedBackupClock::Value(5));    // read when the proxy is created
    m_clock->Push(FrameUtil::ScriptedBackupClock::Value(120));  // read by the handler
    std::vector<std::int32_t> ids = {7, 9};
    // Appending only records the ids; the single Pause call checked below is sent when the handler
    // begins the backup.
    Proxy().AppendPauseEvent(ids);

    EXPECT_EQ(RunCleanEnv().result.Value(), 0);

    EXPECT_EQ(Proxy().GetTimeFlag(), 120);
    const auto calls = BackupCallsSince(nFirst);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, NSTE_util::BackupPauseCall::Pause);
    EXPECT_EQ(calls[0].ids, ids);
}

TEST_F(CleanEnvCommandTest, AnswersProcessIdentityWithoutSign) {
    OvexSetProcId(65535);
    OvexSetProcHandle(65535);

    const AsnCleanEnvRes res = RunCleanEnv();

    EXPECT_EQ(res.procId.Value(), 65535);
    EXPECT_EQ(res.procHandle.Value(), 65535);
    // 65535 is FF FF, whose top bit is set, and DER would read that as -1. The leading 00 keeps it
    // positive, which gives tag 02, length 03 and the bytes 00 FF FF.
    EXPECT_EQ(AsnEncodeMessage(res.procId), (Bytes{0x02, 0x03, 0x00, 0xFF, 0xFF}));
}

// resumeCalls is the number of Resume calls expected from the cancel handler: one if a pause was
// requested before, otherwise none.
struct CancelCase {
    const char* name;
    bool pauseRequested;
    std::size_t resumeCalls;
};

class CancelCleanEnvHandler : public CleanEnvCommandTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelCleanEnvHandler, EndsTheBackupWithoutAnEarlierCleanEnvironment) {
    const CancelCase& c = GetParam();
    const std::size_t nFirst = NSTE_util::ProcessReliableEventService().BackupCalls().size();
    if (c.pauseRequested) {
        // An empty id list still counts as a pause request, since this case expects one Resume
        // call.
        std::vector<std::int32_t> all;
        Proxy().AppendPauseEvent(all);
    }
    // Puts the flag at a value other than -1, so that the reset by the handler can be seen.
    Proxy().SetTimeFlag(450);

    AsnCancelCleanEnvReq req;
    // The cancel command has no response message, so the handler must work with a null response.
    DBBACKUP_FRAME::OnAsnCancelCleanEnvReq(&req, nullptr, nullptr);

    EXPECT_EQ(Proxy().GetTimeFlag(), -1);
    const auto calls = BackupCallsSince(nFirst);
    ASSERT_EQ(calls.size(), c.resumeCalls);
    // No Pause may appear either, which confirms that appending a pause event does not call the
    // service by itself.
    for (const auto& call : calls) EXPECT_EQ(call.kind, NSTE_util::BackupPauseCall::Resume);
    // The handler writes no line of its own (the reliable-event service,
    // when called, may).
    if (!c.pauseRequested) {
        EXPECT_TRUE(m_trace->Texts().empty());
    }
}

void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelCleanEnvHandler,
                         ::testing::Values(CancelCase{"PauseRequestedResumesEvents", true, 1},
                                           CancelCase{"NoPauseRequestedLeavesEventsAlone", false, 0}),
                         test_support::CaseName<CancelCase>);

// Sends an empty SEQUENCE as the request, the encoding of a message without fields. The response
// vector is reused between calls, and the framework replaces its contents.
OvexErrorCode Dispatch(std::uint32_t nCmdCode, Bytes& response, std::string& error) {
    const Bytes request = {0x30, 0x00};
    return OvexDispatchCommand(nCmdCode, request.data(), request.size(), response, error);
}

TEST_F(CleanEnvCommandTest, CommandsAreServedThroughTheFramework) {
    OvexSetProcId(65535);
    OvexSetProcHandle(65535);
    Bytes response;
    std::string error;

    ASSERT_EQ(Dispatch(asn_frame_dbbackup::kCleanEnvCode, response, error), OVEX_SUCCESS) << error;
    // The SEQUENCE holds 0x0D = 13 bytes: process id and handle take 5 bytes each (02 03 00 FF FF)
    // and the result 0 takes 3 (02 01 00).
    EXPECT_EQ(response, (Bytes{0x30, 0x0D, 0x02, 0x03, 0x00, 0xFF, 0xFF, 0x02, 0x03, 0x00, 0xFF, 0xFF, 0x02,
                               0x01, 0x00}));

    Proxy().SetTimeFlag(450);
    ASSERT_EQ(Dispatch(asn_frame_dbbackup::kCancelCleanEnvCode, response, error), OVEX_SUCCESS) << error;
    // The vector held the 15 bytes of the first answer, so it has to be cleared even though this
    // command returns nothing.
    EXPECT_TRUE(response.empty());
    EXPECT_EQ(Proxy().GetTimeFlag(), -1);
}

// A real application thread that suspends itself while the command waits
// on the framework's task thread.
TEST_F(CleanEnvCommandTest, WaitsForARealApplicationThreadToSuspend) {
    // 100 is below the limit of 600, so the handler waits for the unsuspended function instead of
    // timing out.
    m_clock->Set(FrameUtil::ScriptedBackupClock::Value(100));
    std::mutex mutex;
    std::condition_variable cv;
    bool bRegistered = false;  // guarded by mutex
    int nHandlerSleeps = 0;    // guarded by mutex
    // The real sleep of 1 ms gives the worker time to run; without it the handler could use up its
    // 100 steps before the worker suspends itself. The count is raised under the mutex so that the
    // worker cannot miss the wake-up.
    g_onSleep = [&](int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> lock(mutex);
        ++nHandlerSleeps;
        cv.notify_all();
    };

    std::thread worker([&] {
        Proxy().PushAppFuncHandle("worker_1");
        std::unique_lock<std::mutex> lock(mutex);
        bRegistered = true;
        cv.notify_all();
        // The worker suspends only after a wait step has run, so the handler is sure to have met
        // an unsuspended function. The predicate also covers a step that ran before this wait
        // began.
        cv.wait(lock, [&] { return nHandlerSleeps > 0; });
        // Released before calling the proxy, so the sleep action, which needs the same mutex, is
        // not held up by that call.
        lock.unlock();
        Proxy().PushSuspentFuncHandle("worker_1");
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The command must not start before worker_1 is registered. Otherwise the handler would
        // find nothing to wait for and answer at once, the worker would wait for a step that never
        // comes, and join would hang.
        cv.wait(lock, [&] { return bRegistered; });
    }

    Bytes response;
    std::string error;
    ASSERT_EQ(Dispatch(asn_frame_dbbackup::kCleanEnvCode, response, error), OVEX_SUCCESS) << error;
    // The worker uses the mutex, the condition variable and the flags of this function by
    // reference, so it has to end before they do.
    worker.join();

    AsnCleanEnvRes res;
    AsnDecodeMessage(res, response.data(), response.size());
    EXPECT_EQ(res.result.Value(), 0);
    // The number of steps depends on thread scheduling, so only the one step the worker waited for
    // is certain.
    EXPECT_GE(g_nSleeps.load(), 1);
    EXPECT_EQ(m_trace->Texts(), Lines{kNoAppRunning});
}

}  // namespace
