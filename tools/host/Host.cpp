#include "tools/host/Host.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "channel/ChannelTrace.h"
#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "dbbackupframe/DBBackupGuardFrame.h"
#include "platform/asn/asn_frame_codes.h"
#include "platform/asn/asn_frame_dbbackup.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/FrameTrace.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/logtask/LogTask.h"
#include "platform/ovex/OvexCommand.h"
#include "platform/ovex/OvexExit.h"
#include "platform/ovex/OvexProc.h"
#include "tools/host/EventHeartbeat.h"
#include "tools/host/FuncListing.h"
#include "tools/host/RotatingTraceSink.h"
#include "tools/host/UnitSink.h"

namespace host {

namespace {

using asn_frame_dbbackup::kCancelCleanEnvCode;
using asn_frame_dbbackup::kCleanEnvCode;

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

}  // namespace

int Host::StartServing() {
    const int failed = PrepareProcess();
    return failed != 0 ? failed : ServeAndStartWorkers();
}

int Host::PrepareProcess() {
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

int Host::ServeAndStartWorkers() {
    // Counted from the first command on: the dispatch below holds it.
    if (!m_config.metricsListen.empty()) m_metrics = std::make_unique<host::HostMetrics>(*m_events);
    m_server = std::make_unique<ovexctl::ControlServer>(ServerOptions());
    // The socket is served (and the commands are registered, see above)
    // before the first application function runs: a host that cannot be
    // coordinated never writes.
    if (const dbbackup::Status started = m_server->Start(m_config.listen); !started.ok()) {
        return Fail("cannot serve " + JoinAddresses(m_config.listen) + ": " + started.message());
    }
    // With port 0 the system chose the port: the lines below tell it.
    std::string serving = JoinAddresses(m_server->Addresses());
    if (m_metrics) {
        std::string error;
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

int Host::RunUntilStopped(const sigset_t& stopSignals) {
    host::EventHeartbeat heartbeat(*m_events);
    int signal = 0;
    const timespec tick{0, 500 * 1000 * 1000};
    while ((signal = sigtimedwait(&stopSignals, nullptr, &tick)) <= 0) heartbeat.Tick();
    return signal;
}

void Host::ShutDown(int signal) {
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

void Host::SetUpTrace() {
    // The channel's lines (refusals, errors, the addresses served) go into
    // the host's trace, wherever that goes.
    ovexctl::SetTraceFunction([](ovexctl::TraceKind kind, const char* line) {
        if (kind == ovexctl::TraceKind::Info) {
            FrameUtil::TraceInfo("%s", line);
        } else {
            FrameUtil::Trace("%s", line);
        }
    });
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

ovexctl::ControlServer::Options Host::ServerOptions() const {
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

void Host::CountCleanEnv(host::HostMetrics& metrics, std::uint32_t status, const std::vector<std::uint8_t>& body,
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

}  // namespace host
