#pragma once
// Client end of the control channel (ControlFrame.h): connects to a
// server's Unix socket, or over TCP with mutual TLS to tls://HOST:PORT
// (ControlAddress.h), and sends one request at a time, each answered by
// one reply frame. Over TLS the client presents the certificate given to
// SetTls, verifies the server's certificate against the CA bundle given
// there, and checks that it names HOST (a DNS name, or an IP address as
// such).
//
// After a call that timed out or got a reply that is not a well-formed
// frame, the connection is out of step with the server; the client closes
// it, and the next Call fails until Connect is called again. A reply with a
// non-zero code (an error of the command or of the channel) is a successful
// Call: the code and the error text come back in the Reply.
//
// The client checks who listens before it sends anything: a socket path in a
// shared directory may be served by anybody. By default it accepts a server
// running as its own effective uid or as root; RequirePeerUid names the one
// uid (besides root) to accept instead.
//
// An object is used by one thread at a time; separate objects are
// independent.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <memory>

#include "../base/Status.h"
#include "ChannelExport.h"
#include "ControlFrame.h"
#include "TlsFiles.h"

namespace ovexctl {

// A reply frame: code 0 and the encoded response, or an error code and its
// UTF-8 text.
struct ControlReply {
    std::uint32_t code = 0;
    std::vector<std::uint8_t> body;

    std::string Text() const { return std::string(body.begin(), body.end()); }
};

class CHANNEL_EXPORT ControlClient {
public:
    ControlClient();
    ~ControlClient();

    // The certificate, key and CA bundle for tls:// addresses. Loaded at
    // the next TLS Connect, then kept for later connections.
    void SetTls(const TlsFiles& files);

    // Connects to the server's socket, closing any earlier connection
    // first. timeout bounds the wait when the server's queue of new
    // connections is full (and, over TLS, the TCP connect and the
    // handshake; resolving the host name is not bounded); zero means no
    // limit. Fails saying why: no such socket (NotFound), connection
    // refused, nobody listens or the host does not resolve (Unavailable),
    // permission denied (PermissionDenied), timed out (TimedOut), bad path
    // or address (InvalidArgument), or a Unix-socket server of a uid this
    // client does not accept (PermissionDenied; the message names the
    // socket path and the server's uid); over TLS also no certificate set
    // (InvalidArgument), unusable certificate files (Failed; a key file
    // that group or others may read is refused), and a failed handshake
    // with its reason (Unavailable: the host's certificate not verified,
    // with why: other CA, expired, host name mismatch, ...). A host that
    // refuses this client's certificate or identity after the handshake
    // shows in the first Call: a kChannelRefusedPeer reply, or an error
    // naming the host's alert.
    dbbackup::Status Connect(const std::string& address, std::chrono::milliseconds timeout);

    // Sends one request and reads its reply. timeout bounds the whole call,
    // sending and waiting for the reply; zero means no limit (a command may
    // legitimately take many minutes). Fails when not connected or the
    // connection broke (Unavailable), the body is larger than kMaxFrameBody
    // (InvalidArgument), the time ran out (TimedOut), the host refused this
    // client's certificate (PermissionDenied), or the reply is malformed
    // (Failed).
    dbbackup::Result<ControlReply> Call(std::uint32_t code, const std::uint8_t* body, std::size_t length,
                                        std::chrono::milliseconds timeout);
    dbbackup::Result<ControlReply> Call(std::uint32_t code, const std::vector<std::uint8_t>& body,
                                        std::chrono::milliseconds timeout);

    void Close();
    bool IsConnected() const { return m_fd >= 0; }

    // From the next Connect on, accepts only a server running as uid (or as
    // root) instead of one of this process's effective uid or root.
    void RequirePeerUid(uid_t uid);

    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    struct Tls;  // TLS files, context and stream

private:
    dbbackup::Status ConnectTo(const std::string& address, std::chrono::milliseconds timeout);
    dbbackup::Status ConnectTls(const std::string& address, std::chrono::milliseconds timeout);
    dbbackup::Result<ControlReply> Exchange(std::uint32_t code, const std::uint8_t* body, std::size_t length,
                                            std::chrono::milliseconds timeout);

    int m_fd = -1;
    std::unique_ptr<Tls> m_tls;
    bool m_peerUidSet = false;  // false: accept this process's effective uid
    uid_t m_peerUid = 0;
};

// Connect, one Call and Close in one go; timeout bounds each of the two
// steps (zero: no limit).
CHANNEL_EXPORT dbbackup::Result<ControlReply> ControlCall(const std::string& address, std::uint32_t code,
                                                          const std::vector<std::uint8_t>& body,
                                                          std::chrono::milliseconds timeout);
// The same with certificates for a tls:// address (ignored for a path).
CHANNEL_EXPORT dbbackup::Result<ControlReply> ControlCall(const std::string& address, const TlsFiles& tls,
                                                          std::uint32_t code, const std::vector<std::uint8_t>& body,
                                                          std::chrono::milliseconds timeout);

}  // namespace ovexctl
