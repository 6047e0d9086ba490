#pragma once
// The example host while it runs: the process prepared, the control socket
// served before the first function, the workers, and the shutdown.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "channel/ControlServer.h"
#include "platform/reliableevent/ReliableEventService.h"
#include "tools/host/HostConfig.h"
#include "tools/host/HostMetrics.h"
#include "tools/host/Workers.h"

namespace host {

// A running host, phase by phase: start serving, run until a stop signal,
// shut down.
class Host {
public:
    explicit Host(const HostConfig& config) : m_config(config) {}

    // Until the first worker runs: the process is prepared, then the control
    // socket served, and only then the workers start. Returns the exit code
    // of a failure, or 0.
    int StartServing();

    // The trace, the module's commands and the listing, the databases and
    // the clock, the event pause.
    int PrepareProcess();

    int ServeAndStartWorkers();

    // Until a stop signal comes, the main thread publishes a heartbeat event
    // twice a second, which shows in the trace when a backup holds events.
    // Returns the signal.
    int RunUntilStopped(const sigset_t& stopSignals);

    void ShutDown(int signal);

private:
    void SetUpTrace();

    ovexctl::ControlServer::Options ServerOptions() const;

    // A clean-environment answered: its result from the answer message.
    static void CountCleanEnv(HostMetrics& metrics, std::uint32_t status, const std::vector<std::uint8_t>& body,
                              std::chrono::steady_clock::duration wait);

    const HostConfig& m_config;
    NSTE_util::ReliableEventService* m_events = nullptr;  // the process's, once StartServing got it
    std::unique_ptr<Workers> m_workers;
    std::unique_ptr<HostMetrics> m_metrics;  // with --metrics-listen; outlives m_server's dispatch
    std::unique_ptr<ovexctl::ControlServer> m_server;
};

}  // namespace host
