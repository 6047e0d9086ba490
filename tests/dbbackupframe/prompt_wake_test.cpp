// Prompt wake of the module's waits. Off (the default), the clean-environment
// wait and Suspent answer at their next wait step; on, a step ends as soon as
// what the wait waits for has happened, and every trace line stays as it is.
// The steps here pass only when the test lets them, so "before the next step"
// is an order of events, never a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ace/Monotonic_Time_Policy.h>
#include <ace/Time_Value.h>

#include "dbbackupframe/DBBackupGuard.h"
#include "dbbackupframe/detail/CheckTimeFlag.h"
#include "dbbackupframe/detail/DBBackupCommands.h"
#include "dbbackupframe/detail/WaitStep.h"
#include "support/CaseName.h"
#include "support/Eventually.h"
#include "support/GuardFixture.h"

using asn_frame_dbbackup::AsnCancelCleanEnvReq;
using asn_frame_dbbackup::AsnCleanEnvReq;
using asn_frame_dbbackup::AsnCleanEnvRes;
using DBBACKUP_FRAME::CDBBackupFrameProxy;
using DBBACKUP_FRAME::DBBackupGuard;
using DBBACKUP_FRAME::DBBackupGuardFrame;
using DBBACKUP_FRAME::detail::PromptStep;
using DBBACKUP_FRAME::detail::WaitWake;
using FrameUtil::ScriptedBackupClock;
using FrameUtil::TraceKind;
using ::testing::IsEmpty;

namespace {

using Lines = std::vector<std::string>;

const char* const kNoAppRunning = "[AsnCleanEnvReq] no app_func running.";
const char* const kAppTimeout = "[AsnCleanEnvReq] app_func timeout.";
const std::string kWaiting = "[DBBackupGuardFrame::Suspent] strAppFuncHandle: ";
const std::string kResume = "[DBBackupGuardFrame::Suspent] resume strAppFuncHandle: ";

// Wait steps driven by the test. A step begins (counted, running the test's
// action with its number), and its time passes only once the test has let it
// (Elapse), or at once while the steps run by themselves. A prompt step also
// ends when its wake finds the wait over.
class DrivenSteps {
public:
    static void Install(bool bRunByThemselves, std::function<void(int)> onStep = nullptr) {
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_bRunByThemselves = bRunByThemselves;
            s_onStep = std::move(onStep);
            s_nBegun = s_nElapsed = s_nTimedOut = s_nWoken = 0;
        }
        DBBACKUP_FRAME::detail::SetWaitStepSleeper(&Plain);
        DBBACKUP_FRAME::detail::SetPromptStepSleeper(&Prompt);
    }
    static void Uninstall() {
        DBBACKUP_FRAME::detail::SetWaitStepSleeper(nullptr);
        DBBACKUP_FRAME::detail::SetPromptStepSleeper(nullptr);
        std::lock_guard<std::mutex> lock(s_mutex);
        s_onStep = nullptr;
    }
    // Lets the time of one more step pass.
    static void Elapse() {
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            ++s_nElapsed;
            s_changed.notify_all();
        }
        WakePromptSteps();
    }
    // From now on the time of every step passes at once.
    static void RunByThemselves() {
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_bRunByThemselves = true;
            s_changed.notify_all();
        }
        WakePromptSteps();
    }
    static int Begun() { return Read(s_nBegun); }
    // Steps that ended because their time had passed.
    static int TimedOut() { return Read(s_nTimedOut); }
    // Prompt steps that ended because the wait was over.
    static int Woken() { return Read(s_nWoken); }
    static bool HasBegun(int nStep) {
        return dbftest::Eventually([nStep] { return Begun() >= nStep; });
    }

private:
    static int Read(const int& n) {
        std::lock_guard<std::mutex> lock(s_mutex);
        return n;
    }
    static int Begin() {
        std::function<void(int)> action;
        int n = 0;
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            n = ++s_nBegun;
            action = s_onStep;
        }
        if (action) action(n);
        return n;
    }
    static bool TimePassed(int nStep) { return s_bRunByThemselves || s_nElapsed >= nStep; }  // s_mutex held

    static void Plain(std::uint32_t) {
        const int n = Begin();
        std::unique_lock<std::mutex> lock(s_mutex);
        s_changed.wait(lock, [n] { return TimePassed(n); });
        ++s_nTimedOut;
    }
    // Ends only when the wake finds the wait over or the step's time has
    // passed: what the wait waits for is checked at the step's start and at
    // every wake-up, never by polling.
    static void Prompt(std::uint32_t, PromptStep& step) {
        t_nStep = Begin();
        const bool bOver = step.WaitFor(kNeverMs, &StepTimePassed);
        std::lock_guard<std::mutex> lock(s_mutex);
        ++(bOver ? s_nWoken : s_nTimedOut);
    }
    static bool StepTimePassed() {
        std::lock_guard<std::mutex> lock(s_mutex);
        return TimePassed(t_nStep);
    }
    // A prompt step checks StepTimePassed again once woken.
    static void WakePromptSteps() {
        if (CDBBackupFrameProxy* proxy = CDBBackupFrameProxy::Instance()) WaitWake::Of(*proxy).Notify();
    }

    static constexpr std::uint32_t kNeverMs = 3600 * 1000;
    static inline thread_local int t_nStep = 0;  // the prompt step under way on this thread
    static inline std::mutex s_mutex;
    static inline std::condition_variable s_changed;  // with s_mutex: s_nElapsed, s_bRunByThemselves
    static inline bool s_bRunByThemselves = false;    // guarded by s_mutex
    static inline std::function<void(int)> s_onStep;  // guarded by s_mutex
    static inline int s_nBegun = 0;                    // guarded by s_mutex
    static inline int s_nElapsed = 0;                  // guarded by s_mutex
    static inline int s_nTimedOut = 0;                 // guarded by s_mutex
    static inline int s_nWoken = 0;                    // guarded by s_mutex
};

// A wait on a thread of its own, and how many steps had ended by time when it
// returned.
class BackgroundWait {
public:
    explicit BackgroundWait(std::function<void()> wait)
        : m_thread([this, wait] {
              wait();
              m_nTimedOutAtReturn.store(DrivenSteps::TimedOut());
              m_bReturned.store(true);
          }) {}
    ~BackgroundWait() {
        if (m_thread.joinable()) Release();
    }
    BackgroundWait(const BackgroundWait&) = delete;
    BackgroundWait& operator=(const BackgroundWait&) = delete;

    // True once the wait has returned. A wait that does not return in time
    // is released (the steps run by themselves; a clock of 2400 ends both
    // waits) before false is given.
    bool Returned() {
        const bool bReturned = dbftest::Eventually([this] { return m_bReturned.load(); });
        if (!bReturned) {
            Release();
            return false;
        }
        m_thread.join();
        return true;
    }
    int TimedOutAtReturn() const { return m_nTimedOutAtReturn.load(); }

private:
    void Release() {
        DrivenSteps::RunByThemselves();
        CDBBackupFrameProxy::Instance()->SetTimeFlag(2400);
        m_thread.join();
    }

    std::atomic<bool> m_bReturned{false};
    std::atomic<int> m_nTimedOutAtReturn{-1};
    std::thread m_thread;  // last: it uses the members above
};

// Lines of the trace that start with one of the prefixes, in order.
Lines LinesStartingWith(const FrameUtil::CaptureTraceSink& trace, const std::vector<std::string>& prefixes) {
    Lines lines;
    for (const std::string& line : trace.Texts(TraceKind::Trace)) {
        for (const std::string& prefix : prefixes) {
            if (line.rfind(prefix, 0) == 0) {
                lines.push_back(line);
                break;
            }
        }
    }
    return lines;
}

class PromptWakeTest : public dbftest::GuardTest {
protected:
    void SetUp() override {
        GuardTest::SetUp();
        DrivenSteps::Install(false);
    }
    void TearDown() override {
        DrivenSteps::Uninstall();
        DBBackupGuardFrame::SetPromptWake(false);
        GuardTest::TearDown();
    }
    // One poll of the poller that reads the given clock value.
    void Poll(std::int32_t nClock) {
        clock->Set(ScriptedBackupClock::Value(nClock));
        DBBACKUP_FRAME::detail::CheckTimeFlag(nullptr);
    }
};

// What happens while the clean-environment wait is in its first step.
enum class Change { LastLeaves, LastSuspends, ClockStored600, PollReads600 };

struct AnswerCase {
    const char* name;
    bool promptWake;
    Change change;
    std::int32_t result;
};

class CleanEnvAnswer : public PromptWakeTest, public ::testing::WithParamInterface<AnswerCase> {};

// With prompt wake the answer comes while the first step's time has not
// passed; without it, once it has. Either way the same result and lines.
TEST_P(CleanEnvAnswer, ComesAtTheChangeWithPromptWakeAndAtTheNextStepWithout) {
    const AnswerCase& c = GetParam();
    DBBackupGuardFrame::SetPromptWake(c.promptWake);
    clock->Set(ScriptedBackupClock::Value(599));  // read when the command begins the backup
    Proxy().PushAppFuncHandle("a_1");
    Proxy().PushAppFuncHandle("b_2");
    Proxy().PushSuspentFuncHandle("b_2");
    AsnCleanEnvRes res;
    res.result = -77;
    BackgroundWait handler([&res] {
        AsnCleanEnvReq req;
        DBBACKUP_FRAME::OnAsnCleanEnvReq(&req, &res, nullptr);
    });
    ASSERT_TRUE(DrivenSteps::HasBegun(1));

    switch (c.change) {
    case Change::LastLeaves: Proxy().EraseAppFuncHandle("a_1"); break;
    case Change::LastSuspends: Proxy().PushSuspentFuncHandle("a_1"); break;
    case Change::ClockStored600: Proxy().SetTimeFlag(600); break;
    case Change::PollReads600: Poll(600); break;
    }
    if (!c.promptWake) DrivenSteps::Elapse();
    ASSERT_TRUE(handler.Returned());

    EXPECT_EQ(res.result.Value(), c.result);
    EXPECT_EQ(DrivenSteps::Begun(), 1) << "answered in the first step";
    EXPECT_EQ(handler.TimedOutAtReturn(), c.promptWake ? 0 : 1) << "steps whose time had passed";
    EXPECT_EQ(DrivenSteps::Woken(), c.promptWake ? 1 : 0);
    const Lines answer = c.result == 0 ? Lines{kNoAppRunning}
                                       : Lines{kAppTimeout,
                                               "[TraceAppFuncHandle.m_vecAppFuncHandle] begin ------------------",
                                               "[TraceAppFuncHandle.m_vecAppFuncHandle][]: a_1",
                                               "[TraceAppFuncHandle.m_vecAppFuncHandle][]: b_2",
                                               "[TraceAppFuncHandle.m_vecAppFuncHandle] end ------------------",
                                               "[TraceAppFuncHandle.m_vecSuspentFuncHandle] begin ------------------",
                                               "[TraceAppFuncHandle.m_vecSuspentFuncHandle][]: b_2",
                                               "[TraceAppFuncHandle.m_vecSuspentFuncHandle] end ------------------"};
    EXPECT_EQ(LinesStartingWith(*trace, {"[AsnCleanEnvReq]", "[TraceAppFuncHandle"}), answer);
}

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanEnvAnswer,
    ::testing::Values(AnswerCase{"LastLeavesPrompt", true, Change::LastLeaves, 0},
                      AnswerCase{"LastSuspendsPrompt", true, Change::LastSuspends, 0},
                      AnswerCase{"ClockStored600Prompt", true, Change::ClockStored600, 1207888202},
                      AnswerCase{"PollReads600Prompt", true, Change::PollReads600, 1207888202},
                      AnswerCase{"LastLeavesPlain", false, Change::LastLeaves, 0},
                      AnswerCase{"LastSuspendsPlain", false, Change::LastSuspends, 0},
                      AnswerCase{"ClockStored600Plain", false, Change::ClockStored600, 1207888202},
                      AnswerCase{"PollReads600Plain", false, Change::PollReads600, 1207888202}),
    test_support::CaseName<AnswerCase>);

TEST_F(PromptWakeTest, CleanEnvWaitsOnWhileAFunctionStillRuns) {
    for (const bool bPrompt : {true, false}) {
        SCOPED_TRACE(bPrompt ? "prompt wake" : "plain");
        CDBBackupFrameProxy::Destroy();
        DrivenSteps::Install(false);
        DBBackupGuardFrame::SetPromptWake(bPrompt);
        clock->Set(ScriptedBackupClock::Value(10));
        Proxy().PushAppFuncHandle("a_1");
        Proxy().PushAppFuncHandle("b_2");
        AsnCleanEnvRes res;
        BackgroundWait handler([&res] {
            AsnCleanEnvReq req;
            DBBACKUP_FRAME::OnAsnCleanEnvReq(&req, &res, nullptr);
        });
        ASSERT_TRUE(DrivenSteps::HasBegun(1));
        // One of two leaves and a poll stores a clock below the time-out:
        // neither ends the wait, so the first step runs out its time.
        Proxy().EraseAppFuncHandle("a_1");
        Poll(20);
        DrivenSteps::Elapse();
        ASSERT_TRUE(DrivenSteps::HasBegun(2));
        Proxy().PushSuspentFuncHandle("b_2");
        if (!bPrompt) DrivenSteps::Elapse();
        ASSERT_TRUE(handler.Returned());

        EXPECT_EQ(res.result.Value(), 0);
        EXPECT_EQ(DrivenSteps::Begun(), 2);
        EXPECT_EQ(handler.TimedOutAtReturn(), bPrompt ? 1 : 2);
        EXPECT_EQ(DrivenSteps::Woken(), bPrompt ? 1 : 0);
    }
}

// What the test does while Suspent waits.
struct Event {
    enum Kind { Cancel, Poll, Elapse, StepBegun } kind;
    std::int32_t value;  // the clock a poll reads; the step that has begun
};

struct SuspendCase {
    const char* name;
    bool promptWake;
    std::vector<Event> events;
    int steps;     // steps begun
    int timedOut;  // steps whose time had passed when Suspent returned
};

class SuspentReturn : public PromptWakeTest, public ::testing::WithParamInterface<SuspendCase> {};

TEST_P(SuspentReturn, ComesAtTheEndOfTheBlockWithPromptWakeAndAtTheNextStepWithout) {
    const SuspendCase& c = GetParam();
    DBBackupGuardFrame::SetPromptWake(c.promptWake);
    Frame().SuspendRelEvtOnBackup();
    const std::string handle = Frame().Enter("Waiter");
    Proxy().SetTimeFlag(100);
    BackgroundWait waiter([&handle] { DBBackupGuardFrame::Instance()->Suspent(handle); });
    ASSERT_TRUE(DrivenSteps::HasBegun(1));
    EXPECT_FALSE(Proxy().IsAnyAppRunning()) << "suspended while it waits";

    for (const Event& e : c.events) {
        switch (e.kind) {
        case Event::Cancel: {
            AsnCancelCleanEnvReq req;
            DBBACKUP_FRAME::OnAsnCancelCleanEnvReq(&req, nullptr, nullptr);
            break;
        }
        case Event::Poll: Poll(e.value); break;
        case Event::Elapse: DrivenSteps::Elapse(); break;
        case Event::StepBegun: ASSERT_TRUE(DrivenSteps::HasBegun(e.value)); break;
        }
    }
    ASSERT_TRUE(waiter.Returned());

    EXPECT_EQ(DrivenSteps::Begun(), c.steps);
    EXPECT_EQ(waiter.TimedOutAtReturn(), c.timedOut) << "steps whose time had passed";
    EXPECT_EQ(DrivenSteps::Woken(), c.promptWake ? 1 : 0);
    EXPECT_EQ(LinesStartingWith(*trace, {"[DBBackupGuardFrame::Suspent]"}),
              (Lines{kWaiting + handle, kResume + handle}));
    ASSERT_FALSE(CallKinds().empty());
    EXPECT_EQ(CallKinds().back(), NSTE_util::BackupPauseCall::Resume);
    const dbftest::Registries r = Read();
    EXPECT_THAT(r.running, ::testing::ElementsAre(handle));
    EXPECT_THAT(r.suspended, IsEmpty());
    Frame().Leave(handle);
}

void PrintTo(const SuspendCase& c, std::ostream* os) {
    *os << c.name;
}

const Event kCancel{Event::Cancel, 0};
const Event kElapse{Event::Elapse, 0};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, SuspentReturn,
    ::testing::Values(
        // name, prompt wake, what the test does, steps begun, steps timed out
        SuspendCase{"CancelPrompt", true, {kCancel}, 1, 0},
        SuspendCase{"PollOverduePrompt", true, {{Event::Poll, 2400}}, 1, 0},
        SuspendCase{"PollNoBackupPrompt", true, {{Event::Poll, -1}}, 1, 0},
        SuspendCase{"StillBlockingThenCancelPrompt", true,
                    {{Event::Poll, 150}, kElapse, {Event::StepBegun, 2}, kCancel}, 2, 1},
        SuspendCase{"CancelPlain", false, {kCancel, kElapse}, 1, 1},
        SuspendCase{"PollOverduePlain", false, {{Event::Poll, 2400}, kElapse}, 1, 1},
        SuspendCase{"StillBlockingThenCancelPlain", false,
                    {{Event::Poll, 150}, kElapse, {Event::StepBegun, 2}, kCancel, kElapse}, 2, 2}),
    test_support::CaseName<SuspendCase>);
// clang-format on

// Waiting lines written before the sleep of the given step.
int WaitingLinesBeforeStep(int step) {
    return step <= 20 ? 1 : step <= 40 ? 2 : 3;
}

// Over many steps whose time passes at once, Suspent writes the same lines at
// the same steps with either setting.
TEST_F(PromptWakeTest, SuspentWritesTheSameLinesAtTheSameStepsEitherWay) {
    struct Case {
        int releaseStep;  // the step in which the clock stops blocking
        std::int32_t releaseValue;
        int waitingLines;
    };
    const Case cases[] = {{1, 2400, 1}, {20, -1, 1}, {21, 2400, 2}, {41, -1, 3}};
    for (const bool bPrompt : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(bPrompt ? "prompt wake, " : "plain, ") + std::to_string(c.releaseStep));
            CDBBackupFrameProxy::Destroy();
            DBBackupGuardFrame::SetPromptWake(bPrompt);
            const std::string handle = Frame().Enter("Waiter");
            Proxy().SetTimeFlag(100);
            trace->Clear();
            std::vector<int> linesBeforeStep;
            DrivenSteps::Install(true, [&](int step) {
                linesBeforeStep.push_back(static_cast<int>(LinesStartingWith(*trace, {kWaiting}).size()));
                if (step == c.releaseStep) Proxy().SetTimeFlag(c.releaseValue);
            });

            Frame().Suspent(handle);

            ASSERT_EQ(DrivenSteps::Begun(), c.releaseStep);
            for (int step = 1; step <= c.releaseStep; ++step) {
                EXPECT_EQ(linesBeforeStep[step - 1], WaitingLinesBeforeStep(step)) << "step " << step;
            }
            Lines expected(c.waitingLines, kWaiting + handle);
            expected.push_back(kResume + handle);
            EXPECT_EQ(trace->Texts(TraceKind::Trace), expected);
            // With prompt wake the releasing step ends by its wake, the others
            // by their time; without, all by their time.
            EXPECT_EQ(DrivenSteps::Woken(), bPrompt ? 1 : 0);
            EXPECT_EQ(DrivenSteps::TimedOut(), bPrompt ? c.releaseStep - 1 : c.releaseStep);
            Frame().Leave(handle);
        }
    }
}

// The real "CheckTimeFlag" poller, with a short period unit, stores the clock
// that ends both waits.
TEST_F(PromptWakeTest, ThePollersStoreEndsBothWaits) {
    for (const bool bPrompt : {true, false}) {
        SCOPED_TRACE(bPrompt ? "prompt wake" : "plain");
        dbftest::StopPollers();
        DBBackupGuardFrame::Destroy();
        CDBBackupFrameProxy::Destroy();
        DrivenSteps::Install(false);
        DBBackupGuardFrame::SetPromptWake(bPrompt);
        clock->Set(ScriptedBackupClock::Value(100));
        LogTask::SetPeriodUnit(std::chrono::milliseconds(1));  // a poll every 30 ms
        StartFrame();
        const std::string waiterHandle = Frame().Enter("Waiter");
        const std::string runnerHandle = Frame().Enter("Runner");
        ASSERT_TRUE(Frame().IsBlocked());
        AsnCleanEnvRes res;
        BackgroundWait suspended([&waiterHandle] { DBBackupGuardFrame::Instance()->Suspent(waiterHandle); });
        ASSERT_TRUE(DrivenSteps::HasBegun(1));
        BackgroundWait handler([&res] {
            AsnCleanEnvReq req;
            DBBACKUP_FRAME::OnAsnCleanEnvReq(&req, &res, nullptr);
        });
        ASSERT_TRUE(DrivenSteps::HasBegun(2));

        // The announcement is 600 s old: the handler answers the time-out.
        clock->Set(ScriptedBackupClock::Value(600));
        if (!bPrompt) {
            ASSERT_TRUE(dbftest::Eventually([] { return CDBBackupFrameProxy::Instance()->IsAppTimeout(); }));
            DrivenSteps::Elapse();
            DrivenSteps::Elapse();
        }
        ASSERT_TRUE(handler.Returned());
        EXPECT_EQ(res.result.Value(), 1207888202);
        // The backup is overdue: the suspended function goes on.
        clock->Set(ScriptedBackupClock::Value(2400));
        if (!bPrompt) {
            ASSERT_TRUE(dbftest::Eventually([] { return CDBBackupFrameProxy::Instance()->IsDBBackupTimeout(); }));
            DrivenSteps::Elapse();
        }
        ASSERT_TRUE(suspended.Returned());

        if (bPrompt) {
            EXPECT_EQ(DrivenSteps::TimedOut(), 0) << "no step's time passed";
            EXPECT_EQ(DrivenSteps::Woken(), 2);
        } else {
            EXPECT_EQ(DrivenSteps::Woken(), 0);
        }
        Frame().Leave(runnerHandle);
        Frame().Leave(waiterHandle);
    }
}

// The setting belongs to the module: it outlives the facade and the
// coordination object.
TEST_F(PromptWakeTest, TheSettingHoldsAcrossNewObjects) {
    DBBackupGuardFrame::SetPromptWake(true);
    DBBackupGuardFrame::Destroy();
    CDBBackupFrameProxy::Destroy();
    const std::string handle = Frame().Enter("Waiter");
    Proxy().SetTimeFlag(100);
    BackgroundWait waiter([&handle] { DBBackupGuardFrame::Instance()->Suspent(handle); });
    ASSERT_TRUE(DrivenSteps::HasBegun(1));
    Proxy().OnEndDBBackup();
    ASSERT_TRUE(waiter.Returned());
    EXPECT_EQ(waiter.TimedOutAtReturn(), 0);
    EXPECT_EQ(DrivenSteps::Woken(), 1);
    Frame().Leave(handle);
}

// What the wake's waiter below waits for.
std::atomic<bool> g_bOver{false};
std::atomic<int> g_nChecks{0};
bool Over() {
    g_nChecks.fetch_add(1);
    return g_bOver.load();
}

WaitWake::Deadline InSeconds(long seconds) {
    WaitWake::Deadline deadline = ACE_Monotonic_Time_Policy()();
    deadline += ACE_Time_Value(seconds);
    return deadline;
}

TEST(WaitWakeTest, WaitsThroughWakesThatDoNotEndTheWaitAndEndsAtOneThatDoes) {
    WaitWake wake;
    g_bOver = false;
    g_nChecks = 0;
    std::atomic<int> result{-1};
    std::thread waiter([&] { result.store(wake.WaitUntil(&Over, InSeconds(600)) ? 1 : 0); });
    // The first check is made under the wake's lock, which the waiter holds
    // until it waits; Notify takes it, so this wake-up reaches the waiter.
    ASSERT_TRUE(dbftest::Eventually([] { return g_nChecks.load() >= 1; }));
    wake.Notify();
    ASSERT_TRUE(dbftest::Eventually([] { return g_nChecks.load() >= 2; }));
    g_bOver = true;
    wake.Notify();
    waiter.join();
    EXPECT_EQ(result.load(), 1) << "ended by the wake-up that found the wait over, not an earlier one";
}

TEST(WaitWakeTest, APassedDeadlineAnswersAtOnceWithTheCheck) {
    WaitWake wake;
    for (const bool bOver : {false, true}) {
        g_bOver = bOver;
        g_nChecks = 0;
        EXPECT_EQ(wake.WaitUntil(&Over, ACE_Monotonic_Time_Policy()()), bOver);
        EXPECT_GE(g_nChecks.load(), 1);
    }
    wake.Notify();  // nobody waits: nothing happens
}

// Steps that only a wake-up can end in time: a lost wake-up would leave a wait
// sleeping out its whole minute and show as a timed-out step.
std::atomic<int> g_nLongStepsTimedOut{0};
std::atomic<int> g_nPlainSteps{0};
void LongPromptStep(std::uint32_t, PromptStep& step) {
    if (!step.WaitFor(60000)) g_nLongStepsTimedOut.fetch_add(1);
}
void CountPlainStep(std::uint32_t) {
    g_nPlainSteps.fetch_add(1);
}

// Backups begin and end while application threads enter, suspend and leave
// and the poller stores the clock: every wait ends by a wake-up. Meant to run
// under ThreadSanitizer as well.
TEST_F(PromptWakeTest, BackupsRunWhileThreadsEnterSuspendAndLeaveAndNoWakeUpIsLost) {
    constexpr int kThreads = 6;
    constexpr int kBackups = 150;
    DBBACKUP_FRAME::detail::SetPromptStepSleeper(&LongPromptStep);
    DBBACKUP_FRAME::detail::SetWaitStepSleeper(&CountPlainStep);
    DBBackupGuardFrame::SetPromptWake(true);
    clock->Set(ScriptedBackupClock::Value(100));
    LogTask::SetPeriodUnit(std::chrono::milliseconds(1));
    Frame().SuspendRelEvtOnBackup();

    std::atomic<bool> stop{false};
    std::atomic<int> suspends{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            while (!stop.load()) {
                DBBackupGuard guard("Worker" + std::to_string(t));
                if (guard.IsBlocked()) {
                    suspends.fetch_add(1);
                    guard.Suspend();
                }
            }
        });
    }
    // A backup is under way before the first cycle: every worker suspends.
    Proxy().SetTimeFlag(100);
    EXPECT_TRUE(dbftest::Eventually([&] { return suspends.load() >= kThreads; }));
    std::vector<std::int32_t> results;
    for (int i = 0; i < kBackups; ++i) {
        AsnCleanEnvReq req;
        AsnCleanEnvRes res;
        DBBACKUP_FRAME::OnAsnCleanEnvReq(&req, &res, nullptr);
        results.push_back(res.result.Value());
        AsnCancelCleanEnvReq cancel;
        DBBACKUP_FRAME::OnAsnCancelCleanEnvReq(&cancel, nullptr, nullptr);
    }
    // No backup any more, and no poll that could bring one back.
    clock->Set(ScriptedBackupClock::Value(-1));
    dbftest::StopPollers();
    stop.store(true);
    Proxy().OnEndDBBackup();
    for (std::thread& w : workers) w.join();

    EXPECT_EQ(results, std::vector<std::int32_t>(kBackups, 0));
    EXPECT_EQ(g_nLongStepsTimedOut.load(), 0) << "a wait slept out a whole step: a wake-up was lost";
    EXPECT_EQ(g_nPlainSteps.load(), 0);
    const dbftest::Registries r = Read();
    EXPECT_THAT(r.running, IsEmpty());
    EXPECT_THAT(r.suspended, IsEmpty());
}

}  // namespace
