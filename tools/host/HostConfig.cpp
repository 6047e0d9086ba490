#include "tools/host/HostConfig.h"

#include <unistd.h>

#include <cstdlib>

#include "tools/common/Environment.h"
#include "tools/host/HostMetrics.h"
#include "tools/host/RotatingTraceSink.h"

namespace host {

HostConfig ConfigOf(const tools::Args& parsed) {
    HostConfig config;
    // --socket and --listen both add addresses, in the order given to each.
    config.listen = parsed.All("socket");
    for (const std::string& address : parsed.All("listen")) config.listen.push_back(address);
    if (config.listen.empty()) throw tools::UsageError("option --listen (or --socket) is required");
    config.tls.certFile = parsed.Value("tls-cert", "");
    config.tls.keyFile = parsed.Value("tls-key", "");
    config.tls.caFile = parsed.Value("tls-ca", "");
    config.allowedClients = parsed.All("allow-client");
    config.handshakeTimeout = std::chrono::milliseconds(parsed.Int("handshake-timeout-ms", 5000, 1, 600000));
    config.work.dbPath = parsed.Required("db");
    config.clockDb = parsed.Value("clock-db", config.work.dbPath);
    config.traceFile = parsed.Value("trace-file", "");
    if (parsed.Has("trace-max-size")) {
        config.traceMaxBytes = host::ParseTraceSize(parsed.Required("trace-max-size"), "--trace-max-size");
        // The library would open the variable's file itself; with rotation
        // the host opens it, as it does a --trace-file.
        const char* fromEnvironment = std::getenv("DBBACKUP_TRACE_FILE");
        if (config.traceFile.empty() && fromEnvironment != nullptr) config.traceFile = fromEnvironment;
        if (config.traceFile.empty()) {
            throw tools::UsageError("option --trace-max-size needs a trace file: --trace-file or DBBACKUP_TRACE_FILE");
        }
    } else if (parsed.Has("trace-keep")) {
        throw tools::UsageError("option --trace-keep needs --trace-max-size");
    }
    config.traceKeep = static_cast<int>(parsed.Int("trace-keep", 5, 0, 1000));
    config.metricsListen = parsed.Value("metrics-listen", "");
    if (parsed.Has("metrics-listen")) host::CheckMetricsAddress(config.metricsListen, "--metrics-listen");
    config.procId = static_cast<std::uint16_t>(parsed.Int("proc-id", 1, 0, 65535));
    config.procHandle =
        static_cast<std::uint16_t>(parsed.Int("proc-handle", static_cast<std::int64_t>(getpid()) % 65536, 0, 65535));
    config.work.hostName = parsed.Value("name", "host" + std::to_string(config.procId));
    config.work.workers = static_cast<int>(parsed.Int("workers", 3, 0, 256));
    config.work.rowsPerUnit = static_cast<int>(parsed.Int("rows-per-function", 5, 1, 100000));
    config.work.pausePerRow = std::chrono::milliseconds(parsed.Int("pause-ms", 20, 0, 60000));
    config.work.stubborn = parsed.Has("stubborn");
    config.promptWake = !parsed.Has("no-prompt-wake");
    // The library would fall back to its default on a bad unit, out of step
    // with a controller that reads the same variable.
    tools::PeriodUnitFromEnvironment();
    return config;
}

}  // namespace host
