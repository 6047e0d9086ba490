// One command round trip on the control channel (an echo of a 16-byte
// body through a dispatch that does nothing else), side by side:
//  - over the Unix socket, on a kept connection and with a new one each time;
//  - over TLS 1.3 on loopback TCP, on a kept connection (the record layer's
//    cost) and with a new connection each time (TCP connect, the full mutual
//    handshake with both certificates verified, the allow-list check, close).
// Certificates: a CA and EC P-256 keys made at the start of the run, as a
// host would have them; the client reuses its loaded context, as
// dbbackupctl would across hosts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "platform/frameutil/TraceSink.h"
#include "channel/ControlClient.h"
#include "channel/ControlServer.h"
#include "support/TestPki.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kEcho = 0x10;
constexpr std::chrono::milliseconds kTimeout{10000};

// The server, the certificates and the addresses, made once per run.
struct Channel {
    std::string dir;
    std::unique_ptr<testsupport::TestPki> pki;
    ovexctl::TlsFiles client;
    std::unique_ptr<ovexctl::ControlServer> server;
    std::string unixPath;
    std::string tlsAddress;

    Channel() {
        FrameUtil::SetTraceSink(std::make_shared<dbfbench::NullSink>());
        FrameUtil::SetTraceInfoEnabled(false);
        std::string pattern = dbfbench::BenchDir() + "/dbf-bench-channel-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) return;
        dir = pattern;
        pki = std::make_unique<testsupport::TestPki>(dir, "BenchCA");
        ovexctl::ControlServer::Options options;
        options.dispatch = [](std::uint32_t, const std::uint8_t* body, std::size_t len, Bytes& response,
                              std::string&) -> std::uint32_t {
            response.assign(body, body + len);
            return 0;
        };
        options.tls = pki->Issue("host", testsupport::CertProfile{"host", {"IP:127.0.0.1"}});
        options.allowedClients = {"CN=controller"};
        client = pki->Issue("controller", testsupport::CertProfile{"controller", {}});
        unixPath = dir + "/control.sock";
        server = std::make_unique<ovexctl::ControlServer>(options);
        if (!server->Start({unixPath, "tls://127.0.0.1:0"}).ok()) {
            server.reset();
            return;
        }
        tlsAddress = server->Addresses()[1];
    }
    ~Channel() {
        server.reset();
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
};

Channel& TheChannel() {
    static Channel channel;
    return channel;
}

const Bytes& Body() {
    static const Bytes body(16, 0x42);
    return body;
}

bool RoundTrip(ovexctl::ControlClient& client) {
    const dbbackup::Result<ovexctl::ControlReply> reply = client.Call(kEcho, Body(), kTimeout);
    return reply.ok() && reply->code == 0 && reply->body == Body();
}

void Run(benchmark::State& state, bool tls, bool newConnection) {
    Channel& channel = TheChannel();
    if (!channel.server) {
        state.SkipWithError("the control channel did not start");
        return;
    }
    const std::string& address = tls ? channel.tlsAddress : channel.unixPath;
    ovexctl::ControlClient client;
    client.SetTls(channel.client);
    for (auto _ : state) {
        if (newConnection || !client.IsConnected()) {
            const dbbackup::Status connected = client.Connect(address, kTimeout);
            if (!connected.ok()) {
                state.SkipWithError(connected.message().c_str());
                break;
            }
        }
        if (!RoundTrip(client)) {
            state.SkipWithError("the round trip failed");
            break;
        }
        if (newConnection) client.Close();
    }
}

void BM_ControlRoundTrip_Unix_KeptConnection(benchmark::State& state) {
    Run(state, false, false);
}
void BM_ControlRoundTrip_Unix_NewConnection(benchmark::State& state) {
    Run(state, false, true);
}
void BM_ControlRoundTrip_Tls_KeptConnection(benchmark::State& state) {
    Run(state, true, false);
}
void BM_ControlRoundTrip_Tls_NewConnection(benchmark::State& state) {
    Run(state, true, true);
}

}  // namespace

BENCHMARK(BM_ControlRoundTrip_Unix_KeptConnection)->UseRealTime();
BENCHMARK(BM_ControlRoundTrip_Unix_NewConnection)->UseRealTime();
BENCHMARK(BM_ControlRoundTrip_Tls_KeptConnection)->UseRealTime();
BENCHMARK(BM_ControlRoundTrip_Tls_NewConnection)->UseRealTime();
