/*
 * Builds a small certificate authority with OpenSSL and issues certificates from it as PEM files.
 * The constructor makes the self-signed CA and writes its certificate; Issue then makes a new key
 * and a certificate signed with the CA's key, which stays in memory in Impl and is not written
 * out. Both fill in a certificate in the same order: fields, issuer name, extensions, and the
 * signature last, since it covers everything before it. The CA and its certificates draw their
 * serial numbers from one counter.
 */
#include "support/TestPki.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace testsupport {

namespace {

EVP_PKEY* NewKey() {
    // The caller owns the key. X509_set_pubkey does not take that ownership over, so key and
    // certificate are each freed on their own.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("cannot make a key");
    return key;
}

// The value is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. For the CA's own extensions the same certificate is passed as cert and issuer.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context lets a value be computed from a certificate: "hash" for the subject key
    // identifier is taken from cert's public key, so the key must be set before this runs.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad extension " + value);
    // Position -1 appends. X509_add_ext stores a copy, so ext is still owned here and has to be
    // freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller owns, still without issuer name and extensions.
// notBefore and notAfter are seconds from now and may be negative: -3600 makes it valid since an
// hour ago.
X509* NewCert(EVP_PKEY* key, const std::string& cn, long serial, long notBefore, long notAfter) {
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return cert;
}

// Mode 0644 whatever the umask: a CA bundle that group or others may
// change is refused.
void WriteCert(const std::string& path, X509* cert) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The mode given to open is cut by the umask and applies to a new file only; fchmod sets it in
    // both cases.
    if (fd >= 0) (void)::fchmod(fd, 0644);
    FILE* out = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (out == nullptr || PEM_write_X509(out, cert) != 1) throw std::runtime_error("cannot write " + path);
    std::fclose(out);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
    // A umask can only take bits away from 0600, so a key file created here gives group and others
    // no access without an fchmod.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE* out = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    // No cipher and no passphrase: the key is written unencrypted, so it can be loaded without a
    // prompt.
    if (out == nullptr || PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("cannot write " + path);
    }
    std::fclose(out);
}

// One subject alternative name from its text: what the OpenSSL
// configuration syntax takes ("DNS:x", "IP:x", "email:x", "URI:x",
// "RID:1.2.3", "otherName:OID;UTF8:text"), and two it cannot take without a
// configuration file: "dirName:CN=a,O=b" and "ediPartyName:text".
GENERAL_NAME* NewAltName(const std::string& text, X509V3_CTX* ctx) {
    // Only the first colon separates type and value, so "IP:::1" gives "IP" and "::1".
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) throw std::runtime_error("bad alternative name " + text);
    const std::string type = text.substr(0, colon);
    const std::string value = text.substr(colon + 1);
    if (type == "dirName") {
        X509_NAME* dir = X509_NAME_new();
        std::size_t start = 0;
        // "CN=a,O=b" adds CN=a from offsets 0 to 4, then O=b from 5 to 8; start becomes 9 and the
        // loop ends. A value therefore cannot contain a comma.
        while (start < value.size()) {
            std::size_t end = value.find(',', start);
            if (end == std::string::npos) end = value.size();
            const std::string part = value.substr(start, end - start);
            const std::size_t eq = part.find('=');
            if (eq == std::string::npos ||
                X509_NAME_add_entry_by_txt(dir, part.substr(0, eq).c_str(), MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1), -1, -1,
                                           0) != 1) {
                X509_NAME_free(dir);
                throw std::runtime_error("bad dirName " + value);
            }
            start = end + 1;
        }
        GENERAL_NAME* name = GENERAL_NAME_new();
        // The set0 call hands dir over to name, which frees it later.
        GENERAL_NAME_set0_value(name, GEN_DIRNAME, dir);
        return name;
    }
    if (type == "ediPartyName") {
        EDIPARTYNAME* party = EDIPARTYNAME_new();
        ASN1_STRING_free(party->partyName);  // EDIPARTYNAME_new made one already
        party->partyName = ASN1_UTF8STRING_new();
        ASN1_STRING_set(party->partyName, value.data(), static_cast<int>(value.size()));
        GENERAL_NAME* name = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(name, GEN_EDIPARTY, party);
        return name;
    }
    // conf only borrows the two strings, which outlive the call.
    CONF_VALUE conf{};
    conf.name = const_cast<char*>(type.c_str());
    conf.value = const_cast<char*>(value.c_str());
    GENERAL_NAME* name = v2i_GENERAL_NAME(nullptr, ctx, &conf);
    if (name == nullptr) throw std::runtime_error("bad alternative name " + text);
    return name;
}

void AddAltNames(X509* cert, X509* issuer, const std::vector<std::string>& texts) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    // NewAltName throws on bad text; the names already pushed are then freed together with the
    // list.
    try {
        for (const std::string& text : texts) sk_GENERAL_NAME_push(names, NewAltName(text, &ctx));
    } catch (...) {
        GENERAL_NAMES_free(names);
        throw;
    }
    // The list is encoded into the certificate, so it is freed whether or not this succeeds. All
    // names go into one extension, because a certificate may not carry the same extension twice.
    const int rc = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
    if (rc != 1) throw std::runtime_error("cannot add the alternative names");
}

}  // namespace

// Owns the CA's key and certificate until the destructor. serial is the next number to hand out:
// the CA takes 1, the first issued certificate 2.
struct TestPki::Impl {
    std::string dir;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    long serial = 1;
};

TestPki::TestPki(const std::string& dir, const std::string& caName) : m_impl(new Impl) {
    m_impl->dir = dir;
    m_impl->key = NewKey();
    m_impl->cert = NewCert(m_impl->key, caName, m_impl->serial++, -3600, 10 * 24 * 3600);
    // Issuer equal to subject, together with signing by its own key, makes this a self-signed
    // root.
    X509_set_issuer_name(m_impl->cert, X509_get_subject_name(m_impl->cert));
    AddExtension(m_impl->cert, m_impl->cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(m_impl->cert, m_impl->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(m_impl->cert, m_impl->cert, NID_subject_key_identifier, "hash");
    X509_sign(m_impl->cert, m_impl->key, EVP_sha256());
    m_caFile = dir + "/" + caName + "-ca.pem";
    WriteCert(m_caFile, m_impl->cert);
}

TestPki::~TestPki() {
    X509_free(m_impl->cert);
    EVP_PKEY_free(m_impl->key);
    delete m_impl;
}

ovexctl::TlsFiles TestPki::Issue(const std::string& name, const CertProfile& profile) {
    EVP_PKEY* key = NewKey();
    X509* cert = NewCert(key, profile.commonName, m_impl->serial++, profile.notBeforeSeconds, profile.notAfterSeconds);
    X509_set_issuer_name(cert, X509_get_subject_name(m_impl->cert));
    AddExtension(cert, m_impl->cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, m_impl->cert, NID_key_usage, "critical,digitalSignature");
    // Both purposes, so that one certificate can stand at either end of a mutual TLS connection.
    AddExtension(cert, m_impl->cert, NID_ext_key_usage, "serverAuth,clientAuth");
    // With no names given, the extension is left out altogether rather than added empty.
    if (!profile.altNames.empty()) AddAltNames(cert, m_impl->cert, profile.altNames);
    X509_sign(cert, m_impl->key, EVP_sha256());
    ovexctl::TlsFiles files;
    files.certFile = m_impl->dir + "/" + name + ".pem";
    files.keyFile = m_impl->dir + "/" + name + ".key";
    files.caFile = m_caFile;
    WriteCert(files.certFile, cert);
    WriteKey(files.keyFile, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
}

// The digest covers the certificate's DER encoding, not the PEM text. Its 32 bytes become 64 hex
// digits and 31 colons, 95 characters.
std::string TestPki::Fingerprint(const std::string& certFile) {
    FILE* in = std::fopen(certFile.c_str(), "r");
    if (in == nullptr) throw std::runtime_error("cannot read " + certFile);
    X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), digest, &len);
    X509_free(cert);
    std::string hex;
    char byte[4];
    for (unsigned int i = 0; i < len; ++i) {
        // A colon goes before each byte but the first: 0A then FF gives "0A:FF". The longest piece
        // is three characters and the terminator, which fills byte.
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : ":%02X", digest[i]);
        hex += byte;
    }
    return hex;
}

}  // namespace testsupport
