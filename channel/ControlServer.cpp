#include "channel/ControlServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/frameutil/FrameTrace.h"
#include "channel/ControlAddress.h"
#include "channel/detail/SocketIo.h"
#include "channel/detail/Tls.h"

namespace ovexctl {

namespace {

using io::Deadline;
using io::ErrnoText;
using io::IoResult;
using io::IoStatus;

constexpr int kListenBacklog = 128;

// A connection that has just been admitted, or has just finished its TLS
// handshake, is about to send its request (or the rest of its handshake):
// for this long it is never closed to make room, however full the channel.
constexpr std::chrono::milliseconds kEvictionGrace{1000};

// How long a new connection waits, when every slot is taken, for one to be
// freed or to become closable (past its grace, idle) before it is turned
// away busy. Longer than the grace, so that a slot taken by a connection
// that then stays idle is always given up to the one waiting.
constexpr std::chrono::milliseconds kSlotWait = 2 * kEvictionGrace;

// Who is on the other end of a connection: from SO_PEERCRED on a Unix
// socket, the address (and, after the handshake, the certificate subject)
// over TLS. who names it in trace lines.
struct Peer {
    int pid = 0;
    int uid = 0;
    std::string who;
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

void TraceError(const std::string& reason) {
    FrameUtil::Trace("[OvexControlServer] %s", reason.c_str());
}

// Cuts text to at most max bytes without splitting a UTF-8 sequence.
void CutUtf8(std::string& text, std::size_t max) {
    if (text.size() <= max) return;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
    text.resize(end);
}

std::vector<std::uint8_t> ErrorFrame(std::uint32_t code, std::string text) {
    CutUtf8(text, kMaxFrameBody);
    std::vector<std::uint8_t> frame;
    std::string ignored;
    EncodeFrame(code, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), frame, ignored);
    return frame;
}

// A reply on a socket that was just accepted: its send buffer is empty and
// the frame small, so one non-blocking send takes it whole; whatever
// happens, the caller closes the socket next.
void SendAtOnce(int fd, std::uint32_t code, const std::string& text) {
    const std::vector<std::uint8_t> frame = ErrorFrame(code, text);
    (void)::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void CloseFd(int fd) {
    if (fd >= 0) ::close(fd);
}

// Before a TCP connection is closed: ends the sending side and takes what
// the client still sends, for a short while. Closing with unread data makes
// TCP reset the connection, which can destroy a last reply (a refusal, a
// bad frame's answer) before the client has read it.
void LingerClose(int fd, std::chrono::milliseconds span) {
    constexpr std::size_t kMaxDrained = 256 * 1024;
    ::shutdown(fd, SHUT_WR);
    const Deadline deadline = Deadline::In(span);
    std::uint8_t buffer[4096];
    std::size_t drained = 0;
    while (drained < kMaxDrained) {
        if (io::WaitReadable(fd, deadline).status != IoStatus::Ok) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
}

void Wake(int eventFd) {
    const std::uint64_t one = 1;
    // Fails only when the counter is saturated, and then a wake-up is pending anyway.
    (void)!::write(eventFd, &one, sizeof one);
}

void DrainWake(int eventFd) {
    std::uint64_t count = 0;
    (void)!::read(eventFd, &count, sizeof count);
}

}  // namespace

// One listening socket.
struct Listener {
    int fd = -1;
    bool tls = false;
    std::string address;  // as served (a TLS port of 0 replaced by the real one)
    std::string path;     // Unix: the socket file
    dev_t socketDev = 0;  // identity of the socket file this server made
    ino_t socketIno = 0;
};

// A connection being served, as the accept thread sees it when it looks for
// one to close to make room.
struct Connection {
    int fd = -1;
    std::string who;  // the peer, for trace lines
    // Waiting for its client: in its TLS handshake, or for the first byte
    // of a frame (not inside a frame, a command or a reply), since `since`.
    bool waiting = false;
    std::chrono::steady_clock::time_point since{};
    // Never closed to make room before this: admission, or the end of the
    // TLS handshake, plus kEvictionGrace.
    std::chrono::steady_clock::time_point graceUntil{};
    // TLS: the socket reads of the connection's thread, and their count
    // when the wait began (reads since then: it is not idle, though OpenSSL
    // may hold the bytes where no poll of the socket sees them).
    std::shared_ptr<tls::InputWatch> watch;
    std::uint64_t readsAtWait = 0;
    bool evicted = false;  // closed to make room; its thread ends quietly
};

struct ControlServer::Core {
    explicit Core(const Options& opts) : options(opts) {}
    ~Core() {
        for (const Listener& listener : listeners) CloseFd(listener.fd);
        CloseFd(wakeFd);
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const Options options;
    uid_t hostUid = 0;
    std::vector<Listener> listeners;  // closed by Stop once the accept thread has ended
    int wakeFd = -1;    // eventfd; wakes the accept loop; lives as long as the core
    std::shared_ptr<tls::Context> tlsContext;  // when a listener takes TLS

    std::mutex mutex;
    std::condition_variable connectionEnded;      // with mutex
    bool stopping = false;                        // guarded by mutex
    std::map<std::uint64_t, Connection> live;     // guarded by mutex; connection id -> its state
    std::vector<std::uint64_t> ended;             // guarded by mutex; ids whose thread has ended

    // Used by the accept thread while it runs and by Stop after joining it.
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::thread> threads;
    std::thread acceptThread;

    bool Stopping() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }
};

namespace {

using Core = ControlServer::Core;

// One connection, on its own thread. Owns the socket: only this thread
// closes it, under the core's mutex, so Stop can shut it down at any time
// before that without touching a reused descriptor.
class Session {
public:
    Session(std::shared_ptr<Core> core, std::uint64_t id, int fd, Peer peer, bool tls,
            std::shared_ptr<tls::InputWatch> watch)
        : m_core(std::move(core)),
          m_id(id),
          m_fd(fd),
          m_peer(std::move(peer)),
          m_tls(tls),
          m_watch(std::move(watch)) {}

    void Run() noexcept {
        try {
            if (m_tls ? Handshake() : (m_stream = std::make_unique<io::SocketStream>(m_fd), true)) {
                while (!m_core->Stopping() && ServeOneFrame()) {
                }
            }
        } catch (const std::exception& e) {
            Fail(Format("connection from %s ended by an exception: %s", m_peer.who.c_str(), e.what()));
        } catch (...) {
            Fail(Format("connection from %s ended by an unknown exception", m_peer.who.c_str()));
        }
        End();
    }

private:
    // TLS: the handshake within the handshake timeout, then the client's
    // identity against the allow-list. False, traced, when the connection
    // is refused.
    bool Handshake() {
        const ControlServer::Options& options = m_core->options;
        bool plaintextFrame = false;
        std::string error;
        std::unique_ptr<tls::TlsStream> stream = tls::TlsStream::Accept(
            m_core->tlsContext, m_fd, Deadline::In(options.handshakeTimeout), plaintextFrame, error, m_watch.get());
        if (!stream) {
            // Closed to make room (traced by the accept thread) or by Stop:
            // not the client's failure.
            if (!SetWaiting(true) || m_core->Stopping()) return false;
            Fail(Format("TLS connection from %s refused: %s", m_peer.who.c_str(), error.c_str()));
            if (plaintextFrame) {
                // Its request is never read; it learns why in its own protocol.
                SendAtOnce(m_fd, kChannelRefusedPeer, "this address takes TLS connections only");
            }
            return false;
        }
        const std::string subject = stream->PeerSubject();
        m_peer.who += " (" + subject + ")";
        const bool allowed = stream->PeerAllowed(options.allowedClients);
        m_tlsStream = stream.get();
        m_stream = std::move(stream);
        if (!allowed) {
            Fail(Format("TLS connection from %s refused: the client identity is not on the allow-list",
                        m_peer.who.c_str()));
            Reply(kChannelRefusedPeer, "client " + subject + " is not on the allow-list of this host");
            return false;
        }
        {
            // Handshake done: its request comes next, within a new grace.
            std::lock_guard<std::mutex> lock(m_core->mutex);
            Connection& connection = m_core->live.at(m_id);
            connection.who = m_peer.who;
            connection.waiting = false;
            connection.graceUntil = std::chrono::steady_clock::now() + kEvictionGrace;
        }
        return true;
    }

    // Reads one frame and answers it. False when the connection is done.
    bool ServeOneFrame() {
        const ControlServer::Options& options = m_core->options;
        // Input that OpenSSL holds already (a next frame in the record of
        // the last, say) is served at once: the connection never counts as
        // waiting for its client then.
        if (m_tlsStream == nullptr || !m_tlsStream->HasBufferedInput()) {
            SetWaiting(true);
            const IoResult idle = m_stream->WaitReadable(Deadline::In(options.idleTimeout));
            if (!SetWaiting(false)) return false;  // closed to make room: traced by the accept thread
            if (idle.status == IoStatus::Timeout) return false;  // idle too long: closed quietly
            if (idle.status != IoStatus::Ok) {
                Fail(Format("connection from %s: waiting for a frame failed: %s", m_peer.who.c_str(),
                            io::FailureText(idle).c_str()));
                return false;
            }
        }

        // The first byte is there (or the end of the stream): the whole frame
        // must follow within the frame timeout.
        const Deadline frameDeadline = Deadline::In(options.frameTimeout);
        std::uint8_t raw[kFrameHeaderSize];
        const IoResult head = m_stream->RecvExact(raw, sizeof raw, frameDeadline);
        if (head.status == IoStatus::Closed && head.done == 0) return false;  // clean end
        if (head.status != IoStatus::Ok) {
            return ReadFailed(head, "frame header", kFrameHeaderSize);
        }

        FrameHeader header;
        std::string error;
        const std::uint32_t bad = ParseFrameHeader(raw, sizeof raw, header, error);
        if (bad != 0) {
            // The body is not read: after a bad header the stream cannot be
            // trusted to be in step, and an oversized body is never taken in.
            Fail(Format("connection from %s: %s; connection closed", m_peer.who.c_str(), error.c_str()));
            Reply(bad, error);
            return false;
        }

        std::vector<std::uint8_t> body(header.length);
        if (header.length > 0) {
            const IoResult rest = m_stream->RecvExact(body.data(), body.size(), frameDeadline);
            if (rest.status != IoStatus::Ok) return ReadFailed(rest, "frame body", header.length);
        }
        return Dispatch(header.code, body);
    }

    bool ReadFailed(const IoResult& result, const char* part, std::size_t expected) {
        switch (result.status) {
            case IoStatus::Closed:
                Fail(Format("connection from %s closed inside a %s after %zu of %zu bytes",
                            m_peer.who.c_str(), part, result.done, expected));
                break;
            case IoStatus::Timeout: {
                const std::string text =
                    Format("%s incomplete after %lld ms (%zu of %zu bytes)", part,
                           static_cast<long long>(m_core->options.frameTimeout.count()), result.done,
                           expected);
                Fail(Format("connection from %s: %s; connection closed", m_peer.who.c_str(), text.c_str()));
                Reply(kChannelTimeout, text);
                break;
            }
            default:
                Fail(Format("connection from %s: reading a %s failed: %s", m_peer.who.c_str(), part,
                            io::FailureText(result).c_str()));
                break;
        }
        return false;
    }

    // Runs the command and answers it; the connection stays usable after a
    // failed command. False when the reply could not be sent.
    bool Dispatch(std::uint32_t code, const std::vector<std::uint8_t>& body) {
        std::vector<std::uint8_t> response;
        std::string error;
        const std::uint32_t result = m_core->options.dispatch(code, body.data(), body.size(), response, error);
        if (result != 0) {
            if (error.empty()) error = Format("command failed with code %u", static_cast<unsigned>(result));
            Fail(Format("command 0x%x from %s failed with code %u: %s", static_cast<unsigned>(code),
                        m_peer.who.c_str(), static_cast<unsigned>(result), error.c_str()));
            return Reply(result, error);
        }
        if (response.size() > kMaxFrameBody) {
            const std::string text = Format("response of %zu bytes exceeds the frame limit of %u",
                                            response.size(), static_cast<unsigned>(kMaxFrameBody));
            Fail(Format("command 0x%x from %s: %s", static_cast<unsigned>(code), m_peer.who.c_str(), text.c_str()));
            return Reply(kChannelTooLarge, text);
        }
        std::vector<std::uint8_t> frame;
        EncodeFrame(0, response.data(), response.size(), frame, error);
        return Send(frame);
    }

    bool Reply(std::uint32_t code, const std::string& text) {
        return Send(ErrorFrame(code, text));
    }

    bool Send(const std::vector<std::uint8_t>& frame) {
        const IoResult sent = m_stream->SendAll(frame.data(), frame.size(),
                                          Deadline::In(m_core->options.sendTimeout));
        if (sent.status == IoStatus::Ok) return true;
        if (sent.status == IoStatus::Timeout) {
            Fail(Format("connection from %s: reply not taken within %lld ms; connection closed",
                        m_peer.who.c_str(), static_cast<long long>(m_core->options.sendTimeout.count())));
        } else {
            Fail(Format("connection from %s: sending a reply failed: %s", m_peer.who.c_str(),
                        io::FailureText(sent).c_str()));
        }
        return false;
    }

    void Fail(const std::string& reason) { TraceError(reason); }

    // Tells the accept thread whether this connection only waits for its
    // client, so that it may be closed to make room for a new one. False
    // when it was closed for that meanwhile.
    bool SetWaiting(bool waiting) {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        Connection& connection = m_core->live.at(m_id);
        // The wait counts from its start: admission, the end of the
        // handshake, or the last reply.
        if (waiting && !connection.waiting) {
            connection.since = std::chrono::steady_clock::now();
            if (connection.watch) {
                std::lock_guard<std::mutex> watchLock(connection.watch->mutex);
                connection.readsAtWait = connection.watch->reads;
            }
            // A new connection may be waiting for this one to become idle.
            m_core->connectionEnded.notify_all();
        }
        connection.waiting = waiting;
        return !connection.evicted;
    }

    void End() noexcept {
        if (m_tlsStream != nullptr) m_tlsStream->Close();
        m_stream.reset();
        // Within the handshake timeout, so that a refusal costs no more.
        if (m_tls) LingerClose(m_fd, std::min(std::chrono::milliseconds(500), m_core->options.handshakeTimeout));
        {
            std::lock_guard<std::mutex> lock(m_core->mutex);
            CloseFd(m_fd);
            m_core->live.erase(m_id);
            m_core->ended.push_back(m_id);
            m_core->connectionEnded.notify_all();
        }
        Wake(m_core->wakeFd);
    }

    const std::shared_ptr<Core> m_core;
    const std::uint64_t m_id;
    const int m_fd;
    Peer m_peer;
    const bool m_tls;
    const std::shared_ptr<tls::InputWatch> m_watch;  // TLS: its socket reads
    std::unique_ptr<io::Stream> m_stream;  // the socket, or TLS over it
    tls::TlsStream* m_tlsStream = nullptr;  // m_stream when it is TLS
};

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

// Decides whether a fresh connection may be served and starts its thread.
// A TLS connection is checked on its own thread (handshake, allow-list), so
// a slow or hostile handshake never holds up the accept thread.
void Admit(const std::shared_ptr<Core>& core, int fd, const Listener& listener) {
    Peer peer;
    if (listener.tls) {
        peer.who = TcpPeerText(fd);
        const int one = 1;
        // Frames are written whole; waiting to fill segments only adds delay.
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    } else {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
            TraceError(Format("cannot read the peer credentials of a connection: %s; connection closed",
                              ErrnoText(errno).c_str()));
            CloseFd(fd);
            return;
        }
        peer.pid = static_cast<int>(cred.pid);
        peer.uid = static_cast<int>(cred.uid);
        peer.who = "pid " + std::to_string(peer.pid);
        if (cred.uid != core->hostUid && cred.uid != 0) {
            FrameUtil::Trace("[OvexControlServer] refused peer uid %d pid %d", peer.uid, peer.pid);
            SendAtOnce(fd, kChannelRefusedPeer, Format("peer uid %d is not allowed", peer.uid));
            CloseFd(fd);
            return;
        }
    }

    std::uint64_t id = 0;
    std::shared_ptr<tls::InputWatch> watch;
    bool stopping = false;
    {
        std::unique_lock<std::mutex> lock(core->mutex);
        const bool slot = FindSlot(*core, lock);
        stopping = core->stopping;
        if (slot) {
            id = core->nextId++;
            Connection connection;
            connection.fd = fd;
            connection.who = peer.who;
            // Until its first frame (or, over TLS, through its handshake) a
            // connection only waits for its client.
            connection.waiting = true;
            connection.since = std::chrono::steady_clock::now();
            connection.graceUntil = connection.since + kEvictionGrace;
            if (listener.tls) {
                watch = std::make_shared<tls::InputWatch>();
                connection.watch = watch;
            }
            core->live.emplace(id, connection);
        }
    }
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
    // The map entry exists before the thread does, so that nothing can fail
    // between starting the thread and keeping its handle.
    auto slot = core->threads.end();
    try {
        slot = core->threads.emplace(id, std::thread()).first;
        auto session = std::make_shared<Session>(core, id, fd, peer, listener.tls, watch);
        slot->second = std::thread([session] { session->Run(); });
    } catch (const std::exception& e) {
        if (slot != core->threads.end()) core->threads.erase(slot);
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            core->live.erase(id);
        }
        TraceError(Format("no thread for the connection from %s: %s", peer.who.c_str(), e.what()));
        if (!listener.tls) SendAtOnce(fd, kChannelBusy, "the server cannot take the connection now");
        CloseFd(fd);
    }
}

// Waits on the wake-up event only, for a pause after a resource shortage.
void PauseUnlessWoken(int wakeFd) {
    pollfd p{};
    p.fd = wakeFd;
    p.events = POLLIN;
    (void)::poll(&p, 1, 100);
}

void AcceptLoop(const std::shared_ptr<Core>& core) noexcept {
    const std::size_t count = core->listeners.size();
    std::vector<pollfd> fds(count + 1);
    for (;;) {
        for (std::size_t i = 0; i < count; ++i) {
            fds[i] = pollfd{};
            fds[i].fd = core->listeners[i].fd;
            fds[i].events = POLLIN;
        }
        fds[count] = pollfd{};
        fds[count].fd = core->wakeFd;
        fds[count].events = POLLIN;
        if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1) < 0) {
            if (errno == EINTR) continue;
            TraceError(Format("waiting for connections failed: %s", ErrnoText(errno).c_str()));
            PauseUnlessWoken(core->wakeFd);
            continue;
        }
        if (fds[count].revents != 0) {
            DrainWake(core->wakeFd);
            std::vector<std::uint64_t> ended;
            {
                std::lock_guard<std::mutex> lock(core->mutex);
                if (core->stopping) return;
                ended.swap(core->ended);
            }
            for (std::uint64_t id : ended) {
                auto it = core->threads.find(id);
                if (it == core->threads.end()) continue;
                it->second.join();
                core->threads.erase(it);
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            const Listener& listener = core->listeners[i];
            for (;;) {  // take every connection that is waiting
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
                break;
            }
        }
    }
}

// Makes the path free for a new socket: nothing there, or a socket nobody
// listens on (removed). Fails for anything else.
bool ClearSocketPath(const std::string& path, const sockaddr_un& addr, std::string& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        error = "cannot examine " + path + ": " + ErrnoText(errno);
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        error = path + " exists and is not a socket";
        return false;
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) {
        error = "cannot create a socket: " + ErrnoText(errno);
        return false;
    }
    const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int err = rc == 0 ? 0 : errno;
    CloseFd(probe);
    if (rc == 0 || err == EAGAIN) {  // EAGAIN: a listener whose queue is full
        error = "another server is listening on " + path;
        return false;
    }
    if (err == ENOENT) return true;  // gone meanwhile
    if (err != ECONNREFUSED) {
        error = "cannot tell whether " + path + " is in use: " + ErrnoText(err);
        return false;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove the stale socket " + path + ": " + ErrnoText(errno);
        return false;
    }
    FrameUtil::Trace("[OvexControlServer] removed stale socket %s", path.c_str());
    return true;
}


// Creates, binds and starts listening on the Unix socket at path.
// A name beside path for the socket until it listens, or path itself when
// such a name would not fit a socket address.
std::string StagingName(const std::string& path, std::size_t limit) {
    static std::atomic<unsigned> counter{0};
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name =
        dir + ".dbbackup-sock-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    return name.size() < limit ? name : path;
}

bool ListenUnix(const std::string& path, mode_t mode, Listener& listener, std::string& error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
        error = Format("socket path must have 1 to %zu bytes, has %zu", sizeof addr.sun_path - 1, path.size());
        return false;
    }
    path.copy(addr.sun_path, path.size());
    if (!ClearSocketPath(path, addr, error)) return false;

    // Bound under a name of its own and given the path only once it
    // listens: whoever finds the socket file can connect at once.
    const std::string staging = StagingName(path, sizeof addr.sun_path);
    sockaddr_un stagingAddr{};
    stagingAddr.sun_family = AF_UNIX;
    staging.copy(stagingAddr.sun_path, staging.size());

    listener.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener.fd < 0) {
        error = "cannot create a socket: " + ErrnoText(errno);
        return false;
    }
    if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&stagingAddr), sizeof stagingAddr) != 0) {
        error = "cannot bind " + staging + ": " + ErrnoText(errno);
        return false;
    }
    // Nobody can connect before listen, so the file's mode is set before
    // anyone could use it, whatever the umask gave it at bind.
    struct stat st {};
    if (::chmod(staging.c_str(), mode) != 0 || ::lstat(staging.c_str(), &st) != 0) {
        error = "cannot set the mode of " + staging + ": " + ErrnoText(errno);
        ::unlink(staging.c_str());
        return false;
    }
    if (::listen(listener.fd, kListenBacklog) != 0) {
        error = "cannot listen on " + path + ": " + ErrnoText(errno);
        ::unlink(staging.c_str());
        return false;
    }
    if (staging != path) {
        // link, not rename: a file that appeared at path meanwhile stays.
        const bool linked = ::link(staging.c_str(), path.c_str()) == 0;
        const int err = errno;
        ::unlink(staging.c_str());
        if (!linked) {
            error = err == EEXIST ? path + " appeared while the socket was made; another server may use it"
                                  : "cannot name the socket " + path + ": " + ErrnoText(err);
            return false;
        }
    }
    listener.path = path;
    listener.socketDev = st.st_dev;
    listener.socketIno = st.st_ino;
    listener.address = path;
    return true;
}

// Creates, binds and starts listening on a TCP socket for TLS. The host is
// resolved and the first address it gives is taken.
bool ListenTls(const ControlAddress& address, Listener& listener, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    const int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        error = "cannot resolve " + address.Text() + ": " + ::gai_strerror(rc);
        return false;
    }
    listener.fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener.fd < 0) {
        error = "cannot create a socket: " + ErrnoText(errno);
        ::freeaddrinfo(found);
        return false;
    }
    const int one = 1;
    // A restarted host takes its port again while old connections linger.
    (void)::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool bound = ::bind(listener.fd, found->ai_addr, found->ai_addrlen) == 0;
    const int bindErr = errno;
    ::freeaddrinfo(found);
    if (!bound) {
        error = "cannot bind " + address.Text() + ": " + ErrnoText(bindErr);
        return false;
    }
    if (::listen(listener.fd, kListenBacklog) != 0) {
        error = "cannot listen on " + address.Text() + ": " + ErrnoText(errno);
        return false;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ControlAddress served = address;
    if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        served.port = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                                   : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    }
    listener.tls = true;
    listener.address = served.Text();
    return true;
}

// Removes the socket file of a Unix listener if it is still the one bound
// (not a socket someone else made since).
void RemoveSocketFile(const Listener& listener) {
    if (listener.path.empty()) return;
    struct stat st {};
    if (::lstat(listener.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == listener.socketDev &&
        st.st_ino == listener.socketIno) {
        ::unlink(listener.path.c_str());
    }
}

}  // namespace

ControlServer::ControlServer() : ControlServer(Options{}) {}

ControlServer::ControlServer(Options options) : m_options(std::move(options)) {}

ControlServer::~ControlServer() {
    Stop();
}

bool ControlServer::Start(const std::string& address, std::string& error) {
    return Start(std::vector<std::string>{address}, error);
}

bool ControlServer::Start(const std::vector<std::string>& addresses, std::string& error) {
    std::lock_guard<std::mutex> control(m_controlMutex);
    if (IsRunning()) {
        error = "the server is running already on " + Address();
        return false;
    }
    if (!m_options.dispatch) {
        error = "no dispatch function was given";
        return false;
    }
    if (m_options.maxConnections == 0) {
        error = "the connection limit must be at least 1";
        return false;
    }
    if (addresses.empty()) {
        error = "no address to serve on";
        return false;
    }
    std::vector<ControlAddress> parsed(addresses.size());
    bool anyTls = false;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // An empty path is left to the socket path check, which says how long one may be.
        if (addresses[i].empty()) continue;
        if (!ParseControlAddress(addresses[i], parsed[i], error, true)) return false;
        anyTls = anyTls || parsed[i].kind == ControlAddress::Kind::Tls;
    }

    auto core = std::make_shared<Core>(m_options);
    core->hostUid = ::geteuid();
    if (anyTls) {
        if (m_options.allowedClients.empty()) {
            error = "a TLS address needs an allow-list of client identities";
            return false;
        }
        if (!tls::CheckAllowList(m_options.allowedClients, error)) return false;
        core->tlsContext = tls::MakeServerContext(m_options.tls, error);
        if (!core->tlsContext) return false;
    }
    // On failure every listener made so far goes again, with its file.
    auto undo = [&] {
        for (Listener& listener : core->listeners) {
            RemoveSocketFile(listener);
            CloseFd(listener.fd);
            listener.fd = -1;
        }
        core->listeners.clear();
    };
    for (const ControlAddress& address : parsed) {
        Listener listener;
        const bool ok = address.kind == ControlAddress::Kind::Tls
                            ? ListenTls(address, listener, error)
                            : ListenUnix(address.path, m_options.socketMode, listener, error);
        if (!ok) {
            CloseFd(listener.fd);
            undo();
            return false;
        }
        core->listeners.push_back(listener);
    }
    core->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core->wakeFd < 0) {
        error = "cannot create an event: " + ErrnoText(errno);
        undo();
        return false;
    }
    try {
        core->acceptThread = std::thread([core] { AcceptLoop(core); });
    } catch (const std::exception& e) {
        error = std::string("cannot start the accept thread: ") + e.what();
        undo();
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
    for (const std::string& address : served) {
        FrameUtil::TraceInfo("[OvexControlServer] serving on %s", address.c_str());
    }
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

    // 1. The accept loop ends; no connection is admitted after this.
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        core->stopping = true;
        core->connectionEnded.notify_all();  // a new connection waiting for a slot
    }
    Wake(core->wakeFd);
    core->acceptThread.join();

    // 2. The listening sockets and the socket files go.
    for (Listener& listener : core->listeners) {
        CloseFd(listener.fd);
        listener.fd = -1;
        RemoveSocketFile(listener);
    }
    // 3. Every connection is shut down, which ends its thread at once unless
    //    the thread is inside dispatch; those get up to stopWait.
    std::vector<std::uint64_t> ended;
    std::size_t stillRunning = 0;
    {
        std::unique_lock<std::mutex> lock(core->mutex);
        for (const auto& connection : core->live) ::shutdown(connection.second.fd, SHUT_RDWR);
        core->connectionEnded.wait_for(lock, m_options.stopWait, [&] { return core->live.empty(); });
        ended.swap(core->ended);
        stillRunning = core->live.size();
    }
    for (std::uint64_t id : ended) {
        auto it = core->threads.find(id);
        if (it == core->threads.end()) continue;
        it->second.join();
        core->threads.erase(it);
    }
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
