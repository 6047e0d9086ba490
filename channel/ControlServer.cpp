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
using io::ErrnoText;

ControlServer::ControlServer() : ControlServer(Options{}) {}

ControlServer::ControlServer(Options options) : m_options(std::move(options)) {}

ControlServer::~ControlServer() {
    Stop();
}

bool ControlServer::Start(const std::string& address, std::string& error) {
    return Start(std::vector<std::string>{address}, error);
}

namespace {

using Core = ControlServer::Core;

// What Start checks before it makes anything: the options it needs and the
// addresses, parsed into parsed (an empty text is left to the socket path
// check, which says how long a path may be). anyTls says whether one is a
// TLS address.
bool CheckStart(const ControlServer::Options& options, const std::vector<std::string>& addresses,
                std::vector<ControlAddress>& parsed, bool& anyTls, std::string& error) {
    if (!options.dispatch) {
        error = "no dispatch function was given";
        return false;
    }
    if (options.maxConnections == 0) {
        error = "the connection limit must be at least 1";
        return false;
    }
    if (addresses.empty()) {
        error = "no address to serve on";
        return false;
    }
    parsed.assign(addresses.size(), ControlAddress{});
    anyTls = false;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (addresses[i].empty()) continue;
        if (!ParseControlAddress(addresses[i], parsed[i], error, true)) return false;
        anyTls = anyTls || parsed[i].kind == ControlAddress::Kind::Tls;
    }
    return true;
}

// The allow-list and the server's TLS context, for a server with a TLS address.
bool PrepareTls(Core& core, std::string& error) {
    if (core.options.allowedClients.empty()) {
        error = "a TLS address needs an allow-list of client identities";
        return false;
    }
    if (!tls::CheckAllowList(core.options.allowedClients, error)) return false;
    core.tlsContext = tls::MakeServerContext(core.options.tls, error);
    return core.tlsContext != nullptr;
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
bool OpenListeners(Core& core, const std::vector<ControlAddress>& parsed, std::string& error) {
    for (const ControlAddress& address : parsed) {
        Listener listener;
        const bool ok = address.kind == ControlAddress::Kind::Tls
                            ? server::ListenTls(address, listener, error)
                            : server::ListenUnix(address.path, core.options.socketMode, listener, error);
        if (!ok) {
            CloseFd(listener.fd);
            CloseListeners(core);
            return false;
        }
        core.listeners.push_back(listener);
    }
    return true;
}

// The wake-up event and the accept thread.
bool StartAccepting(const std::shared_ptr<Core>& core, std::string& error) {
    core->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core->wakeFd < 0) {
        error = "cannot create an event: " + ErrnoText(errno);
        return false;
    }
    try {
        core->acceptThread = std::thread([core] { server::AcceptLoop(core); });
    } catch (const std::exception& e) {
        error = std::string("cannot start the accept thread: ") + e.what();
        return false;
    }
    return true;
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

bool ControlServer::Start(const std::vector<std::string>& addresses, std::string& error) {
    std::lock_guard<std::mutex> control(m_controlMutex);
    if (IsRunning()) {
        error = "the server is running already on " + Address();
        return false;
    }
    std::vector<ControlAddress> parsed;
    bool anyTls = false;
    if (!CheckStart(m_options, addresses, parsed, anyTls, error)) return false;

    auto core = std::make_shared<Core>(m_options);
    core->hostUid = ::geteuid();
    if (anyTls && !PrepareTls(*core, error)) return false;
    if (!OpenListeners(*core, parsed, error)) return false;
    if (!StartAccepting(core, error)) {
        CloseListeners(*core);
        return false;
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
    error.clear();
    return true;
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
