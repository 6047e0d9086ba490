// The child runner: a watcher process between the controller and the
// program (see ChildProcess.h). Between fork and exec only async-signal-safe
// calls are made: the controller has other threads, whose locks a forked
// copy must never need.
#include "tools/ctl/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>

extern char** environ;

namespace ctl {

namespace {

using Clock = std::chrono::steady_clock;

// Lines of the program's output kept for the error text.
constexpr std::size_t kKeptLines = 12;
// How long a stopped program and its helpers get after SIGTERM before
// SIGKILL.
constexpr std::chrono::seconds kTermGrace(5);
// How long the controller waits for a watcher it told to stop, beyond the
// watcher's own grace time, before it kills the watcher itself.
constexpr std::chrono::seconds kWatcherGrace(5);
// The exit code of a watcher that could not start the program (as a shell
// says of a command that cannot run).
constexpr int kCannotRun = 127;

// --- In the forked processes: async-signal-safe only. -----------------------

void WriteText(const char* text) {
    const ssize_t ignored = ::write(2, text, std::strlen(text));
    (void)ignored;
}

void WriteNumber(int value) {
    char digits[16];
    int at = sizeof digits;
    digits[--at] = '\0';
    unsigned number = value < 0 ? 0u : static_cast<unsigned>(value);
    do {
        digits[--at] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0 && at > 0);
    WriteText(digits + at);
}

void CloseFrom(int first, int maxFd) {
    if (::close_range(static_cast<unsigned>(first), ~0u, 0) == 0) return;
    for (int fd = first; fd < maxFd; ++fd) ::close(fd);
}

timespec Now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

bool Reached(const timespec& now, const timespec& at) {
    return now.tv_sec > at.tv_sec || (now.tv_sec == at.tv_sec && now.tv_nsec >= at.tv_nsec);
}

// What the program's process runs: plain signals, then exec.
[[noreturn]] void ExecProgram(pid_t watcher, const char* program, char* const* argv, char* const* envp) {
    ::setpgid(0, 0);
    // The watcher stops the program before it ends; should the watcher die
    // all the same, the program goes with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != watcher) ::_exit(kCannotRun);
    ResetSignalsForExec();
    ::execve(program, argv, envp);
    const int error = errno;
    WriteText("cannot execute ");
    WriteText(program);
    WriteText(" (errno ");
    WriteNumber(error);
    WriteText(")\n");
    ::_exit(kCannotRun);
}

// The watcher: starts the program, waits for it and its group, stops the
// group when told to (SIGTERM from the controller, or the parent-death
// signal), and exits with the program's exit code. Every signal is blocked
// (the controller blocked them before fork) and taken with sigtimedwait.
[[noreturn]] void WatchProgram(pid_t controller, int devNull, int pipeWrite, int maxFd, const char* program,
                               char* const* argv, char* const* envp) {
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) ::_exit(kCannotRun);
    // The controller may have ended before the line above: then no signal
    // comes, and the program must not start.
    if (::getppid() != controller) ::_exit(kCannotRun);
    // Helpers that outlive their parent come back to the watcher, so that
    // it can reap them and see the group empty.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (::dup2(devNull, 0) < 0 || ::dup2(pipeWrite, 1) < 0 || ::dup2(pipeWrite, 2) < 0) ::_exit(kCannotRun);
    CloseFrom(3, maxFd);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    // An ignored SIGCHLD would reap the children before they can be waited for.
    ::sigaction(SIGCHLD, &plain, nullptr);

    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) ExecProgram(self, program, argv, envp);
    if (child < 0) {
        WriteText("cannot fork (errno ");
        WriteNumber(errno);
        WriteText(")\n");
        ::_exit(kCannotRun);
    }
    ::setpgid(child, child);
    // Only the program's group holds the pipe now: it closes when they are done.
    ::dup2(0, 1);
    ::dup2(0, 2);

    sigset_t all;
    sigfillset(&all);
    int status = 0;
    bool ended = false;
    bool stopping = false;
    bool killed = false;
    timespec killAt{};
    auto stop = [&] {
        if (stopping) return;
        stopping = true;
        ::kill(-child, SIGTERM);
        killAt = Now();
        killAt.tv_sec += kTermGrace.count();
    };
    while (true) {
        int reaped = 0;
        pid_t pid = 0;
        while ((pid = ::waitpid(-1, &reaped, WNOHANG)) > 0) {
            if (pid == child) {
                status = reaped;
                ended = true;
            }
        }
        if (ended) {
            // Helpers of the program still in its group were started for
            // this run only.
            if (::kill(-child, 0) != 0 && errno == ESRCH) break;
            stop();
        }
        if (stopping && !killed && Reached(Now(), killAt)) {
            ::kill(-child, SIGKILL);
            killed = true;
        }
        timespec step{0, 50 * 1000 * 1000};
        const int sig = ::sigtimedwait(&all, nullptr, &step);
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT) stop();
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// --- In the controller. ------------------------------------------------------

int ExitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Tells the watcher to stop the program and waits for it; a watcher that
// does not end in time is killed (the program then dies of its
// parent-death signal).
int StopWatcher(pid_t watcher) {
    ::kill(watcher, SIGTERM);
    const auto killAt = Clock::now() + kTermGrace + kWatcherGrace;
    int status = 0;
    while (true) {
        const pid_t got = ::waitpid(watcher, &status, WNOHANG);
        if (got == watcher) return ExitCodeOf(status);
        if (got < 0 && errno != EINTR) return -1;
        if (Clock::now() >= killAt) {
            ::kill(watcher, SIGKILL);
            while (::waitpid(watcher, &status, 0) < 0 && errno == EINTR) {
            }
            return ExitCodeOf(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// True when the variable entry (NAME=VALUE) is one that pattern names: the
// same name, or a name that starts with pattern's text before a final '*'.
bool Names(const std::string& pattern, const char* entry) {
    const char* eq = std::strchr(entry, '=');
    const std::size_t nameLength = eq != nullptr ? static_cast<std::size_t>(eq - entry) : std::strlen(entry);
    if (!pattern.empty() && pattern.back() == '*') {
        const std::size_t prefix = pattern.size() - 1;
        return nameLength >= prefix && std::strncmp(entry, pattern.c_str(), prefix) == 0;
    }
    return nameLength == pattern.size() && std::strncmp(entry, pattern.c_str(), nameLength) == 0;
}

}  // namespace

std::vector<std::string> ControllerLoginVariables() { return {"PG*", "DBBACKUP*"}; }

std::vector<std::string> ChildEnvironment(const char* const* base, const std::vector<std::string>& drop,
                                          const std::vector<std::string>& extra) {
    std::vector<std::string> names;  // extra's names, without their '='
    for (const std::string& entry : extra) names.push_back(entry.substr(0, entry.find('=')));
    std::vector<std::string> environment;
    for (const char* const* e = base; e != nullptr && *e != nullptr; ++e) {
        bool left = false;
        for (const std::string& pattern : drop) left = left || Names(pattern, *e);
        for (const std::string& name : names) left = left || Names(name, *e);
        if (!left) environment.emplace_back(*e);
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

namespace {

// The program's argv and envp, built before the fork: the watcher only
// reads them. The pointers point into options and environment.
struct ExecArgs {
    std::vector<std::string> environment;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

void BuildExecArgs(const ChildOptions& options, ExecArgs& exec) {
    exec.argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const std::string& a : options.args) exec.argv.push_back(const_cast<char*>(a.c_str()));
    exec.argv.push_back(nullptr);
    exec.environment = ChildEnvironment(environ, options.dropEnv, options.extraEnv);
    for (const std::string& entry : exec.environment) exec.envp.push_back(const_cast<char*>(entry.c_str()));
    exec.envp.push_back(nullptr);
}

// The descriptors the watcher closes go up to this.
int OpenMax() {
    long openMax = ::sysconf(_SC_OPEN_MAX);
    if (openMax <= 0 || openMax > 65536) openMax = 65536;
    return static_cast<int>(openMax);
}

// Starts the watcher in its own process group; returns its pid and the
// read end of the program's output, or -1 with the reason in error.
pid_t StartWatcher(const ChildOptions& options, ExecArgs& exec, int& outputFd, std::string& error) {
    const int maxFd = OpenMax();
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return -1;
    }
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0) {
        error = std::string("cannot open /dev/null: ") + std::strerror(errno);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return -1;
    }
    // The watcher starts with every signal blocked: none can run one of the
    // controller's handlers in it before it takes them itself.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t controller = ::getpid();
    const pid_t watcher = ::fork();
    if (watcher == 0) {
        WatchProgram(controller, devNull, pipeFds[1], maxFd, options.program.c_str(), exec.argv.data(),
                     exec.envp.data());
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(devNull);
    ::close(pipeFds[1]);
    if (watcher < 0) {
        ::close(pipeFds[0]);
        error = "cannot start " + options.program + ": " + std::strerror(forkError);
        return -1;
    }
    // Both sides set the group, so that a stop right after fork reaches it.
    ::setpgid(watcher, watcher);
    outputFd = pipeFds[0];
    return watcher;
}

// When the program must be stopped: the flag was raised or the limit is
// reached.
struct StopWhen {
    const std::atomic<bool>* interrupt;
    Clock::time_point deadline;

    bool Interrupted() const { return interrupt != nullptr && interrupt->load(); }
    bool operator()() const { return Interrupted() || Clock::now() >= deadline; }
};

// The program's output cut into lines: each goes to onLine, the last
// kKeptLines are kept for the error.
class OutputLines {
public:
    explicit OutputLines(const std::function<void(const std::string&)>& onLine) : m_onLine(onLine) {}

    void Feed(const char* buffer, ssize_t got) {
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n' || buffer[i] == '\r') {
                Emit(m_pending);
                m_pending.clear();
            } else {
                m_pending += buffer[i];
            }
        }
    }

    // The output closed: what came after the last end of line is a line too.
    void Finish() { Emit(m_pending); }

    const std::deque<std::string>& Kept() const { return m_kept; }

private:
    void Emit(const std::string& line) {
        if (line.empty()) return;
        if (m_onLine) m_onLine(line);
        m_kept.push_back(line);
        if (m_kept.size() > kKeptLines) m_kept.pop_front();
    }

    const std::function<void(const std::string&)>& m_onLine;
    std::string m_pending;
    std::deque<std::string> m_kept;
};

// Reads the output until it closes or the program must be stopped, then
// closes it. Returns whether it must be stopped.
bool ReadOutput(int outputFd, const StopWhen& mustStop, OutputLines& lines) {
    bool stopped = false;
    while (!(stopped = mustStop())) {
        pollfd fd{outputFd, POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(outputFd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        lines.Feed(buffer, got);
    }
    ::close(outputFd);
    lines.Finish();
    return stopped;
}

// The output closed: the program has ended or closed it. The watcher ends
// once the program and its group have; until then the same limit and the
// same flag hold. Returns whether it must be stopped; reaped and status
// tell the watcher's end.
bool WaitWatcher(pid_t watcher, const StopWhen& mustStop, bool& reaped, int& status) {
    while (true) {
        const pid_t got = ::waitpid(watcher, &status, WNOHANG);
        if (got == watcher) {
            reaped = true;
            return false;
        }
        if (got < 0 && errno != EINTR) return false;
        if (mustStop()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

ChildResult RunChild(const ChildOptions& options) {
    ChildResult result;
    const std::string name = std::filesystem::path(options.program).filename().string();
    ExecArgs exec;
    BuildExecArgs(options, exec);
    int outputFd = -1;
    const pid_t watcher = StartWatcher(options, exec, outputFd, result.error);
    if (watcher < 0) return result;

    const StopWhen mustStop{options.interrupt, Clock::now() + options.limit};
    OutputLines lines(options.onLine);
    bool stopped = ReadOutput(outputFd, mustStop, lines);
    int status = 0;
    bool reaped = false;
    if (!stopped) stopped = WaitWatcher(watcher, mustStop, reaped, status);
    if (stopped) {
        result.exitCode = StopWatcher(watcher);
        result.interrupted = true;
    } else {
        result.exitCode = reaped ? ExitCodeOf(status) : -1;
    }
    result.ok = !stopped && result.exitCode == 0;
    if (!result.ok) {
        result.error = stopped ? name + " was stopped (" + (mustStop.Interrupted() ? "interrupted" : "time limit") + ")"
                               : name + " failed with exit code " + std::to_string(result.exitCode);
        for (const std::string& line : lines.Kept()) result.error += "\n  " + line;
    }
    return result;
}

void ResetSignalsForExec() {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &plain, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace ctl
