// The control channel over TCP with mutual TLS: addresses, the good client,
// every refusal (each traced on the host while a good client is served),
// malformed frames inside TLS, the slot for a new controller, and the
// checks on certificate files and allow-lists at start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/frameutil/TraceSink.h"
#include "channel/ControlAddress.h"
#include "channel/ControlFrame.h"
#include "channel/ControlClient.h"
#include "channel/ControlServer.h"
#include "platform/testing/CaptureTraceSink.h"
#include "support/ChannelTrace.h"
#include "support/Eventually.h"
#include "support/ScratchDir.h"
#include "support/TestPki.h"
#include "support/StatusText.h"

namespace {

using namespace std::chrono_literals;
using ovexctl::ControlAddress;
using ovexctl::ControlClient;
using ovexctl::ControlReply;
using ovexctl::ControlServer;
using ovexctl::TlsFiles;
using testsupport::CertProfile;
using testsupport::ScratchDir;
using testsupport::TestPki;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kPatience = 20s;
constexpr std::uint32_t kEcho = 0x10;
constexpr std::uint32_t kErrUnknownCmd = 1;

Bytes ToBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string ToString(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

Bytes Frame(std::uint32_t code, const Bytes& body) {
    Bytes frame;
    std::string error;
    EXPECT_TRUE(testsupport::Ok(ovexctl::EncodeFrame(code, body.data(), body.size(), frame), error)) << error;
    return frame;
}

Bytes Header(std::uint32_t magic, std::uint32_t code, std::uint32_t length) {
    Bytes out;
    for (std::uint32_t v : {magic, code, length}) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    return out;
}

// The waits of these tests: up to kPatience, asking every 5 ms.
bool WaitUntil(const std::function<bool()>& condition) { return dbftest::Eventually(condition, kPatience, 5ms); }

// The send and receive queues of the TCP socket from 127.0.0.1:local to
// 127.0.0.1:remote, as the kernel lists them; nothing when it has none.
std::optional<std::pair<unsigned long, unsigned long>> TcpQueues(std::uint16_t local, std::uint16_t remote) {
    FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr) return std::nullopt;
    char line[512];
    std::optional<std::pair<unsigned long, unsigned long>> found;
    while (std::fgets(line, sizeof line, table) != nullptr) {
        unsigned long localAddr = 0, remoteAddr = 0, tx = 0, rx = 0;
        unsigned localPort = 0, remotePort = 0, state = 0;
        if (std::sscanf(line, " %*d: %8lX:%4X %8lX:%4X %2X %8lX:%8lX", &localAddr, &localPort, &remoteAddr,
                        &remotePort, &state, &tx, &rx) == 7 &&
            localPort == local && remotePort == remote) {
            found = std::make_pair(tx, rx);
        }
    }
    std::fclose(table);
    return found;
}

std::uint16_t PortOf(const std::string& address) {
    ControlAddress parsed;
    std::string error;
    EXPECT_TRUE(testsupport::Got(ovexctl::ParseControlAddress(address), parsed, error)) << error;
    return parsed.port;
}

// A TCP connection to 127.0.0.1, with TLS by hand when asked (so that a
// test can leave out the client certificate, send any bytes inside TLS or
// never finish a handshake). Blocking, with receive and send timeouts.
class RawTcp {
public:
    explicit RawTcp(std::uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{20, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawTcp() {
        SSL_free(m_ssl);
        SSL_CTX_free(m_ctx);
        if (m_fd >= 0) ::close(m_fd);
    }
    RawTcp(const RawTcp&) = delete;
    RawTcp& operator=(const RawTcp&) = delete;

    bool Connected() const { return m_connected; }

    // TLS 1.3 handshake verifying the host against ca; with a certificate
    // only when files has one.
    bool StartTls(const std::string& ca, const TlsFiles* files) {
        m_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_3_VERSION);
        SSL_CTX_load_verify_locations(m_ctx, ca.c_str(), nullptr);
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        if (files != nullptr) {
            SSL_CTX_use_certificate_chain_file(m_ctx, files->certFile.c_str());
            SSL_CTX_use_PrivateKey_file(m_ctx, files->keyFile.c_str(), SSL_FILETYPE_PEM);
        }
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, m_fd);
        return SSL_connect(m_ssl) == 1;
    }

    // The TLS record(s) that sending plain would put on the wire, made
    // without sending them, so that a test can send them in pieces.
    Bytes Seal(const Bytes& plain) {
        BIO* socketBio = SSL_get_wbio(m_ssl);
        BIO_up_ref(socketBio);
        BIO* mem = BIO_new(BIO_s_mem());
        SSL_set0_wbio(m_ssl, mem);
        Bytes sealed;
        if (SSL_write(m_ssl, plain.data(), static_cast<int>(plain.size())) > 0) {
            char* data = nullptr;
            const long len = BIO_get_mem_data(mem, &data);
            sealed.assign(data, data + len);
        }
        SSL_set0_wbio(m_ssl, socketBio);
        return sealed;
    }

    // Bytes as they are, past TLS.
    bool SendRaw(const Bytes& bytes) {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    std::uint16_t LocalPort() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    bool Send(const Bytes& bytes) {
        if (m_ssl != nullptr) return SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    Bytes Read(std::size_t n) {
        Bytes out(n);
        std::size_t done = 0;
        while (done < n) {
            const int got = m_ssl != nullptr ? SSL_read(m_ssl, out.data() + done, static_cast<int>(n - done))
                                             : static_cast<int>(::recv(m_fd, out.data() + done, n - done, 0));
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        ERR_clear_error();
        out.resize(done);
        return out;
    }

    std::optional<ControlReply> ReadReply() {
        const Bytes head = Read(ovexctl::kFrameHeaderSize);
        ovexctl::FrameHeader header;
        std::string error;
        if (ovexctl::ParseFrameHeader(head.data(), head.size(), header, error) != 0) return std::nullopt;
        ControlReply reply;
        reply.code = header.code;
        reply.body = Read(header.length);
        if (reply.body.size() != header.length) return std::nullopt;
        return reply;
    }

    // True when the server ended the connection (end of stream, reset or a
    // TLS alert) without sending data.
    bool SeesEnd() {
        std::uint8_t byte;
        const int got = m_ssl != nullptr ? SSL_read(m_ssl, &byte, 1) : static_cast<int>(::recv(m_fd, &byte, 1, 0));
        const bool timedOut = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && m_ssl == nullptr;
        ERR_clear_error();
        return got <= 0 && !timedOut;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
};

class ControlTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);  // the raw client writes with write()
        m_trace = std::make_shared<FrameUtil::CaptureTraceSink>();
        FrameUtil::SetTraceSink(m_trace);
        m_pki = std::make_unique<TestPki>(m_dir.Path(), "TestCA");
        m_hostFiles = m_pki->Issue("host", CertProfile{"host1", {"DNS:host1.test", "IP:127.0.0.1"}});
        m_clientFiles = m_pki->Issue("controller", CertProfile{"controller", {"DNS:controller.test"}});
        m_unixPath = m_dir.File("control.sock");
    }
    void TearDown() override {
        m_server.reset();
        FrameUtil::SetTraceSink(nullptr);
    }

    ControlServer::Options Options() {
        ControlServer::Options options;
        options.dispatch = [](std::uint32_t code, const std::uint8_t* body, std::size_t len, Bytes& response,
                              std::string& error) -> std::uint32_t {
            if (code != kEcho) {
                error = "no command registered under code " + std::to_string(code);
                return kErrUnknownCmd;
            }
            response.assign(body, body + len);
            return 0;
        };
        options.tls = m_hostFiles;
        options.allowedClients = {"CN=controller"};
        return options;
    }

    // Serves on a free TLS port and the Unix socket at once.
    void StartServer(ControlServer::Options options) {
        m_server = std::make_unique<ControlServer>(std::move(options));
        std::string error;
        ASSERT_TRUE(testsupport::Ok(m_server->Start({"tls://127.0.0.1:0", m_unixPath}), error)) << error;
        const std::vector<std::string> served = m_server->Addresses();
        ASSERT_EQ(served.size(), 2u);
        EXPECT_EQ(served[1], m_unixPath);
        m_tlsAddress = served[0];
        m_port = PortOf(m_tlsAddress);
        ASSERT_NE(m_port, 0);
    }
    void StartServer() { StartServer(Options()); }

    std::vector<std::string> ServerLines(const std::string& text) const {
        std::vector<std::string> out;
        for (const std::string& line : m_trace->Texts(FrameUtil::TraceKind::Trace)) {
            if (line.rfind("[OvexControlServer] ", 0) == 0 && line.find(text) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }

    // One call on a new TLS connection with these files; the reply, or the
    // error text.
    std::string CallWith(const TlsFiles& files, const std::string& address, const std::string& body) {
        ControlReply reply;
        std::string error;
        if (!testsupport::Got(ovexctl::ControlCall(address, files, kEcho, ToBytes(body), kPatience), reply, error)) {
            return "error: " + error;
        }
        return std::to_string(reply.code) + ":" + reply.Text();
    }

    ScratchDir m_dir;
    testsupport::ChannelTraceToFrameTrace m_channelTrace;
    std::shared_ptr<FrameUtil::CaptureTraceSink> m_trace;
    std::unique_ptr<TestPki> m_pki;
    TlsFiles m_hostFiles;
    TlsFiles m_clientFiles;
    std::string m_unixPath;
    std::string m_tlsAddress;
    std::uint16_t m_port = 0;
    std::unique_ptr<ControlServer> m_server;
};

// A client on one kept TLS connection that calls until stopped, counting
// answers and failures: the good client served beside every refusal.
class GoodClient {
public:
    GoodClient(const TlsFiles& files, const std::string& address) {
        m_client.SetTls(files);
        std::string error;
        m_connected = testsupport::Ok(m_client.Connect(address, kPatience), error);
        EXPECT_TRUE(m_connected) << error;
        m_thread = std::thread([this] {
            while (!m_stop && m_connected) {
                ControlReply reply;
                std::string error;
                const bool ok = testsupport::Got(m_client.Call(kEcho, ToBytes("good"), kPatience), reply, error);
                if (ok && reply.code == 0 && reply.Text() == "good") {
                    ++m_answers;
                } else {
                    ++m_failures;
                    m_lastError = error;
                    break;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~GoodClient() { Stop(); }

    int Answers() const { return m_answers; }
    // Stops and tells how many calls failed.
    int Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_failures;
    }
    const std::string& LastError() const { return m_lastError; }

private:
    ControlClient m_client;
    bool m_connected = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answers{0};
    std::atomic<int> m_failures{0};
    std::string m_lastError;
    std::thread m_thread;
};

// ---------------------------------------------------------------------------
// Addresses

TEST(ControlAddressTest, ParsesPathsAndTlsAddressesAndSaysWhatIsWrong) {
    struct Case {
        const char* text;
        bool ok;
        ControlAddress::Kind kind;
        const char* hostOrPath;
        std::uint16_t port;
        const char* errorHas;
    };
    using K = ControlAddress::Kind;
    const Case cases[] = {
        {"/run/dbbackup/host1.sock", true, K::Unix, "/run/dbbackup/host1.sock", 0, ""},
        {"relative.sock", true, K::Unix, "relative.sock", 0, ""},
        {"./tcp://x", true, K::Unix, "./tcp://x", 0, ""},
        {"tls://backup-host1:7411", true, K::Tls, "backup-host1", 7411, ""},
        {"tls://10.0.0.5:1", true, K::Tls, "10.0.0.5", 1, ""},
        {"tls://[fd00::5]:65535", true, K::Tls, "fd00::5", 65535, ""},
        {"", false, K::Unix, "", 0, "empty address"},
        {"tcp://host:7411", false, K::Unix, "", 0, "unknown address scheme"},
        {"tls://host", false, K::Unix, "", 0, "no port"},
        {"tls://:7411", false, K::Unix, "", 0, "no host"},
        {"tls://host:0", false, K::Unix, "", 0, "from 1 to 65535"},
        {"tls://host:65536", false, K::Unix, "", 0, "from 1 to 65535"},
        {"tls://host:74x1", false, K::Unix, "", 0, "from 1 to 65535"},
        {"tls://host:", false, K::Unix, "", 0, "from 1 to 65535"},
        {"tls://fd00::5:7411", false, K::Unix, "", 0, "without brackets"},
        {"tls://[fd00::5:7411", false, K::Unix, "", 0, "unclosed"},
        {"tls://[fd00::5]7411", false, K::Unix, "", 0, "no port"},
        {"tls://ho st:7411", false, K::Unix, "", 0, "bad character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ControlAddress address;
        std::string error;
        ASSERT_EQ(testsupport::Got(ovexctl::ParseControlAddress(c.text), address, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(address.kind, c.kind);
        EXPECT_EQ(c.kind == K::Unix ? address.path : address.host, c.hostOrPath);
        EXPECT_EQ(address.port, c.port);
        EXPECT_EQ(address.Text(), c.text) << "the text form gives the address back";
        EXPECT_EQ(ovexctl::IsTlsAddress(c.text), c.kind == K::Tls);
    }
    ControlAddress any;
    std::string error;
    EXPECT_TRUE(testsupport::Got(ovexctl::ParseControlAddress("tls://127.0.0.1:0", true), any, error)) << "a server may ask for any port";
}

// ---------------------------------------------------------------------------
// Serving

TEST_F(ControlTlsTest, GoodClientIsServedOverTlsBesideTheUnixSocket) {
    StartServer();
    EXPECT_EQ(CallWith(m_clientFiles, m_tlsAddress, "over tls"), "0:over tls");

    // Several calls on one kept connection, and the Unix socket at the same time.
    ControlClient client;
    client.SetTls(m_clientFiles);
    std::string error;
    ASSERT_TRUE(testsupport::Ok(client.Connect(m_tlsAddress, kPatience), error)) << error;
    for (int i = 0; i < 3; ++i) {
        ControlReply reply;
        ASSERT_TRUE(testsupport::Got(client.Call(kEcho, ToBytes("call " + std::to_string(i)), kPatience), reply, error)) << error;
        EXPECT_EQ(reply.Text(), "call " + std::to_string(i));
    }
    ControlReply reply;
    ASSERT_TRUE(testsupport::Got(ovexctl::ControlCall(m_unixPath, kEcho, ToBytes("over unix"), kPatience), reply, error)) << error;
    EXPECT_EQ(reply.Text(), "over unix");
    EXPECT_TRUE(ServerLines("").empty()) << ServerLines("").front();
}

TEST_F(ControlTlsTest, AllowListTakesSubjectAltNameAndFingerprint) {
    const std::string fingerprint = TestPki::Fingerprint(m_clientFiles.certFile);
    std::string lowerNoColons;
    for (char c : fingerprint) {
        if (c != ':') lowerNoColons.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    struct Case {
        std::string entry;
        bool allowed;
    };
    const Case cases[] = {
        {"CN=controller", true},
        {"DNS:CONTROLLER.test", true},  // host names without regard to case
        {"sha256:" + fingerprint, true},
        {"SHA256:" + lowerNoColons, true},
        {"CN=Controller", false},
        {"CN=controller,O=Other", false},
        {"DNS:other.test", false},
        {"email:controller.test", false},
        {"sha256:" + std::string(64, '0'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        auto options = Options();
        options.allowedClients = {c.entry};
        StartServer(std::move(options));
        const std::string result = CallWith(m_clientFiles, m_tlsAddress, "x");
        if (c.allowed) {
            EXPECT_EQ(result, "0:x");
        } else {
            EXPECT_EQ(result, std::to_string(ovexctl::kChannelRefusedPeer) +
                                  ":client CN=controller is not on the allow-list of this host");
        }
        m_server.reset();
    }
}

// Certificates with alternative names of every other type (a UPN as an
// otherName, as enterprise CAs issue them; dirName; registeredID;
// ediPartyName): those entries are skipped, never read as text, and the
// certificate is allowed or refused by its other names or its subject; the
// host serves on either way.
TEST_F(ControlTlsTest, AlternativeNamesOfOtherTypesAreSkippedAndTheHostServesOn) {
    const std::string upn = "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@example.test";
    struct Case {
        const char* name;
        CertProfile profile;
        const char* entry;  // besides CN=controller, for the good client
        bool allowed;
    };
    const Case cases[] = {
        {"UPN beside a DNS name", {"upn-user", {upn, "DNS:upn.test"}}, "DNS:upn.test", true},
        {"UPN only, allowed by subject", {"upn-user", {upn}}, "CN=upn-user", true},
        {"UPN is not an email address", {"upn-user", {upn}}, "email:user@example.test", false},
        {"dirName and registeredID beside an email address",
         {"dir-user", {"dirName:CN=controller,O=Example", "RID:1.2.3.4", "email:ops@example.test"}},
         "email:ops@example.test", true},
        {"dirName is not the subject", {"dir-user", {"dirName:CN=upn-user"}}, "CN=upn-user", false},
        {"ediPartyName beside a URI", {"edi-user", {"ediPartyName:party", "URI:urn:example:ops"}},
         "URI:urn:example:ops", true},
        {"every other type, no name on the list",
         {"mixed-user", {upn, "dirName:CN=x", "RID:1.2.3.4", "ediPartyName:party", "IP:10.1.2.3"}}, "IP:10.1.2.4",
         false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TlsFiles files = m_pki->Issue("alt" + std::to_string(index++), c.profile);
        auto options = Options();
        options.allowedClients = {"CN=controller", c.entry};
        StartServer(std::move(options));
        const std::string result = CallWith(files, m_tlsAddress, "x");
        if (c.allowed) {
            EXPECT_EQ(result, "0:x");
        } else {
            EXPECT_EQ(result, std::to_string(ovexctl::kChannelRefusedPeer) + ":client CN=" + c.profile.commonName +
                                  " is not on the allow-list of this host");
        }
        EXPECT_EQ(CallWith(m_clientFiles, m_tlsAddress, "still serving"), "0:still serving");
        m_server.reset();
    }
}

// ---------------------------------------------------------------------------
// Refusals

TEST_F(ControlTlsTest, EveryRefusalIsTracedWhileAGoodClientIsServed) {
    auto options = Options();
    options.handshakeTimeout = 300ms;
    StartServer(std::move(options));
    TestPki otherCa(m_dir.Path(), "OtherCA");
    // Signed by another CA, while trusting the host's.
    TlsFiles foreign = otherCa.Issue("foreign", CertProfile{"controller", {}});
    foreign.caFile = m_pki->CaFile();
    CertProfile expiredProfile{"controller", {}};
    expiredProfile.notBeforeSeconds = -2 * 24 * 3600;
    expiredProfile.notAfterSeconds = -24 * 3600;
    const TlsFiles expired = m_pki->Issue("expired", expiredProfile);
    const TlsFiles stranger = m_pki->Issue("stranger", CertProfile{"stranger", {}});

    GoodClient good(m_clientFiles, m_tlsAddress);
    struct Case {
        const char* name;
        std::function<std::string()> attempt;  // what the refused client sees
        const char* clientSees;
        const char* traceHas;
    };
    const std::string wrongName = "tls://localhost:" + std::to_string(m_port);
    const Case cases[] = {
        {"no client certificate",
         [&] {
             RawTcp raw(m_port);
             raw.StartTls(m_pki->CaFile(), nullptr);
             raw.Send(Frame(kEcho, ToBytes("x")));
             return raw.ReadReply() ? std::string("a reply") : std::string("no reply");
         },
         "no reply", "the client sent no certificate"},
        {"certificate from another CA", [&] { return CallWith(foreign, m_tlsAddress, "x"); },
         "error: the host refused this client's certificate (TLS error: tlsv1 alert unknown ca)",
         "client certificate not accepted: unable to get local issuer certificate (certificate CN=controller)"},
        {"expired certificate", [&] { return CallWith(expired, m_tlsAddress, "x"); },
         "error: the host refused this client's certificate (TLS error: sslv3 alert certificate expired)",
         "client certificate not accepted: certificate has expired (certificate CN=controller)"},
        {"not on the allow-list", [&] { return CallWith(stranger, m_tlsAddress, "x"); },
         "260:client CN=stranger is not on the allow-list", "(CN=stranger) refused: the client identity is not on"},
        {"wrong host name", [&] { return CallWith(m_clientFiles, wrongName, "x"); },
         "error: TLS with tls://localhost:", "ended the handshake with an alert (sslv3 alert bad certificate)"},
        {"plaintext client",
         [&] {
             RawTcp raw(m_port);
             raw.Send(Frame(kEcho, ToBytes("x")));
             const auto reply = raw.ReadReply();
             return reply ? std::to_string(reply->code) + ":" + reply->Text() : std::string("no reply");
         },
         "260:this address takes TLS connections only", "plaintext client refused"},
        {"handshake that never finishes",
         [&] {
             RawTcp raw(m_port);
             raw.Send({0x16, 0x03, 0x01});  // the start of a handshake record, then nothing
             return raw.SeesEnd() ? std::string("closed") : std::string("still open");
         },
         "closed", "TLS handshake not finished within the handshake timeout"},
        {"connection that sends nothing",
         [&] {
             RawTcp raw(m_port);
             return raw.SeesEnd() ? std::string("closed") : std::string("still open");
         },
         "closed", "handshake timeout (nothing received)"},
    };
    static_assert(ovexctl::kChannelRefusedPeer == 260, "the expected texts above spell the code");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_trace->Clear();
        const int answersBefore = good.Answers();
        const std::string seen = c.attempt();
        EXPECT_EQ(seen.rfind(c.clientSees, 0), 0u) << seen;
        ASSERT_TRUE(WaitUntil([&] { return !ServerLines(c.traceHas).empty(); }))
            << "no trace line with: " << c.traceHas << "; lines: " << testing::PrintToString(ServerLines(""));
        EXPECT_EQ(ServerLines(c.traceHas).size(), 1u);
        EXPECT_EQ(ServerLines(" refused: ").size(), 1u) << "one refusal, one line";
        // The good client kept being served meanwhile.
        EXPECT_TRUE(WaitUntil([&] { return good.Answers() > answersBefore; }));
    }
    EXPECT_EQ(good.Stop(), 0) << good.LastError();
}

TEST_F(ControlTlsTest, ClientSaysWhyItDoesNotTrustTheHost) {
    StartServer();
    TestPki otherCa(m_dir.Path(), "OtherCA");
    TlsFiles trustsOther = m_clientFiles;
    trustsOther.caFile = otherCa.CaFile();
    const std::string wrongName = "tls://localhost:" + std::to_string(m_port);
    struct Case {
        const char* name;
        TlsFiles files;
        std::string address;
        const char* errorHas;
    };
    const Case cases[] = {
        {"wrong host name", m_clientFiles, wrongName, "host certificate not accepted: hostname mismatch"},
        {"host from another CA", trustsOther, m_tlsAddress,
         "host certificate not accepted: self-signed certificate in certificate chain (certificate CN=TestCA)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlClient client;
        client.SetTls(c.files);
        std::string error;
        EXPECT_FALSE(testsupport::Ok(client.Connect(c.address, kPatience), error));
        EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
        EXPECT_FALSE(client.IsConnected());
    }
}

TEST_F(ControlTlsTest, StalledHandshakesCannotLockAControllerOut) {
    auto options = Options();
    options.handshakeTimeout = 10min;  // they would hold their slots for long
    options.maxConnections = 4;
    StartServer(std::move(options));
    std::vector<std::unique_ptr<RawTcp>> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::make_unique<RawTcp>(m_port));
        ASSERT_TRUE(stalled.back()->Connected());
        ASSERT_TRUE(WaitUntil([&] { return m_server->ConnectionCount() == stalled.size(); }));
    }
    EXPECT_EQ(CallWith(m_clientFiles, m_tlsAddress, "controller"), "0:controller");
    EXPECT_TRUE(stalled[0]->SeesEnd()) << "the one waiting longest made room";
    EXPECT_EQ(ServerLines("which waited longest for its client").size(), 1u);
    EXPECT_TRUE(ServerLines("handshake").empty()) << "a connection closed to make room is not also a failure";
}

// Far more controllers at once than there are slots (32): a connection
// that has just been admitted (or has just finished its handshake) and is
// about to send its request is never closed to make room for the next, so
// every one is served; the later ones wait for a slot.
TEST_F(ControlTlsTest, HundredControllersAtOnceAreAllServed) {
    StartServer();
    constexpr int kControllers = 100;
    for (const bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "over TLS" : "on the Unix socket");
        m_trace->Clear();
        const std::string address = tls ? m_tlsAddress : m_unixPath;
        std::vector<std::string> results(kControllers);
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kControllers; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (!go) std::this_thread::yield();
                results[static_cast<std::size_t>(i)] = CallWith(m_clientFiles, address, "controller " + std::to_string(i));
            });
        }
        ASSERT_TRUE(WaitUntil([&] { return ready == kControllers; }));
        go = true;
        for (std::thread& t : threads) t.join();
        int served = 0;
        for (int i = 0; i < kControllers; ++i) {
            const std::string& result = results[static_cast<std::size_t>(i)];
            if (result == "0:controller " + std::to_string(i)) {
                ++served;
            } else {
                ADD_FAILURE() << "controller " << i << ": " << result;
            }
        }
        EXPECT_EQ(served, kControllers);
        EXPECT_TRUE(ServerLines("refused").empty()) << ServerLines("refused").front();
    }
}

// A request whose first bytes OpenSSL has taken from the socket (part of
// its record) shows no readable socket, yet the connection is inside a
// frame: it is never closed to make room, however long the new connection
// waits, and is answered when the rest arrives.
TEST_F(ControlTlsTest, RequestThatOpenSslHoldsIsNeverClosedToMakeRoom) {
    auto options = Options();
    options.maxConnections = 1;
    options.frameTimeout = 10min;  // the held frame never ends by itself
    StartServer(std::move(options));
    RawTcp held(m_port);
    ASSERT_TRUE(held.StartTls(m_pki->CaFile(), &m_clientFiles));
    const Bytes record = held.Seal(Frame(kEcho, ToBytes("held inside OpenSSL")));
    ASSERT_GT(record.size(), 20u);
    const std::size_t cut = record.size() / 2;
    ASSERT_TRUE(held.SendRaw(Bytes(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(cut))));
    // Delivered to the host's socket, then taken from it by OpenSSL.
    const std::uint16_t client = held.LocalPort();
    ASSERT_TRUE(WaitUntil([&] {
        const auto queues = TcpQueues(client, m_port);
        return queues && queues->first == 0;
    }));
    ASSERT_TRUE(WaitUntil([&] {
        const auto queues = TcpQueues(m_port, client);
        return queues && queues->second == 0;
    }));

    RawTcp newcomer(m_port);
    ASSERT_TRUE(newcomer.Connected());
    ASSERT_TRUE(WaitUntil([&] {
        return !ServerLines("to make room").empty() || !ServerLines("refused: 1 connections are open").empty();
    }));
    EXPECT_TRUE(ServerLines("to make room").empty()) << ServerLines("to make room").front();
    ASSERT_TRUE(held.SendRaw(Bytes(record.begin() + static_cast<std::ptrdiff_t>(cut), record.end())));
    const std::optional<ControlReply> reply = held.ReadReply();
    ASSERT_TRUE(reply.has_value()) << "the held request was not answered";
    EXPECT_EQ(ToString(reply->body), "held inside OpenSSL");
}

TEST_F(ControlTlsTest, StopEndsTlsConnectionsInEveryStateWithoutCallingThemRefusals) {
    StartServer();  // default handshake and idle timeouts: nothing ends by itself soon
    RawTcp inHandshake(m_port);
    ASSERT_TRUE(inHandshake.Send({0x16, 0x03, 0x01}));
    RawTcp kept(m_port);
    ASSERT_TRUE(kept.StartTls(m_pki->CaFile(), &m_clientFiles));
    ASSERT_TRUE(kept.Send(Frame(kEcho, ToBytes("before stop"))));
    ASSERT_TRUE(kept.ReadReply().has_value());
    ASSERT_TRUE(WaitUntil([&] { return m_server->ConnectionCount() == 2; }));

    m_server->Stop();
    EXPECT_EQ(m_server->ConnectionCount(), 0u);
    EXPECT_TRUE(m_server->Addresses().empty());
    EXPECT_TRUE(inHandshake.SeesEnd());
    EXPECT_TRUE(kept.SeesEnd());
    EXPECT_TRUE(ServerLines("refused").empty()) << ServerLines("refused").front();
    struct stat st {};
    EXPECT_NE(::lstat(m_unixPath.c_str(), &st), 0) << "the socket file stays after Stop";
    EXPECT_FALSE(RawTcp(m_port).Connected()) << "nobody listens on the TLS port after Stop";
}

// ---------------------------------------------------------------------------
// Frames inside TLS

TEST_F(ControlTlsTest, MalformedFramesInsideTlsAreAnsweredAsOnTheUnixSocket) {
    auto options = Options();
    options.frameTimeout = 300ms;
    StartServer(std::move(options));
    const std::uint32_t magic = ovexctl::kFrameMagic;
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint32_t reply;
        bool staysUsable;
        const char* traceHas;
    };
    const Case cases[] = {
        {"bad magic", Header(0x12345678u, kEcho, 4), ovexctl::kChannelBadMagic, false, "instead of the magic"},
        {"length over the limit", Header(magic, kEcho, ovexctl::kMaxFrameBody + 1), ovexctl::kChannelTooLarge,
         false, "body of 65537 bytes"},
        {"header, then silence", Header(magic, kEcho, 8), ovexctl::kChannelTimeout, false,
         "frame body incomplete after 300 ms (0 of 8 bytes)"},
        {"unknown command", Frame(0x7777, ToBytes("x")), kErrUnknownCmd, true, "failed with code 1"},
        {"largest body", Frame(kEcho, Bytes(ovexctl::kMaxFrameBody, 0x41)), 0, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_trace->Clear();
        RawTcp raw(m_port);
        ASSERT_TRUE(raw.StartTls(m_pki->CaFile(), &m_clientFiles));
        ASSERT_TRUE(raw.Send(c.bytes));
        const std::optional<ControlReply> reply = raw.ReadReply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->code, c.reply);
        if (c.staysUsable) {
            ASSERT_TRUE(raw.Send(Frame(kEcho, ToBytes("next"))));
            const std::optional<ControlReply> next = raw.ReadReply();
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(ToString(next->body), "next");
        } else {
            EXPECT_TRUE(raw.SeesEnd());
        }
        if (*c.traceHas != '\0') {
            EXPECT_EQ(ServerLines(c.traceHas).size(), 1u) << "no trace line with: " << c.traceHas;
            EXPECT_NE(ServerLines(c.traceHas).front().find("(CN=controller)"), std::string::npos)
                << "trace lines name the client";
        }
    }
}

// ---------------------------------------------------------------------------
// Start and Connect refuse what they must not use

// Runs attempt on a thread of its own and gives what it returned, or
// nothing when it has not returned within kPatience: a blocking open or an
// endless read fails the test instead of hanging it. Such a thread is left
// behind, detached; unstick (when given) is run then to release it.
std::optional<std::string> WithinPatience(std::function<std::string()> attempt,
                                          const std::function<void()>& unstick = {}) {
    auto task = std::make_shared<std::packaged_task<std::string()>>(std::move(attempt));
    std::future<std::string> result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(kPatience) == std::future_status::ready) return result.get();
    if (unstick) unstick();
    return std::nullopt;
}

// The certificate and the CA bundle of either end are read without
// blocking, from regular files only, up to a bound, and a CA bundle that
// others may change is not trusted: each refused at once, saying why.
TEST_F(ControlTlsTest, CertificateAndCaFilesThatCannotBeTrustedOrReadAtOnceAreRefused) {
    StartServer();  // for the controller's side
    const std::string fifo = m_dir.File("pem.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = m_dir.File("huge.pem");
    testsupport::WriteWholeFile(huge, testsupport::ReadWholeFile(m_pki->CaFile()), 0644);
    ASSERT_EQ(::truncate(huge.c_str(), 5 * 1024 * 1024), 0);
    const std::string caText = testsupport::ReadWholeFile(m_pki->CaFile());
    const std::string groupWritable = m_dir.File("group-writable-ca.pem");
    testsupport::WriteWholeFile(groupWritable, caText, 0664);
    ASSERT_EQ(::chmod(groupWritable.c_str(), 0664), 0);
    const std::string othersWritable = m_dir.File("others-writable-ca.pem");
    testsupport::WriteWholeFile(othersWritable, caText, 0646);
    ASSERT_EQ(::chmod(othersWritable.c_str(), 0646), 0);
    const std::string readOnly = m_dir.File("read-only-ca.pem");
    testsupport::WriteWholeFile(readOnly, caText, 0444);
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    struct Case {
        const char* name;
        bool host;  // else the controller
        std::function<void(TlsFiles&)> change;
        std::string errorHas;  // empty: accepted
    };
    const std::string notRegular = ": not a regular file";
    const std::string tooLarge = huge + ": larger than 4194304 bytes, refused";
    const std::string groupMay = groupWritable + ": group or others may change it (mode 0664)";
    const std::string othersMay = othersWritable + ": group or others may change it (mode 0646)";
    std::vector<Case> cases;
    for (const bool host : {true, false}) {
        cases.push_back({"CA bundle a FIFO", host, [&](auto& f) { f.caFile = fifo; },
                         "cannot load the CA bundle " + fifo + notRegular});
        cases.push_back({"CA bundle /dev/zero", host, [&](auto& f) { f.caFile = "/dev/zero"; },
                         "cannot load the CA bundle /dev/zero" + notRegular});
        cases.push_back({"CA bundle a directory", host, [&](auto& f) { f.caFile = m_dir.Path(); },
                         "cannot load the CA bundle " + m_dir.Path() + notRegular});
        cases.push_back({"certificate a FIFO", host, [&](auto& f) { f.certFile = fifo; },
                         "cannot load the certificate " + fifo + notRegular});
        cases.push_back({"certificate /dev/zero", host, [&](auto& f) { f.certFile = "/dev/zero"; },
                         "cannot load the certificate /dev/zero" + notRegular});
        cases.push_back({"CA bundle above the bound", host, [&](auto& f) { f.caFile = huge; },
                         "cannot load the CA bundle " + tooLarge});
        cases.push_back({"certificate above the bound", host, [&](auto& f) { f.certFile = huge; },
                         "cannot load the certificate " + tooLarge});
        cases.push_back({"CA bundle the group may change", host, [&](auto& f) { f.caFile = groupWritable; },
                         "cannot load the CA bundle " + groupMay});
        cases.push_back({"CA bundle others may change", host, [&](auto& f) { f.caFile = othersWritable; },
                         "cannot load the CA bundle " + othersMay});
        cases.push_back({"CA bundle nobody may change", host, [&](auto& f) { f.caFile = readOnly; }, ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host ? "host: " : "controller: ") + c.name);
        TlsFiles files = c.host ? m_hostFiles : m_clientFiles;
        c.change(files);
        auto options = Options();
        options.tls = files;
        const std::string address = m_tlsAddress;
        const bool host = c.host;
        const std::optional<std::string> seen = WithinPatience(
            [host, options, files, address]() -> std::string {
                if (!host) {
                    ControlReply reply;
                    std::string error;
                    return testsupport::Got(ovexctl::ControlCall(address, files, kEcho, ToBytes("x"), kPatience), reply, error)
                               ? "0:" + reply.Text()
                               : "error: " + error;
                }
                ControlServer server(options);
                std::string error;
                return testsupport::Ok(server.Start("tls://127.0.0.1:0"), error) ? std::string("started") : "error: " + error;
            },
            [&] {
                // A reader blocked in its open of the FIFO gets the end of it.
                const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0) ::close(writer);
            });
        ASSERT_TRUE(seen.has_value()) << "still reading after " << kPatience.count() << " s";
        if (c.errorHas.empty()) {
            EXPECT_EQ(*seen, host ? "started" : "0:x");
        } else {
            EXPECT_NE(seen->find(c.errorHas), std::string::npos) << *seen;
        }
    }
}

// A CA bundle that belongs to another user (who could change it) is not
// trusted either, by the host or the controller.
TEST_F(ControlTlsTest, CaBundleOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    StartServer();
    const std::string foreign = m_dir.File("foreign-ca.pem");
    testsupport::WriteWholeFile(foreign, testsupport::ReadWholeFile(m_pki->CaFile()), 0644);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const std::string expected = "cannot load the CA bundle " + foreign + ": belongs to uid 65534, neither this " +
                                 "process's user nor root";
    auto options = Options();
    options.tls.caFile = foreign;
    ControlServer server(options);
    std::string error;
    EXPECT_FALSE(testsupport::Ok(server.Start("tls://127.0.0.1:0"), error));
    EXPECT_NE(error.find(expected), std::string::npos) << error;
    TlsFiles controller = m_clientFiles;
    controller.caFile = foreign;
    EXPECT_NE(CallWith(controller, m_tlsAddress, "x").find(expected), std::string::npos);
}

TEST_F(ControlTlsTest, KeyFilesOthersMayReadAndIncompleteSettingsAreRefused) {
    const std::string sharedKey = m_dir.File("shared.key");
    testsupport::WriteWholeFile(sharedKey, testsupport::ReadWholeFile(m_hostFiles.keyFile), 0640);
    const std::string keyLink = m_dir.File("link.key");
    ASSERT_EQ(::symlink(m_hostFiles.keyFile.c_str(), keyLink.c_str()), 0);
    struct Case {
        const char* name;
        std::function<void(ControlServer::Options&)> change;
        const char* errorHas;
    };
    const Case cases[] = {
        {"key readable by the group", [&](auto& o) { o.tls.keyFile = sharedKey; },
         "may be accessed by group or others (mode 0640)"},
        {"key through a symlink", [&](auto& o) { o.tls.keyFile = keyLink; }, "cannot open the private key"},
        {"key of another certificate", [&](auto& o) { o.tls.keyFile = m_clientFiles.keyFile; }, "does not fit"},
        {"no CA bundle", [&](auto& o) { o.tls.caFile.clear(); }, "needs a certificate, its private key and a CA"},
        {"no allow-list", [&](auto& o) { o.allowedClients.clear(); }, "needs an allow-list"},
        {"bad allow-list entry", [&](auto& o) { o.allowedClients = {"controller"}; },
         "allow-list entry 'controller' is neither"},
        {"short fingerprint", [&](auto& o) { o.allowedClients = {"sha256:abcd"}; }, "is neither"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = Options();
        c.change(options);
        ControlServer server(options);
        std::string error;
        EXPECT_FALSE(testsupport::Ok(server.Start({m_unixPath, "tls://127.0.0.1:0"}), error));
        EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
        struct stat st {};
        EXPECT_NE(::lstat(m_unixPath.c_str(), &st), 0) << "a refused start left the socket file";
    }

    // The client refuses such a key as well, before it connects.
    StartServer();
    TlsFiles client = m_clientFiles;
    client.keyFile = sharedKey;
    client.certFile = m_hostFiles.certFile;
    EXPECT_NE(CallWith(client, m_tlsAddress, "x").find("may be accessed by group or others"), std::string::npos);
    ControlClient noCert;
    std::string error;
    EXPECT_FALSE(testsupport::Ok(noCert.Connect(m_tlsAddress, kPatience), error));
    EXPECT_NE(error.find("no client certificate is set"), std::string::npos) << error;
}

}  // namespace
