#pragma once
// Server end of the control channel: accepts connections on Unix domain
// sockets and on TCP with mutual TLS (addresses: ControlAddress.h), one
// or several at once, reads request frames (ControlFrame.h) and
// answers each with the outcome of a dispatch function; the host passes the
// task framework's OvexDispatchCommand. The same frames, bounds and replies
// hold on every address.
//
// Security on a Unix socket. The socket file gets Options::socketMode (owner only) before the
// server listens, so nobody else can connect through the file system. Every
// accepted connection's peer credentials (SO_PEERCRED) are checked as well:
// only the host's effective user and root may send commands; anyone else
// gets a kChannelRefusedPeer reply and is disconnected. The directory of the
// socket should belong to the host's user: the file is checked and replaced
// by path.
//
// Security over TLS (tls://HOST:PORT). TLS 1.3 only, no plaintext mode. The
// host presents Options::tls.certFile and requires a client certificate
// that chains to Options::tls.caFile; then the client's identity must match
// an entry of Options::allowedClients (subject, subject alternative name or
// SHA-256 fingerprint; see detail/Tls.h for the forms). The
// handshake runs on the connection's own thread and must finish within
// Options::handshakeTimeout. Every refusal is traced ("TLS connection from
// ADDRESS refused: why"): no client certificate, a certificate not verified
// (other CA, expired, ...) and why, the client's own alert (it did not
// accept the host's certificate or name), a plaintext client (which also
// gets a kChannelRefusedPeer frame in plain, so it can say why), a
// handshake not finished in time, and an identity not on the allow-list
// (after the handshake, answered with a kChannelRefusedPeer reply inside
// TLS). A connection in its handshake holds a slot like an idle one and may
// be closed to make room (below).
//
// Threads. One accept thread, and one thread per connection, at most
// Options::maxConnections at once. When that many are open, a new
// connection still gets a slot: the connection that has waited longest for
// its client to send a frame is closed without a reply (and traced), so
// neither idle connections nor clients that send a frame now and then can
// lock a controller out. A connection is never closed so in the second
// after it was admitted or finished its TLS handshake (it is about to send
// its request), nor while input has arrived that it has not served (in the
// socket, or already inside OpenSSL). When no connection may be closed, the
// new one waits for a slot for up to two seconds; then a connection whose
// handshake went quiet half-way (for more than that second) is closed for
// it, and only when there is none either does it get a kChannelBusy reply
// (on a Unix socket; a TLS connection, before its handshake, is only
// closed) and is closed.
// So a slow or silent client, or a command that runs for many minutes
// inside dispatch, holds up only its own connection. Once the first byte of a frame has arrived, the rest must
// arrive within Options::frameTimeout (else a kChannelTimeout reply, and the
// connection is closed); a connection without a frame for
// Options::idleTimeout is closed without a reply. A reply that cannot be
// sent within Options::sendTimeout closes the connection.
//
// Errors. A frame that does not start with the magic, or that announces a
// body above kMaxFrameBody, is answered with kChannelBadMagic or
// kChannelTooLarge and the connection is closed, since the stream cannot be
// trusted to be in step any more; the body of such a frame is never read. A
// connection that ends inside a frame is closed without a reply. An error of
// the dispatch itself (unknown command, request that does not decode, ...)
// is answered with its code and text, and the connection stays usable.
// Every error is traced (ChannelTrace.h: the host says where lines go)
// with a line starting "[OvexControlServer] " (the tag the lines have
// always had, which log searches rely on); request bodies never appear in
// trace lines.
//
// All member functions are thread-safe.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../base/Status.h"
#include "ChannelExport.h"
#include "ControlFrame.h"
#include "TlsFiles.h"

namespace ovexctl {

// Runs one command: code and encoded request in, encoded response (empty
// for a command without response message) or error text out. Returns 0 for
// success, otherwise the error code for the reply. Called on connection
// threads, several at once; may block for as long as the command takes.
// OvexDispatchCommand of the task framework fits as it is.
using DispatchFn = std::function<std::uint32_t(std::uint32_t code, const std::uint8_t* body,
                                               std::size_t length,
                                               std::vector<std::uint8_t>& response,
                                               std::string& error)>;

class CHANNEL_EXPORT ControlServer {
public:
    struct Options {
        // Required; Start fails without it.
        DispatchFn dispatch;
        // Connection threads at once, counting those inside dispatch.
        std::size_t maxConnections = 32;
        // Time for the rest of a frame once its first byte has arrived.
        std::chrono::milliseconds frameTimeout{5000};
        // Time a connection may stay without a frame before it is closed.
        std::chrono::milliseconds idleTimeout{60000};
        // Time for one reply to be taken by the client.
        std::chrono::milliseconds sendTimeout{5000};
        // How long Stop waits for connection threads that are inside dispatch
        // (see Stop).
        std::chrono::milliseconds stopWait{2000};
        // Mode of the socket file. Keep the default: 0600 lets only the
        // host's user (and root) connect. Tests widen it to reach the peer
        // credential check behind it.
        mode_t socketMode = 0600;
        // TLS addresses only: the host's certificate, key and the CA bundle
        // client certificates must chain to; all three are required.
        TlsFiles tls;
        // TLS addresses only, required: the client identities that may send
        // commands, each "CN=...,O=..." (the subject in RFC 2253 form, as
        // `openssl x509 -noout -subject -nameopt RFC2253` prints it),
        // "DNS:name", "email:addr", "URI:uri" or "IP:addr" (a subject
        // alternative name), or "sha256:HEX" (fingerprint of the
        // certificate, colons allowed).
        std::vector<std::string> allowedClients;
        // TLS addresses only: time from accepting a connection to the end of
        // its handshake.
        std::chrono::milliseconds handshakeTimeout{5000};
    };

    ControlServer();
    explicit ControlServer(Options options);
    // Stops the server (see Stop).
    ~ControlServer();

    // Starts serving on one address: a Unix socket path or tls://HOST:PORT
    // (port 0: a free port, see Addresses). Fails, with nothing left
    // behind: InvalidArgument when the server is running already, no
    // dispatch function was given, the address does not parse, the path
    // does not fit a socket address or (for TLS) the allow-list is missing
    // or malformed; AlreadyExists when the path exists and is not a socket
    // or another server listens on it; Unavailable when the host name does
    // not resolve; Failed when the TCP address cannot be bound, the
    // certificate, key or CA bundle is missing or unusable (a key file that
    // group or others may read is refused), or the system refuses a
    // socket, an event or a thread. A socket file that nobody listens on
    // (left by a process that died) is replaced.
    dbbackup::Status Start(const std::string& address);
    // The same on several addresses at once, with one connection bound and
    // one accept thread for all; all or none.
    dbbackup::Status Start(const std::vector<std::string>& addresses);

    // Stops serving: closes the listening socket and removes the socket file
    // (if it is still the one this server made), shuts down every connection
    // socket and joins the connection threads. A thread inside dispatch
    // cannot be interrupted; Stop waits for such threads up to
    // Options::stopWait and then leaves them running on their own. Such a
    // thread keeps alive everything it uses (its socket, the options with
    // the dispatch function), never touches this object again, drops the
    // reply when dispatch returns and then ends; so the server may be
    // destroyed or started again at once. What the dispatch function itself
    // refers to must stay valid until those dispatches return, and the
    // channel library must stay loaded. Does nothing when not running.
    void Stop();

    bool IsRunning() const;
    // First address given to the last successful Start.
    std::string Address() const;
    // The addresses being served, in the order given, a TLS port of 0
    // replaced by the one the system chose; empty when not running.
    std::vector<std::string> Addresses() const;
    // Connections being served now (each with its thread).
    std::size_t ConnectionCount() const;
    // Connection threads the last Stop left running inside dispatch.
    std::size_t AbandonedConnections() const;

    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    struct Core;  // state shared with the server's threads

private:
    dbbackup::Status StartServing(const std::vector<std::string>& addresses);

    const Options m_options;
    mutable std::mutex m_controlMutex;     // serialises Start and Stop
    mutable std::mutex m_stateMutex;       // held briefly
    std::shared_ptr<Core> m_core;          // guarded by m_stateMutex
    std::string m_path;                    // guarded by m_stateMutex
    std::vector<std::string> m_addresses;  // guarded by m_stateMutex
    std::size_t m_abandoned = 0;           // guarded by m_stateMutex
};

}  // namespace ovexctl
