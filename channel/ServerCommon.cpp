#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "channel/ControlFrame.h"
#include "channel/detail/Server.h"
#include "channel/detail/SocketIo.h"
#include "channel/detail/Trace.h"

namespace ovexctl {
namespace server {

namespace {

using io::Deadline;
using io::IoStatus;

// Cuts text to at most max bytes without splitting a UTF-8 sequence.
void CutUtf8(std::string& text, std::size_t max) {
    if (text.size() <= max) return;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
    text.resize(end);
}

}  // namespace

std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

void TraceError(const std::string& reason) {
    trace::Write(TraceKind::Error, "[OvexControlServer] " + reason);
}

void TraceInfo(const std::string& text) {
    trace::Write(TraceKind::Info, "[OvexControlServer] " + text);
}

std::vector<std::uint8_t> ErrorFrame(std::uint32_t code, std::string text) {
    CutUtf8(text, kMaxFrameBody);
    std::vector<std::uint8_t> frame;
    // Cut to the limit above, so it always fits.
    (void)EncodeFrame(code, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), frame);
    return frame;
}

// A reply on a socket that was just accepted: its send buffer is empty and
// the frame small, so one non-blocking send takes it whole; whatever
// happens, the caller closes the socket next.
void SendAtOnce(int fd, std::uint32_t code, const std::string& text) {
    const std::vector<std::uint8_t> frame = ErrorFrame(code, text);
    (void)::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void CloseFd(int fd) {
    if (fd >= 0) ::close(fd);
}

// Before a TCP connection is closed: ends the sending side and takes what
// the client still sends, for a short while. Closing with unread data makes
// TCP reset the connection, which can destroy a last reply (a refusal, a
// bad frame's answer) before the client has read it.
void LingerClose(int fd, std::chrono::milliseconds span) {
    constexpr std::size_t kMaxDrained = 256 * 1024;
    ::shutdown(fd, SHUT_WR);
    const Deadline deadline = Deadline::In(span);
    std::uint8_t buffer[4096];
    std::size_t drained = 0;
    while (drained < kMaxDrained) {
        if (io::WaitReadable(fd, deadline).status != IoStatus::Ok) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
}

void Wake(int eventFd) {
    const std::uint64_t one = 1;
    // Fails only when the counter is saturated, and then a wake-up is pending anyway.
    (void)!::write(eventFd, &one, sizeof one);
}

void DrainWake(int eventFd) {
    std::uint64_t count = 0;
    (void)!::read(eventFd, &count, sizeof count);
}

}  // namespace server
}  // namespace ovexctl
