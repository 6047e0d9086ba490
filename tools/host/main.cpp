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
#include <memory>
#include <string>
#include <vector>

#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "dbbackupframe/DBBackupGuardFrame.h"
#include "platform/asn/asn_frame_codes.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/FrameTrace.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/logtask/LogTask.h"
#include "platform/ovex/OvexCommand.h"
#include "platform/ovex/OvexControlServer.h"
#include "platform/ovex/OvexExit.h"
#include "platform/ovex/OvexProc.h"
#include "platform/reliableevent/ReliableEventService.h"
#include "tools/common/Args.h"
#include "tools/host/EventHeartbeat.h"
#include "tools/host/FuncListing.h"
#include "tools/host/UnitSink.h"
#include "tools/host/Workers.h"

namespace {

using asn_frame_dbbackup::kCancelCleanEnvCode;
using asn_frame_dbbackup::kCleanEnvCode;

constexpr char kUsage[] =
    "usage: dbbackup-host --listen ADDRESS [--listen ...] --db PATH [options]\n"
    "  --listen ADDRESS         address to serve commands on (required, may repeat): a Unix\n"
    "                           socket path, or tls://HOST:PORT for TCP with mutual TLS\n"
    "                           (HOST 0.0.0.0 or [::] for every address; port 0: any free one)\n"
    "  --socket PATH            the same as --listen\n"
    "  --tls-cert PATH          the host's certificate (PEM), for tls:// addresses\n"
    "  --tls-key PATH           its private key (PEM, readable by its owner only)\n"
    "  --tls-ca PATH            CA bundle the controllers' certificates must chain to\n"
    "  --allow-client ID        a controller identity that may send commands over TLS (may\n"
    "                           repeat; at least one for tls://): \"CN=...,O=...\" (subject),\n"
    "                           DNS:NAME, IP:ADDRESS, email:ADDRESS, URI:URI, or sha256:HEX\n"
    "  --handshake-timeout-ms N time a TLS client has to finish its handshake (default 5000)\n"
    "  --db PATH|URI            application database (required): an SQLite file (created if\n"
    "                           missing) or a postgresql:// URI without a password\n"
    "  --clock-db PATH|URI      database that holds the backup announcement (default: --db)\n"
    "  --name NAME              host name written into the rows (default: host<proc-id>)\n"
    "  --workers N              worker threads (default 3)\n"
    "  --rows-per-function N    rows one application function writes in its unit (default 5)\n"
    "  --pause-ms N             work time per row, spent before the unit writes (default 20)\n"
    "  --stubborn               add one function that never checks for a backup\n"
    "  --trace-file PATH        trace into this file (default: DBBACKUP_TRACE_FILE or stderr)\n"
    "  --proc-id N              process id answered to the controller (default 1)\n"
    "  --proc-handle N          process handle answered to the controller (default: pid mod 65536)\n";

struct HostConfig {
    std::vector<std::string> listen;
    ovexctl::OvexTlsFiles tls;
    std::vector<std::string> allowedClients;
    std::chrono::milliseconds handshakeTimeout{5000};
    std::string clockDb;
    std::string traceFile;
    std::uint16_t procId = 1;
    std::uint16_t procHandle = 0;
    host::WorkerSettings work;
};

HostConfig ParseConfig(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const tools::Args parsed(args,
                             {"socket", "listen", "tls-cert", "tls-key", "tls-ca", "allow-client",
                              "handshake-timeout-ms", "db", "clock-db", "name", "workers", "rows-per-function", "pause-ms",
                              "trace-file", "proc-id", "proc-handle"},
                             {"stubborn"});
    HostConfig config;
    // --socket and --listen both add addresses, in the order given to each.
    config.listen = parsed.All("socket");
    for (const std::string& address : parsed.All("listen")) config.listen.push_back(address);
    if (config.listen.empty()) throw tools::UsageError("missing --listen (or --socket)");
    config.tls.certFile = parsed.Value("tls-cert", "");
    config.tls.keyFile = parsed.Value("tls-key", "");
    config.tls.caFile = parsed.Value("tls-ca", "");
    config.allowedClients = parsed.All("allow-client");
    config.handshakeTimeout = std::chrono::milliseconds(parsed.Int("handshake-timeout-ms", 5000, 1, 600000));
    config.work.dbPath = parsed.Required("db");
    config.clockDb = parsed.Value("clock-db", config.work.dbPath);
    config.traceFile = parsed.Value("trace-file", "");
    config.procId = static_cast<std::uint16_t>(parsed.Int("proc-id", 1, 0, 65535));
    config.procHandle =
        static_cast<std::uint16_t>(parsed.Int("proc-handle", static_cast<std::int64_t>(getpid()) % 65536, 0, 65535));
    config.work.hostName = parsed.Value("name", "host" + std::to_string(config.procId));
    config.work.workers = static_cast<int>(parsed.Int("workers", 3, 0, 256));
    config.work.rowsPerUnit = static_cast<int>(parsed.Int("rows-per-function", 5, 1, 100000));
    config.work.pausePerRow = std::chrono::milliseconds(parsed.Int("pause-ms", 20, 0, 60000));
    config.work.stubborn = parsed.Has("stubborn");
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

int Run(const HostConfig& config, const sigset_t& stopSignals) {
    if (!config.traceFile.empty()) {
        std::string error;
        std::shared_ptr<FrameUtil::TraceSink> sink = FrameUtil::MakeFileTraceSink(config.traceFile, &error);
        if (sink) {
            FrameUtil::SetTraceSink(sink);
        } else {
            // The host serves all the same; its trace goes to stderr.
            const std::string text = "trace file " + config.traceFile + " " + error + "; tracing to stderr";
            FrameUtil::Trace("[dbbackup-host] %s.", text.c_str());
            std::fprintf(stderr, "dbbackup-host: %s\n", text.c_str());
        }
    }
    if (!BackupCommandsRegistered()) {
        return Fail("the backup commands 4193195 and 4193196 are not registered: libdbbackupframe is not loaded");
    }
    if (!host::ServeFuncListing()) return Fail("the function-listing command cannot be registered");
    OvexSetProcId(config.procId);
    OvexSetProcHandle(config.procHandle);

    try {
        host::PrepareAnyWorkDb(config.work.dbPath);
        if (config.clockDb != config.work.dbPath) host::PrepareClockDb(config.clockDb);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    // Installed before the first guard, whose coordination state reads the
    // clock at once.
    FrameUtil::SetBackupClockSource(host::MakeClockSource(config.clockDb));

    // Reliable events of this process are held while a backup blocks it.
    NSTE_util::ReliableEventService& events = NSTE_util::ProcessReliableEventService();
    DBBACKUP_FRAME::DBBackupGuardFrame::Instance()->SuspendRelEvtOnBackup();

    ovexctl::OvexControlServer::Options options;
    options.dispatch = [](std::uint32_t code, const std::uint8_t* body, std::size_t length,
                          std::vector<std::uint8_t>& response, std::string& error) -> std::uint32_t {
        return static_cast<std::uint32_t>(OvexDispatchCommand(code, body, length, response, error));
    };
    // A clean-environment that is answered while the host shuts down gets
    // its reply out before the socket closes.
    options.stopWait = std::chrono::milliseconds(8000);
    options.tls = config.tls;
    options.allowedClients = config.allowedClients;
    options.handshakeTimeout = config.handshakeTimeout;
    ovexctl::OvexControlServer server(options);
    std::string error;
    // The socket is served (and the commands are registered, see above)
    // before the first application function runs: a host that cannot be
    // coordinated never writes.
    if (!server.Start(config.listen, error)) return Fail("cannot serve " + JoinAddresses(config.listen) + ": " + error);
    // With port 0 the system chose the port: the line below tells it.
    const std::string serving = JoinAddresses(server.Addresses());
    host::Workers workers(config.work);
    try {
        workers.Start();
    } catch (const std::exception& e) {
        server.Stop();
        return Fail(e.what());
    }
    FrameUtil::Trace("[dbbackup-host] %s: proc id %d, handle %d, %d workers%s, serving %s",
                     config.work.hostName.c_str(), config.procId, config.procHandle, config.work.workers,
                     config.work.stubborn ? " and a stubborn function" : "", serving.c_str());
    std::fprintf(stderr, "dbbackup-host %s: pid %d, proc id %u, handle %u, serving %s\n",
                 config.work.hostName.c_str(), static_cast<int>(getpid()), config.procId, config.procHandle,
                 serving.c_str());

    // Until a stop signal comes, the main thread publishes a heartbeat event
    // twice a second, which shows in the trace when a backup holds events.
    host::EventHeartbeat heartbeat(events);
    int signal = 0;
    const timespec tick{0, 500 * 1000 * 1000};
    while ((signal = sigtimedwait(&stopSignals, nullptr, &tick)) <= 0) heartbeat.Tick();

    FrameUtil::Trace("[dbbackup-host] signal %d: shutting down", signal);
    // The poller ends first: with the exit flag up it stops at the end of
    // its period, which a short period unit brings forward to now. Once it
    // is joined, nothing brings the clock back from the database, so ending
    // this process's part in a backup releases the functions waiting in
    // Suspend within one wait step; none of them starts a unit after that.
    OvexSetExit(true);
    LogTask::SetPeriodUnit(std::chrono::milliseconds(1));
    LogTask::getThrMgr()->wait();
    DBBACKUP_FRAME::CDBBackupFrameProxy::Instance()->OnEndDBBackup();
    workers.Stop();
    server.Stop();

    FrameUtil::Trace("[dbbackup-host] stopped: %d units, %d rows, %d failed units",
                     static_cast<int>(workers.Units()), static_cast<int>(workers.Rows()),
                     static_cast<int>(workers.FailedUnits()));
    FrameUtil::FlushTrace();
    std::fprintf(stderr,
                 "dbbackup-host %s: stopped after %lld units (%lld rows, %lld failed); "
                 "reliable events published %llu, delivered %llu\n",
                 config.work.hostName.c_str(), static_cast<long long>(workers.Units()),
                 static_cast<long long>(workers.Rows()), static_cast<long long>(workers.FailedUnits()),
                 static_cast<unsigned long long>(events.PublishedCount()),
                 static_cast<unsigned long long>(events.DeliveredCount()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The stop signals are taken by sigtimedwait in main only; every thread
    // started later inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("%s", kUsage);
            return 0;
        }
    }
    HostConfig config;
    try {
        config = ParseConfig(argc, argv);
    } catch (const tools::UsageError& e) {
        std::fprintf(stderr, "dbbackup-host: %s\n%s", e.what(), kUsage);
        return 2;
    }
    return Run(config, stopSignals);
}
