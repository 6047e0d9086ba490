// Peer verification of the channel's TLS: why a certificate was refused
// (noted by the verify callback), who the peer is (subject, subject
// alternative names, fingerprint) and whether the allow-list names it.
#include <arpa/inet.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "channel/detail/Tls.h"
#include "channel/detail/TlsOpenSsl.h"

namespace ovexctl {
namespace tls {

namespace {

std::string NameText(const X509_NAME* name) {
    if (name == nullptr) return "(none)";
    BIO* mem = BIO_new(BIO_s_mem());
    if (mem == nullptr) return "(unknown)";
    X509_NAME_print_ex(mem, name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long len = BIO_get_mem_data(mem, &data);
    std::string text(data != nullptr && len > 0 ? std::string(data, static_cast<std::size_t>(len)) : "");
    BIO_free(mem);
    return text;
}

std::string Lower(std::string text) {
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
    if (X509_digest(cert, EVP_sha256(), digest, &len) != 1) return "";
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xF]);
    }
    return hex;
}

// One allow-list entry, read: what it names and the value to compare.
struct AllowEntry {
    enum class Kind { Fingerprint, San, Subject };
    Kind kind = Kind::Subject;
    const char* sanPrefix = nullptr;  // San: which of kSanPrefixes
    std::string value;                // Fingerprint: 64 hex digits; San: after the prefix; Subject: the entry
    bool wellFormed = false;
};

// Reads an entry as CheckAllowList and CertificateAllowed both take it: a
// "sha256:" prefix (any case) makes a fingerprint, a SAN prefix (any case)
// a subject alternative name, anything else a subject, which must hold an
// '=' at least.
AllowEntry ReadEntry(const std::string& entry) {
    AllowEntry read;
    if (StartsWithNoCase(entry, "sha256:")) {
        read.kind = AllowEntry::Kind::Fingerprint;
        read.value = FingerprintHex(entry.substr(7));
        read.wellFormed = !read.value.empty();
        return read;
    }
    for (const char* prefix : kSanPrefixes) {
        if (!StartsWithNoCase(entry, prefix)) continue;
        read.kind = AllowEntry::Kind::San;
        read.sanPrefix = prefix;
        read.value = entry.substr(std::strlen(prefix));
        read.wellFormed = !read.value.empty();
        return read;
    }
    read.value = entry;
    read.wellFormed = entry.find('=') != std::string::npos;
    return read;
}

// What a certificate shows of itself, for matching entries against.
struct PeerIdentity {
    std::string subject;
    std::vector<std::string> sans;
    std::string fingerprint;
};

bool Matches(const AllowEntry& entry, const PeerIdentity& peer) {
    switch (entry.kind) {
        case AllowEntry::Kind::Fingerprint:
            return !peer.fingerprint.empty() && entry.value == peer.fingerprint;
        case AllowEntry::Kind::San: {
            const std::size_t n = std::strlen(entry.sanPrefix);
            // Host names compare without regard to case; the others exactly.
            const bool dns = std::strcmp(entry.sanPrefix, "DNS:") == 0;
            for (const std::string& san : peer.sans) {
                if (!StartsWithNoCase(san, entry.sanPrefix)) continue;
                if (dns ? Lower(san.substr(n)) == Lower(entry.value) : san.substr(n) == entry.value) return true;
            }
            return false;
        }
        case AllowEntry::Kind::Subject:
            return entry.value == peer.subject;
    }
    return false;
}

}  // namespace

std::string SubjectText(const X509* cert) {
    return cert == nullptr ? "(none)" : NameText(X509_get_subject_name(cert));
}

// Why the peer's certificate was refused, noted by the verify callback on
// the connection (the first failure only: later ones follow from it).
int NotesIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int VerifyCallback(int ok, X509_STORE_CTX* store) {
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

bool CheckAllowList(const std::vector<std::string>& entries, std::string& error) {
    for (const std::string& entry : entries) {
        if (!ReadEntry(entry).wellFormed) {
            error = "allow-list entry '" + entry +
                    "' is neither a subject (CN=...), a subject alternative name (DNS:, email:, URI:, IP:) "
                    "nor a SHA-256 fingerprint (sha256:64 hex digits)";
            return false;
        }
    }
    error.clear();
    return true;
}

bool CertificateAllowed(X509* cert, const std::vector<std::string>& entries) {
    if (cert == nullptr) return false;
    const PeerIdentity peer{SubjectText(cert), SanTexts(cert), Sha256Hex(cert)};
    for (const std::string& entry : entries) {
        if (Matches(ReadEntry(entry), peer)) return true;
    }
    return false;
}

}  // namespace tls
}  // namespace ovexctl
