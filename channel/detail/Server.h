#pragma once
// The parts of the control server and what they share. Internal to the
// channel library:
//   ControlServer.cpp   the public class: Start (listeners, TLS, the accept
//                       thread) and Stop
//   ServerListen.cpp    the listening sockets: Unix socket files, TCP for TLS
//   ServerAccept.cpp    the accept thread: who connects, the connection
//                       limit and closing an idle connection to make room
//   ServerSession.cpp   one connection on its own thread: TLS handshake and
//                       allow-list, frames in, dispatch, replies out
//   ServerCommon.cpp    small helpers of all of them (below)
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../ControlAddress.h"
#include "../ControlServer.h"
#include "Tls.h"

namespace ovexctl {
namespace server {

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

// printf-style text, at most 511 bytes.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One trace line "[OvexControlServer] reason" of the Error kind.
void TraceError(const std::string& reason);
// One trace line "[OvexControlServer] text" of the Info kind.
void TraceInfo(const std::string& text);
// A reply frame carrying an error code and its text (cut to the frame limit).
std::vector<std::uint8_t> ErrorFrame(std::uint32_t code, std::string text);
// An error reply on a socket that was just accepted (see ServerCommon.cpp).
void SendAtOnce(int fd, std::uint32_t code, const std::string& text);
void CloseFd(int fd);
// Ends the sending side of a TCP connection and drains what the client
// still sends, for up to span, so that closing does not reset the
// connection under a last reply.
void LingerClose(int fd, std::chrono::milliseconds span);
// The accept loop's wake-up event.
void Wake(int eventFd);
void DrainWake(int eventFd);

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

}  // namespace server

struct ControlServer::Core {
    explicit Core(const Options& opts) : options(opts) {}
    ~Core() {
        for (const server::Listener& listener : listeners) server::CloseFd(listener.fd);
        server::CloseFd(wakeFd);
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const Options options;
    uid_t hostUid = 0;
    std::vector<server::Listener> listeners;  // closed by Stop once the accept thread has ended
    int wakeFd = -1;    // eventfd; wakes the accept loop; lives as long as the core
    std::shared_ptr<tls::Context> tlsContext;  // when a listener takes TLS

    std::mutex mutex;
    std::condition_variable connectionEnded;      // with mutex
    bool stopping = false;                        // guarded by mutex
    std::map<std::uint64_t, server::Connection> live;     // guarded by mutex; connection id -> its state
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

namespace server {

using Core = ControlServer::Core;

// Serves one connection until it ends (ServerSession.cpp); the body of its
// thread. The connection's entry in core.live exists already.
void ServeConnection(std::shared_ptr<Core> core, std::uint64_t id, int fd, Peer peer, bool tls,
                     std::shared_ptr<tls::InputWatch> watch) noexcept;

// The accept thread's body (ServerAccept.cpp); returns once the core stops.
void AcceptLoop(const std::shared_ptr<Core>& core) noexcept;
// Joins the connection threads whose ids are given (they have ended) and
// forgets them. The accept thread and Stop (after joining it) call it.
void JoinEnded(Core& core, const std::vector<std::uint64_t>& ended);

// Listening sockets (ServerListen.cpp). ListenUnix makes the socket file
// with the given mode; ListenTls binds the first address the host name
// resolves to. On failure the listener's fd (if any) is left for the
// caller to close.
dbbackup::Status ListenUnix(const std::string& path, mode_t mode, Listener& listener);
dbbackup::Status ListenTls(const ControlAddress& address, Listener& listener);
// Removes a Unix listener's socket file if it is still the one it made.
void RemoveSocketFile(const Listener& listener);

}  // namespace server
}  // namespace ovexctl
