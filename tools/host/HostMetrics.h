#pragma once
// The example host's metrics, served over HTTP for Prometheus to scrape
// (--metrics-listen HOST:PORT) through prometheus-cpp's pull exposer.
//
// Read at each scrape, from the module and the stand-ins as they are:
//   dbbackup_backup_blocking             gauge, 1 while a backup blocks the
//                                        host's application functions
//                                        (CDBBackupFrameProxy::IsBlock)
//   dbbackup_app_functions_running       gauge, application functions running
//                                        (the suspended ones among them)
//   dbbackup_app_functions_suspended     gauge, those waiting in Suspend
//                                        (both from the module's listing of
//                                        its registries, as the function-
//                                        listing command answers it)
//   dbbackup_reliable_events_held        gauge, reliable events held back
//                                        (ReliableEventService::HeldCount)
// Counted as the host answers the controller:
//   dbbackup_clean_env_answers_total     counter, clean-environment answers by
//                                        result: "clean", "app_timeout",
//                                        "other" (a result code of neither
//                                        kind) or "error" (no answer message)
//   dbbackup_clean_env_wait_seconds      histogram, how long each took from
//                                        the command's arrival to its answer
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace prometheus {
class Exposer;
}  // namespace prometheus

namespace NSTE_util {
class ReliableEventService;
}  // namespace NSTE_util

namespace host {

class HostMetrics {
public:
    // events is read at each scrape and must outlive this object.
    explicit HostMetrics(NSTE_util::ReliableEventService& events);
    ~HostMetrics();
    HostMetrics(const HostMetrics&) = delete;
    HostMetrics& operator=(const HostMetrics&) = delete;

    // Serves /metrics on address (see ParseMetricsAddress); with port 0 on a
    // free port. Returns the URL served ("http://127.0.0.1:PORT/metrics"),
    // or empty with error saying why.
    std::string Serve(const std::string& address, std::string& error);
    // Stops serving; scrapes under way finish first. Idempotent.
    void Stop();

    // One clean-environment answered with the result (or none, when the
    // command failed), after wait. Any thread.
    void CountCleanEnv(bool answered, std::int32_t result, std::chrono::steady_clock::duration wait);

    // The text a scrape gets, without HTTP (for the host's own checks).
    std::string Text() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::unique_ptr<prometheus::Exposer> m_exposer;
};

// Checks a --metrics-listen value: IPV4:PORT or [IPV6]:PORT, the host given
// as a numeric address and the port from 0 to 65535. Throws
// tools::UsageError naming what.
void CheckMetricsAddress(const std::string& address, const std::string& what);

}  // namespace host
