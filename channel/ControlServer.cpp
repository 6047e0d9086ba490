#include "channel/ControlServer.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <thread>
#include <system_error>
#include <utility>

#include "channel/ControlAddress.h"
#include "channel/detail/Server.h"
#include "channel/detail/SocketIo.h"
#include "channel/detail/Tls.h"

namespace ovexctl {

using server::CloseFd;
using server::Format;
using server::Listener;
using server::RemoveSocketFile;
using server::TraceError;
using server::Wake;
using dbbackup::Status;
using io::ErrnoText;

ControlServer::ControlServer() : ControlServer(Options{}) {}

ControlServer::ControlServer(Options options) : m_options(std::move(options)) {}

ControlServer::~ControlServer() {
    Stop();
}

Status ControlServer::Start(const std::string& address) {
    try {
        return Start(std::vector<std::string>{address});
    } catch (...) {
        return Status::FromCurrentException().WithContext("cannot start the server");
    }
}

namespace {

using Core = ControlServer::Core;

// What Start checks before it makes anything: the options it needs and the
// addresses, parsed into parsed (an empty text is left to the socket path
// check, which says how long a path may be). anyTls says whether one is a
// TLS address.
Status CheckStart(const ControlServer::Options& options, const std::vector<std::string>& addresses,
                  std::vector<ControlAddress>& parsed, bool& anyTls) {
    if (!options.dispatch) {
        return Status::InvalidArgument("no dispatch function was given");
    }
    if (options.maxConnections == 0) {
        return Status::InvalidArgument("the connection limit must be at least 1");
    }
    if (addresses.empty()) {
        return Status::InvalidArgument("no address to serve on");
    }
    parsed.assign(addresses.size(), ControlAddress{});
    anyTls = false;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (addresses[i].empty()) continue;
        dbbackup::Result<ControlAddress> address = ParseControlAddress(addresses[i], true);
        if (!address.ok()) return address.status();
        parsed[i] = std::move(address).value();
        anyTls = anyTls || parsed[i].kind == ControlAddress::Kind::Tls;
    }
    return Status::Ok();
}

// The allow-list and the server's TLS context, for a server with a TLS address.
Status PrepareTls(Core& core) {
    if (core.options.allowedClients.empty()) {
        return Status::InvalidArgument("a TLS address needs an allow-list of client identities");
    }
    std::string error;
    if (!tls::CheckAllowList(core.options.allowedClients, error)) return Status::InvalidArgument(error);
    core.tlsContext = tls::MakeServerContext(core.options.tls, error);
    return core.tlsContext != nullptr ? Status::Ok() : Status::Failed(error);
}

// Every listening socket goes again, with its file.
void CloseListeners(Core& core) {
    for (Listener& listener : core.listeners) {
        RemoveSocketFile(listener);
        CloseFd(listener.fd);
        listener.fd = -1;
    }
    core.listeners.clear();
}

// One listener per address, in order; all or none.
Status OpenListeners(Core& core, const std::vector<ControlAddress>& parsed) {
    for (const ControlAddress& address : parsed) {
        Listener listener;
        const Status listening = address.kind == ControlAddress::Kind::Tls
                                     ? server::ListenTls(address, listener)
                                     : server::ListenUnix(address.path, core.options.socketMode, listener);
        if (!listening.ok()) {
            CloseFd(listener.fd);
            CloseListeners(core);
            return listening;
        }
        core.listeners.push_back(listener);
    }
    return Status::Ok();
}

// The wake-up event and the accept thread.
Status StartAccepting(const std::shared_ptr<Core>& core) {
    core->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core->wakeFd < 0) return Status::Failed("cannot create an event: " + ErrnoText(errno));
    try {
        core->acceptThread = std::thread([core] { server::AcceptLoop(core); });
    } catch (...) {
        return Status::FromCurrentException().WithContext("cannot start the accept thread");
    }
    return Status::Ok();
}

// Stop, step 1: the accept loop ends; no connection is admitted after this.
void EndAccepting(Core& core) {
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        core.stopping = true;
        core.connectionEnded.notify_all();  // a new connection waiting for a slot
    }
    Wake(core.wakeFd);
    core.acceptThread.join();
}

// Stop, step 3: every connection is shut down, which ends its thread at
// once unless the thread is inside dispatch; those get up to stopWait.
// Returns how many are still inside dispatch then.
std::size_t EndConnections(Core& core, std::chrono::milliseconds stopWait) {
    std::vector<std::uint64_t> ended;
    std::size_t stillRunning = 0;
    {
        std::unique_lock<std::mutex> lock(core.mutex);
        for (const auto& connection : core.live) ::shutdown(connection.second.fd, SHUT_RDWR);
        core.connectionEnded.wait_for(lock, stopWait, [&] { return core.live.empty(); });
        ended.swap(core.ended);
        stillRunning = core.live.size();
    }
    server::JoinEnded(core, ended);
    return stillRunning;
}

}  // namespace

Status ControlServer::Start(const std::vector<std::string>& addresses) {
    try {
        return StartServing(addresses);
    } catch (...) {
        return Status::FromCurrentException().WithContext("cannot start the server");
    }
}

Status ControlServer::StartServing(const std::vector<std::string>& addresses) {
    std::lock_guard<std::mutex> control(m_controlMutex);
    if (IsRunning()) return Status::InvalidArgument("the server is running already on " + Address());
    std::vector<ControlAddress> parsed;
    bool anyTls = false;
    if (Status checked = CheckStart(m_options, addresses, parsed, anyTls); !checked.ok()) return checked;

    auto core = std::make_shared<Core>(m_options);
    core->hostUid = ::geteuid();
    if (anyTls) {
        if (Status prepared = PrepareTls(*core); !prepared.ok()) return prepared;
    }
    if (Status opened = OpenListeners(*core, parsed); !opened.ok()) return opened;
    if (Status started = StartAccepting(core); !started.ok()) {
        CloseListeners(*core);
        return started;
    }
    std::vector<std::string> served;
    for (const Listener& listener : core->listeners) served.push_back(listener.address);
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_core = core;
        m_path = addresses.front();
        m_addresses = served;
        m_abandoned = 0;
    }
    for (const std::string& address : served) server::TraceInfo("serving on " + address);
    return Status::Ok();
}

void ControlServer::Stop() {
    std::lock_guard<std::mutex> control(m_controlMutex);
    std::shared_ptr<Core> core;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        core = m_core;
    }
    if (!core) return;

    EndAccepting(*core);
    // 2. The listening sockets and the socket files go.
    for (Listener& listener : core->listeners) {
        CloseFd(listener.fd);
        listener.fd = -1;
        RemoveSocketFile(listener);
    }
    const std::size_t stillRunning = EndConnections(*core, m_options.stopWait);
    // 4. What is left is inside dispatch; it holds its own reference to the
    //    core and ends by itself when dispatch returns.
    for (auto& thread : core->threads) thread.second.detach();
    core->threads.clear();
    if (stillRunning > 0) {
        TraceError(Format("stopped with %zu connection(s) still inside dispatch; they end when their "
                          "command returns, without a reply",
                          stillRunning));
    }

    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_core.reset();
    m_addresses.clear();
    m_abandoned = stillRunning;
}

bool ControlServer::IsRunning() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_core != nullptr;
}

std::string ControlServer::Address() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_path;
}

std::vector<std::string> ControlServer::Addresses() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_addresses;
}

std::size_t ControlServer::ConnectionCount() const {
    std::shared_ptr<Core> core;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        core = m_core;
    }
    if (!core) return 0;
    std::lock_guard<std::mutex> lock(core->mutex);
    return core->live.size();
}

std::size_t ControlServer::AbandonedConnections() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_abandoned;
}

}  // namespace ovexctl
