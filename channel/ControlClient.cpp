/*
 * Connects to a control server over a Unix socket or mutual TLS and exchanges one request frame
 * for one reply frame at a time. Connect drops any earlier connection, picks the transport by the
 * address and sets m_fd only once the peer has passed its check or the TLS handshake is done. Call
 * then sends and reads through one stream interface, whichever transport is in use. A send or read
 * that fails closes the connection, so the caller must connect again before the next call. For a
 * TLS address, SetTls has to come before Connect. The ControlCall functions do the whole sequence
 * for a single request.
 */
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

using dbbackup::Status;
using io::Deadline;
using io::ErrnoText;
using io::IoResult;
using io::IoStatus;

// What went wrong in words, then the system's own text, so an operator can
// search for either.
Status ConnectFailure(int err, const std::string& path) {
    const std::string reason = " (" + ErrnoText(err) + ")";
    switch (err) {
        case ENOENT:
            return Status::NotFound("no such socket: " + path + reason);
        case ECONNREFUSED:
            return Status::Unavailable("connection refused: nobody listens on " + path + reason);
        case EACCES:
        case EPERM:
            return Status::PermissionDenied("permission denied: " + path + reason);
        // EAGAIN is what a Unix connect reports when its send timeout runs out with the server's
        // queue still full; ETIMEDOUT is set by ConnectTcp itself when the deadline passes.
        case EAGAIN:
        case EINPROGRESS:
        case ETIMEDOUT:
            return Status::TimedOut("timed out connecting to " + path + reason);
        default:
            return Status::Unavailable("cannot connect to " + path + ": " + ErrnoText(err));
    }
}

// Why a reply could not be read from the stream.
Status ReadFailure(const IoResult& result, const char* part, std::chrono::milliseconds timeout) {
    switch (result.status) {
        case IoStatus::Closed:
            // Only a close before the first header byte counts as a missing reply. After 3 header
            // bytes, or anywhere in the body, the frame is cut short and so malformed. The part is
            // made a string because comparing the pointers would not compare the text.
            return result.done == 0 && std::string(part) == "header"
                       ? Status::Unavailable("connection closed by the server before the reply")
                       : Status::Failed(std::string("malformed reply: connection closed inside the ") + part);
        case IoStatus::Timeout:
            return Status::TimedOut("timed out after " + std::to_string(timeout.count()) + " ms waiting for the reply");
        default:
            // In TLS 1.3 the host checks this client's certificate after
            // the client has finished its handshake, so its refusal
            // arrives as an alert in place of the first reply.
            return result.what.find(" alert ") != std::string::npos
                       ? Status::PermissionDenied("the host refused this client's certificate (" + result.what + ")")
                       : Status::Failed(std::string("reading the reply failed: ") + io::FailureText(result));
    }
}

// Reads one reply frame.
dbbackup::Result<ControlReply> ReadReply(io::Stream& stream, const Deadline& deadline,
                                         std::chrono::milliseconds timeout) {
    // Header and body share one deadline, so a slow header leaves less time for the body; timeout
    // serves only the message text. After a failure the stream may stand in the middle of a frame,
    // which is why Exchange closes it.
    std::uint8_t raw[kFrameHeaderSize];
    const IoResult head = stream.RecvExact(raw, sizeof raw, deadline);
    if (head.status != IoStatus::Ok) return ReadFailure(head, "header", timeout);
    FrameHeader header;
    std::string why;
    if (ParseFrameHeader(raw, sizeof raw, header, why) != 0) return Status::Failed("malformed reply: " + why);
    ControlReply reply;
    reply.code = header.code;
    // The length comes from the peer and is used only after ParseFrameHeader has accepted the
    // header.
    reply.body.resize(header.length);
    if (header.length > 0) {
        const IoResult rest = stream.RecvExact(reply.body.data(), reply.body.size(), deadline);
        if (rest.status != IoStatus::Ok) return ReadFailure(rest, "body", timeout);
    }
    return reply;
}

// Connects a non-blocking TCP socket to one of the host's addresses before
// the deadline: the socket.
dbbackup::Result<int> ConnectTcp(const ControlAddress& address, const Deadline& deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Both IPv4 and IPv6 addresses are wanted. The port is already a number, so no service name is
    // looked up.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    const int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) return Status::Unavailable("cannot resolve " + address.host + ": " + ::gai_strerror(rc));
    int lastErr = ECONNREFUSED;
    int fd = -1;
    // Addresses are tried in the resolver's order until one connects. They share the deadline, so
    // time spent on one is gone for the next.
    for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        const int s = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // A family the system does not support fails here; another address may still work.
        if (s < 0) {
            lastErr = errno;
            continue;
        }
        int err = ::connect(s, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
        // A non-blocking connect normally returns at once with EINPROGRESS, and the outcome comes
        // later.
        if (err == EINPROGRESS) {
            const IoResult connected = io::WaitFor(s, POLLOUT, deadline);
            if (connected.status == IoStatus::Timeout) {
                err = ETIMEDOUT;
            } else if (connected.status != IoStatus::Ok) {
                err = connected.err;
            } else {
                // Writable only means the attempt has ended. SO_ERROR tells how: it overwrites
                // EINPROGRESS in err with 0 for success or with the error, such as ECONNREFUSED.
                socklen_t len = sizeof err;
                if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
        if (err == 0) {
            fd = s;
        } else {
            // Each failure replaces the one before, so when no address connects, the message gives
            // the reason of the last one tried.
            lastErr = err;
            ::close(s);
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) return ConnectFailure(lastErr, address.Text());
    const int one = 1;
    // Frames are written whole; waiting to fill segments only adds delay.
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Connects a Unix socket to path: the socket. A blocking connect waits
// while the server's queue is full, for at most timeout (the send timeout
// of the socket; zero: no limit). Later I/O never blocks (MSG_DONTWAIT).
dbbackup::Result<int> ConnectUnix(const std::string& path, std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The size limit keeps one byte of sun_path for the ending NUL. That NUL comes from zeroing
    // addr, since copy writes none. A NUL inside the path would cut the name short, or at the
    // front select Linux's abstract namespace.
    if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
        return Status::InvalidArgument("bad socket path: must have 1 to " + std::to_string(sizeof addr.sun_path - 1) +
                                       " bytes");
    }
    path.copy(addr.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Status::Failed("cannot create a socket: " + ErrnoText(errno));
    if (timeout.count() > 0) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        // For example, 2500 ms becomes 2 s and 500000 us; tv_usec has to stay below one million.
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // The Status is built before the close, which could change errno.
        const Status failed = ConnectFailure(errno, path);
        ::close(fd);
        return failed;
    }
    return fd;
}

// Who listens on a Unix socket, checked before any frame goes out: a
// listener we do not trust must not even learn which command we meant to
// send. Only the accepted uid and root pass.
Status CheckServerUid(int fd, const std::string& path, uid_t accepted) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so the server cannot make them up. For a listening
    // server they are those it had when it called listen.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        return Status::Failed("cannot read the credentials of the server on " + path + ": " + ErrnoText(errno));
    }
    if (cred.uid == accepted || cred.uid == 0) return Status::Ok();
    return Status::PermissionDenied("refused the server on " + path + ": it runs as uid " +
                                    std::to_string(cred.uid) + ", not as " +
                                    (accepted == 0 ? std::string("root") : "uid " + std::to_string(accepted) + " or root"));
}

}  // namespace

// Exists once SetTls has run. The stream works on the descriptor in m_fd but does not replace it:
// the client still closes that descriptor itself, after the stream.
struct ControlClient::Tls {
    TlsFiles files;
    std::shared_ptr<tls::Context> context;   // loaded at the first TLS Connect
    std::unique_ptr<tls::TlsStream> stream;  // while connected over TLS
};

ControlClient::ControlClient() = default;

ControlClient::~ControlClient() {
    Close();
}

// Dropping the context makes the next TLS Connect load the new files. A connection already open is
// left as it is.
void ControlClient::SetTls(const TlsFiles& files) {
    if (!m_tls) m_tls = std::make_unique<Tls>();
    m_tls->files = files;
    m_tls->context.reset();
}

// Works from the cheapest check to the dearest: address, certificate setting, context, TCP,
// handshake. Port 0 is refused because the parser is called without allowAnyPort.
Status ControlClient::ConnectTls(const std::string& address, std::chrono::milliseconds timeout) {
    const dbbackup::Result<ControlAddress> parsed = ParseControlAddress(address);
    if (!parsed.ok()) return parsed.status();
    if (!m_tls || m_tls->files.certFile.empty()) {
        return Status::InvalidArgument("no client certificate is set for " + address);
    }
    std::string error;
    // Kept for later connects, so the files are not read again until SetTls is called. A failed
    // load leaves it null and the next Connect tries afresh.
    if (!m_tls->context) {
        m_tls->context = tls::MakeClientContext(m_tls->files, error);
        if (!m_tls->context) return Status::Failed(error);
    }
    // One deadline covers both the TCP connect and the TLS handshake.
    const Deadline deadline = Deadline::InOrNever(timeout);
    const dbbackup::Result<int> fd = ConnectTcp(*parsed, deadline);
    if (!fd.ok()) return fd.status();
    std::unique_ptr<tls::TlsStream> stream = tls::TlsStream::Connect(m_tls->context, *fd, parsed->host, deadline, error);
    if (!stream) {
        ::close(*fd);
        return Status::Unavailable("TLS with " + address + ": " + error);
    }
    // Stream and descriptor are stored together, after everything that can fail, so Exchange never
    // finds a half-made TLS connection.
    m_tls->stream = std::move(stream);
    m_fd = *fd;
    return Status::Ok();
}

// The stream is closed while its descriptor is still open. Setting m_fd to -1 makes a second call
// harmless; without it, that call could close a descriptor number the process has since reused.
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

// Turns exceptions, such as running out of memory, into a Status and leaves the client
// disconnected.
Status ControlClient::Connect(const std::string& address, std::chrono::milliseconds timeout) {
    try {
        return ConnectTo(address, timeout);
    } catch (...) {
        Close();
        return Status::FromCurrentException().WithContext("cannot connect to " + address);
    }
}

Status ControlClient::ConnectTo(const std::string& address, std::chrono::milliseconds timeout) {
    // The old connection goes first, so a failed Connect leaves the client with none, even if the
    // old one still worked.
    Close();
    if (IsTlsAddress(address)) return ConnectTls(address, timeout);
    const dbbackup::Result<int> fd = ConnectUnix(address, timeout);
    if (!fd.ok()) return fd.status();
    // Without RequirePeerUid the server must run as this process's effective user, or as root. A
    // separate flag is needed because 0 is itself a valid uid.
    const uid_t accepted = m_peerUidSet ? m_peerUid : ::geteuid();
    if (Status trusted = CheckServerUid(*fd, address, accepted); !trusted.ok()) {
        ::close(*fd);
        return trusted;
    }
    m_fd = *fd;
    return Status::Ok();
}

// Takes effect at the next Connect to a Unix socket. TLS connections do not look at it.
void ControlClient::RequirePeerUid(uid_t uid) {
    m_peerUidSet = true;
    m_peerUid = uid;
}

dbbackup::Result<ControlReply> ControlClient::Call(std::uint32_t code, const std::uint8_t* body, std::size_t length,
                                                  std::chrono::milliseconds timeout) {
    try {
        return Exchange(code, body, length, timeout);
    } catch (...) {
        // The exception may have come in the middle of a frame, so the connection cannot be used
        // for another call.
        Close();
        return Status::FromCurrentException().WithContext("the call failed");
    }
}

dbbackup::Result<ControlReply> ControlClient::Exchange(std::uint32_t code, const std::uint8_t* body,
                                                      std::size_t length, std::chrono::milliseconds timeout) {
    if (m_fd < 0) return Status::Unavailable("not connected");
    std::vector<std::uint8_t> frame;
    // Nothing has been sent yet, so a request that cannot be encoded leaves the connection open
    // and usable.
    if (Status encoded = EncodeFrame(code, body, length, frame); !encoded.ok()) return encoded;

    // Sending and receiving share this deadline: with 1000 ms, a send that takes 300 leaves 700
    // for the reply.
    const Deadline deadline = Deadline::InOrNever(timeout);
    io::SocketStream plain(m_fd);
    io::Stream& stream = m_tls && m_tls->stream ? static_cast<io::Stream&>(*m_tls->stream) : plain;
    const IoResult sent = stream.SendAll(frame.data(), frame.size(), deadline);
    if (sent.status != IoStatus::Ok) {
        // A server that refuses a connection replies at once and closes it;
        // that reply is waiting even though the request could not go out.
        const Status sendFailure =
            sent.status == IoStatus::Timeout
                ? Status::TimedOut("timed out after " + std::to_string(timeout.count()) + " ms sending the request")
                : Status::Unavailable("sending the request failed: " + io::FailureText(sent));
        // Starts as the send failure, so it counts as a reply only if the read below succeeds.
        dbbackup::Result<ControlReply> waiting = sendFailure;
        // The zero deadline takes a reply that has already arrived and does not wait for one.
        if (sent.status == IoStatus::Failed) waiting = ReadReply(stream, Deadline::In(std::chrono::milliseconds(0)), timeout);
        Close();
        // The caller gets the server's reply as a success although the connection is now closed;
        // the next Call returns "not connected".
        if (waiting.ok()) return waiting;
        return sendFailure;
    }
    dbbackup::Result<ControlReply> reply = ReadReply(stream, deadline, timeout);
    // A reply that comes after a timeout would otherwise be read as the answer to the next
    // request. A reply whose code reports an error is still a good reply and keeps the connection.
    if (!reply.ok()) Close();
    return reply;
}

dbbackup::Result<ControlReply> ControlClient::Call(std::uint32_t code, const std::vector<std::uint8_t>& body,
                                                  std::chrono::milliseconds timeout) {
    return Call(code, body.data(), body.size(), timeout);
}

// The timeout applies to connecting and to the call separately, so 1000 ms allows that much for
// each. The client's destructor closes the connection on every return.
dbbackup::Result<ControlReply> ControlCall(const std::string& address, std::uint32_t code,
                                          const std::vector<std::uint8_t>& body, std::chrono::milliseconds timeout) {
    ControlClient client;
    if (Status connected = client.Connect(address, timeout); !connected.ok()) return connected;
    return client.Call(code, body, timeout);
}

dbbackup::Result<ControlReply> ControlCall(const std::string& address, const TlsFiles& tls, std::uint32_t code,
                                          const std::vector<std::uint8_t>& body, std::chrono::milliseconds timeout) {
    ControlClient client;
    client.SetTls(tls);
    if (Status connected = client.Connect(address, timeout); !connected.ok()) return connected;
    return client.Call(code, body, timeout);
}

}  // namespace ovexctl
