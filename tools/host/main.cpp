// dbbackup-host: an example server process that takes part in coordinated
// database backups.
//
// It is built on the platform stand-ins and linked with libdbbackupframe, so
// the module's commands are registered by the time main runs. Worker threads
// run application functions that write units of rows into an SQLite
// application database under DBBackupGuard; the control socket serves the
// backup controller's commands through the task framework's dispatch.
//
// SIGINT or SIGTERM shuts it down: every function finishes the unit it is
// writing, functions waiting in Suspend end without writing, the control
// socket goes away, and the trace is flushed.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "dbbackupframe/DBBackupGuardFrame.h"
#include "platform/asn/asn_frame_codes.h"
#include "platform/asn/asn_frame_dbbackup.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/FrameTrace.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/logtask/LogTask.h"
#include "platform/ovex/OvexCommand.h"
#include "channel/ControlServer.h"
#include "platform/ovex/OvexExit.h"
#include "platform/ovex/OvexProc.h"
#include "platform/reliableevent/ReliableEventService.h"
#include "tools/common/Args.h"
#include "tools/common/Completion.h"
#include "tools/common/Environment.h"
#include "tools/common/Output.h"
#include "tools/host/EventHeartbeat.h"
#include "tools/host/FuncListing.h"
#include "tools/host/HostMetrics.h"
#include "tools/host/RotatingTraceSink.h"
#include "tools/host/UnitSink.h"
#include "tools/host/Workers.h"

namespace {

using asn_frame_dbbackup::kCancelCleanEnvCode;
using asn_frame_dbbackup::kCleanEnvCode;

constexpr char kProgram[] = "dbbackup-host";

tools::CommandDef HostDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.summary =
        "An example server process that takes part in coordinated database backups.\n"
        "Its workers run application functions that write units of rows into the\n"
        "application database under DBBackupGuard; its control socket serves the\n"
        "controller's clean-environment and cancel commands and the function listing.\n"
        "The socket is served before the first function runs. SIGINT or SIGTERM shuts\n"
        "it down: every function finishes its unit, functions waiting in Suspend end\n"
        "without writing, the socket is removed and the trace flushed.\n"
        "\n"
        "The host turns the library's prompt wake on: clean-environment answers right\n"
        "after the last function suspends itself or leaves, and Suspend returns right\n"
        "after cancel, instead of at their next 3 s check. --no-prompt-wake keeps the\n"
        "library's default, plain polling in 3 s steps.\n"
        "\n"
        "--listen (or --socket) may repeat: a Unix socket path, or tls://HOST:PORT for\n"
        "TCP with mutual TLS (HOST 0.0.0.0 or [::] for every address, port 0 for any\n"
        "free one; the addresses served are printed on stderr). A tls:// address needs\n"
        "--tls-cert, --tls-key and --tls-ca, and at least one --allow-client: the\n"
        "subject as \"CN=...,O=...\" (RFC 2253), DNS:NAME, IP:ADDRESS, email:ADDRESS,\n"
        "URI:URI, or sha256:HEX (the certificate's fingerprint).\n"
        "\n"
        "--trace-max-size rotates the trace file (--trace-file, or DBBACKUP_TRACE_FILE)\n"
        "once it holds SIZE: FILE becomes FILE.1, FILE.1 becomes FILE.2, up to\n"
        "FILE.N of --trace-keep N (0 keeps none); a fresh FILE follows. Lines are\n"
        "never cut, and only the oldest file's are dropped; a rotation that fails is\n"
        "traced and the trace goes on in the file already open.\n"
        "\n"
        "--metrics-listen serves http://HOST:PORT/metrics for Prometheus (off by\n"
        "default; HOST a numeric address such as 127.0.0.1, port 0 for any free one,\n"
        "printed on stderr): dbbackup_backup_blocking, dbbackup_app_functions_running\n"
        "and _suspended, dbbackup_reliable_events_held, and the clean-environment\n"
        "answers by result and their waits (dbbackup_clean_env_answers_total,\n"
        "dbbackup_clean_env_wait_seconds).";
    def.options = {
        {"listen", 0, "ADDRESS", "socket path or tls://HOST:PORT to serve; repeat"},
        {"socket", 0, "PATH", "the same as --listen"},
        {"tls-cert", 0, "PATH", "the host's certificate, for tls:// addresses"},
        {"tls-key", 0, "PATH", "its private key (readable by its owner only)"},
        {"tls-ca", 0, "PATH", "CA bundle of the controllers' certificates (writable by its owner only)"},
        {"allow-client", 0, "ID", "a controller identity allowed over TLS; repeat"},
        {"handshake-timeout-ms", 0, "N", "time for a TLS handshake (default 5000)"},
        {"db", 0, "PATH|URI", "SQLite file or postgresql:// URI (required)"},
        {"clock-db", 0, "PATH|URI", "database of the announcement (default: --db)"},
        {"name", 0, "NAME", "name written into the rows (default: host<ID>)"},
        {"workers", 0, "N", "worker threads (default 3)"},
        {"rows-per-function", 0, "N", "rows per application function (default 5)"},
        {"pause-ms", 0, "N", "work time per row, before the write (default 20)"},
        {"stubborn", 0, "", "add one function that never checks for a backup"},
        {"no-prompt-wake", 0, "", "plain 3 s polling in the library's waits"},
        {"trace-file", 0, "PATH", "trace file (default: DBBACKUP_TRACE_FILE, stderr)"},
        {"trace-max-size", 0, "SIZE", "rotate the trace file at SIZE (bytes; K, M, G)"},
        {"trace-keep", 0, "N", "rotated trace files kept (default 5)"},
        {"metrics-listen", 0, "HOST:PORT", "serve Prometheus metrics over HTTP (port 0: any)"},
        {"proc-id", 0, "N", "process id answered to the controller (default 1)"},
        {"proc-handle", 0, "N", "process handle answered (default: pid mod 65536)"},
        {"bash-completion", 0, "", "print the bash completion script and exit"},
    };
    def.environment = {
        {"DBBACKUP_TRACE_FILE", "trace file when no --trace-file is given"},
        {"DBBACKUP_TRACE_INFO", "0 switches the guard's enter and leave lines off"},
        {"DBBACKUP_LOGTASK_PERIOD_UNIT_MS", "unit of the poll period, ms (default 1000)"},
        {"DBBACKUP_CREDENTIALS_FILE", "logins, database:user:password lines"},
        {"DBBACKUP_DB_TYPE", "database type of the process (decimal)"},
        {"PGPASSWORD, PGPASSFILE", "PostgreSQL passwords, as libpq reads them"},
    };
    def.files = {
        {"--listen PATH", "the control socket: mode 0600, removed at exit"},
        {"--db PATH", "the application database the workers write"},
        {"--trace-file PATH", "appended; made 0600; a symbolic link is refused"},
        {"PATH.1 ... PATH.N", "the rotated trace, PATH.1 the newest"},
        {"--tls-key PATH", "the host's TLS key, readable by its owner only"},
    };
    def.exitCodes = {
        {0, "stopped by SIGINT or SIGTERM after a clean shutdown"},
        {1, "could not start: no module, or the database or socket unusable"},
        {2, "bad arguments"},
    };
    def.example = "dbbackup-host --socket /run/app/host1.sock --db /srv/app.db --name host1";
    return def;
}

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

// Throws tools::UsageError for a missing or bad value.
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

// True when the module registered both backup commands.
bool BackupCommandsRegistered() {
    const std::vector<std::uint32_t> codes = OvexRegisteredCmdCodes();
    auto has = [&codes](std::uint32_t code) { return std::find(codes.begin(), codes.end(), code) != codes.end(); };
    return has(kCleanEnvCode) && has(kCancelCleanEnvCode);
}

std::string JoinAddresses(const std::vector<std::string>& addresses) {
    std::string text;
    for (const std::string& address : addresses) text += (text.empty() ? "" : ", ") + address;
    return text;
}

int Fail(const std::string& text) {
    FrameUtil::Trace("[dbbackup-host] %s", text.c_str());
    FrameUtil::FlushTrace();
    std::fprintf(stderr, "dbbackup-host: %s\n", text.c_str());
    return 1;
}

// A running host, phase by phase: start serving, run until a stop signal,
// shut down.
class Host {
public:
    explicit Host(const HostConfig& config) : m_config(config) {}

    // Until the first worker runs: the process is prepared, then the control
    // socket served, and only then the workers start. Returns the exit code
    // of a failure, or 0.
    int StartServing() {
        const int failed = PrepareProcess();
        return failed != 0 ? failed : ServeAndStartWorkers();
    }

    // The trace, the module's commands and the listing, the databases and
    // the clock, the event pause.
    int PrepareProcess() {
        SetUpTrace();
        if (!BackupCommandsRegistered()) {
            return Fail("the backup commands 4193195 and 4193196 are not registered: libdbbackupframe is not loaded");
        }
        if (!host::ServeFuncListing()) return Fail("the function-listing command cannot be registered");
        OvexSetProcId(m_config.procId);
        OvexSetProcHandle(m_config.procHandle);
        try {
            host::PrepareAnyWorkDb(m_config.work.dbPath);
            if (m_config.clockDb != m_config.work.dbPath) host::PrepareClockDb(m_config.clockDb);
        } catch (const std::exception& e) {
            return Fail(e.what());
        }
        DBBACKUP_FRAME::DBBackupGuardFrame::SetPromptWake(m_config.promptWake);
        // Installed before the first guard, whose coordination state reads
        // the clock at once.
        FrameUtil::SetBackupClockSource(host::MakeClockSource(m_config.clockDb));
        // Reliable events of this process are held while a backup blocks it.
        m_events = &NSTE_util::ProcessReliableEventService();
        DBBACKUP_FRAME::DBBackupGuardFrame::Instance()->SuspendRelEvtOnBackup();
        return 0;
    }

    int ServeAndStartWorkers() {
        // Counted from the first command on: the dispatch below holds it.
        if (!m_config.metricsListen.empty()) m_metrics = std::make_unique<host::HostMetrics>(*m_events);
        m_server = std::make_unique<ovexctl::ControlServer>(ServerOptions());
        std::string error;
        // The socket is served (and the commands are registered, see above)
        // before the first application function runs: a host that cannot be
        // coordinated never writes.
        if (!m_server->Start(m_config.listen, error)) {
            return Fail("cannot serve " + JoinAddresses(m_config.listen) + ": " + error);
        }
        // With port 0 the system chose the port: the lines below tell it.
        std::string serving = JoinAddresses(m_server->Addresses());
        if (m_metrics) {
            const std::string url = m_metrics->Serve(m_config.metricsListen, error);
            if (url.empty()) {
                m_server->Stop();
                return Fail("cannot serve metrics on " + m_config.metricsListen + ": " + error);
            }
            serving += ", metrics on " + url;
        }
        m_workers = std::make_unique<host::Workers>(m_config.work);
        try {
            m_workers->Start();
        } catch (const std::exception& e) {
            m_server->Stop();
            return Fail(e.what());
        }
        FrameUtil::Trace("[dbbackup-host] %s: proc id %d, handle %d, %d workers%s, serving %s",
                         m_config.work.hostName.c_str(), m_config.procId, m_config.procHandle, m_config.work.workers,
                         m_config.work.stubborn ? " and a stubborn function" : "", serving.c_str());
        std::fprintf(stderr, "dbbackup-host %s: pid %d, proc id %u, handle %u, serving %s\n",
                     m_config.work.hostName.c_str(), static_cast<int>(getpid()), m_config.procId,
                     m_config.procHandle, serving.c_str());
        return 0;
    }

    // Until a stop signal comes, the main thread publishes a heartbeat event
    // twice a second, which shows in the trace when a backup holds events.
    // Returns the signal.
    int RunUntilStopped(const sigset_t& stopSignals) {
        host::EventHeartbeat heartbeat(*m_events);
        int signal = 0;
        const timespec tick{0, 500 * 1000 * 1000};
        while ((signal = sigtimedwait(&stopSignals, nullptr, &tick)) <= 0) heartbeat.Tick();
        return signal;
    }

    void ShutDown(int signal) {
        FrameUtil::Trace("[dbbackup-host] signal %d: shutting down", signal);
        // The poller ends first: with the exit flag up it stops at the end of
        // its period, which a short period unit brings forward to now. Once
        // it is joined, nothing brings the clock back from the database, so
        // ending this process's part in a backup releases the functions
        // waiting in Suspend within one wait step; none of them starts a unit
        // after that. Then the workers finish their units, and only then the
        // socket goes: a clean-environment answered meanwhile still gets out.
        OvexSetExit(true);
        LogTask::SetPeriodUnit(std::chrono::milliseconds(1));
        LogTask::getThrMgr()->wait();
        DBBACKUP_FRAME::CDBBackupFrameProxy::Instance()->OnEndDBBackup();
        m_workers->Stop();
        m_server->Stop();
        if (m_metrics) m_metrics->Stop();

        FrameUtil::Trace("[dbbackup-host] stopped: %d units, %d rows, %d failed units",
                         static_cast<int>(m_workers->Units()), static_cast<int>(m_workers->Rows()),
                         static_cast<int>(m_workers->FailedUnits()));
        FrameUtil::FlushTrace();
        std::fprintf(stderr,
                     "dbbackup-host %s: stopped after %lld units (%lld rows, %lld failed); "
                     "reliable events published %llu, delivered %llu\n",
                     m_config.work.hostName.c_str(), static_cast<long long>(m_workers->Units()),
                     static_cast<long long>(m_workers->Rows()), static_cast<long long>(m_workers->FailedUnits()),
                     static_cast<unsigned long long>(m_events->PublishedCount()),
                     static_cast<unsigned long long>(m_events->DeliveredCount()));
    }

private:
    void SetUpTrace() {
        if (m_config.traceFile.empty()) return;
        std::string error;
        std::shared_ptr<FrameUtil::TraceSink> sink =
            m_config.traceMaxBytes != 0
                ? host::RotatingTraceSink::Open(m_config.traceFile, m_config.traceMaxBytes, m_config.traceKeep, &error)
                : FrameUtil::MakeFileTraceSink(m_config.traceFile, &error);
        if (sink) {
            FrameUtil::SetTraceSink(sink);
            return;
        }
        // The host serves all the same; its trace goes to stderr.
        const std::string text = "trace file " + m_config.traceFile + " " + error + "; tracing to stderr";
        FrameUtil::Trace("[dbbackup-host] %s.", text.c_str());
        std::fprintf(stderr, "dbbackup-host: %s\n", text.c_str());
    }

    ovexctl::ControlServer::Options ServerOptions() const {
        ovexctl::ControlServer::Options options;
        options.tls = m_config.tls;
        options.allowedClients = m_config.allowedClients;
        options.handshakeTimeout = m_config.handshakeTimeout;
        host::HostMetrics* metrics = m_metrics.get();
        options.dispatch = [metrics](std::uint32_t code, const std::uint8_t* body, std::size_t length,
                                     std::vector<std::uint8_t>& response, std::string& error) -> std::uint32_t {
            if (metrics == nullptr || code != kCleanEnvCode) {
                return static_cast<std::uint32_t>(OvexDispatchCommand(code, body, length, response, error));
            }
            const auto started = std::chrono::steady_clock::now();
            const auto status = static_cast<std::uint32_t>(OvexDispatchCommand(code, body, length, response, error));
            CountCleanEnv(*metrics, status, response, std::chrono::steady_clock::now() - started);
            return status;
        };
        // A clean-environment that is answered while the host shuts down gets
        // its reply out before the socket closes.
        options.stopWait = std::chrono::milliseconds(8000);
        return options;
    }

    // A clean-environment answered: its result from the answer message.
    static void CountCleanEnv(host::HostMetrics& metrics, std::uint32_t status, const std::vector<std::uint8_t>& body,
                              std::chrono::steady_clock::duration wait) {
        asn_frame_dbbackup::AsnCleanEnvRes answer;
        bool answered = status == 0;
        if (answered) {
            try {
                AsnDecodeMessage(answer, body.data(), body.size());
            } catch (const std::exception&) {
                answered = false;
            }
        }
        metrics.CountCleanEnv(answered, answered ? static_cast<std::int32_t>(answer.result.Value()) : 0, wait);
    }

    const HostConfig& m_config;
    NSTE_util::ReliableEventService* m_events = nullptr;  // the process's, once StartServing got it
    std::unique_ptr<host::Workers> m_workers;
    std::unique_ptr<host::HostMetrics> m_metrics;  // with --metrics-listen; outlives m_server's dispatch
    std::unique_ptr<ovexctl::ControlServer> m_server;
};

}  // namespace

int main(int argc, char** argv) {
    // A closed stderr never becomes the database or the socket.
    tools::GuardStandardStreams();
    // The stop signals are taken by sigtimedwait in main only; every thread
    // started later inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const tools::CommandDef def = HostDef();
    int exitCode = 0;
    const std::optional<tools::Args> args =
        tools::ParseCommandLine(def, std::vector<std::string>(argv + 1, argv + argc), stdout, stderr, exitCode);
    if (!args) return exitCode;
    if (args->Has("bash-completion")) {
        std::fputs(tools::FormatBashCompletion(def, {}).c_str(), stdout);
        return 0;
    }
    HostConfig config;
    try {
        config = ConfigOf(*args);
    } catch (const tools::UsageError& e) {
        return tools::ReportUsageError(def, e, stderr);
    }

    Host host(config);
    const int failed = host.StartServing();
    if (failed != 0) return failed;
    host.ShutDown(host.RunUntilStopped(stopSignals));
    return 0;
}
