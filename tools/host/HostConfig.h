#pragma once
// The example host's settings, read from its command line.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "channel/TlsFiles.h"
#include "tools/common/Args.h"
#include "tools/host/Workers.h"

namespace host {

struct HostConfig {
    std::vector<std::string> listen;  // --socket and --listen
    ovexctl::TlsFiles tls;
    std::vector<std::string> allowedClients;
    std::chrono::milliseconds handshakeTimeout{5000};
    std::string clockDb;
    std::string traceFile;
    std::uint64_t traceMaxBytes = 0;  // 0: the trace file is never rotated
    int traceKeep = 5;
    std::string metricsListen;  // empty: no metrics served
    std::uint16_t procId = 1;
    std::uint16_t procHandle = 0;
    bool promptWake = true;
    host::WorkerSettings work;
};

// The settings of a parsed command line. Throws tools::UsageError for a
// missing or bad value.
HostConfig ConfigOf(const tools::Args& parsed);

}  // namespace host
