#include "platform/logtask/LogTask.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <exception>

#include "platform/frameutil/FrameTrace.h"
#include "platform/ovex/OvexExit.h"

namespace {

constexpr std::int64_t kDefaultUnitMs = LogTask::kDefaultPeriodUnitMs;
constexpr std::int64_t kMaxUnitMs = LogTask::kMaxPeriodUnitMs;
constexpr const char* kUnitVariable = "DBBACKUP_LOGTASK_PERIOD_UNIT_MS";
// Longest single timed wait; longer periods are waited in slices so that
// no deadline arithmetic can overflow.
constexpr std::int64_t kMaxSliceMs = 3600 * 1000;

// 0: not resolved yet (the next PeriodUnit() reads the environment).
std::atomic<std::int64_t> g_unitMs{0};
// Bumped by every change of the unit, so that waits under way notice it.
std::atomic<std::uint64_t> g_unitGeneration{0};
std::atomic<bool> g_forceActivateFailure{false};

// The task whose routine the current thread is running, if any.
thread_local LogTask* t_pRunningTask = nullptr;

// The unit the environment gives; *pBad is set to its text when that is
// present but refused (the default is used then).
std::int64_t UnitFromEnvironment(std::string* pBad) {
    const char* text = std::getenv(kUnitVariable);
    if (text == nullptr || *text == '\0') return kDefaultUnitMs;
    long ms = 0;
    if (LogTask::ParsePeriodUnitMs(text, ms)) return ms;
    // Shown in one trace line: bounded, and control bytes shown as '?'.
    constexpr std::size_t kShown = 64;
    for (const char* p = text; *p != '\0' && pBad->size() < kShown; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        pBad->push_back(c < 0x20 || c == 0x7f ? '?' : *p);
    }
    if (std::strlen(text) > kShown) pBad->append("...");
    return kDefaultUnitMs;
}

// Running tasks. Allocated once and never freed: the exit hook walks it
// while static objects are being destroyed. Lock order: this lock before
// a task's m_mutex.
struct Registry {
    std::mutex mutex;
    std::vector<LogTask*> tasks;  // guarded by mutex
    // Signals that the exit quiesce let go of a task (m_nExitPins fell).
    std::condition_variable unpinned;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

}  // namespace

LogTask::LogTask(LogTaskRoutine pRoutine, void* pArg, const char* szName, int32_t nPeriod,
                 ACE_Thread_Manager* pThrMgr)
    : ACE_Task_Base(pThrMgr),
      m_pRoutine(pRoutine),
      m_pArg(pArg),
      m_strName(szName != nullptr ? szName : ""),
      m_nPeriod(nPeriod) {}

// Waits while the exit quiesce on another thread is using the task (a
// module unloaded during exit deletes its tasks): that wait ends as soon as
// no routine of the task runs, which End() made sure of.
LogTask::~LogTask() {
    Registry& registry = TheRegistry();
    std::unique_lock<std::mutex> guard(registry.mutex);
    registry.unpinned.wait(guard, [this] { return m_nExitPins == 0; });
    registry.tasks.erase(std::remove(registry.tasks.begin(), registry.tasks.end(), this),
                         registry.tasks.end());
}

ACE_Thread_Manager* LogTask::getThrMgr() {
    // Never closed: ACE's own singleton manager would wait at exit for every
    // task thread, and a task thread ends only on is_exit().
    static ACE_Thread_Manager* const manager = new ACE_Thread_Manager;
    return manager;
}

int LogTask::activate(long flags, int n_threads, int force_active, long priority, int grp_id,
                      ACE_Task_Base* task, ACE_hthread_t thread_handles[], void* stack[],
                      size_t stack_size[], ACE_thread_t thread_ids[], const char* thr_name[]) {
    if (g_forceActivateFailure.load()) {
        errno = EAGAIN;
        return -1;
    }
    // Registered before the first task thread exists, so it runs before the
    // static objects that the routines may use are destroyed.
    static std::once_flag exitHook;
    std::call_once(exitHook, [] { std::atexit(&LogTask::QuiesceAllAtExit); });

    Registry& registry = TheRegistry();
    // Held across the spawn so that a thread that ends at once cannot
    // unregister before it is registered.
    std::lock_guard<std::mutex> guard(registry.mutex);
    const int result = ACE_Task_Base::activate(flags, n_threads, force_active, priority, grp_id, task,
                                               thread_handles, stack, stack_size, thread_ids, thr_name);
    if (result == 0) {
        if (m_nLiveThreads == 0) registry.tasks.push_back(this);
        m_nLiveThreads += n_threads;
    }
    return result;
}

int LogTask::svc() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (!WaitPeriod(lock)) {
            // Quiesced at exit: stay parked rather than end the thread, as
            // ending it would run ACE's thread cleanup while ACE itself may
            // be torn down. Only End() lets the thread go.
            m_cond.wait(lock, [this] { return m_bEnd; });
            break;
        }
        // Counted as running before the lock is dropped, so that the exit
        // hook either waits for this run or stops it from starting.
        ++m_nRunning;
        lock.unlock();
        const bool bExit = is_exit();
        if (!bExit) RunRoutine();
        lock.lock();
        --m_nRunning;
        m_cond.notify_all();
        if (bExit) break;
    }
    lock.unlock();

    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    if (--m_nLiveThreads == 0) {
        registry.tasks.erase(std::remove(registry.tasks.begin(), registry.tasks.end(), this),
                             registry.tasks.end());
    }
    return 0;
}

bool LogTask::is_exit() {
    return OvexIsExit();
}

void LogTask::RunRoutine() {
    t_pRunningTask = this;
    try {
        m_pRoutine(m_pArg);
    } catch (const std::exception& e) {
        FrameUtil::Trace("[LogTask::svc] %s: routine failed: %s", m_strName.c_str(), e.what());
    }
    t_pRunningTask = nullptr;
    m_nRuns.fetch_add(1);
}

// The period is measured from the start of the wait against the unit in
// force; a change of the unit wakes the wait, which then measures again.
bool LogTask::WaitPeriod(std::unique_lock<std::mutex>& lock) {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    const steady_clock::time_point start = steady_clock::now();
    while (!m_bStop) {
        const std::uint64_t generation = g_unitGeneration.load();
        const std::int64_t periodMs = std::int64_t{std::max<int32_t>(m_nPeriod, 1)} * PeriodUnit().count();
        const std::int64_t elapsedMs =
            std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
        if (elapsedMs >= periodMs) return true;
        const milliseconds slice(std::min(periodMs - elapsedMs, kMaxSliceMs));
        m_cond.wait_for(lock, slice, [this, generation] {
            return m_bStop || g_unitGeneration.load() != generation;
        });
    }
    return false;
}

void LogTask::NotifyUnitChanged() {
    // Taken so that a wait that has just read the generation is already
    // asleep when it is notified.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_cond.notify_all();
}

void LogTask::Quiesce() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bStop = true;
    m_cond.notify_all();
    const int nOwn = t_pRunningTask == this ? 1 : 0;
    m_cond.wait(lock, [this, nOwn] { return m_nRunning <= nOwn; });
}

void LogTask::End() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
        m_bEnd = true;
        m_cond.notify_all();
    }
    // ACE_Task_Base::wait: joins every thread of this task.
    wait();
}

// Every task is stopped first, under the registry lock, so that no routine
// starts while earlier ones are waited for. Then the running routines are
// waited for one task at a time, without the registry lock (a routine may
// need it), each task taken from the registry as it is now, never from a
// copy: another thread may end and delete a task meanwhile (a module being
// unloaded while the process exits), and a deleted task is no longer
// listed. The task waited for is pinned, so its destructor waits for that.
void LogTask::QuiesceAllAtExit() {
    Registry& registry = TheRegistry();
    std::unique_lock<std::mutex> guard(registry.mutex);
    for (LogTask* task : registry.tasks) task->StopLocked();
    for (;;) {
        const auto next = std::find_if(registry.tasks.begin(), registry.tasks.end(),
                                       [](const LogTask* task) { return !task->m_bQuiescedAtExit; });
        if (next == registry.tasks.end()) return;
        LogTask* task = *next;
        task->m_bQuiescedAtExit = true;
        ++task->m_nExitPins;
        guard.unlock();
        task->Quiesce();
        guard.lock();
        --task->m_nExitPins;
        registry.unpinned.notify_all();
    }
}

void LogTask::StopLocked() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop = true;
    m_cond.notify_all();
}

void LogTask::SetUnitMs(std::int64_t unitMs) {
    g_unitMs.store(unitMs);
    g_unitGeneration.fetch_add(1);
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    for (LogTask* task : registry.tasks) task->NotifyUnitChanged();
}

void LogTask::SetPeriodUnit(std::chrono::milliseconds unit) {
    SetUnitMs(std::clamp<std::int64_t>(unit.count(), 1, kMaxUnitMs));
}

void LogTask::ResetPeriodUnit() {
    SetUnitMs(0);
}

bool LogTask::ParsePeriodUnitMs(const char* text, long& ms) {
    if (text == nullptr || *text == '\0') return false;
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > kMaxPeriodUnitMs) return false;  // also keeps the sum from overflowing
    }
    if (value < 1) return false;
    ms = value;
    return true;
}

std::chrono::milliseconds LogTask::PeriodUnit() {
    std::int64_t unit = g_unitMs.load();
    if (unit == 0) {
        std::string bad;
        unit = UnitFromEnvironment(&bad);
        std::int64_t unresolved = 0;
        // A SetPeriodUnit() that came in meanwhile wins; only the thread
        // whose reading is stored traces a bad value, so it is traced once.
        if (!g_unitMs.compare_exchange_strong(unresolved, unit)) {
            unit = unresolved;
        } else if (!bad.empty()) {
            FrameUtil::Trace("[LogTask] %s=\"%s\" is not a number of milliseconds in 1 .. %ld; using the default %ld ms",
                             kUnitVariable, bad.c_str(), kMaxPeriodUnitMs, kDefaultPeriodUnitMs);
        }
    }
    return std::chrono::milliseconds(unit);
}

void LogTask::ForceActivateFailure(bool bFail) {
    g_forceActivateFailure.store(bFail);
}

std::vector<LogTask::Status> LogTask::Running() {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    std::vector<Status> result;
    result.reserve(registry.tasks.size());
    for (LogTask* task : registry.tasks) {
        bool stopped = false;
        {
            std::lock_guard<std::mutex> lock(task->m_mutex);
            stopped = task->m_bStop;
        }
        result.push_back(Status{task->m_strName, task->m_nPeriod, task->m_nRuns.load(), stopped});
    }
    return result;
}
