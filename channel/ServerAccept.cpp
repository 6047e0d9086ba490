#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <thread>

#include "channel/ControlFrame.h"
#include "channel/detail/Server.h"
#include "channel/detail/SocketIo.h"

namespace ovexctl {
namespace server {

namespace {

using io::ErrnoText;

// True when bytes have arrived that the connection's thread has not taken
// yet: it is about to serve a frame (or its end), not idle.
bool HasUnreadData(int fd) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Whether a connection only waits for its client and may be closed to make
// room: Now when it is idle past its grace (nothing taken from its client
// since its wait began, or nothing at all in its handshake); LastResort when
// it went quiet after input that did not end its wait (a handshake that
// stalled half-way, or a slow client doing its part of the handshake on a
// loaded machine), so it is closed only when a new connection would
// otherwise be turned away; No otherwise, with `later` set to the time it
// may become closable when that is known. With the core's mutex held.
enum class Closable { No, Now, LastResort };

Closable ClosableState(const Connection& c, SteadyTime now, std::optional<SteadyTime>& later) {
    later.reset();
    if (!c.waiting || c.evicted) return Closable::No;
    if (now < c.graceUntil) {
        later = c.graceUntil;
        return Closable::No;
    }
    if (!c.watch) return HasUnreadData(c.fd) ? Closable::No : Closable::Now;
    std::lock_guard<std::mutex> watchLock(c.watch->mutex);
    if (HasUnreadData(c.fd)) return Closable::No;
    if (c.watch->reads == c.readsAtWait) return Closable::Now;
    // Bytes taken since the wait began (the handshake's, or a request that
    // OpenSSL now holds and the thread is about to serve): not idle.
    if (now < c.watch->lastRead + kEvictionGrace) {
        later = c.watch->lastRead + kEvictionGrace;
        return Closable::No;
    }
    return Closable::LastResort;
}

enum class Room { Made, NotYet };

// The channel is full: closes the connection that has waited longest for
// its client, so that a controller can always connect, whatever idle or
// slowly chatting connections there are. One within its grace (just
// admitted, or just through its handshake), one that has input not yet
// served (in its socket, or taken into OpenSSL's buffer), and one inside a
// frame (bounded by the frame timeout), a command or a reply are never
// chosen; one that went quiet in its handshake only with lastResort.
// Room::NotYet, with `until` set when a time is known at which a waiting
// connection may become closable. Waits, briefly, for the chosen
// connection's thread to end, so that the bound on connection threads holds
// at every moment.
Room MakeRoom(Core& core, std::unique_lock<std::mutex>& lock, bool lastResort, std::optional<SteadyTime>& until) {
    const SteadyTime now = std::chrono::steady_clock::now();
    auto chosen = core.live.end();
    auto fallback = core.live.end();
    until.reset();
    for (auto it = core.live.begin(); it != core.live.end(); ++it) {
        const Connection& c = it->second;
        std::optional<SteadyTime> later;
        switch (ClosableState(c, now, later)) {
            case Closable::Now:
                if (chosen == core.live.end() || c.since < chosen->second.since) chosen = it;
                break;
            case Closable::LastResort:
                if (fallback == core.live.end() || c.since < fallback->second.since) fallback = it;
                break;
            case Closable::No:
                if (later && (!until || *later < *until)) until = later;
                break;
        }
    }
    if (chosen == core.live.end() && lastResort) chosen = fallback;
    if (chosen == core.live.end()) return Room::NotYet;
    const std::uint64_t id = chosen->first;
    chosen->second.evicted = true;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - chosen->second.since);
    ::shutdown(chosen->second.fd, SHUT_RDWR);
    TraceError(Format("%zu connections are open, the limit: closed the connection from %s, which "
                      "waited longest for its client (%lld ms), to make room for a new connection",
                      core.options.maxConnections, chosen->second.who.c_str(),
                      static_cast<long long>(waited.count())));
    // Its thread only waits for its socket, which now shows the end at once.
    core.connectionEnded.wait_for(lock, std::chrono::seconds(1), [&] { return core.live.count(id) == 0; });
    return Room::Made;
}

// Makes a slot free for a new connection if it can: closes an idle one, or
// waits up to kSlotWait for one to end or become closable, then closes one
// that went quiet in its handshake. False when the channel stays full (or
// the server stops).
bool FindSlot(Core& core, std::unique_lock<std::mutex>& lock) {
    const SteadyTime giveUp = std::chrono::steady_clock::now() + kSlotWait;
    while (core.live.size() >= core.options.maxConnections && !core.stopping) {
        const bool lastResort = std::chrono::steady_clock::now() >= giveUp;
        std::optional<SteadyTime> until;
        if (MakeRoom(core, lock, lastResort, until) == Room::Made) continue;
        if (lastResort) return false;
        // A connection ending frees a slot; a waiting one may become
        // closable, at its time or when its thread moves on.
        const SteadyTime wakeAt = until && *until < giveUp ? *until : giveUp;
        core.connectionEnded.wait_until(lock, wakeAt);
    }
    return core.live.size() < core.options.maxConnections && !core.stopping;
}

// Who the peer of a TCP connection is, as address:port.
std::string TcpPeerText(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "an unknown address";
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// Who the peer of a fresh connection is. Over TLS its address (the
// certificate is checked on its own thread, in the handshake); on a Unix
// socket its credentials, and only the host's user and root may send
// commands. False when the connection was refused and closed (traced).
bool IdentifyPeer(const Core& core, int fd, const Listener& listener, Peer& peer) {
    if (listener.tls) {
        peer.who = TcpPeerText(fd);
        const int one = 1;
        // Frames are written whole; waiting to fill segments only adds delay.
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        TraceError(Format("cannot read the peer credentials of a connection: %s; connection closed",
                          ErrnoText(errno).c_str()));
        CloseFd(fd);
        return false;
    }
    peer.pid = static_cast<int>(cred.pid);
    peer.uid = static_cast<int>(cred.uid);
    peer.who = "pid " + std::to_string(peer.pid);
    if (cred.uid != core.hostUid && cred.uid != 0) {
        TraceError(Format("refused peer uid %d pid %d", peer.uid, peer.pid));
        SendAtOnce(fd, kChannelRefusedPeer, Format("peer uid %d is not allowed", peer.uid));
        CloseFd(fd);
        return false;
    }
    return true;
}

// Takes a slot for the connection (FindSlot) and enters it in core.live:
// its id, or 0 when the channel stays full or the server stops (stopping
// says which). watch is made for a TLS connection.
std::uint64_t TakeSlot(Core& core, int fd, const Peer& peer, bool tls, std::shared_ptr<tls::InputWatch>& watch,
                       bool& stopping) {
    std::unique_lock<std::mutex> lock(core.mutex);
    const bool slot = FindSlot(core, lock);
    stopping = core.stopping;
    if (!slot) return 0;
    const std::uint64_t id = core.nextId++;
    Connection connection;
    connection.fd = fd;
    connection.who = peer.who;
    // Until its first frame (or, over TLS, through its handshake) a
    // connection only waits for its client.
    connection.waiting = true;
    connection.since = std::chrono::steady_clock::now();
    connection.graceUntil = connection.since + kEvictionGrace;
    if (tls) {
        watch = std::make_shared<tls::InputWatch>();
        connection.watch = watch;
    }
    core.live.emplace(id, connection);
    return id;
}

// Starts the connection's thread. The map entry exists before the thread
// does, so that nothing can fail between starting the thread and keeping
// its handle; when no thread can be had the connection is refused.
void StartConnectionThread(const std::shared_ptr<Core>& core, std::uint64_t id, int fd, const Peer& peer,
                           bool tls, const std::shared_ptr<tls::InputWatch>& watch) {
    auto slot = core->threads.end();
    try {
        slot = core->threads.emplace(id, std::thread()).first;
        slot->second = std::thread(ServeConnection, core, id, fd, peer, tls, watch);
    } catch (const std::exception& e) {
        if (slot != core->threads.end()) core->threads.erase(slot);
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            core->live.erase(id);
        }
        TraceError(Format("no thread for the connection from %s: %s", peer.who.c_str(), e.what()));
        if (!tls) SendAtOnce(fd, kChannelBusy, "the server cannot take the connection now");
        CloseFd(fd);
    }
}

// Decides whether a fresh connection may be served and starts its thread.
// A TLS connection is checked on its own thread (handshake, allow-list), so
// a slow or hostile handshake never holds up the accept thread.
void Admit(const std::shared_ptr<Core>& core, int fd, const Listener& listener) {
    Peer peer;
    if (!IdentifyPeer(*core, fd, listener, peer)) return;
    std::shared_ptr<tls::InputWatch> watch;
    bool stopping = false;
    const std::uint64_t id = TakeSlot(*core, fd, peer, listener.tls, watch, stopping);
    if (id == 0 && stopping) {
        CloseFd(fd);  // the server stops while it waited for a slot
        return;
    }
    if (id == 0) {
        const std::string text = Format("%zu connections are open, the limit", core->options.maxConnections);
        TraceError(Format("connection from %s refused: %s", peer.who.c_str(), text.c_str()));
        // Over TLS a plain frame would not be understood; the client sees
        // the connection closed.
        if (!listener.tls) SendAtOnce(fd, kChannelBusy, text);
        CloseFd(fd);
        return;
    }
    StartConnectionThread(core, id, fd, peer, listener.tls, watch);
}

// Waits on the wake-up event only, for a pause after a resource shortage.
void PauseUnlessWoken(int wakeFd) {
    pollfd p{};
    p.fd = wakeFd;
    p.events = POLLIN;
    (void)::poll(&p, 1, 100);
}

// The connection threads that have ended are joined. False when the
// server stops.
bool JoinEndedThreads(Core& core) {
    DrainWake(core.wakeFd);
    std::vector<std::uint64_t> ended;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        if (core.stopping) return false;
        ended.swap(core.ended);
    }
    JoinEnded(core, ended);
    return true;
}

// Takes every connection that is waiting on the listener.
void AcceptWaiting(const std::shared_ptr<Core>& core, const Listener& listener) {
    for (;;) {
        const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            Admit(core, fd, listener);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // Out of descriptors or memory: the connection stays queued;
            // pause instead of spinning on it.
            TraceError(Format("accepting a connection failed: %s", ErrnoText(errno).c_str()));
            PauseUnlessWoken(core->wakeFd);
        }
        return;
    }
}

}  // namespace

void JoinEnded(Core& core, const std::vector<std::uint64_t>& ended) {
    for (std::uint64_t id : ended) {
        auto it = core.threads.find(id);
        if (it == core.threads.end()) continue;
        it->second.join();
        core.threads.erase(it);
    }
}

void AcceptLoop(const std::shared_ptr<Core>& core) noexcept {
    const std::size_t count = core->listeners.size();
    // The listeners, then the wake-up event.
    std::vector<pollfd> fds(count + 1);
    for (;;) {
        for (std::size_t i = 0; i < count; ++i) fds[i] = pollfd{core->listeners[i].fd, POLLIN, 0};
        fds[count] = pollfd{core->wakeFd, POLLIN, 0};
        if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1) < 0) {
            if (errno == EINTR) continue;
            TraceError(Format("waiting for connections failed: %s", ErrnoText(errno).c_str()));
            PauseUnlessWoken(core->wakeFd);
            continue;
        }
        if (fds[count].revents != 0 && !JoinEndedThreads(*core)) return;
        for (std::size_t i = 0; i < count; ++i) {
            if (fds[i].revents != 0) AcceptWaiting(core, core->listeners[i]);
        }
    }
}

}  // namespace server
}  // namespace ovexctl
