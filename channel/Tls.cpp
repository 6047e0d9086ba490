/*
 * Runs TLS 1.3 with certificates on both ends over a connected socket that stays the caller's.
 * MakeServerContext or MakeClientContext loads and checks the files into a Context; Accept or
 * Connect then builds a State on it, runs the handshake and hands out a stream only when that
 * succeeded. OpenSSL reaches the socket through a BIO that never blocks, so an operation that
 * cannot go on returns, is sorted by its SSL error, and is repeated after a poll bounded by the
 * deadline. A verified certificate does not settle admission: PeerAllowed compares it with an
 * allow-list in a separate call.
 */
#include "channel/detail/Tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "channel/ControlFrame.h"
#include "channel/detail/RegularFile.h"

namespace ovexctl {
namespace tls {

namespace {

using io::Clock;
using io::Deadline;
using io::IoResult;
using io::IoStatus;

// A private key file is small; anything larger is not one.
constexpr std::size_t kMaxKeyFile = 1u << 20;

// The text of the oldest error on OpenSSL's queue, or fallback; clears the
// queue so that the next operation starts clean.
std::string TakeSslError(const std::string& fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    // An empty queue is an ordinary case, since some failures leave no OpenSSL error behind; the
    // fallback then keeps the message from ending in nothing.
    if (code == 0) return fallback;
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

int PollTimeout(const Deadline& deadline) {
    if (!deadline.limited) return -1;
    const auto now = Clock::now();
    if (now >= deadline.at) return 0;
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline.at - now).count();
    // With 12.3 ms left poll gets 13. A span too long for an int is cut to INT_MAX, and the loop
    // in WaitFor then polls again for the rest.
    return rest > INT_MAX ? INT_MAX : static_cast<int>(rest);
}

// Waits for the events; Ok, Timeout or Failed.
IoResult WaitFor(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd p{};
        p.fd = fd;
        p.events = events;
        const int n = ::poll(&p, 1, PollTimeout(deadline));
        if (n > 0) return IoResult{};
        if (n < 0 && errno != EINTR) return IoResult{IoStatus::Failed, 0, errno, {}};
        if (n == 0 && deadline.limited && Clock::now() >= deadline.at) {
            return IoResult{IoStatus::Timeout, 0, 0, {}};
        }
    }
}

// --- A socket BIO that never blocks and never raises SIGPIPE ---------------

// What a BIO of ours reads and writes: the socket, and the watch of its
// reads when the server's accept thread keeps one.
struct BioTarget {
    int fd = -1;
    // Borrowed, so it must outlive the stream. Connect passes null here, and BioRead then reads
    // without a lock.
    InputWatch* watch = nullptr;
};

const BioTarget& TargetOf(BIO* bio) {
    return *static_cast<const BioTarget*>(BIO_get_data(bio));
}

int SocketOf(BIO* bio) {
    return TargetOf(bio).fd;
}

int BioWrite(BIO* bio, const char* data, int len) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(SocketOf(bio), data, static_cast<std::size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    // The retry flag is what makes SSL_get_error answer WANT_WRITE. Without it a full send buffer
    // would look like a broken connection, and the callers would give up instead of polling.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return -1;
}

int BioRead(BIO* bio, char* out, int len) {
    BIO_clear_retry_flags(bio);
    const BioTarget& target = TargetOf(bio);
    ssize_t n = 0;
    int err = 0;
    if (target.watch != nullptr) {
        // The lock spans both the recv and the update of the count. Whoever holds the mutex
        // therefore never sees bytes gone from the socket that reads and lastRead do not yet show.
        // MSG_DONTWAIT keeps the lock from being held while waiting for the peer.
        std::lock_guard<std::mutex> lock(target.watch->mutex);
        n = ::recv(target.fd, out, static_cast<std::size_t>(len), MSG_DONTWAIT);
        err = errno;
        if (n > 0) {
            ++target.watch->reads;
            target.watch->lastRead = std::chrono::steady_clock::now();
        }
    } else {
        n = ::recv(target.fd, out, static_cast<std::size_t>(len), MSG_DONTWAIT);
        err = errno;
    }
    if (n >= 0) return static_cast<int>(n);
    // Unlocking and other calls may change errno after the recv, so the saved value is put back
    // both for the test below and for SslOutcome or RunHandshake, which read it later.
    errno = err;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
    return -1;
}

int BioPuts(BIO* bio, const char* text) {
    return BioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

long BioCtrl(BIO* bio, int cmd, long, void* ptr) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            // OpenSSL flushes the BIO during the handshake and takes a result of 0 or less as a
            // failure, so this command must not fall to the default.
            return 1;  // nothing is buffered here
        case BIO_C_GET_FD:
            if (ptr != nullptr) *static_cast<int*>(ptr) = SocketOf(bio);
            return SocketOf(bio);
        default:
            return 0;
    }
}

int BioCreate(BIO* bio) {
    // A BIO that is not marked as initialised is refused by BIO_read and BIO_write. The target
    // itself is attached later, in NewState.
    BIO_set_init(bio, 1);
    return 1;
}

int BioDestroy(BIO*) {
    return 1;  // the socket belongs to the caller
}

BIO_METHOD* SocketMethod() {
    // Built once, on first use, and shared by all connections; the language makes the
    // initialisation of a local static thread-safe. A null from a failed allocation is kept as
    // well, which is why MakeContext tests for it before it creates anything.
    static BIO_METHOD* method = [] {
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

// --- Certificates -------------------------------------------------------------

std::string NameText(const X509_NAME* name) {
    if (name == nullptr) return "(none)";
    BIO* mem = BIO_new(BIO_s_mem());
    if (mem == nullptr) return "(unknown)";
    // RFC 2253 order puts the last name component first and joins with plain commas: a certificate
    // that stores O=Example, then CN=agent reads "CN=agent,O=Example". PeerAllowed compares this
    // text exactly, so a subject entry has to be written in the same form.
    X509_NAME_print_ex(mem, name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    // The data still belongs to the memory BIO, so it is copied before BIO_free.
    const long len = BIO_get_mem_data(mem, &data);
    std::string text(data != nullptr && len > 0 ? std::string(data, static_cast<std::size_t>(len)) : "");
    BIO_free(mem);
    return text;
}

std::string SubjectText(const X509* cert) {
    return cert == nullptr ? "(none)" : NameText(X509_get_subject_name(cert));
}

std::string Lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 may be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == Lower(prefix);
}

// Hex digits of a fingerprint entry, lower case, colons dropped; empty when
// it is not 64 hex digits.
std::string FingerprintHex(const std::string& text) {
    std::string hex;
    for (char c : text) {
        if (c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
        hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    // SHA-256 has 32 bytes, hence 64 digits. "AB:CD:..." and "abcd..." give the same result, so
    // either way of writing a fingerprint matches the output of Sha256Hex.
    return hex.size() == 64 ? hex : "";
}

const char* const kSanPrefixes[] = {"DNS:", "email:", "URI:", "IP:"};

// The subject alternative names as "DNS:x", "email:x", "URI:x", "IP:x".
// Each entry is read by its type, and only those four types are read: the
// value of any other (otherName such as a UPN, dirName, registeredID,
// x400Address, ediPartyName) is not a string and is skipped.
std::vector<std::string> SanTexts(X509* cert) {
    std::vector<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        const char* prefix = nullptr;
        const ASN1_STRING* value = nullptr;
        switch (name->type) {
            case GEN_DNS:
                prefix = "DNS:";
                value = name->d.dNSName;
                break;
            case GEN_EMAIL:
                prefix = "email:";
                value = name->d.rfc822Name;
                break;
            case GEN_URI:
                prefix = "URI:";
                value = name->d.uniformResourceIdentifier;
                break;
            case GEN_IPADD:
                prefix = "IP:";
                value = name->d.iPAddress;
                break;
            default:
                continue;
        }
        if (value == nullptr || ASN1_STRING_length(value) < 0) continue;
        // The string is built from the stored length, not up to a NUL. A name with an embedded NUL
        // keeps its full text and so cannot pass for the shorter name before that NUL.
        const std::string raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                              static_cast<std::size_t>(ASN1_STRING_length(value)));
        if (name->type != GEN_IPADD) {
            out.push_back(prefix + raw);
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (raw.size() == 4) ::inet_ntop(AF_INET, raw.data(), text, sizeof text);
        if (raw.size() == 16) ::inet_ntop(AF_INET6, raw.data(), text, sizeof text);
        if (text[0] != '\0') out.push_back(prefix + std::string(text));
    }
    GENERAL_NAMES_free(names);
    return out;
}

std::string Sha256Hex(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The digest covers the whole encoded certificate, so a renewed certificate has another
    // fingerprint even if its key stays the same. On failure the empty result is one that
    // PeerAllowed refuses to match.
    if (X509_digest(cert, EVP_sha256(), digest, &len) != 1) return "";
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xF]);
    }
    return hex;
}

// Why the peer's certificate was refused, noted by the verify callback on
// the connection (the first failure only: later ones follow from it).
int NotesIndex() {
    // The slot number is reserved once for the process; NewState stores the address of a State's
    // notes under it on each SSL object, and VerifyCallback looks it up there.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int VerifyCallback(int ok, X509_STORE_CTX* store) {
    // The verdict is passed back unchanged on both paths. The callback only records the reason;
    // returning 1 for a failure would let an unverified certificate through.
    if (ok) return ok;
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* notes = ssl != nullptr ? static_cast<std::string*>(SSL_get_ex_data(ssl, NotesIndex())) : nullptr;
    if (notes != nullptr && notes->empty()) {
        const int err = X509_STORE_CTX_get_error(store);
        *notes = std::string(X509_verify_cert_error_string(err)) + " (certificate " +
                 SubjectText(X509_STORE_CTX_get_current_cert(store)) + ")";
    }
    return ok;
}

// Reads the private key after checking who may read or change the file.
EVP_PKEY* LoadPrivateKey(const std::string& path, std::string& error) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the
    // open from hanging on a FIFO without a writer. The checks below use fstat on this descriptor,
    // so they describe the very file that is read, even if the path is replaced meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open the private key " + path + ": " + io::ErrnoText(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "the private key " + path + " is not a regular file";
        ::close(fd);
        return nullptr;
    }
    // The mask 077 holds the permission bits of group and others: mode 0640 leaves 040 and is
    // refused, 0600 leaves 0 and passes.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = "the private key " + path + " may be accessed by group or others (mode " + mode +
                "); allow its owner only (chmod 600)";
        ::close(fd);
        return nullptr;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        error = "the private key " + path + " belongs to uid " + std::to_string(st.st_uid) +
                ", neither this process's user nor root";
        ::close(fd);
        return nullptr;
    }
    // The limit comes before the allocation below, which takes its size from the file. It also
    // keeps the length within the int that BIO_new_mem_buf takes.
    if (static_cast<std::size_t>(st.st_size) > kMaxKeyFile) {
        error = "the private key " + path + " is too large to be one";
        ::close(fd);
        return nullptr;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, &text[done], text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The file may have shrunk since fstat, or a read may have failed; only the bytes that arrived
    // go to the parser, which then reports a key cut short.
    text.resize(done);
    BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    EVP_PKEY* key = mem != nullptr ? PEM_read_bio_PrivateKey(mem, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(mem);
    // Wipes the key text before the string gives its memory back. This has to come after the
    // parse, because the memory BIO reads from the string without copying it.
    OPENSSL_cleanse(&text[0], text.size());
    if (key == nullptr) error = "no private key in " + path + ": " + TakeSslError("not PEM");
    return key;
}

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Reads a certificate file or CA bundle that an operator named: opened
// without blocking (a FIFO or device is refused, never waited on), a
// regular file only, at most files::kMaxOperatorFileBytes. With
// trustAnchors (the CA bundle, which decides whom this end trusts) it is
// refused as well when group or others may change it or when it belongs to
// another user than this process's or root. error reads "PATH: why".
bool ReadPemFile(const std::string& path, bool trustAnchors, std::string& text, std::string& error) {
    const int fd = files::OpenRegularFile(path, files::Symlinks::Follow, error);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = path + ": " + io::ErrnoText(errno);
        ::close(fd);
        return false;
    }
    // Write access is what matters here, since certificates are public: mode 0644 passes and 0664
    // is refused. The private key has the stricter rule in LoadPrivateKey.
    if (trustAnchors && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = path + ": group or others may change it (mode " + ModeText(st.st_mode) +
                "); allow only its owner to write it (chmod go-w)";
        ::close(fd);
        return false;
    }
    if (trustAnchors && st.st_uid != ::geteuid() && st.st_uid != 0) {
        error = path + ": belongs to uid " + std::to_string(st.st_uid) + ", neither this process's user nor root";
        ::close(fd);
        return false;
    }
    std::string data;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = path + ": " + io::ErrnoText(errno);
            ::close(fd);
            return false;
        }
        if (got == 0) break;
        // Counted while reading rather than taken from st_size, so a file that grows in the
        // meantime is still held to the limit. A file of exactly the limit is accepted.
        if (data.size() + static_cast<std::size_t>(got) > files::kMaxOperatorFileBytes) {
            error = path + ": larger than " + std::to_string(files::kMaxOperatorFileBytes) + " bytes, refused";
            ::close(fd);
            return false;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // text is assigned only on success; on each failure path the caller's string stays as it was.
    text = std::move(data);
    return true;
}

// True when the last error on OpenSSL's queue only says that the PEM text
// holds no further object (the end of a list); clears the queue then.
bool OnlyEndOfPem() {
    const unsigned long code = ERR_peek_last_error();
    if (code == 0 || (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE)) {
        ERR_clear_error();
        return true;
    }
    // The queue is left filled here, so that the caller's TakeSslError can still name the real
    // error.
    return false;
}

// This end's certificate, then the intermediate certificates that follow
// it in the file.
bool UseCertificateChain(SSL_CTX* ctx, const std::string& path, std::string& error) {
    std::string text;
    if (!ReadPemFile(path, false, text, error)) return false;
    BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (mem == nullptr) {
        error = path + ": " + TakeSslError("out of memory");
        return false;
    }
    bool ok = false;
    X509* leaf = PEM_read_bio_X509_AUX(mem, nullptr, nullptr, nullptr);
    if (leaf == nullptr) {
        error = path + ": " + TakeSslError("no certificate");
    } else if (SSL_CTX_use_certificate(ctx, leaf) != 1 || SSL_CTX_clear_chain_certs(ctx) != 1) {
        error = path + ": " + TakeSslError("unusable certificate");
    } else {
        ok = true;
        // The loop ends with null both at the end of the text and at a damaged certificate;
        // OnlyEndOfPem tells the two apart afterwards. The add0 call takes over ownership of
        // extra, so it is freed here only when that call fails. Freeing it after success would
        // leave the context with a dangling pointer.
        while (X509* extra = PEM_read_bio_X509(mem, nullptr, nullptr, nullptr)) {
            if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
                X509_free(extra);
                error = path + ": " + TakeSslError("unusable chain certificate");
                ok = false;
                break;
            }
        }
        if (ok && !OnlyEndOfPem()) {
            error = path + ": " + TakeSslError("bad chain certificate");
            ok = false;
        }
    }
    X509_free(leaf);
    BIO_free(mem);
    return ok;
}

// The CA bundle: the certificates (and any CRLs) that the peer's
// certificate is verified against; a server also names the certificates'
// subjects to its clients as the CAs it accepts.
bool UseCaBundle(SSL_CTX* ctx, const std::string& path, bool server, std::string& error) {
    std::string text;
    if (!ReadPemFile(path, true, text, error)) return false;
    BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (mem == nullptr) {
        error = path + ": " + TakeSslError("out of memory");
        return false;
    }
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(mem, nullptr, nullptr, nullptr);
    BIO_free(mem);
    if (infos == nullptr) {
        error = path + ": " + TakeSslError("not PEM");
        return false;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int certificates = 0;
    bool ok = true;
    for (int i = 0; i < sk_X509_INFO_num(infos) && ok; ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) {
            // Both calls leave info->x509 owned by the list: the store takes its own reference and
            // the client CA list copies the subject. The whole list can therefore be freed below
            // while the context stays usable.
            ok = X509_STORE_add_cert(store, info->x509) == 1 &&
                 (!server || SSL_CTX_add_client_CA(ctx, info->x509) == 1);
            ++certificates;
        }
        if (ok && info->crl != nullptr) ok = X509_STORE_add_crl(store, info->crl) == 1;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (!ok) {
        error = path + ": " + TakeSslError("unusable certificate");
        return false;
    }
    // A file can parse and still hold no certificate, for example when it has only CRLs or other
    // PEM objects. With no trust anchor every handshake would fail, so the mistake is reported at
    // loading.
    if (certificates == 0) {
        error = path + ": no certificate in it";
        return false;
    }
    ERR_clear_error();
    return true;
}

}  // namespace

// --- Context ---------------------------------------------------------------------

class Context {
public:
    // Takes over the caller's reference to the SSL_CTX, and the destructor gives it up. Copying is
    // deleted because two owners would free it twice.
    explicit Context(SSL_CTX* ctx) : m_ctx(ctx) {}
    ~Context() { SSL_CTX_free(m_ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    SSL_CTX* Get() const { return m_ctx; }

private:
    SSL_CTX* m_ctx;
};

namespace {

std::shared_ptr<Context> MakeContext(const TlsFiles& files, bool server, std::string& error) {
    // OpenSSL's error queue belongs to the thread and may hold leftovers from earlier work.
    // TakeSslError reads the oldest entry, so without this a later message could name an unrelated
    // error.
    ERR_clear_error();
    if (files.certFile.empty() || files.keyFile.empty() || files.caFile.empty()) {
        error = "TLS needs a certificate, its private key and a CA bundle";
        return nullptr;
    }
    if (SocketMethod() == nullptr) {
        error = "cannot set up TLS: " + TakeSslError("out of memory");
        return nullptr;
    }
    SSL_CTX* raw = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (raw == nullptr) {
        error = "cannot set up TLS: " + TakeSslError("out of memory");
        return nullptr;
    }
    // From here on the shared pointer owns the SSL_CTX, so the early returns below need no cleanup
    // for it.
    auto context = std::make_shared<Context>(raw);
    SSL_CTX* ctx = context->Get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // Every connection is verified in full: no tickets, no session cache.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // In TLS 1.3 SSL_OP_NO_TICKET alone still lets a server send tickets that refer to stored
    // sessions; a count of zero stops those too.
    if (server) SSL_CTX_set_num_tickets(ctx, 0);

    // The certificate goes in before the key, so that the key can be checked against it. On
    // failure error already reads "PATH: why", and the prefix completes the sentence.
    if (!UseCertificateChain(ctx, files.certFile, error)) {
        error = "cannot load the certificate " + error;
        return nullptr;
    }
    EVP_PKEY* key = LoadPrivateKey(files.keyFile, error);
    if (key == nullptr) return nullptr;
    // The context takes its own reference to the key, so ours is released whether or not the call
    // worked.
    const bool keyUsed = SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    if (!keyUsed || SSL_CTX_check_private_key(ctx) != 1) {
        error = "the private key " + files.keyFile + " does not fit the certificate " + files.certFile + ": " +
                TakeSslError("mismatch");
        return nullptr;
    }
    if (!UseCaBundle(ctx, files.caFile, server, error)) {
        error = "cannot load the CA bundle " + error;
        return nullptr;
    }
    if (server) {
        // On a server SSL_VERIFY_PEER alone only asks for a certificate and accepts a client that
        // sends none; the second flag makes that a failure. It has no meaning on a client, where
        // the server's certificate is required anyway.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyCallback);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
    }
    ERR_clear_error();
    error.clear();
    return context;
}

}  // namespace

std::shared_ptr<Context> MakeServerContext(const TlsFiles& files, std::string& error) {
    return MakeContext(files, true, error);
}

std::shared_ptr<Context> MakeClientContext(const TlsFiles& files, std::string& error) {
    return MakeContext(files, false, error);
}

bool CheckAllowList(const std::vector<std::string>& entries, std::string& error) {
    for (const std::string& entry : entries) {
        bool ok = false;
        // A "sha256:" entry is judged by its digits alone. Otherwise a SAN prefix needs at least
        // one character after it: "DNS:" has 4 characters, no more than the prefix, and having no
        // '=' either it is refused. An empty list passes this check, and PeerAllowed then admits
        // nobody.
        if (StartsWithNoCase(entry, "sha256:")) {
            ok = !FingerprintHex(entry.substr(7)).empty();
        } else {
            for (const char* prefix : kSanPrefixes) {
                if (StartsWithNoCase(entry, prefix)) ok = entry.size() > std::strlen(prefix);
            }
            if (!ok) ok = entry.find('=') != std::string::npos;
        }
        if (!ok) {
            error = "allow-list entry '" + entry +
                    "' is neither a subject (CN=...), a subject alternative name (DNS:, email:, URI:, IP:) "
                    "nor a SHA-256 fingerprint (sha256:64 hex digits)";
            return false;
        }
    }
    error.clear();
    return true;
}

// --- Stream ----------------------------------------------------------------------

struct TlsStream::State {
    std::shared_ptr<Context> context;  // outlives ssl
    SSL* ssl = nullptr;
    // Borrowed: ~State frees the SSL object but leaves the socket open.
    int fd = -1;
    BioTarget target;  // what the BIO of ssl works on
    std::string notes;  // the verify callback's first failure

    // The body runs before the members are destroyed, so target, notes and context still exist
    // while OpenSSL tears down the connection that refers to them.
    ~State() { SSL_free(ssl); }
};

TlsStream::TlsStream(std::unique_ptr<State> state) : m_state(std::move(state)) {}

// Defined here and not in the class, because the unique_ptr can delete a State only where that
// type is complete.
TlsStream::~TlsStream() = default;

namespace {

std::unique_ptr<TlsStream::State> NewState(const std::shared_ptr<Context>& context, int fd, InputWatch* watch,
                                           std::string& error) {
    ERR_clear_error();
    auto state = std::make_unique<TlsStream::State>();
    state->context = context;
    state->fd = fd;
    state->target.fd = fd;
    state->target.watch = watch;
    state->ssl = SSL_new(context->Get());
    BIO* bio = state->ssl != nullptr ? BIO_new(SocketMethod()) : nullptr;
    if (bio == nullptr) {
        error = "cannot set up TLS: " + TakeSslError("out of memory");
        return nullptr;
    }
    // The BIO, and the ex data below, keep raw addresses inside the State. They stay valid because
    // the State lives on the heap and only its unique_ptr is moved, into the TlsStream as well.
    // Storing State by value would break this.
    BIO_set_data(bio, &state->target);
    // With the same BIO for reading and writing, SSL_set_bio takes over a single reference, and
    // SSL_free releases it; freeing bio here as well would be one release too many.
    SSL_set_bio(state->ssl, bio, bio);
    SSL_set_ex_data(state->ssl, NotesIndex(), &state->notes);
    return state;
}

// Runs the handshake until it is done, fails or the deadline passes.
// Returns 1 when done, 0 on timeout, -1 on failure (with the SSL error).
int RunHandshake(SSL* ssl, int fd, bool server, const Deadline& deadline, int& sslError, int& sysError) {
    for (;;) {
        // SSL_get_error looks at the error queue as well as at rc, so a stale entry could turn a
        // plain "want read" into a failure. errno is zeroed for a like reason: HandshakeFailure
        // takes a system error of 0 to mean that the peer hung up.
        ERR_clear_error();
        errno = 0;
        const int rc = server ? SSL_accept(ssl) : SSL_connect(ssl);
        if (rc == 1) return 1;
        sslError = SSL_get_error(ssl, rc);
        sysError = errno;
        short events = 0;
        if (sslError == SSL_ERROR_WANT_READ) events = POLLIN;
        if (sslError == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        // Neither direction is wanted, so waiting cannot help. The error queue is left as it is
        // for HandshakeFailure to read.
        if (events == 0) return -1;
        const IoResult waited = WaitFor(fd, events, deadline);
        if (waited.status == IoStatus::Timeout) return 0;
        if (waited.status != IoStatus::Ok) {
            sslError = SSL_ERROR_SYSCALL;
            sysError = waited.err;
            return -1;
        }
    }
}

// Words for a handshake that failed.
std::string HandshakeFailure(const std::string& notes, int sslError, int sysError, bool server) {
    // The notes come first because they name the reason and the certificate, where OpenSSL's own
    // error says only that verification failed.
    if (!notes.empty()) {
        return std::string(server ? "client" : "host") + " certificate not accepted: " + notes;
    }
    const unsigned long code = ERR_peek_error();
    if (sslError == SSL_ERROR_SSL && code != 0) {
        const int reason = ERR_GET_REASON(code);
        // TakeSslError empties the queue, so the reason number has to be taken from code
        // beforehand.
        const std::string text = TakeSslError("protocol error");
        if (server && reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) return "the client sent no certificate";
        if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            return std::string("the ") + (server ? "client" : "host") + " closed the connection during the handshake";
        }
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

}  // namespace

std::unique_ptr<TlsStream> TlsStream::Accept(const std::shared_ptr<Context>& context, int fd, Deadline deadline,
                                             bool& plaintextFrame, std::string& error, InputWatch* watch) {
    plaintextFrame = false;
    // A TLS client opens with a handshake record (type 22); a client of the
    // plain frame protocol opens with the magic. Looked at before OpenSSL
    // sees anything, so the host can say what happened.
    const IoResult first = WaitFor(fd, POLLIN, deadline);
    if (first.status == IoStatus::Timeout) {
        error = "TLS handshake not finished within the handshake timeout (nothing received)";
        return nullptr;
    }
    std::uint8_t peek[4] = {};
    // MSG_PEEK leaves the bytes in the socket, where OpenSSL must find them again. If the wait or
    // the peek fails, got is -1 and the code goes on to the handshake, which meets the socket's
    // error itself and reports it.
    const ssize_t got = first.status == IoStatus::Ok ? ::recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT) : -1;
    if (got == 0) {
        error = "the client closed the connection before the handshake";
        return nullptr;
    }
    if (got > 0 && peek[0] != 22) {
        std::uint8_t magic[kFrameHeaderSize];
        EncodeFrameHeader(0, 0, magic);
        // Only the bytes that arrived are compared: if just 2 of the 4 are there, a match on those
        // 2 counts. This is the one place where plaintextFrame becomes true; in every other
        // outcome it stays false.
        plaintextFrame = std::memcmp(peek, magic, static_cast<std::size_t>(got)) == 0;
        error = plaintextFrame ? "plaintext client refused: this address takes TLS connections only"
                               : "not a TLS client (the first byte is not a handshake record)";
        return nullptr;
    }
    std::unique_ptr<State> state = NewState(context, fd, watch, error);
    if (!state) return nullptr;
    int sslError = 0;
    int sysError = 0;
    // The deadline is a point in time, so what the wait for the first byte used up is no longer
    // available to the handshake.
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
    unsigned char binary[16];
    const bool isIp = ::inet_pton(AF_INET, host.c_str(), binary) == 1 || ::inet_pton(AF_INET6, host.c_str(), binary) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(state->ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // This must be set before the handshake. Without it, any certificate that chains to the CA
    // bundle would be accepted for any host. An address is matched against the certificate's IP
    // entries and sends no server name, because that TLS extension carries only DNS names.
    const bool named = isIp ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                            : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
                                  SSL_set_tlsext_host_name(state->ssl, host.c_str()) == 1;
    if (!named) {
        error = "cannot check the host name " + host + ": " + TakeSslError("bad name");
        return nullptr;
    }
    int sslError = 0;
    int sysError = 0;
    // In TLS 1.3 the client finishes before the server has judged its certificate. A stream
    // returned from here can still be refused, and that shows up as an error in a later read.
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
    // A borrowed pointer that lives as long as the connection, so it is not freed.
    X509* cert = SSL_get0_peer_certificate(m_state->ssl);
    return SubjectText(cert);
}

bool TlsStream::PeerAllowed(const std::vector<std::string>& entries) const {
    X509* cert = SSL_get0_peer_certificate(m_state->ssl);
    if (cert == nullptr) return false;
    const std::string subject = SubjectText(cert);
    const std::vector<std::string> sans = SanTexts(cert);
    const std::string fingerprint = Sha256Hex(cert);
    for (const std::string& entry : entries) {
        if (StartsWithNoCase(entry, "sha256:")) {
            // Both sides can be empty, one from a failed digest and the other from a malformed
            // entry. The test for an empty fingerprint keeps those two from counting as equal.
            if (!fingerprint.empty() && FingerprintHex(entry.substr(7)) == fingerprint) return true;
            continue;
        }
        bool isSan = false;
        for (const char* prefix : kSanPrefixes) {
            if (!StartsWithNoCase(entry, prefix)) continue;
            isSan = true;
            const std::size_t n = std::strlen(prefix);
            for (const std::string& san : sans) {
                if (!StartsWithNoCase(san, prefix)) continue;
                // Host names compare without regard to case; the others exactly.
                const bool dns = std::strcmp(prefix, "DNS:") == 0;
                // "dns:Agent.Example" matches a certificate's "DNS:agent.example", while "email:"
                // values must agree in every letter. The comparison is of plain text, so a
                // wildcard in either value is not expanded.
                if (dns ? Lower(san.substr(n)) == Lower(entry.substr(n)) : san.substr(n) == entry.substr(n)) {
                    return true;
                }
            }
        }
        // Reached for entries without a known prefix, and compared with the whole subject:
        // "CN=agent" does not match "CN=agent,O=Example". A SAN entry that found no match is not
        // tried as a subject.
        if (!isSan && entry == subject) return true;
    }
    return false;
}

namespace {

// What an SSL read or write that returned rc means: retry after waiting
// for events (set), or a final status.
IoResult SslOutcome(SSL* ssl, int rc, short& events) {
    // This must follow the SSL call directly, on the same thread, with the error queue cleared and
    // errno set to 0 before that call; the callers below do both. Events other than 0 mean that
    // the Ok returned is only a request to poll and repeat.
    const int err = SSL_get_error(ssl, rc);
    const int sysErr = errno;
    events = 0;
    switch (err) {
        case SSL_ERROR_WANT_READ:
            events = POLLIN;
            return IoResult{};
        case SSL_ERROR_WANT_WRITE:
            events = POLLOUT;
            return IoResult{};
        case SSL_ERROR_ZERO_RETURN:
            return IoResult{IoStatus::Closed, 0, 0, {}};
        case SSL_ERROR_SYSCALL:
            ERR_clear_error();
            // A peer that drops the connection without a TLS closing message appears here with
            // errno still 0, or below as the unexpected EOF reason. Both are reported as Closed,
            // just like an orderly end.
            if (sysErr == 0) return IoResult{IoStatus::Closed, 0, 0, {}};
            return IoResult{IoStatus::Failed, 0, sysErr, {}};
        default: {
            const unsigned long code = ERR_peek_error();
            if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ERR_clear_error();
                return IoResult{IoStatus::Closed, 0, 0, {}};
            }
            // The queue's text goes into the result, where io::FailureText prefers it to the
            // general wording of EPROTO.
            return IoResult{IoStatus::Failed, 0, EPROTO, "TLS error: " + TakeSslError("protocol error")};
        }
    }
}

}  // namespace

IoResult TlsStream::WaitReadable(Deadline deadline) {
    SSL* ssl = m_state->ssl;
    for (;;) {
        // Data already decrypted no longer shows on the socket, so polling first could wait for
        // bytes that are in memory.
        if (SSL_pending(ssl) > 0) return IoResult{};
        // A readable socket may carry only TLS records without data; peek
        // processes them and tells whether data (or the end) is there.
        ERR_clear_error();
        errno = 0;
        std::uint8_t byte;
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
        const IoResult waited = WaitFor(m_state->fd, events, deadline);
        if (waited.status != IoStatus::Ok) return waited;
    }
}

IoResult TlsStream::RecvExact(std::uint8_t* buffer, std::size_t len, Deadline deadline) {
    SSL* ssl = m_state->ssl;
    std::size_t done = 0;
    while (done < len) {
        ERR_clear_error();
        errno = 0;
        // SSL_read takes an int, so a longer request is split into pieces of at most INT_MAX
        // bytes.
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
        // The events come from OpenSSL and are not fixed to POLLIN, since a read may first have to
        // send something, such as the answer to a key update.
        IoResult waited = WaitFor(m_state->fd, events, deadline);
        if (waited.status != IoStatus::Ok) {
            waited.done = done;
            return waited;
        }
    }
    return IoResult{IoStatus::Ok, done, 0, {}};
}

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
            // For a sender a closed peer is a failure, as in the plain io::SendAll, which reports
            // EPIPE the same way and never returns Closed.
            if (outcome.status == IoStatus::Closed) outcome = IoResult{IoStatus::Failed, 0, EPIPE, {}};
            outcome.done = done;
            return outcome;
        }
        IoResult waited = WaitFor(m_state->fd, events, deadline);
        if (waited.status != IoStatus::Ok) {
            waited.done = done;
            return waited;
        }
    }
    return IoResult{IoStatus::Ok, done, 0, {}};
}

bool TlsStream::HasBufferedInput() const {
    // Bytes that OpenSSL has already taken from the socket are invisible to poll, so a caller that
    // polls the descriptor itself has to ask here too. The second test also counts a record that
    // is only partly in, so true does not promise that a read will yield data.
    return SSL_pending(m_state->ssl) > 0 || SSL_has_pending(m_state->ssl) == 1;
}

void TlsStream::Close() {
    // One SSL_shutdown tries to send the closing message and does not wait for the peer's. The
    // result is ignored, and the queue is cleared afterwards so that a failure here does not
    // colour the next operation on this thread. The socket stays open.
    ERR_clear_error();
    (void)SSL_shutdown(m_state->ssl);
    ERR_clear_error();
}

}  // namespace tls
}  // namespace ovexctl
