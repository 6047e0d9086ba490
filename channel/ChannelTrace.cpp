#include "channel/ChannelTrace.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "channel/detail/Trace.h"

namespace ovexctl {

namespace {

std::atomic<TraceFunction> g_function{nullptr};

// Writes all of data to stderr; false with the errno of a failed write.
bool WriteAll(const std::string& data, int& error) noexcept {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(STDERR_FILENO, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The line and its end in one write, so that lines of concurrent threads
// never interleave. A trace line must never end the process: SIGPIPE (a
// pipe whose reader has gone) and SIGXFSZ (a file past the size limit) are
// blocked on this thread for the write, and one the write raised is taken
// off the thread before its mask is restored; one that was pending before
// was not ours and stays. The caller's errno is kept.
void WriteToStderr(const std::string& line) noexcept {
    const int savedErrno = errno;
    sigset_t quiet;
    sigemptyset(&quiet);
    sigaddset(&quiet, SIGPIPE);
    sigaddset(&quiet, SIGXFSZ);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &quiet, &previous);
    sigset_t pendingBefore;
    sigemptyset(&pendingBefore);
    sigpending(&pendingBefore);
    int error = 0;
    try {
        (void)WriteAll(line + "\n", error);
    } catch (...) {
        // No memory for the line: it is lost, the server goes on.
    }
    const int raisedBy = error == EPIPE ? SIGPIPE : error == EFBIG ? SIGXFSZ : 0;
    if (raisedBy != 0 && sigismember(&pendingBefore, raisedBy) != 1) {
        sigset_t raised;
        sigemptyset(&raised);
        sigaddset(&raised, raisedBy);
        const timespec noWait{0, 0};
        while (sigtimedwait(&raised, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = savedErrno;
}

}  // namespace

void SetTraceFunction(TraceFunction function) {
    g_function.store(function, std::memory_order_release);
}

namespace trace {

void Write(TraceKind kind, const std::string& line) noexcept {
    const TraceFunction function = g_function.load(std::memory_order_acquire);
    if (function != nullptr) {
        function(kind, line.c_str());
    } else {
        WriteToStderr(line);
    }
}

}  // namespace trace
}  // namespace ovexctl
