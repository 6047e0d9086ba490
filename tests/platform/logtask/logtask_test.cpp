// The periodic task of the logging library (platform stand-in).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ace/OS_NS_Thread.h>
#include <ace/Thread.h>
#include <ace/Thread_Manager.h>

#include "platform/frameutil/TraceSink.h"
#include "platform/logtask/LogTask.h"
#include "platform/ovex/OvexExit.h"
#include "platform/testing/CaptureTraceSink.h"
#include "support/Eventually.h"
#include "support/TaskThreads.h"

using std::chrono::milliseconds;

namespace {

// What the routine saw, filled on the task's thread.
struct Probe {
    // Raised after the vectors are filled, so a count of n means that at least n entries are
    // already in each of them.
    std::atomic<int> runs{0};
    // Counted from 1 and compared inside the routine; set it before the task is activated to be
    // sure of hitting the run.
    std::atomic<int> throwOnRun{0};  // 0: never
    std::mutex mutex;
    std::vector<ACE_thread_t> threads;  // guarded by mutex
    std::vector<void*> args;            // guarded by mutex
};

uint32_t ProbeRoutine(void* arg) {
    Probe* probe = static_cast<Probe*>(arg);
    {
        std::lock_guard<std::mutex> guard(probe->mutex);
        probe->threads.push_back(ACE_Thread::self());
        probe->args.push_back(arg);
    }
    // fetch_add returns the old value, so adding 1 gives this run's own number. The run is counted
    // before it may throw, so a failed run is part of the total.
    const int run = probe->runs.fetch_add(1) + 1;
    if (run == probe->throwOnRun.load()) throw std::runtime_error("boom");
    // A nonzero result must not end the polling; the tests that wait for three runs rely on that.
    return 7;
}

class LogTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        trace = std::make_shared<FrameUtil::CaptureTraceSink>();
        FrameUtil::SetTraceSink(trace);
        // A period is a number of units, so with this unit a task of period 5 polls about every 5
        // ms instead of every 5 seconds at the default 1000 ms.
        LogTask::SetPeriodUnit(milliseconds(1));
    }
    void TearDown() override {
        // Comes first because task threads use probe, a member that is destroyed with the fixture.
        // The static settings and the sink are put back after that, so that nothing carries over
        // into the next test.
        dbftest::StopPollers();
        LogTask::ForceActivateFailure(false);
        LogTask::ResetPeriodUnit();
        ::unsetenv("DBBACKUP_LOGTASK_PERIOD_UNIT_MS");
        FrameUtil::SetTraceSink(nullptr);
    }
    // Tasks are never freed while their thread might run; a test's tasks
    // live for the rest of its process.
    LogTask* NewTask(const char* name, int32_t period) {
        return new LogTask(&ProbeRoutine, &probe, name, period, LogTask::getThrMgr());
    }
    // The arguments follow ACE_Task_Base::activate: one thread is asked for, and the 0 after it
    // means that an already active task is not forced to take more threads.
    static int Activate(LogTask* task) { return task->activate(0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0); }

    Probe probe;
    std::shared_ptr<FrameUtil::CaptureTraceSink> trace;
};

TEST_F(LogTaskTest, RunsTheRoutineWithItsArgumentOnItsOwnThreadPollAfterPoll) {
    LogTask* task = NewTask("Probe", 5);
    ASSERT_EQ(Activate(task), 0);
    ASSERT_TRUE(dbftest::Eventually([&] { return probe.runs.load() >= 3; }));

    {
        // The task is still polling while the vectors are read, so the lock is needed against a
        // push_back that could move their storage.
        std::lock_guard<std::mutex> guard(probe.mutex);
        for (void* arg : probe.args) EXPECT_EQ(arg, &probe);
        for (ACE_thread_t t : probe.threads) {
            EXPECT_EQ(t, probe.threads[0]) << "one thread runs every poll";
            EXPECT_FALSE(ACE_OS::thr_equal(t, ACE_Thread::self()));
        }
    }
    const std::vector<LogTask::Status> running = LogTask::Running();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].name, "Probe");
    EXPECT_EQ(running[0].period, 5);
    // Two are enough although three runs were seen: the probe counts a run from inside the
    // routine, so the third may not have returned when the status is taken.
    EXPECT_GE(running[0].runs, 2u);
}

// A task that asks to end after its third run.
class EndingTask : public LogTask {
public:
    explicit EndingTask(Probe* probe) : LogTask(&ProbeRoutine, probe, "Ending", 1, LogTask::getThrMgr()), m_probe(probe) {}
    // Called on the task's thread between runs. After the third run it turns true before a fourth
    // can start, which is why the test can demand exactly 3.
    bool is_exit() override { return m_probe->runs.load() >= 3; }

private:
    Probe* m_probe;
};

TEST_F(LogTaskTest, IsExitEndsTheThreadBeforeTheNextRun) {
    EndingTask* task = new EndingTask(&probe);
    ASSERT_EQ(Activate(task), 0);
    EXPECT_EQ(LogTask::getThrMgr()->wait(), 0);  // joins the thread once it has ended
    EXPECT_EQ(probe.runs.load(), 3);
    EXPECT_TRUE(LogTask::Running().empty());
}

TEST_F(LogTaskTest, ExitFlagEndsTheThread) {
    LogTask* task = NewTask("Probe", 1);
    ASSERT_EQ(Activate(task), 0);
    ASSERT_TRUE(dbftest::Eventually([&] { return probe.runs.load() >= 1; }));
    // Set only after a run was seen, so the flag has to stop a task that is already polling. The
    // wait below returns once the thread has ended.
    OvexSetExit(true);
    EXPECT_EQ(LogTask::getThrMgr()->wait(), 0);
    EXPECT_TRUE(LogTask::Running().empty());
}

// What a slow routine saw: it is inside for a while on every run.
struct SlowProbe {
    // Raised when a run is over, unlike Probe's counter, so it counts finished runs.
    std::atomic<int> runs{0};
    std::atomic<bool> inside{false};
};

uint32_t SlowRoutine(void* arg) {
    SlowProbe* probe = static_cast<SlowProbe*>(arg);
    probe->inside.store(true);
    // Keeps the routine busy long enough for the test to notice inside and call End() in the
    // middle of a run.
    std::this_thread::sleep_for(milliseconds(50));
    probe->inside.store(false);
    probe->runs.fetch_add(1);
    return 0;
}

// End() is what lets the owner of the routine's code unmap it: the run under
// way finishes, the thread is joined, and the task may be deleted.
TEST_F(LogTaskTest, EndFinishesTheRunUnderWayAndJoinsTheThread) {
    // A local that the task's thread writes to, so the thread has to be joined before this
    // function returns; End() does that.
    SlowProbe slow;
    LogTask* task = new LogTask(&SlowRoutine, &slow, "Slow", 1, LogTask::getThrMgr());
    ASSERT_EQ(Activate(task), 0);
    ASSERT_TRUE(dbftest::Eventually([&] { return slow.inside.load(); }));
    task->End();
    EXPECT_FALSE(slow.inside.load()) << "End returned while the routine ran";
    EXPECT_TRUE(LogTask::Running().empty());
    // The run that End() waited for has been counted by now, so at least one is certain, and the
    // number must not grow from here on.
    const int runs = slow.runs.load();
    EXPECT_GE(runs, 1);
    delete task;
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(slow.runs.load(), runs);
}

TEST_F(LogTaskTest, ForcedActivationFailureStartsNothing) {
    LogTask* task = NewTask("Probe", 1);
    LogTask::ForceActivateFailure(true);
    EXPECT_EQ(Activate(task), -1);
    EXPECT_TRUE(LogTask::Running().empty());
    // A thread count left above zero would make the second activation below treat the task as
    // still active.
    EXPECT_EQ(task->thr_count(), 0u);

    // The same task can be started once failures are no longer forced: the
    // failed call left nothing behind that counts as active.
    LogTask::ForceActivateFailure(false);
    EXPECT_EQ(Activate(task), 0);
    EXPECT_TRUE(dbftest::Eventually([&] { return probe.runs.load() >= 1; }));
}

TEST_F(LogTaskTest, ChangedUnitAppliesToTheWaitUnderWay) {
    LogTask::SetPeriodUnit(std::chrono::hours(1));
    // The period is two units: two hours at first, 2 ms after the change. The routine runs only
    // after a wait, so seeing any run shows that the long wait was cut short.
    LogTask* task = NewTask("Probe", 2);
    ASSERT_EQ(Activate(task), 0);
    // The task now waits two hours; a shorter unit must cut that wait.
    LogTask::SetPeriodUnit(milliseconds(1));
    EXPECT_TRUE(dbftest::Eventually([&] { return probe.runs.load() >= 1; }));
}

TEST_F(LogTaskTest, RoutineExceptionIsTracedAndTheTaskGoesOn) {
    probe.throwOnRun.store(1);
    LogTask* task = NewTask("Thrower", 1);
    ASSERT_EQ(Activate(task), 0);
    // Run 1 throws and is counted, so three runs mean two more after the failure. The exception
    // must not leave the task's thread, where it would end the process.
    ASSERT_TRUE(dbftest::Eventually([&] { return probe.runs.load() >= 3; }));
    EXPECT_THAT(trace->Texts(), ::testing::Contains("[LogTask::svc] Thrower: routine failed: boom"));
}

// Quiesce stops the task but leaves its thread parked: the task stays
// listed as stopped, no run is under way once it returns, and End() then
// joins the thread.
TEST_F(LogTaskTest, QuiesceStopsTheTaskAndEndJoinsItsParkedThread) {
    LogTask* task = NewTask("Probe", 1);
    ASSERT_EQ(Activate(task), 0);
    ASSERT_TRUE(dbftest::Eventually([&] { return probe.runs.load() >= 1; }));
    ASSERT_FALSE(LogTask::Running().at(0).stopped);
    task->Quiesce();
    // Taken after Quiesce() has returned, so it is the final count; a later run would break the
    // comparison after End().
    const int runs = probe.runs.load();
    const std::vector<LogTask::Status> running = LogTask::Running();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_TRUE(running[0].stopped);
    // The probe counts inside the routine, the task counts runs for its status. Equal numbers mean
    // that no run lies between the two.
    EXPECT_EQ(running[0].runs, static_cast<uint64_t>(runs)) << "no run under way after Quiesce";
    task->End();
    EXPECT_TRUE(LogTask::Running().empty());
    EXPECT_EQ(probe.runs.load(), runs);
}

struct UnitCase {
    const char* env;  // null: unset
    long long expectedMs;
};

TEST_F(LogTaskTest, PeriodUnitFromTheEnvironment) {
    // 3600000 is the largest value taken and 3600001 the first one refused. Refused values give
    // the default of 1000 and are not cut to the nearest limit.
    const UnitCase cases[] = {
        {nullptr, 1000}, {"25", 25},        {"1", 1},       {"3600000", 3600000}, {"", 1000},
        {"0", 1000},     {"-5", 1000},      {"12ms", 1000}, {"3600001", 1000},    {"99999999999999999999", 1000},
    };
    for (const UnitCase& c : cases) {
        if (c.env == nullptr) {
            ::unsetenv("DBBACKUP_LOGTASK_PERIOD_UNIT_MS");
        } else {
            ::setenv("DBBACKUP_LOGTASK_PERIOD_UNIT_MS", c.env, 1);
        }
        // Drops the 1 ms set by SetUp and the value read in the previous round; without it the
        // changed variable would not be looked at.
        LogTask::ResetPeriodUnit();
        EXPECT_EQ(LogTask::PeriodUnit().count(), c.expectedMs) << (c.env ? c.env : "(unset)");
    }
}

struct ParseCase {
    const char* text;  // null: no text
    bool valid;
    long ms;  // when valid
};

TEST_F(LogTaskTest, ParsePeriodUnitMsTakesOnlyDigitsWithinLimits) {
    // "0100" is read as decimal 100, not as octal 64. "+5", " 5" and "12ms" are refused although
    // strtol would take a number from each of them.
    const ParseCase cases[] = {
        {"1", true, 1},       {"25", true, 25},     {"3600000", true, 3600000}, {"0100", true, 100},
        {nullptr, false, 0},  {"", false, 0},       {"abc", false, 0},          {"0", false, 0},
        {"-5", false, 0},     {"1e3", false, 0},    {"3600001", false, 0},      {"+5", false, 0},
        {" 5", false, 0},     {"5 ", false, 0},     {"12ms", false, 0},         {"0x10", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const ParseCase& c : cases) {
        // A value no case yields, so a refused text that still wrote to the output is noticed.
        long ms = -42;
        EXPECT_EQ(LogTask::ParsePeriodUnitMs(c.text, ms), c.valid) << (c.text ? c.text : "(null)");
        EXPECT_EQ(ms, c.valid ? c.ms : -42) << (c.text ? c.text : "(null)") << ": untouched when refused";
    }
}

TEST_F(LogTaskTest, BadPeriodUnitFallsBackToTheDefaultAndIsTracedOnce) {
    const char* const bad[] = {"abc", "0", "-5", "1e3", "3600001", " 7"};
    for (const char* text : bad) {
        trace->Clear();
        ::setenv("DBBACKUP_LOGTASK_PERIOD_UNIT_MS", text, 1);
        LogTask::ResetPeriodUnit();
        EXPECT_EQ(LogTask::PeriodUnit().count(), 1000) << text;
        // The second read must reuse the stored result: parsing again would trace again, and
        // ElementsAre below accepts exactly one line.
        EXPECT_EQ(LogTask::PeriodUnit().count(), 1000) << text;
        const std::string expected = std::string("[LogTask] DBBACKUP_LOGTASK_PERIOD_UNIT_MS=\"") + text +
                                     "\" is not a number of milliseconds in 1 .. 3600000; using the default 1000 ms";
        EXPECT_THAT(trace->Texts(), ::testing::ElementsAre(expected)) << text;
    }
    // Good values, unset and empty are not traced.
    for (const char* text : {"25", "", static_cast<const char*>(nullptr)}) {
        trace->Clear();
        if (text == nullptr) {
            ::unsetenv("DBBACKUP_LOGTASK_PERIOD_UNIT_MS");
        } else {
            ::setenv("DBBACKUP_LOGTASK_PERIOD_UNIT_MS", text, 1);
        }
        LogTask::ResetPeriodUnit();
        // The result is ignored; the read is there to bring out a trace, if there were one.
        LogTask::PeriodUnit();
        EXPECT_TRUE(trace->Texts().empty()) << (text ? text : "(unset)");
    }
}

TEST_F(LogTaskTest, BadPeriodUnitShownBoundedAndWithoutControlBytes) {
    const std::string longText = "x\ny" + std::string(100, '9');
    ::setenv("DBBACKUP_LOGTASK_PERIOD_UNIT_MS", longText.c_str(), 1);
    LogTask::ResetPeriodUnit();
    EXPECT_EQ(LogTask::PeriodUnit().count(), 1000);
    const std::vector<std::string> texts = trace->Texts();
    ASSERT_EQ(texts.size(), 1u);
    // The text has 103 characters, of which 64 are shown: "x?y" with the line feed replaced, then
    // 61 nines. The dots mark the cut.
    EXPECT_THAT(texts[0], ::testing::HasSubstr("=\"x?y" + std::string(61, '9') + "...\" is not"));
}

TEST_F(LogTaskTest, BadPeriodUnitReadByManyThreadsAtOnceIsTracedOnce) {
    ::setenv("DBBACKUP_LOGTASK_PERIOD_UNIT_MS", "abc", 1);
    LogTask::ResetPeriodUnit();
    // Holds the threads back until all eight are created, so that their first reads overlap.
    // Started one by one, the first could finish before the others begin.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            if (LogTask::PeriodUnit().count() != 1000) wrong.fetch_add(1);
        });
    }
    go.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Eight readers but one trace: the threads must agree on a single reading of the variable,
    // while each still gets the default.
    EXPECT_EQ(trace->Texts().size(), 1u);
}

TEST_F(LogTaskTest, SetPeriodUnitOverridesTheEnvironmentWithinLimits) {
    ::setenv("DBBACKUP_LOGTASK_PERIOD_UNIT_MS", "25", 1);
    LogTask::SetPeriodUnit(milliseconds(40));
    EXPECT_EQ(LogTask::PeriodUnit().count(), 40);
    // Values set in code are moved to the nearest limit, unlike those from the environment: 0
    // becomes 1, and two hours, 7200000 ms, becomes 3600000.
    LogTask::SetPeriodUnit(milliseconds(0));
    EXPECT_EQ(LogTask::PeriodUnit().count(), 1);
    LogTask::SetPeriodUnit(std::chrono::hours(2));
    EXPECT_EQ(LogTask::PeriodUnit().count(), 3600000);
    // Removes the override only; the variable still holds "25" and counts again at the next read.
    LogTask::ResetPeriodUnit();
    EXPECT_EQ(LogTask::PeriodUnit().count(), 25);
}

}  // namespace
