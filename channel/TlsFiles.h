#pragma once
// Certificates of a TLS end of the control channel (tls://HOST:PORT, see
// ControlAddress.h). Both ends present a certificate and verify the
// other's against their CA bundle; only TLS 1.3 is spoken, and there is no
// session resumption, so every connection proves both identities afresh.
#include <string>

namespace ovexctl {

struct TlsFiles {
    // PEM: this end's certificate, followed by any intermediate certificates.
    // Like the CA bundle, read without blocking and refused when it is not a
    // regular file (a FIFO, a device) or larger than 4 MiB.
    std::string certFile;
    // PEM private key of that certificate. Refused when its mode gives group
    // or others any access, when it is not a regular file (a symlink is not
    // followed), or when it belongs to a user other than the process's
    // effective user or root.
    std::string keyFile;
    // PEM bundle of the CA certificates the peer's certificate must chain to.
    // It decides whom this end trusts, so it is refused as well when group or
    // others may write it, or when it belongs to a user other than the
    // process's effective user or root.
    std::string caFile;
};

}  // namespace ovexctl
