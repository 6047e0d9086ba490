/*
 * Moves bytes over a connected socket in full, or reports how far it got, under one deadline for
 * the whole transfer. RecvExact and SendAll poll through WaitFor, then make one non-blocking call
 * and repeat until the length is reached. An IoResult carries the outcome back, and FailureText
 * turns it into words. No state is kept between calls, and the descriptor is left open.
 */
#include "channel/detail/SocketIo.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace ovexctl {
namespace io {

namespace {

// Milliseconds for poll: -1 without limit, otherwise the rest of the span,
// rounded up so that poll never returns just before the deadline.
int PollTimeout(const Deadline& deadline) {
    if (!deadline.limited) return -1;
    const auto now = Clock::now();
    if (now >= deadline.at) return 0;
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline.at - now).count();
    // A span beyond INT_MAX milliseconds, about 24.8 days, is cut. Poll then returns early, and
    // WaitFor polls again because the deadline has not passed.
    return rest > INT_MAX ? INT_MAX : static_cast<int>(rest);
}

bool Passed(const Deadline& deadline) {
    return deadline.limited && Clock::now() >= deadline.at;
}

}  // namespace

IoResult WaitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{};
        p.fd = fd;
        p.events = events;
        const int timeout = PollTimeout(deadline);
        const int n = ::poll(&p, 1, timeout);
        // Ok means only that poll reported something, which includes POLLHUP and POLLERR; the recv
        // or send that follows finds out what it was.
        if (n > 0) return IoResult{};
        if (n < 0 && errno != EINTR) return IoResult{IoStatus::Failed, 0, errno, {}};
        if (n == 0 && Passed(deadline)) return IoResult{IoStatus::Timeout, 0, 0, {}};
        // EINTR, or poll woke a little early: wait for the rest.
    }
}

IoResult WaitReadable(int fd, Deadline deadline) {
    return WaitFor(fd, POLLIN, deadline);
}

IoResult RecvExact(int fd, std::uint8_t* buffer, std::size_t len, Deadline deadline) {
    std::size_t done = 0;
    while (done < len) {
        IoResult waited = WaitFor(fd, POLLIN, deadline);
        if (waited.status != IoStatus::Ok) {
            waited.done = done;
            return waited;
        }
        const ssize_t n = ::recv(fd, buffer + done, len - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            // The peer ended its stream. With done at 0 nothing of this buffer had arrived; above
            // 0 it was cut off part way.
            return IoResult{IoStatus::Closed, done, 0, {}};
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return IoResult{IoStatus::Failed, done, errno, {}};
        }
    }
    return IoResult{IoStatus::Ok, done, 0, {}};
}

IoResult SendAll(int fd, const std::uint8_t* data, std::size_t len, Deadline deadline) {
    std::size_t done = 0;
    while (done < len) {
        IoResult waited = WaitFor(fd, POLLOUT, deadline);
        if (waited.status != IoStatus::Ok) {
            waited.done = done;
            return waited;
        }
        // Without MSG_NOSIGNAL a write to a peer that has gone would raise SIGPIPE, which by
        // default ends the process, instead of returning EPIPE.
        const ssize_t n = ::send(fd, data + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return IoResult{IoStatus::Failed, done, errno, {}};
        }
    }
    return IoResult{IoStatus::Ok, done, 0, {}};
}

std::string ErrnoText(int err) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in buffer.
    const char* text = ::strerror_r(err, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : std::string("error ") + std::to_string(err);
}

std::string FailureText(const IoResult& result) {
    return result.what.empty() ? ErrnoText(result.err) : result.what;
}

}  // namespace io
}  // namespace ovexctl
