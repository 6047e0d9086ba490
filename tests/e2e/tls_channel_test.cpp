// The example host and the controller over TCP with mutual TLS, as separate
// processes: a host serving a Unix socket and a tls:// address at once, the
// controller's certificate from its options or its environment, and the
// refusals a wrongly set up controller gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/DrillFixture.h"
#include "support/TestPki.h"

namespace e2e {
namespace {

// Gives each test a running host and three certificates from one TestPki. Since the stranger's
// certificate has the same issuer as the controller's, the two differ in name, and a refusal of
// the stranger comes from the allow-list rather than from an unknown issuer.
class TlsDrill : public DrillFixture {
protected:
    void SetUp() override {
        m_pki = std::make_unique<testsupport::TestPki>(Dir(), "DrillCA");
        testsupport::CertProfile host;
        host.commonName = "host1";
        host.altNames = {"DNS:localhost", "IP:127.0.0.1"};
        m_host = m_pki->Issue("host1", host);
        testsupport::CertProfile controller;
        controller.commonName = "controller";
        m_controller = m_pki->Issue("controller", controller);
        testsupport::CertProfile stranger;
        stranger.commonName = "stranger";
        m_stranger = m_pki->Issue("stranger", stranger);
    }

    // Starts host1 on its Unix socket and on a free TLS port of 127.0.0.1;
    // returns the TLS address the host says it serves.
    std::string StartTlsHost() {
        // Port 0 lets the system pick a free port, so runs side by side do not collide; the real
        // number is known only from the host's output. CN=controller is the one client name
        // admitted.
        const std::vector<std::string> args = {
            "--listen", Socket("host1"), "--listen", "tls://127.0.0.1:0", "--tls-cert", m_host.certFile,
            "--tls-key", m_host.keyFile, "--tls-ca", m_host.caFile, "--allow-client", "CN=controller",
            "--db", Db(), "--name", "host1", "--proc-id", "101", "--proc-handle", "101", "--workers", "2",
            "--rows-per-function", std::to_string(kRowsPerUnit), "--pause-ms", "10", "--trace-file",
            TraceFile("host1")};
        auto process = std::make_unique<Process>(DBBACKUP_HOST_BIN, args, m_dir.File("host1.out"),
                                                 m_dir.File("host1.err"), m_env);
        // Kept in the fixture because the local pointer would otherwise destroy the Process when
        // this function returns, while the test still needs the host.
        m_hosts["host1"] = std::move(process);
        // The host names the port it was given on its "serving ..." line.
        const std::string prefix = "tls://127.0.0.1:";
        std::string err;
        std::string address;
        // Another process writes the file, so each try reads it afresh from the start, and a line
        // that is incomplete now is simply looked at again.
        const bool up = Eventually(std::chrono::seconds(20), [&] {
            err = testsupport::ReadWholeFile(m_dir.File("host1.err"));
            const std::size_t serving = err.find("serving ");
            // Searching from "serving " onwards skips an earlier mention of the same prefix. When
            // the word is absent, npos is passed on and the next check rejects it.
            const std::size_t at = serving == std::string::npos ? serving : err.find(prefix, serving);
            if (at == std::string::npos) return false;
            // Digits that reach the end of the text may be a port still being written, so they
            // count as not ready; no digit at all is refused too. With the 16-character prefix at
            // 40 and port 43817, end is 61 and the address is the 21 characters from 40.
            const std::size_t end = err.find_first_not_of("0123456789", at + prefix.size());
            if (end == std::string::npos || end == at + prefix.size()) return false;
            address = err.substr(at, end - at);
            return true;
        });
        // An ASSERT cannot be used in a function that returns a value. After a timeout the address
        // stays empty, which is why every caller asserts that it is not.
        EXPECT_TRUE(up) << "host1 did not come up: " << err;
        return address;
    }

    std::vector<std::string> TlsOptions(const ovexctl::TlsFiles& files) const {
        return {"--tls-cert", files.certFile, "--tls-key", files.keyFile, "--tls-ca", files.caFile};
    }

    std::unique_ptr<testsupport::TestPki> m_pki;
    ovexctl::TlsFiles m_host;
    ovexctl::TlsFiles m_controller;
    ovexctl::TlsFiles m_stranger;
};

TEST_F(TlsDrill, HostServesUnixSocketAndTlsAtOnce) {
    const std::string address = StartTlsHost();
    ASSERT_FALSE(address.empty());
    // Both names lead to the same host process, so one status run shows that neither listener
    // shuts out the other.
    std::vector<std::string> args = {"status", "--socket", "host1-tls=" + address, "--socket",
                                     "host1-unix=" + Socket("host1")};
    for (const std::string& option : TlsOptions(m_controller)) args.push_back(option);
    const CtlResult status = RunCtl(args, "status");
    EXPECT_EQ(status.code, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("host1-tls (" + address + "): reachable; clean-environment served, cancel served"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("host1-unix (" + Socket("host1") + "): reachable"), std::string::npos) << status.out;
}

TEST_F(TlsDrill, BackupOverTlsWithTheCertificateFromTheEnvironment) {
    const std::string address = StartTlsHost();
    ASSERT_FALSE(address.empty());
    // The command line below carries no TLS option, so the backup can succeed only if the
    // controller takes its files from these variables.
    m_env["DBBACKUPCTL_TLS_CERT"] = m_controller.certFile;
    m_env["DBBACKUPCTL_TLS_KEY"] = m_controller.keyFile;
    m_env["DBBACKUPCTL_TLS_CA"] = m_controller.caFile;
    const CtlResult backup =
        RunCtl({"backup", "--db", Db(), "--out", Out(), "--json", "--socket", "host1=" + address}, "backup");
    ASSERT_EQ(backup.code, 0) << backup.out << backup.err;
    const nlohmann::json report = nlohmann::json::parse(backup.out);
    EXPECT_EQ(report["result"], "ok");
    // Asserted before the elements are read, because indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(report["hosts"].size(), 1u);
    EXPECT_EQ(report["hosts"][0]["socket"], address);
    EXPECT_EQ(report["hosts"][0]["cancel"], "sent") << backup.out;
    EXPECT_TRUE(FileExists(Out()));
}

// What the controller is told, and the host traces, when the controller is
// not set up to reach a TLS host.
TEST_F(TlsDrill, ControllerSetUpWronglyIsToldWhy) {
    const std::string address = StartTlsHost();
    ASSERT_FALSE(address.empty());

    // With no TLS setting at all the command still runs and reports the host as unreachable on its
    // standard output, with status 1.
    const CtlResult none = RunCtl({"status", "--socket", address}, "none");
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.out.find("unreachable: " + address + " needs the controller's certificate"), std::string::npos)
        << none.out;

    // One option out of three is a usage error instead: status 2, with stderr naming each missing
    // option beside its variable.
    const CtlResult partial = RunCtl({"status", "--socket", address, "--tls-cert", m_controller.certFile}, "partial");
    EXPECT_EQ(partial.code, 2);
    EXPECT_NE(partial.err.find("missing --tls-key (or DBBACKUPCTL_TLS_KEY), --tls-ca (or DBBACKUPCTL_TLS_CA)"),
              std::string::npos)
        << partial.err;

    std::vector<std::string> args = {"status", "--socket", address};
    for (const std::string& option : TlsOptions(m_stranger)) args.push_back(option);
    const CtlResult stranger = RunCtl(args, "stranger");
    EXPECT_EQ(stranger.code, 1) << stranger.out;
    EXPECT_NE(stranger.out.find("not on the allow-list"), std::string::npos) << stranger.out;
    // The host writes its trace in its own process, perhaps after the controller has ended, so the
    // line is waited for.
    const bool traced = Eventually(std::chrono::seconds(10), [&] {
        return testsupport::ReadWholeFile(TraceFile("host1")).find("(CN=stranger) refused") != std::string::npos;
    });
    EXPECT_TRUE(traced) << testsupport::ReadWholeFile(TraceFile("host1"));
}

}  // namespace
}  // namespace e2e
