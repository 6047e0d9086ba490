#include "channel/ControlClient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "channel/ControlAddress.h"
#include "channel/detail/SocketIo.h"
#include "channel/detail/Tls.h"

namespace ovexctl {

namespace {

using io::Deadline;
using io::ErrnoText;
using io::IoResult;
using io::IoStatus;

// What went wrong in words, then the system's own text, so an operator can
// search for either.
std::string ConnectErrorText(int err, const std::string& path) {
    const std::string reason = " (" + ErrnoText(err) + ")";
    switch (err) {
        case ENOENT:
            return "no such socket: " + path + reason;
        case ECONNREFUSED:
            return "connection refused: nobody listens on " + path + reason;
        case EACCES:
        case EPERM:
            return "permission denied: " + path + reason;
        case EAGAIN:
        case EINPROGRESS:
        case ETIMEDOUT:
            return "timed out connecting to " + path + reason;
        default:
            return "cannot connect to " + path + ": " + ErrnoText(err);
    }
}

// Reads one reply frame. False with error set when none could be read.
bool ReadReply(io::Stream& stream, const Deadline& deadline, std::chrono::milliseconds timeout, ControlReply& reply,
               std::string& error) {
    auto failed = [&](const IoResult& result, const char* part) {
        switch (result.status) {
            case IoStatus::Closed:
                error = result.done == 0 && std::string(part) == "header"
                            ? "connection closed by the server before the reply"
                            : std::string("malformed reply: connection closed inside the ") + part;
                break;
            case IoStatus::Timeout:
                error = "timed out after " + std::to_string(timeout.count()) + " ms waiting for the reply";
                break;
            default:
                // In TLS 1.3 the host checks this client's certificate after
                // the client has finished its handshake, so its refusal
                // arrives as an alert in place of the first reply.
                error = result.what.find(" alert ") != std::string::npos
                            ? "the host refused this client's certificate (" + result.what + ")"
                            : std::string("reading the reply failed: ") + io::FailureText(result);
                break;
        }
        return false;
    };
    std::uint8_t raw[kFrameHeaderSize];
    const IoResult head = stream.RecvExact(raw, sizeof raw, deadline);
    if (head.status != IoStatus::Ok) return failed(head, "header");
    FrameHeader header;
    std::string why;
    if (ParseFrameHeader(raw, sizeof raw, header, why) != 0) {
        error = "malformed reply: " + why;
        return false;
    }
    std::vector<std::uint8_t> body(header.length);
    if (header.length > 0) {
        const IoResult rest = stream.RecvExact(body.data(), body.size(), deadline);
        if (rest.status != IoStatus::Ok) return failed(rest, "body");
    }
    reply.code = header.code;
    reply.body.swap(body);
    return true;
}

// Connects a non-blocking TCP socket to one of the host's addresses before
// the deadline. The socket, or -1 with error set.
int ConnectTcp(const ControlAddress& address, const Deadline& deadline, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    const int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        error = "cannot resolve " + address.host + ": " + ::gai_strerror(rc);
        return -1;
    }
    int lastErr = ECONNREFUSED;
    int fd = -1;
    for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        const int s = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s < 0) {
            lastErr = errno;
            continue;
        }
        int err = ::connect(s, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            const IoResult connected = io::WaitFor(s, POLLOUT, deadline);
            if (connected.status == IoStatus::Timeout) {
                err = ETIMEDOUT;
            } else if (connected.status != IoStatus::Ok) {
                err = connected.err;
            } else {
                socklen_t len = sizeof err;
                if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
        if (err == 0) {
            fd = s;
        } else {
            lastErr = err;
            ::close(s);
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        error = ConnectErrorText(lastErr, address.Text());
        return -1;
    }
    const int one = 1;
    // Frames are written whole; waiting to fill segments only adds delay.
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

struct ControlClient::Tls {
    TlsFiles files;
    std::shared_ptr<tls::Context> context;   // loaded at the first TLS Connect
    std::unique_ptr<tls::TlsStream> stream;  // while connected over TLS
};

ControlClient::ControlClient() = default;

ControlClient::~ControlClient() {
    Close();
}

void ControlClient::SetTls(const TlsFiles& files) {
    if (!m_tls) m_tls = std::make_unique<Tls>();
    m_tls->files = files;
    m_tls->context.reset();
}

bool ControlClient::ConnectTls(const std::string& address, std::chrono::milliseconds timeout,
                               std::string& error) {
    ControlAddress parsed;
    if (!ParseControlAddress(address, parsed, error)) return false;
    if (!m_tls || m_tls->files.certFile.empty()) {
        error = "no client certificate is set for " + address;
        return false;
    }
    if (!m_tls->context) {
        m_tls->context = tls::MakeClientContext(m_tls->files, error);
        if (!m_tls->context) return false;
    }
    const Deadline deadline = Deadline::InOrNever(timeout);
    const int fd = ConnectTcp(parsed, deadline, error);
    if (fd < 0) return false;
    std::unique_ptr<tls::TlsStream> stream = tls::TlsStream::Connect(m_tls->context, fd, parsed.host, deadline, error);
    if (!stream) {
        error = "TLS with " + address + ": " + error;
        ::close(fd);
        return false;
    }
    m_tls->stream = std::move(stream);
    m_fd = fd;
    error.clear();
    return true;
}

void ControlClient::Close() {
    if (m_tls && m_tls->stream) {
        m_tls->stream->Close();
        m_tls->stream.reset();
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

bool ControlClient::Connect(const std::string& address, std::chrono::milliseconds timeout,
                            std::string& error) {
    Close();
    if (IsTlsAddress(address)) return ConnectTls(address, timeout, error);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (address.empty() || address.size() >= sizeof addr.sun_path ||
        address.find('\0') != std::string::npos) {
        error = "bad socket path: must have 1 to " + std::to_string(sizeof addr.sun_path - 1) + " bytes";
        return false;
    }
    address.copy(addr.sun_path, address.size());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "cannot create a socket: " + ErrnoText(errno);
        return false;
    }
    // A blocking connect waits while the server's queue is full, for at most
    // the send timeout of the socket. Later I/O never blocks (MSG_DONTWAIT).
    if (timeout.count() > 0) {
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
        error = ConnectErrorText(errno, address);
        ::close(fd);
        return false;
    }
    // Checked before any frame goes out: a listener we do not trust must not
    // even learn which command we meant to send.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        error = "cannot read the credentials of the server on " + address + ": " + ErrnoText(errno);
        ::close(fd);
        return false;
    }
    const uid_t accepted = m_peerUidSet ? m_peerUid : ::geteuid();
    if (cred.uid != accepted && cred.uid != 0) {
        error = "refused the server on " + address + ": it runs as uid " + std::to_string(cred.uid) +
                ", not as " + (accepted == 0 ? std::string("root") : "uid " + std::to_string(accepted) + " or root");
        ::close(fd);
        return false;
    }
    m_fd = fd;
    error.clear();
    return true;
}

void ControlClient::RequirePeerUid(uid_t uid) {
    m_peerUidSet = true;
    m_peerUid = uid;
}

bool ControlClient::Call(std::uint32_t code, const std::uint8_t* body, std::size_t length,
                         ControlReply& reply, std::chrono::milliseconds timeout, std::string& error) {
    if (m_fd < 0) {
        error = "not connected";
        return false;
    }
    std::vector<std::uint8_t> frame;
    if (!EncodeFrame(code, body, length, frame, error)) return false;

    const Deadline deadline = Deadline::InOrNever(timeout);
    io::SocketStream plain(m_fd);
    io::Stream& stream = m_tls && m_tls->stream ? static_cast<io::Stream&>(*m_tls->stream) : plain;
    const IoResult sent = stream.SendAll(frame.data(), frame.size(), deadline);
    if (sent.status != IoStatus::Ok) {
        // A server that refuses a connection replies at once and closes it;
        // that reply is waiting even though the request could not go out.
        std::string sendError = sent.status == IoStatus::Timeout
                                    ? "timed out after " + std::to_string(timeout.count()) +
                                          " ms sending the request"
                                    : "sending the request failed: " + io::FailureText(sent);
        const bool got = sent.status == IoStatus::Failed &&
                         ReadReply(stream, Deadline::In(std::chrono::milliseconds(0)), timeout, reply, error);
        Close();
        if (got) {
            error.clear();
            return true;
        }
        error = sendError;
        return false;
    }
    if (!ReadReply(stream, deadline, timeout, reply, error)) {
        Close();
        return false;
    }
    error.clear();
    return true;
}

bool ControlClient::Call(std::uint32_t code, const std::vector<std::uint8_t>& body, ControlReply& reply,
                         std::chrono::milliseconds timeout, std::string& error) {
    return Call(code, body.data(), body.size(), reply, timeout, error);
}

bool ControlCall(const std::string& address, std::uint32_t code, const std::vector<std::uint8_t>& body,
                 ControlReply& reply, std::chrono::milliseconds timeout, std::string& error) {
    ControlClient client;
    if (!client.Connect(address, timeout, error)) return false;
    return client.Call(code, body, reply, timeout, error);
}

}  // namespace ovexctl

namespace ovexctl {

bool ControlCall(const std::string& address, const TlsFiles& tls, std::uint32_t code,
                 const std::vector<std::uint8_t>& body, ControlReply& reply,
                 std::chrono::milliseconds timeout, std::string& error) {
    ControlClient client;
    client.SetTls(tls);
    if (!client.Connect(address, timeout, error)) return false;
    return client.Call(code, body, reply, timeout, error);
}

}  // namespace ovexctl
