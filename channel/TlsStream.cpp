// The channel's TLS stream: the handshake on a socket (server and client
// side) and records in and out under the caller's deadlines, over a socket
// BIO of our own.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "channel/ControlFrame.h"
#include "channel/detail/SocketIo.h"
#include "channel/detail/Tls.h"
#include "channel/detail/TlsOpenSsl.h"

namespace ovexctl {
namespace tls {

namespace {

using io::Deadline;
using io::IoResult;
using io::IoStatus;

// --- A socket BIO that never blocks and never raises SIGPIPE ---------------

// What a BIO of ours reads and writes: the socket, and the watch of its
// reads when the server's accept thread keeps one.
struct BioTarget {
    int fd = -1;
    // Null for client streams and for a server connection without a watch; BioRead takes the lock
    // only when it is set.
    InputWatch* watch = nullptr;
};

// The pointer is the one NewState stores with BIO_set_data. It leads into the heap-allocated
// State, so that object must stay where it is for as long as the BIO lives.
const BioTarget& TargetOf(BIO* bio) {
    return *static_cast<const BioTarget*>(BIO_get_data(bio));
}

int SocketOf(BIO* bio) {
    return TargetOf(bio).fd;
}

// Returns the bytes taken, which may be fewer than len, or -1. With the retry flag set,
// SSL_get_error reports WANT_WRITE and the caller polls; without it the error is final and errno
// tells why.
int BioWrite(BIO* bio, const char* data, int len) {
    // A flag left from an earlier call would make a hard error look like a reason to wait and try
    // again.
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(SocketOf(bio), data, static_cast<std::size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return -1;
}

int BioRead(BIO* bio, char* out, int len) {
    BIO_clear_retry_flags(bio);
    const BioTarget& target = TargetOf(bio);
    ssize_t n = 0;
    int err = 0;
    if (target.watch != nullptr) {
        // The lock covers both the recv and the count, so a thread holding the mutex never finds
        // bytes gone from the socket while reads still has its old value.
        std::lock_guard<std::mutex> lock(target.watch->mutex);
        n = ::recv(target.fd, out, static_cast<std::size_t>(len), MSG_DONTWAIT);
        err = errno;
        // End of stream and "nothing there yet" leave the count alone; only bytes that came in
        // show the peer as active.
        if (n > 0) {
            ++target.watch->reads;
            target.watch->lastRead = std::chrono::steady_clock::now();
        }
    } else {
        n = ::recv(target.fd, out, static_cast<std::size_t>(len), MSG_DONTWAIT);
        err = errno;
    }
    if (n >= 0) return static_cast<int>(n);
    // Puts back the errno of recv, which the clock or the unlock may have changed; RunHandshake
    // and SslOutcome read it after the SSL call returns.
    errno = err;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
    return -1;
}

int BioPuts(BIO* bio, const char* text) {
    return BioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

// Answers only what is needed here and gives 0 for other commands. Flush has to report success,
// because OpenSSL flushes its BIO during the handshake and takes a result of 0 or less as not
// done.
long BioCtrl(BIO* bio, int cmd, long, void* ptr) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;  // nothing is buffered here
        case BIO_C_GET_FD:
            if (ptr != nullptr) *static_cast<int*>(ptr) = SocketOf(bio);
            return SocketOf(bio);
        default:
            return 0;
    }
}

int BioCreate(BIO* bio) {
    // OpenSSL refuses reads and writes on a BIO not marked as initialised. The target is still
    // unset at this point, so no I/O may happen before NewState attaches it.
    BIO_set_init(bio, 1);
    return 1;
}

int BioDestroy(BIO*) {
    return 1;  // the socket belongs to the caller
}

}  // namespace

BIO_METHOD* SocketMethod() {
    // Built on first use and then shared by all streams; the initialisation of a local static is
    // safe when several connection threads arrive at once.
    static BIO_METHOD* method = [] {
        // A fresh index keeps the type apart from OpenSSL's own BIOs. The flags mark it as the end
        // of a chain and as having a descriptor, which is how OpenSSL finds the BIO to ask for
        // BIO_C_GET_FD.
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "dbbackup control socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, BioWrite);
            BIO_meth_set_read(m, BioRead);
            BIO_meth_set_puts(m, BioPuts);
            BIO_meth_set_ctrl(m, BioCtrl);
            BIO_meth_set_create(m, BioCreate);
            BIO_meth_set_destroy(m, BioDestroy);
        }
        return m;
    }();
    return method;
}

// --- Stream ----------------------------------------------------------------------

struct TlsStream::State {
    std::shared_ptr<Context> context;  // outlives ssl
    SSL* ssl = nullptr;
    int fd = -1;
    BioTarget target;  // what the BIO of ssl works on
    std::string notes;  // the verify callback's first failure

    // Runs before the members are destroyed, so context, target and notes still exist while
    // OpenSSL lets go of them. This frees the BIO too but leaves fd open; a null ssl, after a
    // failed SSL_new, is fine.
    ~State() { SSL_free(ssl); }
};

TlsStream::TlsStream(std::unique_ptr<State> state) : m_state(std::move(state)) {}

// Defined here because destroying the unique_ptr needs the complete State.
TlsStream::~TlsStream() = default;

namespace {

std::unique_ptr<TlsStream::State> NewState(const std::shared_ptr<Context>& context, int fd, InputWatch* watch,
                                           std::string& error) {
    // Drops errors that earlier work on this thread left in the queue, so that a failure below is
    // not reported with their text.
    ERR_clear_error();
    auto state = std::make_unique<TlsStream::State>();
    state->context = context;
    state->fd = fd;
    state->target.fd = fd;
    state->target.watch = watch;
    state->ssl = SSL_new(context->Get());
    // A null bio stands for either failure, of SSL_new or of BIO_new; one check serves both, and
    // the State destructor frees the SSL if it was made.
    BIO* bio = state->ssl != nullptr ? BIO_new(SocketMethod()) : nullptr;
    if (bio == nullptr) {
        error = "cannot set up TLS: " + TakeSslError("out of memory");
        return nullptr;
    }
    BIO_set_data(bio, &state->target);
    // One BIO serves both directions. The SSL takes over its single reference, so it must not be
    // freed separately from here on.
    SSL_set_bio(state->ssl, bio, bio);
    // Must be in place before the handshake, since the peer's certificate is verified during it.
    SSL_set_ex_data(state->ssl, NotesIndex(), &state->notes);
    return state;
}

// Runs the handshake until it is done, fails or the deadline passes.
// Returns 1 when done, 0 on timeout, -1 on failure (with the SSL error).
int RunHandshake(SSL* ssl, int fd, bool server, const Deadline& deadline, int& sslError, int& sysError) {
    for (;;) {
        // SSL_get_error also looks at this thread's error queue: an old entry would turn a
        // harmless WANT_READ into SSL_ERROR_SSL and end the handshake.
        ERR_clear_error();
        // Zeroed so that a SSL_ERROR_SYSCALL with errno still 0 can be told apart as an end of
        // stream; HandshakeFailure relies on this.
        errno = 0;
        const int rc = server ? SSL_accept(ssl) : SSL_connect(ssl);
        if (rc == 1) return 1;
        sslError = SSL_get_error(ssl, rc);
        sysError = errno;
        short events = 0;
        if (sslError == SSL_ERROR_WANT_READ) events = POLLIN;
        if (sslError == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        // Neither WANT_READ nor WANT_WRITE: waiting cannot help, so the failure is final.
        if (events == 0) return -1;
        const IoResult waited = io::WaitFor(fd, events, deadline);
        if (waited.status == IoStatus::Timeout) return 0;
        if (waited.status != IoStatus::Ok) {
            // A failed poll is reported like a failed socket call, so that HandshakeFailure words
            // it from the errno.
            sslError = SSL_ERROR_SYSCALL;
            sysError = waited.err;
            return -1;
        }
    }
}

// Words for a handshake that failed.
std::string HandshakeFailure(const std::string& notes, int sslError, int sysError, bool server) {
    if (!notes.empty()) {
        return std::string(server ? "client" : "host") + " certificate not accepted: " + notes;
    }
    // Only peeked at, so the entry is still in the queue when TakeSslError makes its text below.
    const unsigned long code = ERR_peek_error();
    if (sslError == SSL_ERROR_SSL && code != 0) {
        const int reason = ERR_GET_REASON(code);
        const std::string text = TakeSslError("protocol error");
        if (server && reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) return "the client sent no certificate";
        // OpenSSL 3 reports an end of stream without close_notify as a protocol error with this
        // reason, not as a syscall error; the test further down catches the other forms of a
        // close.
        if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            return std::string("the ") + (server ? "client" : "host") + " closed the connection during the handshake";
        }
        // OpenSSL's reason texts for alerts from the peer contain this word, as in "tlsv1 alert
        // unknown ca".
        if (text.find("alert") != std::string::npos) {
            return std::string("the ") + (server ? "client" : "host") + " ended the handshake with an alert (" +
                   text + ")" +
                   (server ? ": it did not accept the host's certificate or name, or speaks no TLS 1.3" : "");
        }
        return "TLS handshake failed: " + text;
    }
    ERR_clear_error();
    if (sslError == SSL_ERROR_ZERO_RETURN || (sslError == SSL_ERROR_SYSCALL && sysError == 0)) {
        return std::string("the ") + (server ? "client" : "host") + " closed the connection during the handshake";
    }
    return "TLS handshake failed: " + io::ErrnoText(sysError);
}

// A TLS client opens with a handshake record (type 22); a client of the
// plain frame protocol opens with the magic. Looked at before OpenSSL sees
// anything, so the host can say what happened: false, with error and
// plaintextFrame set, for a client that closed, sent nothing in time or
// opened with anything but a handshake record.
bool OpensWithHandshake(int fd, const Deadline& deadline, bool& plaintextFrame, std::string& error) {
    plaintextFrame = false;
    const IoResult first = io::WaitFor(fd, POLLIN, deadline);
    if (first.status == IoStatus::Timeout) {
        error = "TLS handshake not finished within the handshake timeout (nothing received)";
        return false;
    }
    // MSG_PEEK leaves the bytes in the socket, so SSL_accept still reads the record from its
    // start. A failed wait becomes -1, which passes both tests below and returns true: the
    // handshake then meets the error and reports it.
    std::uint8_t peek[4] = {};
    const ssize_t got = first.status == IoStatus::Ok ? ::recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT) : -1;
    if (got == 0) {
        error = "the client closed the connection before the handshake";
        return false;
    }
    if (got > 0 && peek[0] != 22) {
        std::uint8_t magic[kFrameHeaderSize];
        EncodeFrameHeader(0, 0, magic);
        // Compares only what has arrived, at most 4 bytes. If 2 bytes came and both match the
        // start of the header, the client already counts as a plaintext one.
        plaintextFrame = std::memcmp(peek, magic, static_cast<std::size_t>(got)) == 0;
        error = plaintextFrame ? "plaintext client refused: this address takes TLS connections only"
                               : "not a TLS client (the first byte is not a handshake record)";
        return false;
    }
    return true;
}

}  // namespace

// The first look and the handshake share one deadline. On failure the result is null with error
// set, and fd stays open for the caller. The stream keeps watch as a plain pointer, so it must
// outlive the stream; the first look bypasses the BIO and is not counted in it.
std::unique_ptr<TlsStream> TlsStream::Accept(const std::shared_ptr<Context>& context, int fd, Deadline deadline,
                                             bool& plaintextFrame, std::string& error, InputWatch* watch) {
    if (!OpensWithHandshake(fd, deadline, plaintextFrame, error)) return nullptr;
    std::unique_ptr<State> state = NewState(context, fd, watch, error);
    if (!state) return nullptr;
    int sslError = 0;
    int sysError = 0;
    const int rc = RunHandshake(state->ssl, fd, true, deadline, sslError, sysError);
    if (rc == 0) {
        error = "TLS handshake not finished within the handshake timeout";
        return nullptr;
    }
    if (rc < 0) {
        error = HandshakeFailure(state->notes, sslError, sysError, true);
        return nullptr;
    }
    return std::unique_ptr<TlsStream>(new TlsStream(std::move(state)));
}

std::unique_ptr<TlsStream> TlsStream::Connect(const std::shared_ptr<Context>& context, int fd,
                                              const std::string& host, Deadline deadline, std::string& error) {
    std::unique_ptr<State> state = NewState(context, fd, nullptr, error);
    if (!state) return nullptr;
    // Sized for an IPv6 address, the larger of the two forms; the parsed bytes are not used, only
    // whether parsing succeeded.
    unsigned char binary[16];
    const bool isIp = ::inet_pton(AF_INET, host.c_str(), binary) == 1 || ::inet_pton(AF_INET6, host.c_str(), binary) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(state->ssl);
    // An asterisk must stand for a whole label: "db*" in a certificate does not match a host label
    // "db1", while "*" alone still can.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Set before the handshake, which does the check. An address is compared with the
    // certificate's IP entries and sent without SNI, which carries host names only; a name is both
    // checked and sent, so that the host can choose its certificate.
    const bool named = isIp ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                            : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
                                  SSL_set_tlsext_host_name(state->ssl, host.c_str()) == 1;
    if (!named) {
        error = "cannot check the host name " + host + ": " + TakeSslError("bad name");
        return nullptr;
    }
    int sslError = 0;
    int sysError = 0;
    const int rc = RunHandshake(state->ssl, fd, false, deadline, sslError, sysError);
    if (rc == 0) {
        error = "timed out in the TLS handshake with " + host;
        return nullptr;
    }
    if (rc < 0) {
        error = HandshakeFailure(state->notes, sslError, sysError, false);
        return nullptr;
    }
    return std::unique_ptr<TlsStream>(new TlsStream(std::move(state)));
}

std::string TlsStream::PeerSubject() const {
    // A borrowed pointer, not to be freed here; null when the peer sent no certificate.
    X509* cert = SSL_get0_peer_certificate(m_state->ssl);
    return SubjectText(cert);
}

bool TlsStream::PeerAllowed(const std::vector<std::string>& entries) const {
    return CertificateAllowed(SSL_get0_peer_certificate(m_state->ssl), entries);
}

namespace {

// What an SSL read or write that returned rc means: retry after waiting
// for events (set), or a final status.
IoResult SslOutcome(SSL* ssl, int rc, short& events) {
    const int err = SSL_get_error(ssl, rc);
    // Saved before ERR_clear_error or other calls below can change it.
    const int sysErr = errno;
    events = 0;
    switch (err) {
        case SSL_ERROR_WANT_READ:
            events = POLLIN;
            return IoResult{};
        case SSL_ERROR_WANT_WRITE:
            events = POLLOUT;
            return IoResult{};
        // The peer ended the stream properly with close_notify.
        case SSL_ERROR_ZERO_RETURN:
            return IoResult{IoStatus::Closed, 0, 0, {}};
        case SSL_ERROR_SYSCALL:
            ERR_clear_error();
            // Errno was zeroed before the call, so 0 means the connection ended without a socket
            // error.
            if (sysErr == 0) return IoResult{IoStatus::Closed, 0, 0, {}};
            return IoResult{IoStatus::Failed, 0, sysErr, {}};
        default: {
            const unsigned long code = ERR_peek_error();
            if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ERR_clear_error();
                return IoResult{IoStatus::Closed, 0, 0, {}};
            }
            // EPROTO gives callers that look only at err a nonzero value; the text tells what went
            // wrong.
            return IoResult{IoStatus::Failed, 0, EPROTO, "TLS error: " + TakeSslError("protocol error")};
        }
    }
}

}  // namespace

IoResult TlsStream::WaitReadable(Deadline deadline) {
    SSL* ssl = m_state->ssl;
    for (;;) {
        // These bytes are already decrypted inside OpenSSL, so a poll of the socket could wait
        // although data is ready.
        if (SSL_pending(ssl) > 0) return IoResult{};
        // A readable socket may carry only TLS records without data; peek
        // processes them and tells whether data (or the end) is there.
        ERR_clear_error();
        errno = 0;
        std::uint8_t byte;
        // Peeking makes OpenSSL process records but leaves the byte in place for the next
        // RecvExact.
        const int rc = SSL_peek(ssl, &byte, 1);
        if (rc > 0) return IoResult{};
        short events = 0;
        const IoResult outcome = SslOutcome(ssl, rc, events);
        if (events == 0) return IoResult{};  // end or error: the next read reports it
        (void)outcome;
        // Part of a record is in: the peer is sending (its next frame, as
        // a rule); the caller reads it under the frame's own deadline. No
        // poll of the socket would show these bytes again.
        if (SSL_has_pending(ssl) == 1) return IoResult{};
        // Events can be POLLOUT even though we want to read, since OpenSSL may have to send
        // something of its own first.
        const IoResult waited = io::WaitFor(m_state->fd, events, deadline);
        if (waited.status != IoStatus::Ok) return waited;
    }
}

// Loops because SSL_read may return less than asked. With len 10, if 4 bytes come and then the
// deadline passes, the result is Timeout with done 4; those 4 are in buffer and will not be read
// again. A len of 0 gives Ok at once.
IoResult TlsStream::RecvExact(std::uint8_t* buffer, std::size_t len, Deadline deadline) {
    SSL* ssl = m_state->ssl;
    std::size_t done = 0;
    while (done < len) {
        ERR_clear_error();
        errno = 0;
        // SSL_read takes an int, so a larger rest is asked for in pieces of at most INT_MAX.
        const int want = static_cast<int>(std::min<std::size_t>(len - done, INT_MAX));
        const int rc = SSL_read(ssl, buffer + done, want);
        if (rc > 0) {
            done += static_cast<std::size_t>(rc);
            continue;
        }
        short events = 0;
        IoResult outcome = SslOutcome(ssl, rc, events);
        if (events == 0) {
            outcome.done = done;
            return outcome;
        }
        IoResult waited = io::WaitFor(m_state->fd, events, deadline);
        if (waited.status != IoStatus::Ok) {
            waited.done = done;
            return waited;
        }
    }
    return IoResult{IoStatus::Ok, done, 0, {}};
}

// Only a successful SSL_write moves done forward, so after a wait the pointer and length come out
// the same, as OpenSSL requires. Bytes of a write that was cut off may have left partly without
// being counted; after a timeout, other data must not be sent on this stream.
IoResult TlsStream::SendAll(const std::uint8_t* data, std::size_t len, Deadline deadline) {
    SSL* ssl = m_state->ssl;
    std::size_t done = 0;
    while (done < len) {
        ERR_clear_error();
        errno = 0;
        // After a retry OpenSSL expects the same buffer and length again.
        const int want = static_cast<int>(std::min<std::size_t>(len - done, INT_MAX));
        const int rc = SSL_write(ssl, data + done, want);
        if (rc > 0) {
            done += static_cast<std::size_t>(rc);
            continue;
        }
        short events = 0;
        IoResult outcome = SslOutcome(ssl, rc, events);
        if (events == 0) {
            // Closed is a status for reads. A peer that is gone while we send is reported as
            // EPIPE, as a plain socket would do.
            if (outcome.status == IoStatus::Closed) outcome = IoResult{IoStatus::Failed, 0, EPIPE, {}};
            outcome.done = done;
            return outcome;
        }
        IoResult waited = io::WaitFor(m_state->fd, events, deadline);
        if (waited.status != IoStatus::Ok) {
            waited.done = done;
            return waited;
        }
    }
    return IoResult{IoStatus::Ok, done, 0, {}};
}

// True for decrypted data and also for record bytes OpenSSL has read but not processed, neither of
// which a poll of the socket shows. The second kind may turn out to hold no data for the caller.
bool TlsStream::HasBufferedInput() const {
    return SSL_pending(m_state->ssl) > 0 || SSL_has_pending(m_state->ssl) == 1;
}

// Tries once to send close_notify and does not wait for the peer's; if the socket cannot take it
// now, it is not retried. The descriptor stays open for its owner to close.
void TlsStream::Close() {
    ERR_clear_error();
    (void)SSL_shutdown(m_state->ssl);
    // Keeps a failed shutdown from showing up as an error in this thread's next OpenSSL call.
    ERR_clear_error();
}


}  // namespace tls
}  // namespace ovexctl
