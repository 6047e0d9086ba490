/*
 * Keeps the host's Prometheus metrics and serves them over HTTP. They come from two sources:
 * LiveGauges computes its values when a scrape asks, while the registry holds counters and a
 * histogram that CountCleanEnv advances as commands are answered. HostMetrics::State owns both,
 * apart from the exposer, so counting works before Serve and after Stop. Serve attaches both
 * sources to one exposer, and Text joins the same two without HTTP. CheckMetricsAddress is meant
 * to run on the address first, since Serve takes the text apart without checking it.
 */
#include "tools/host/HostMetrics.h"

#include <arpa/inet.h>

#include <cctype>
#include <exception>
#include <sstream>
#include <utility>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "platform/asn/asn_frame_codes.h"
#include "platform/reliableevent/ReliableEventService.h"
#include "tools/common/Args.h"
#include "tools/common/FuncListing.h"
#include "tools/ctl/HostListing.h"
#include "tools/host/FuncListing.h"

namespace host {

namespace {

// Waits of clean-environment, in seconds: a prompt answer, the poll steps of
// the module's wait (3 s), the application time-out (600 s at most).
const prometheus::Histogram::BucketBoundaries kWaitBuckets = {0.01, 0.05, 0.25, 1, 3, 6, 15, 30, 60, 120, 300, 600};

// Wraps one value in a family of its own with no labels, the form in which Collect has to return
// it.
prometheus::MetricFamily Gauge(const std::string& name, const std::string& help, double value) {
    prometheus::MetricFamily family;
    family.name = name;
    family.help = help;
    family.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric metric;
    metric.gauge.value = value;
    family.metric.push_back(metric);
    return family;
}

// The gauges, read anew at each scrape.
class LiveGauges : public prometheus::Collectable {
public:
    // Keeps a reference, so the service has to live as long as scrapes can come.
    explicit LiveGauges(NSTE_util::ReliableEventService& events) : m_events(events) {}

    // Runs on the exposer's thread during a scrape and on the caller's thread from Text. The
    // values are read one after another, not as one snapshot, so a backup that starts midway can
    // show in some gauges and not in others.
    std::vector<prometheus::MetricFamily> Collect() const override {
        std::vector<prometheus::MetricFamily> families;
        DBBACKUP_FRAME::CDBBackupFrameProxy* proxy = DBBACKUP_FRAME::CDBBackupFrameProxy::Instance();
        if (proxy != nullptr) {
            families.push_back(Gauge("dbbackup_backup_blocking",
                                     "1 while a backup blocks the host's application functions, else 0",
                                     proxy->IsBlock() ? 1 : 0));
        }
        // A listing that cannot be had leaves both gauges out of this scrape
        // rather than showing a false 0.
        std::vector<std::string> lines;
        ctl::FuncListing listing;
        std::string error;
        // The order matters: parsing needs the lines that the capture fills in, and && skips it
        // when the capture fails.
        if (CaptureFuncListing(lines) && ctl::ParseFuncListing(lines, tools::kFuncListingLabel, true, listing, error)) {
            families.push_back(Gauge("dbbackup_app_functions_running",
                                     "Application functions running, the suspended ones among them",
                                     static_cast<double>(listing.running.size())));
            // Suspended functions are counted in the running gauge too, so the two mustn't be
            // added: 5 running and 2 suspended means 3 at work.
            families.push_back(Gauge("dbbackup_app_functions_suspended",
                                     "Application functions waiting in Suspend for a backup to end",
                                     static_cast<double>(listing.suspended.size())));
        }
        families.push_back(Gauge("dbbackup_reliable_events_held", "Reliable events held back while paused",
                                 static_cast<double>(m_events.HeldCount())));
        return families;
    }

private:
    NSTE_util::ReliableEventService& m_events;
};

}  // namespace

// Members are initialised in the order of their declaration, and that order is needed: answers and
// waits register in *registry, and the four counters are added to answers. Adding all four results
// at once makes each show as 0 from the first scrape, instead of appearing with its first answer.
struct HostMetrics::State {
    explicit State(NSTE_util::ReliableEventService& events)
        : registry(std::make_shared<prometheus::Registry>()),
          gauges(std::make_shared<LiveGauges>(events)),
          answers(prometheus::BuildCounter()
                      .Name("dbbackup_clean_env_answers_total")
                      .Help("Clean-environment commands answered, by result")
                      .Register(*registry)),
          clean(answers.Add({{"result", "clean"}})),
          appTimeout(answers.Add({{"result", "app_timeout"}})),
          other(answers.Add({{"result", "other"}})),
          failed(answers.Add({{"result", "error"}})),
          waits(prometheus::BuildHistogram()
                    .Name("dbbackup_clean_env_wait_seconds")
                    .Help("Time from a clean-environment command's arrival to its answer")
                    .Register(*registry)
                    .Add({}, kWaitBuckets)) {}

    std::shared_ptr<prometheus::Registry> registry;
    // The exposer holds its collectables by weak pointer, so this shared pointer is what keeps the
    // gauges alive for scrapes.
    std::shared_ptr<LiveGauges> gauges;
    // This and the references below point to objects the registry owns, so they are valid just as
    // long as registry is.
    prometheus::Family<prometheus::Counter>& answers;
    prometheus::Counter& clean;
    prometheus::Counter& appTimeout;
    prometheus::Counter& other;
    prometheus::Counter& failed;
    prometheus::Histogram& waits;
};

HostMetrics::HostMetrics(NSTE_util::ReliableEventService& events) : m_state(std::make_shared<State>(events)) {}

// Defined here because the header only declares Exposer, and destroying the unique_ptr needs the
// complete type.
HostMetrics::~HostMetrics() { Stop(); }

// The exposer stays local until all has succeeded: on an early return or an exception it is
// destroyed, which closes its port, and m_exposer is left as it was.
std::string HostMetrics::Serve(const std::string& address, std::string& error) {
    try {
        // One thread serves scrapes: a scraper is one process, and each
        // scrape is short.
        auto exposer = std::make_unique<prometheus::Exposer>(address, 1);
        exposer->RegisterCollectable(m_state->gauges);
        exposer->RegisterCollectable(m_state->registry);
        // Asks for the port really bound, which differs from the one in address when that is 0.
        const std::vector<int> ports = exposer->GetListeningPorts();
        if (ports.empty()) {
            error = "no port is listened on";
            return "";
        }
        const std::string host = address.substr(0, address.rfind(':'));
        m_exposer = std::move(exposer);
        return "http://" + host + ":" + std::to_string(ports.front()) + "/metrics";
    } catch (const std::exception& e) {
        error = e.what();
        return "";
    }
}

void HostMetrics::Stop() { m_exposer.reset(); }

void HostMetrics::CountCleanEnv(bool answered, std::int32_t result, std::chrono::steady_clock::duration wait) {
    // Tested before result, because the caller passes a filler 0 when there was no answer message.
    if (!answered) {
        m_state->failed.Increment();
    } else if (result == asn_frame_dbbackup::kResultClean) {
        m_state->clean.Increment();
    } else if (result == asn_frame_dbbackup::kResultAppTimeout) {
        m_state->appTimeout.Increment();
    } else {
        m_state->other.Increment();
    }
    // Failed commands are timed too, so the histogram's count matches the sum of the four
    // counters. A wait of 3200 ms becomes 3.2 and falls in the bucket up to 6 s.
    m_state->waits.Observe(std::chrono::duration<double>(wait).count());
}

std::string HostMetrics::Text() const {
    std::vector<prometheus::MetricFamily> families = m_state->gauges->Collect();
    // Collect returns a temporary vector that lives until the loop ends, so its families can be
    // moved out.
    for (prometheus::MetricFamily& family : m_state->registry->Collect()) families.push_back(std::move(family));
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

void CheckMetricsAddress(const std::string& address, const std::string& what) {
    const std::string form = what + " must be IPV4:PORT or [IPV6]:PORT, a numeric address and a port, not '" +
                             address + "'";
    // The last colon is the separator, since an IPv6 address has colons of its own.
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0) throw tools::UsageError(form);
    const std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    // At most five digits keeps std::stoi below from overflowing: the largest value it can meet is
    // 99999.
    if (port.empty() || port.size() > 5) throw tools::UsageError(form);
    for (char c : port) {
        // Refuses signs and spaces, which std::stoi would accept. The cast is needed because
        // isdigit is undefined for negative char values.
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) throw tools::UsageError(form);
    }
    if (std::stoi(port) > 65535) throw tools::UsageError(form);
    // Room for an IPv6 address, the larger of the two; the bytes are not used afterwards.
    unsigned char buffer[16];
    // A bare "::1:9100" has no brackets, so "::1" is tried as IPv4 and refused; "[]" is too short
    // and ends the same way.
    const bool v6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
    const bool ok = v6 ? ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buffer) == 1
                       : ::inet_pton(AF_INET, host.c_str(), buffer) == 1;
    if (!ok) throw tools::UsageError(form);
}

}  // namespace host
