// TLS contexts of the channel and the files they are made from: this end's
// certificate chain, its private key and the CA bundle, each read as an
// operator-named file is (bounded, never blocking), the key and the bundle
// also checked for who may read or change them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>

#include "channel/detail/RegularFile.h"
#include "channel/detail/SocketIo.h"
#include "channel/detail/Tls.h"
#include "channel/detail/TlsOpenSsl.h"

namespace ovexctl {
namespace tls {

std::string TakeSslError(const std::string& fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

namespace {

// A private key file is small; anything larger is not one.
constexpr std::size_t kMaxKeyFile = 1u << 20;

// A descriptor closed when it goes out of scope.
class OpenFile {
public:
    explicit OpenFile(int fd) : m_fd(fd) {}
    ~OpenFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A key file may be used when it is a regular file, only its owner may
// access it, that owner is this process's user or root, and it is small
// enough to be a key; error says which it is not.
bool KeyFileAcceptable(int fd, const std::string& path, struct stat& st, std::string& error) {
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "the private key " + path + " is not a regular file";
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        error = "the private key " + path + " may be accessed by group or others (mode " + ModeText(st.st_mode) +
                "); allow its owner only (chmod 600)";
        return false;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        error = "the private key " + path + " belongs to uid " + std::to_string(st.st_uid) +
                ", neither this process's user nor root";
        return false;
    }
    if (static_cast<std::size_t>(st.st_size) > kMaxKeyFile) {
        error = "the private key " + path + " is too large to be one";
        return false;
    }
    return true;
}

// Up to size bytes of the file; fewer when it ends or a read fails.
std::string ReadUpTo(int fd, std::size_t size) {
    std::string text(size, '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, &text[done], text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return text;
}

// Reads the private key after checking who may read or change the file.
// The key's text is wiped once OpenSSL has parsed it.
EVP_PKEY* LoadPrivateKey(const std::string& path, std::string& error) {
    std::string text;
    {
        const OpenFile file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (file.Get() < 0) {
            error = "cannot open the private key " + path + ": " + io::ErrnoText(errno);
            return nullptr;
        }
        struct stat st {};
        if (!KeyFileAcceptable(file.Get(), path, st, error)) return nullptr;
        text = ReadUpTo(file.Get(), static_cast<std::size_t>(st.st_size));
    }
    BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    EVP_PKEY* key = mem != nullptr ? PEM_read_bio_PrivateKey(mem, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(mem);
    OPENSSL_cleanse(&text[0], text.size());
    if (key == nullptr) error = "no private key in " + path + ": " + TakeSslError("not PEM");
    return key;
}

// The CA bundle decides whom this end trusts: refused when group or others
// may change it or when it belongs to another user than this process's or
// root. error reads "PATH: why".
bool TrustAnchorsAcceptable(const struct stat& st, const std::string& path, std::string& error) {
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = path + ": group or others may change it (mode " + ModeText(st.st_mode) +
                "); allow only its owner to write it (chmod go-w)";
        return false;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        error = path + ": belongs to uid " + std::to_string(st.st_uid) + ", neither this process's user nor root";
        return false;
    }
    return true;
}

// The whole file, refused when it holds more than
// files::kMaxOperatorFileBytes. error reads "PATH: why".
bool ReadBounded(int fd, const std::string& path, std::string& text, std::string& error) {
    std::string data;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = path + ": " + io::ErrnoText(errno);
            return false;
        }
        if (got == 0) break;
        if (data.size() + static_cast<std::size_t>(got) > files::kMaxOperatorFileBytes) {
            error = path + ": larger than " + std::to_string(files::kMaxOperatorFileBytes) + " bytes, refused";
            return false;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    text = std::move(data);
    return true;
}

// Reads a certificate file or CA bundle that an operator named: opened
// without blocking (a FIFO or device is refused, never waited on), a
// regular file only, at most files::kMaxOperatorFileBytes. With
// trustAnchors (the CA bundle) it is checked as TrustAnchorsAcceptable
// says. error reads "PATH: why".
bool ReadPemFile(const std::string& path, bool trustAnchors, std::string& text, std::string& error) {
    const dbbackup::Result<int> opened = files::OpenRegularFile(path, files::Symlinks::Follow);
    if (!opened.ok()) {
        error = opened.status().message();
        return false;
    }
    const OpenFile file(*opened);
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) {
        error = path + ": " + io::ErrnoText(errno);
        return false;
    }
    if (trustAnchors && !TrustAnchorsAcceptable(st, path, error)) return false;
    return ReadBounded(file.Get(), path, text, error);
}

// True when the last error on OpenSSL's queue only says that the PEM text
// holds no further object (the end of a list); clears the queue then.
bool OnlyEndOfPem() {
    const unsigned long code = ERR_peek_last_error();
    if (code == 0 || (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE)) {
        ERR_clear_error();
        return true;
    }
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
    if (certificates == 0) {
        error = path + ": no certificate in it";
        return false;
    }
    ERR_clear_error();
    return true;
}

// A context that speaks TLS 1.3 only, keeps no sessions and issues no
// tickets: every connection proves both identities afresh.
std::shared_ptr<Context> NewTls13Context(bool server, std::string& error) {
    if (SocketMethod() == nullptr) {
        error = "cannot set up TLS: " + TakeSslError("out of memory");
        return nullptr;
    }
    SSL_CTX* raw = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (raw == nullptr) {
        error = "cannot set up TLS: " + TakeSslError("out of memory");
        return nullptr;
    }
    auto context = std::make_shared<Context>(raw);
    SSL_CTX* ctx = context->Get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (server) SSL_CTX_set_num_tickets(ctx, 0);
    return context;
}

// This end's identity: its certificate chain and the private key that fits it.
bool UseOwnIdentity(SSL_CTX* ctx, const TlsFiles& files, std::string& error) {
    if (!UseCertificateChain(ctx, files.certFile, error)) {
        error = "cannot load the certificate " + error;
        return false;
    }
    EVP_PKEY* key = LoadPrivateKey(files.keyFile, error);
    if (key == nullptr) return false;
    const bool keyUsed = SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    if (!keyUsed || SSL_CTX_check_private_key(ctx) != 1) {
        error = "the private key " + files.keyFile + " does not fit the certificate " + files.certFile + ": " +
                TakeSslError("mismatch");
        return false;
    }
    return true;
}

// Whom this end trusts: the CA bundle, and the peer's certificate verified
// against it (a server requires one).
bool UseTrust(SSL_CTX* ctx, const std::string& caFile, bool server, std::string& error) {
    if (!UseCaBundle(ctx, caFile, server, error)) {
        error = "cannot load the CA bundle " + error;
        return false;
    }
    SSL_CTX_set_verify(ctx, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
                       VerifyCallback);
    return true;
}

std::shared_ptr<Context> MakeContext(const TlsFiles& files, bool server, std::string& error) {
    ERR_clear_error();
    if (files.certFile.empty() || files.keyFile.empty() || files.caFile.empty()) {
        error = "TLS needs a certificate, its private key and a CA bundle";
        return nullptr;
    }
    std::shared_ptr<Context> context = NewTls13Context(server, error);
    if (!context || !UseOwnIdentity(context->Get(), files, error) ||
        !UseTrust(context->Get(), files.caFile, server, error)) {
        return nullptr;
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

}  // namespace tls
}  // namespace ovexctl
