/*
 * Sends framed commands to a server over a Unix stream socket and reads one framed reply for each.
 * A connection is kept only after the server's uid has been checked, and calls then share it one
 * after another. Once sending or reading has failed the socket is closed, and the caller must
 * connect again. The one-shot function at the end does both steps with a temporary client.
 */
#include "platform/ovex/OvexControlClient.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ovex/ovex_control_io.h"

namespace ovexctl {

namespace {

using io::Deadline;
using io::ErrnoText;
using io::IoResult;
using io::IoStatus;

std::string ConnectErrorText(int err, const std::string& path) {
    switch (err) {
        case ENOENT:
            return "no such socket: " + path;
        case ECONNREFUSED:
            return "connection refused: nobody listens on " + path;
        case EACCES:
        case EPERM:
            return "permission denied: " + path;
        // A Unix stream connect that outlasts the socket's send timeout fails with EAGAIN, so it
        // is reported as a timeout.
        case EAGAIN:
        case EINPROGRESS:
        case ETIMEDOUT:
            return "timed out connecting to " + path;
        default:
            return "cannot connect to " + path + ": " + ErrnoText(err);
    }
}

// Reads one reply frame. False with error set when none could be read.
bool ReadReply(int fd, const Deadline& deadline, std::chrono::milliseconds timeout, OvexControlReply& reply,
               std::string& error) {
    auto failed = [&](const IoResult& result, const char* part) {
        switch (result.status) {
            case IoStatus::Closed:
                // A close before the first header byte means that no reply was begun. After even
                // one byte, or anywhere in the body, the reply was cut short and counts as
                // malformed.
                error = result.done == 0 && std::string(part) == "header"
                            ? "connection closed by the server before the reply"
                            : std::string("malformed reply: connection closed inside the ") + part;
                break;
            case IoStatus::Timeout:
                error = "timed out after " + std::to_string(timeout.count()) + " ms waiting for the reply";
                break;
            default:
                error = std::string("reading the reply failed: ") + ErrnoText(result.err);
                break;
        }
        return false;
    };
    std::uint8_t raw[kFrameHeaderSize];
    const IoResult head = io::RecvExact(fd, raw, sizeof raw, deadline);
    if (head.status != IoStatus::Ok) return failed(head, "header");
    FrameHeader header;
    std::string why;
    if (ParseFrameHeader(raw, sizeof raw, header, why) != 0) {
        error = "malformed reply: " + why;
        return false;
    }
    std::vector<std::uint8_t> body(header.length);
    if (header.length > 0) {
        const IoResult rest = io::RecvExact(fd, body.data(), body.size(), deadline);
        if (rest.status != IoStatus::Ok) return failed(rest, "body");
    }
    // The caller's reply is changed only once the whole frame has arrived; a failed read leaves it
    // as it was.
    reply.code = header.code;
    reply.body.swap(body);
    return true;
}

}  // namespace

OvexControlClient::~OvexControlClient() {
    Close();
}

void OvexControlClient::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        // The -1 makes a repeated Close harmless and lets Call see that there is no connection.
        m_fd = -1;
    }
}

bool OvexControlClient::Connect(const std::string& socketPath, std::chrono::milliseconds timeout,
                                std::string& error) {
    // The old connection goes first, so a failed Connect leaves the client unconnected even if it
    // was connected before.
    Close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte is kept for the terminating null: where sun_path has 108 bytes, a path of 107 fits
    // and one of 108 is refused. A null inside the path would make the address differ from the
    // string given.
    if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path ||
        socketPath.find('\0') != std::string::npos) {
        error = "bad socket path: must have 1 to " + std::to_string(sizeof addr.sun_path - 1) + " bytes";
        return false;
    }
    // copy() writes no terminator; the zeroed addr supplies it.
    socketPath.copy(addr.sun_path, socketPath.size());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "cannot create a socket: " + ErrnoText(errno);
        return false;
    }
    // A blocking connect waits while the server's queue is full, for at most
    // the send timeout of the socket. Later I/O never blocks (MSG_DONTWAIT).
    if (timeout.count() > 0) {
        // For example, 2500 ms becomes 2 s and 500000 µs. With a timeout of 0 or less the option
        // is not set, and the connect may wait without limit.
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // The text is built before close, which could change errno.
        error = ConnectErrorText(errno, socketPath);
        ::close(fd);
        return false;
    }
    // Checked before any frame goes out: a listener we do not trust must not
    // even learn which command we meant to send.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        error = "cannot read the credentials of the server on " + socketPath + ": " + ErrnoText(errno);
        ::close(fd);
        return false;
    }
    // Without RequirePeerUid the server must run as this process's effective uid. Root is accepted
    // in either case: with 1000 expected, 1000 and 0 pass and 1001 is refused.
    const uid_t accepted = m_peerUidSet ? m_peerUid : ::geteuid();
    if (cred.uid != accepted && cred.uid != 0) {
        error = "refused the server on " + socketPath + ": it runs as uid " + std::to_string(cred.uid) +
                ", not as " + (accepted == 0 ? std::string("root") : "uid " + std::to_string(accepted) + " or root");
        ::close(fd);
        return false;
    }
    // Until this point the descriptor is local, which is why each failure above closes it itself.
    m_fd = fd;
    error.clear();
    return true;
}

// Takes effect at the next Connect; a connection already open is not checked again. The separate
// flag is needed because 0 is a valid uid.
void OvexControlClient::RequirePeerUid(uid_t uid) {
    m_peerUidSet = true;
    m_peerUid = uid;
}

bool OvexControlClient::Call(std::uint32_t code, const std::uint8_t* body, std::size_t length,
                             OvexControlReply& reply, std::chrono::milliseconds timeout, std::string& error) {
    if (m_fd < 0) {
        error = "not connected";
        return false;
    }
    std::vector<std::uint8_t> frame;
    // Nothing has been sent when encoding fails, so the connection stays open for further calls.
    if (!EncodeFrame(code, body, length, frame, error)) return false;

    // One deadline covers both directions: if sending takes 300 of 1000 ms, 700 ms remain for the
    // reply.
    const Deadline deadline = Deadline::InOrNever(timeout);
    const IoResult sent = io::SendAll(m_fd, frame.data(), frame.size(), deadline);
    if (sent.status != IoStatus::Ok) {
        // A server that refuses a connection replies at once and closes it;
        // that reply is waiting even though the request could not go out.
        std::string sendError = sent.status == IoStatus::Timeout
                                    ? "timed out after " + std::to_string(timeout.count()) +
                                          " ms sending the request"
                                    : "sending the request failed: " + ErrnoText(sent.err);
        const bool got = sent.status == IoStatus::Failed &&
                         ReadReply(m_fd, Deadline::In(std::chrono::milliseconds(0)), timeout, reply, error);
        // The connection is closed even when a reply was read, so after a successful Call the
        // client may still be unconnected.
        Close();
        if (got) {
            error.clear();
            return true;
        }
        // ReadReply may have put its own failure into error; the send failure came first and is
        // the one reported.
        error = sendError;
        return false;
    }
    if (!ReadReply(m_fd, deadline, timeout, reply, error)) {
        // A late reply left in the stream would otherwise be read as the answer to the next call.
        Close();
        return false;
    }
    error.clear();
    return true;
}

bool OvexControlClient::Call(std::uint32_t code, const std::vector<std::uint8_t>& body, OvexControlReply& reply,
                             std::chrono::milliseconds timeout, std::string& error) {
    return Call(code, body.data(), body.size(), reply, timeout, error);
}

// The timeout applies to connecting and to the call separately, so the two together may take about
// twice as long.
bool OvexControlCall(const std::string& socketPath, std::uint32_t code, const std::vector<std::uint8_t>& body,
                     OvexControlReply& reply, std::chrono::milliseconds timeout, std::string& error) {
    OvexControlClient client;
    if (!client.Connect(socketPath, timeout, error)) return false;
    return client.Call(code, body, reply, timeout, error);
}

}  // namespace ovexctl
