#pragma once
// Certificates made at test time with OpenSSL: a CA and certificates it
// signs, written as PEM files into a directory (certificates mode 0644, keys
// 0600, whatever the umask). EC P-256 keys, so that making them takes
// milliseconds. Nothing here is kept.
#include <string>
#include <vector>

#include "channel/TlsFiles.h"

namespace testsupport {

struct CertProfile {
    std::string commonName;
    // Subject alternative names: "DNS:name", "IP:address", "email:addr",
    // "URI:uri", "RID:1.2.3", "otherName:OID;UTF8:text" (a UPN is
    // "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@realm"), "dirName:CN=a,O=b"
    // or "ediPartyName:text".
    std::vector<std::string> altNames;
    // Validity relative to now, in seconds.
    long notBeforeSeconds = -3600;
    long notAfterSeconds = 24 * 3600;
};

class TestPki {
public:
    // Makes the CA ("CN=<caName>") in dir, as dir/<caName>-ca.pem.
    TestPki(const std::string& dir, const std::string& caName);
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& CaFile() const { return m_caFile; }

    // A certificate signed by this CA, as dir/<name>.pem and dir/<name>.key;
    // the files to use it with this CA's bundle.
    ovexctl::TlsFiles Issue(const std::string& name, const CertProfile& profile);

    // SHA-256 fingerprint of a certificate file, as hex with colons.
    static std::string Fingerprint(const std::string& certFile);

    struct Impl;

private:
    Impl* m_impl;
    std::string m_caFile;
};

}  // namespace testsupport
