#pragma once
// Periodic task of the logging library.
//
// A LogTask runs one routine on a thread of its own, once per period, until
// its thread is ended: it waits one period, runs the routine, waits again. The first run therefore comes one period after activate(). The
// thread ends when is_exit() answers true (by default once the task
// framework's exit flag is up, see platform/ovex/OvexExit.h); a host that
// wants to join it raises that flag and waits on getThrMgr(). End() ends and
// joins one task's thread, so that whoever owns the routine's code can let
// that code go (a module being unloaded does).
//
// At process exit the tasks are quiesced before static objects go away: a
// routine that is running is allowed to finish, and none starts afterwards.
//
// Controls for hosts and tests (all thread-safe, all static):
//   - the unit of the period: 1 s by default, or the milliseconds given in
//     the environment variable DBBACKUP_LOGTASK_PERIOD_UNIT_MS, or whatever
//     SetPeriodUnit() set last; a change applies at once, also to waits
//     under way. A value of the variable that ParsePeriodUnitMs() refuses
//     leaves the default, and one trace line names the value and the
//     default each time the variable is read (once, unless
//     ResetPeriodUnit() is called);
//   - ForceActivateFailure(): activate() fails with -1 and starts nothing;
//   - Running(): the tasks whose threads run, with their run counts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <ace/Task.h>

#include "../PlatformExport.h"

// The routine a LogTask runs; its argument is the one given to the task.
// The result is not used.
typedef uint32_t (*LogTaskRoutine)(void*);

class PLATFORM_EXPORT LogTask : public ACE_Task_Base {
public:
    // A task that runs pRoutine(pArg) every nPeriod units on a thread
    // managed by pThrMgr. The name is copied. A period below one unit counts
    // as one unit. The task does not run until activate() is called.
    LogTask(LogTaskRoutine pRoutine, void* pArg, const char* szName, int32_t nPeriod,
            ACE_Thread_Manager* pThrMgr);
    // Must not be called while a thread of the task is alive.
    ~LogTask() override;

    LogTask(const LogTask&) = delete;
    LogTask& operator=(const LogTask&) = delete;

    // The thread manager of the logging library's tasks. It lives as long
    // as the process and is never closed, so process exit does not wait for
    // task threads.
    static ACE_Thread_Manager* getThrMgr();

    // ACE_Task_Base::activate, except while ForceActivateFailure(true) is in
    // force: then it returns -1 and starts nothing. A task whose activate
    // returned 0 is listed by Running() until its threads have ended.
    int activate(long flags = THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, int n_threads = 1,
                 int force_active = 0, long priority = ACE_DEFAULT_THREAD_PRIORITY,
                 int grp_id = -1, ACE_Task_Base* task = 0, ACE_hthread_t thread_handles[] = 0,
                 void* stack[] = 0, size_t stack_size[] = 0, ACE_thread_t thread_ids[] = 0,
                 const char* thr_name[] = 0) override;

    // The task's thread: waits a period, runs the routine, until is_exit().
    // An exception the routine throws is traced and the task goes on.
    int svc() override;

    // True when the thread is to end; asked after each period, before the
    // routine would run. By default OvexIsExit().
    virtual bool is_exit();

    // Ends the task's threads and joins them: a run of the routine under way
    // finishes, none starts, and a thread parked by the exit quiesce ends
    // too. Returns once no thread of the task is alive, so the task may then
    // be deleted and the routine's code unmapped. Must not be called from
    // the task's own thread. Takes m_mutex, then joins without it.
    void End();

    // Stops the task without ending its threads: no routine starts any
    // more, a run under way finishes before Quiesce() returns (unless it is
    // the caller's own, as when exit is called from the routine), and the
    // threads stay parked in this library's code until End(). The routine's
    // code may go away afterwards, but not the task. Process exit does this
    // to every task; a module unloaded during exit does it to its own, as
    // ending threads then is not safe. Any thread. Takes m_mutex.
    void Quiesce();

    // --- controls ---

    // Sets the unit of the period of all tasks (clamped to 1 ms .. 1 h). A
    // wait under way is measured against the new unit from where it began.
    static void SetPeriodUnit(std::chrono::milliseconds unit);
    // Drops SetPeriodUnit(): the unit comes from the environment again, or
    // is 1 s if DBBACKUP_LOGTASK_PERIOD_UNIT_MS is unset or empty, or is
    // refused by ParsePeriodUnitMs() (then traced once).
    static void ResetPeriodUnit();
    static std::chrono::milliseconds PeriodUnit();

    // The unit used when the environment gives none or a bad one, and the
    // largest unit the environment may give.
    static constexpr long kDefaultPeriodUnitMs = 1000;
    static constexpr long kMaxPeriodUnitMs = 3600 * 1000;

    // Reads a value of DBBACKUP_LOGTASK_PERIOD_UNIT_MS: true, with ms set,
    // when text is a decimal number of milliseconds in 1 .. kMaxPeriodUnitMs
    // made of digits only (no sign, space, exponent or suffix); false, with
    // ms untouched, otherwise (also for null or empty text). The same rule
    // the task applies, so that programs that must agree with it (a host
    // and its controller) can refuse what it would ignore. Any thread.
    static bool ParsePeriodUnitMs(const char* text, long& ms);

    // While true, activate() fails with -1.
    static void ForceActivateFailure(bool bFail);

    struct Status {
        std::string name;
        int32_t period;
        uint64_t runs;  // completed runs of the routine
        bool stopped;   // no run starts any more (Quiesce, End or process exit)
    };
    // The tasks whose activate() returned 0 and whose threads have not all
    // ended, in the order of activation.
    static std::vector<Status> Running();

private:
    // Waits one period; false if the process is ending. Called with
    // m_mutex held through lock.
    bool WaitPeriod(std::unique_lock<std::mutex>& lock);
    // Wakes the task's waits so that they look at the period unit again.
    void NotifyUnitChanged();
    static void SetUnitMs(std::int64_t unitMs);
    // Runs the routine once, tracing an exception it throws.
    void RunRoutine();
    // Sets m_bStop; called with the registry lock held (LogTask.cpp), takes
    // m_mutex.
    void StopLocked();
    static void QuiesceAllAtExit();

    const LogTaskRoutine m_pRoutine;
    void* const m_pArg;
    const std::string m_strName;
    const int32_t m_nPeriod;
    std::atomic<uint64_t> m_nRuns{0};
    int m_nLiveThreads = 0;  // guarded by the registry lock (LogTask.cpp)
    int m_nExitPins = 0;     // guarded by the registry lock; the exit quiesce is using the task
    bool m_bQuiescedAtExit = false;  // guarded by the registry lock

    std::mutex m_mutex;
    std::condition_variable m_cond;  // signals m_bStop, the end of a run and a new unit
    bool m_bStop = false;            // guarded by m_mutex; no routine starts any more
    bool m_bEnd = false;             // guarded by m_mutex; the threads are to end (End())
    int m_nRunning = 0;              // guarded by m_mutex; threads inside the routine
};
