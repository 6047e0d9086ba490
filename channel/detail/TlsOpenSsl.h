#pragma once
// What the three parts of the channel's TLS share below their interface
// (Tls.h): OpenSSL's error queue in words, the context, the socket BIO and
// the checks of the peer's certificate. Internal to the channel library:
// only TlsContext.cpp (context and files), TlsStream.cpp (the stream) and
// TlsPeer.cpp (peer verification and the allow-list) include it.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "Tls.h"

namespace ovexctl {
namespace tls {

// An SSL_CTX, freed with the object (TlsContext.cpp makes them).
class Context {
public:
    explicit Context(SSL_CTX* ctx) : m_ctx(ctx) {}
    ~Context() { SSL_CTX_free(m_ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    SSL_CTX* Get() const { return m_ctx; }

private:
    SSL_CTX* m_ctx;
};

// The text of the oldest error on OpenSSL's queue, or fallback; clears the
// queue so that the next operation starts clean.
std::string TakeSslError(const std::string& fallback);

// The BIO method of a socket that never blocks and never raises SIGPIPE
// (TlsStream.cpp); null when OpenSSL cannot make one.
BIO_METHOD* SocketMethod();

// Peer verification (TlsPeer.cpp). The verify callback of every context
// notes the first reason a peer's certificate was refused in the
// std::string that NotesIndex() names on the connection.
int NotesIndex();
int VerifyCallback(int ok, X509_STORE_CTX* store);
// The subject of a certificate in RFC 2253 form, "(none)" without one.
std::string SubjectText(const X509* cert);
// Whether the certificate matches one of the (checked) allow-list entries.
bool CertificateAllowed(X509* cert, const std::vector<std::string>& entries);

}  // namespace tls
}  // namespace ovexctl
