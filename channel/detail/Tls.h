#pragma once
// TLS 1.3 with mutual authentication for the control channel, on OpenSSL.
// Internal to the channel library; OpenSSL types stay in the .cpp files
// (and TlsOpenSsl.h, which they share).
//
// Sockets keep the deadline discipline of SocketIo.h: every wait is a
// poll bounded by the caller's deadline, data moves with MSG_DONTWAIT and
// MSG_NOSIGNAL (through a socket BIO of our own, since OpenSSL's writes to
// the socket with write() and a peer that went away would raise SIGPIPE),
// and shutdown(SHUT_RDWR) from another thread ends a wait at once. A
// TlsStream is used by one thread at a time and never closes its socket.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../TlsFiles.h"
#include "SocketIo.h"

namespace ovexctl {
namespace tls {

// An SSL_CTX with this end's certificate, key and CA bundle loaded
// (TlsContext.cpp).
class Context;

// For a server: presents its certificate, requires one from the client.
std::shared_ptr<Context> MakeServerContext(const TlsFiles& files, std::string& error);
// For a client: presents its certificate, verifies the server's name.
std::shared_ptr<Context> MakeClientContext(const TlsFiles& files, std::string& error);

// Checks allow-list entries (TlsPeer.cpp); false with error naming the
// first bad one.
//   sha256:HEX     SHA-256 fingerprint of the certificate (colons allowed)
//   DNS:name, email:addr, URI:uri, IP:addr   a subject alternative name
//   CN=...,O=...   the subject, as `openssl x509 -noout -subject
//                  -nameopt RFC2253` prints it
bool CheckAllowList(const std::vector<std::string>& entries, std::string& error);

// What a server connection's thread has taken from its socket, for the
// accept thread that looks for an idle connection to close. The thread takes
// bytes from the socket only under the mutex, and counts them there, so a
// look under the mutex at the socket and the count together misses nothing:
// bytes are either still in the socket or counted (though OpenSSL may hold
// them, unseen by any poll).
struct InputWatch {
    std::mutex mutex;
    std::uint64_t reads = 0;                           // reads that took bytes; guarded by mutex
    std::chrono::steady_clock::time_point lastRead{};  // guarded by mutex
};

class TlsStream : public io::Stream {
public:
    ~TlsStream() override;

    // Server side: waits for and runs the handshake on an accepted socket
    // until deadline. Null on failure, with error saying why in words for
    // the host's trace (no client certificate, a certificate not verified
    // and why, the client's alert, a plaintext client, timed out, ...).
    // plaintextFrame is set when the client spoke the plain frame protocol.
    // Every read from the socket, in the handshake and after, goes through
    // watch when one is given (it must outlive the stream).
    static std::unique_ptr<TlsStream> Accept(const std::shared_ptr<Context>& context, int fd,
                                             io::Deadline deadline, bool& plaintextFrame,
                                             std::string& error, InputWatch* watch = nullptr);
    // Client side: runs the handshake on a connected socket, verifying that
    // the server's certificate names host (a DNS name or an IP address).
    static std::unique_ptr<TlsStream> Connect(const std::shared_ptr<Context>& context, int fd,
                                              const std::string& host, io::Deadline deadline,
                                              std::string& error);

    // The peer's certificate: its subject (RFC 2253) for trace lines, and
    // whether it matches one of the (checked) allow-list entries.
    std::string PeerSubject() const;
    bool PeerAllowed(const std::vector<std::string>& entries) const;

    // Ok once data (or the end) is there, or part of a record: the peer is
    // sending, and the next RecvExact takes the rest under its deadline.
    io::IoResult WaitReadable(io::Deadline deadline) override;
    io::IoResult RecvExact(std::uint8_t* buffer, std::size_t len, io::Deadline deadline) override;
    io::IoResult SendAll(const std::uint8_t* data, std::size_t len, io::Deadline deadline) override;

    // True when OpenSSL holds input already taken from the socket (data of
    // a record read, or a record not yet processed): a poll of the socket
    // does not show it.
    bool HasBufferedInput() const;

    // Sends close_notify if the socket takes it at once; never waits.
    void Close();

    struct State;

private:
    explicit TlsStream(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace tls
}  // namespace ovexctl
