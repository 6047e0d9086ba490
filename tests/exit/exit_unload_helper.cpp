// A host whose other thread unloads the module (dlclose) while the process
// exits. Arguments: the module's path, and when the unload comes:
//
//   during-exit-quiesce: the periodic tasks' exit handler is waiting for a
//     routine of a task of the host's own (started before the module's
//     poller) when the module is unloaded; the unload ends and frees the
//     poller meanwhile, and the exit handler then goes on to the poller.
//   before-exit-quiesce: the host started its task before loading the
//     module, so the process is already marked as exiting, but its tasks are
//     not quiesced yet, when the module is unloaded: the poller must not run
//     the module's code once it is gone.
//
// Exits 0 when all went well; a use of freed memory shows as a sanitizer
// report, a run of unmapped code as SIGSEGV, and anything else as another
// exit status (written to stderr).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/logtask/LogTask.h"
#include "platform/testing/CaptureTraceSink.h"
#include "platform/testing/ScriptedBackupClock.h"
#include "support/Eventually.h"

namespace {

constexpr char kGuardCtor[] =
    "_ZN14DBBACKUP_FRAME13DBBackupGuardC1ERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";
constexpr char kGuardDtor[] = "_ZN14DBBACKUP_FRAME13DBBackupGuardD1Ev";

void* g_pModule = nullptr;
std::atomic<bool> g_bArmed{false};       // the host's routine is to hold the exit quiesce
std::atomic<bool> g_bInRun{false};       // it is doing so
std::atomic<bool> g_bExitBegun{false};   // the exit handlers have begun
std::atomic<bool> g_bUnloaded{false};    // dlclose has returned

[[noreturn]] void Fail(int status, const char* what) {
    std::fprintf(stderr, "exit_unload_helper: %s\n", what);
    std::fflush(stderr);
    std::_Exit(status);
}

// Waits for a condition another thread brings about; a generous bound only
// turns a hang into a failure.
template <class Condition>
void WaitFor(Condition condition, const char* what) {
    if (!dbftest::Eventually(condition)) Fail(3, what);
}

// The routine of the host's own task: once armed, one run lasts until the
// module has been unloaded, so that the exit handler waits for it.
uint32_t HostRoutine(void*) {
    if (!g_bArmed.load()) return 0;
    g_bInRun.store(true);
    WaitFor([] { return g_bUnloaded.load(); }, "the module was never unloaded");
    return 0;
}

// Whether the main thread is asleep (in a wait): read from its state in
// /proc, with system calls only.
bool MainThreadSleeps() {
    const std::string path = "/proc/self/task/" + std::to_string(::getpid()) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return false;
    buffer[n] = '\0';
    const char* close = std::strrchr(buffer, ')');
    return close != nullptr && close[1] == ' ' && close[2] == 'S';
}

void Unload() {
    if (::dlclose(g_pModule) != 0) Fail(6, "dlclose failed");
    g_bUnloaded.store(true);
}

void MarkExitBegun() {
    g_bExitBegun.store(true);
}

const LogTask::Status* FindPoller(const std::vector<LogTask::Status>& running) {
    for (const LogTask::Status& status : running) {
        if (status.name == "CheckTimeFlag") return &status;
    }
    return nullptr;
}

// Runs between the exit mark of the module and the tasks' exit quiesce:
// unloads the module on another thread, then makes sure that the poller is
// stopped rather than about to run code that is gone.
void UnloadBeforeTheQuiesce() {
    std::thread unloader(&Unload);
    unloader.join();
    const std::vector<LogTask::Status> running = LogTask::Running();
    const LogTask::Status* poller = FindPoller(running);
    if (poller == nullptr) Fail(7, "the poller was ended during exit");
    if (!poller->stopped) Fail(8, "the poller still runs after its module was unloaded");
}

// A module unloaded during exit leaves its objects (the coordination
// object, the facade, the poller's task) to the ending process on purpose:
// other threads may still use them. Once its code is unmapped nothing
// points at them any more, so the leak checker of the sanitizer build is
// told to ignore what the first guard makes.
void RunGuard() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
    using Ctor = void (*)(void*, const std::string&);
    using Dtor = void (*)(void*);
    auto ctor = reinterpret_cast<Ctor>(::dlsym(g_pModule, kGuardCtor));
    auto dtor = reinterpret_cast<Dtor>(::dlsym(g_pModule, kGuardDtor));
    if (ctor == nullptr || dtor == nullptr) Fail(2, "guard symbols missing");
    alignas(void*) unsigned char storage[sizeof(void*)];
    ctor(storage, "worker");
    dtor(storage);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
}

void Load(const char* path) {
    g_pModule = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (g_pModule == nullptr) Fail(2, ::dlerror());
}

LogTask* StartHostTask() {
    LogTask* task = new LogTask(&HostRoutine, nullptr, "HostTask", 1, LogTask::getThrMgr());
    if (task->activate(0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0) != 0) Fail(2, "host task not started");
    return task;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string when = argc > 2 ? argv[2] : "";
    if (when != "during-exit-quiesce" && when != "before-exit-quiesce") {
        std::fprintf(stderr, "usage: %s MODULE during-exit-quiesce|before-exit-quiesce\n", argv[0]);
        return 2;
    }
    FrameUtil::SetTraceSink(std::make_shared<FrameUtil::CaptureTraceSink>());
    FrameUtil::SetBackupClockSource(std::make_shared<FrameUtil::ScriptedBackupClock>());
    LogTask::SetPeriodUnit(std::chrono::milliseconds(1));  // a poll every 30 ms

    if (when == "during-exit-quiesce") {
        // Exit handlers run in the reverse order of their registration: the
        // module's exit mark (at load), the tasks' quiesce (at the first
        // activation), MarkExitBegun; so they run MarkExitBegun, the quiesce
        // (which waits for HostRoutine), then the module's mark.
        Load(argv[1]);
        StartHostTask();
        RunGuard();  // starts the module's poller, after the host's task
        std::atexit(&MarkExitBegun);
        // Unloads once the quiesce is waiting for the host's routine: the
        // exit handlers have begun and the main thread sleeps.
        std::thread([] {
            WaitFor([] { return g_bExitBegun.load() && MainThreadSleeps(); }, "the exit quiesce never waited");
            Unload();
        }).detach();
        g_bArmed.store(true);
        WaitFor([] { return g_bInRun.load(); }, "the host's routine never ran");
    } else {
        // Registered: the quiesce, UnloadBeforeTheQuiesce, the module's exit
        // mark; so at exit the mark comes first, then the unload.
        StartHostTask();
        std::atexit(&UnloadBeforeTheQuiesce);
        Load(argv[1]);
        RunGuard();
        WaitFor([] {
            const std::vector<LogTask::Status> running = LogTask::Running();
            const LogTask::Status* poller = FindPoller(running);
            return poller != nullptr && poller->runs >= 1;
        }, "the poller never polled");
    }
    return 0;
}
