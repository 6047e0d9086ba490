#pragma once
// Writes of the trace sinks that never raise a signal.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace FrameUtil {
namespace detail {

// Keeps the writes made while it lives from raising SIGPIPE (a pipe or
// socket whose reader has gone) or SIGXFSZ (a file past the process's size
// limit) on the calling thread, whatever the host's signal dispositions and
// masks: a trace line must never end the process. The two signals are
// blocked on the calling thread meanwhile, and one that a failed write
// raised is taken off the thread (sigtimedwait with no wait) before the
// thread's mask is restored. A signal of either kind that was pending for
// the thread before stays pending: it was not ours. (Only a thread that had
// it blocked can have it pending, so only such a thread asks.) The write
// then just fails, with EPIPE or EFBIG. The caller's errno is kept.
class QuietWrites {
public:
    QuietWrites() noexcept : m_errno(errno) {
        sigemptyset(&m_quiet);
        sigaddset(&m_quiet, SIGPIPE);
        sigaddset(&m_quiet, SIGXFSZ);
        pthread_sigmask(SIG_BLOCK, &m_quiet, &m_previous);
        const bool pipeBlocked = sigismember(&m_previous, SIGPIPE) == 1;
        const bool sizeBlocked = sigismember(&m_previous, SIGXFSZ) == 1;
        m_restore = !pipeBlocked || !sizeBlocked;
        if (pipeBlocked || sizeBlocked) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            m_pipeWasPending = pipeBlocked && sigismember(&pending, SIGPIPE) == 1;
            m_sizeWasPending = sizeBlocked && sigismember(&pending, SIGXFSZ) == 1;
        }
    }
    ~QuietWrites() {
        sigset_t raised;
        sigemptyset(&raised);
        if (m_pipeRaised && !m_pipeWasPending) sigaddset(&raised, SIGPIPE);
        if (m_sizeRaised && !m_sizeWasPending) sigaddset(&raised, SIGXFSZ);
        const timespec noWait{0, 0};
        while (!sigisemptyset(&raised)) {
            const int taken = sigtimedwait(&raised, nullptr, &noWait);
            if (taken > 0) {
                sigdelset(&raised, taken);
            } else if (errno != EINTR) {
                break;  // EAGAIN: nothing (more) was raised, as when it is ignored
            }
        }
        if (m_restore) pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
        errno = m_errno;
    }
    QuietWrites(const QuietWrites&) = delete;
    QuietWrites& operator=(const QuietWrites&) = delete;

    // Notes the error of a failed write: the signal it raised, if any.
    void Failed(int error) noexcept {
        if (error == EPIPE) m_pipeRaised = true;
        if (error == EFBIG) m_sizeRaised = true;
    }

private:
    const int m_errno;
    sigset_t m_quiet;
    sigset_t m_previous;
    bool m_restore = true;  // the mask was changed
    bool m_pipeWasPending = false;
    bool m_sizeWasPending = false;
    bool m_pipeRaised = false;
    bool m_sizeRaised = false;
};

}  // namespace detail
}  // namespace FrameUtil
