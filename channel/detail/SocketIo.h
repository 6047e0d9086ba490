#pragma once
// Socket reads and writes of the control channel with a deadline, shared by
// server and client. Internal to the channel library.
//
// Every call waits with poll and then moves data with MSG_DONTWAIT, so it
// returns once the deadline has passed even if the socket is in blocking
// mode, and a peer that went away shows as an error, never as SIGPIPE
// (MSG_NOSIGNAL). shutdown(SHUT_RDWR) on the socket from another thread
// makes a waiting call return at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ovexctl {
namespace io {

using Clock = std::chrono::steady_clock;

// A point in time to give up at, or none (wait as long as it takes).
struct Deadline {
    bool limited = false;
    Clock::time_point at{};

    static Deadline Never() { return Deadline{}; }
    static Deadline In(std::chrono::milliseconds span) { return Deadline{true, Clock::now() + span}; }
    // A span of zero means no limit.
    static Deadline InOrNever(std::chrono::milliseconds span) {
        return span.count() > 0 ? In(span) : Never();
    }
};

enum class IoStatus {
    Ok,       // everything was moved
    Closed,   // the peer closed its end (reads) before everything arrived
    Timeout,  // the deadline passed first
    Failed,   // a socket error; err holds errno
};

struct IoResult {
    IoStatus status = IoStatus::Ok;
    std::size_t done = 0;  // bytes moved before the call returned
    int err = 0;
    std::string what;  // for Failed on TLS: the protocol error, else empty
};

// Waits with poll until the socket shows one of events (POLLIN, POLLOUT)
// or an error condition. Ok when it does, Timeout when the deadline passed,
// Failed on a poll error; an interrupted or early poll waits for the rest.
// The one wait of the channel: socket I/O, TLS and connecting use it.
IoResult WaitFor(int fd, short events, Deadline deadline);

// Waits until the socket is readable (data, end of stream or an error).
// Ok when it is, Timeout when the deadline passed, Failed on a poll error.
IoResult WaitReadable(int fd, Deadline deadline);

// Reads exactly len bytes.
IoResult RecvExact(int fd, std::uint8_t* buffer, std::size_t len, Deadline deadline);

// Writes all len bytes.
IoResult SendAll(int fd, const std::uint8_t* data, std::size_t len, Deadline deadline);

// strerror_r text of an errno value.
std::string ErrnoText(int err);

// Why a Failed result failed: its protocol error, else its errno text.
std::string FailureText(const IoResult& result);

// A connection's byte stream: the socket itself, or TLS over it. The same
// statuses and deadlines as the functions above.
class Stream {
public:
    virtual ~Stream() = default;
    virtual IoResult WaitReadable(Deadline deadline) = 0;
    virtual IoResult RecvExact(std::uint8_t* buffer, std::size_t len, Deadline deadline) = 0;
    virtual IoResult SendAll(const std::uint8_t* data, std::size_t len, Deadline deadline) = 0;
};

// The plain socket (a Unix domain socket); does not own it.
class SocketStream : public Stream {
public:
    explicit SocketStream(int fd) : m_fd(fd) {}
    IoResult WaitReadable(Deadline deadline) override { return io::WaitReadable(m_fd, deadline); }
    IoResult RecvExact(std::uint8_t* buffer, std::size_t len, Deadline deadline) override {
        return io::RecvExact(m_fd, buffer, len, deadline);
    }
    IoResult SendAll(const std::uint8_t* data, std::size_t len, Deadline deadline) override {
        return io::SendAll(m_fd, data, len, deadline);
    }

private:
    int m_fd;
};

}  // namespace io
}  // namespace ovexctl
