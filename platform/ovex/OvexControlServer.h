#pragma once
// Server end of the control channel: accepts connections on a Unix domain
// socket, reads request frames (OvexControlChannel.h) and answers each with
// the outcome of a dispatch function; the host passes the task framework's
// OvexDispatchCommand.
//
// Security. The socket file gets Options::socketMode (owner only) before the
// server listens, so nobody else can connect through the file system. Every
// accepted connection's peer credentials (SO_PEERCRED) are checked as well:
// only the host's effective user and root may send commands; anyone else
// gets a kChannelRefusedPeer reply and is disconnected. The directory of the
// socket should belong to the host's user: the file is checked and replaced
// by path.
//
// Threads. One accept thread, and one thread per connection, at most
// Options::maxConnections at once. When that many are open, a new
// connection still gets a slot: the connection that has waited longest for
// its client to send a frame is closed without a reply (and traced), so
// neither idle connections nor clients that send a frame now and then can
// lock a controller out. Only when every connection is inside a frame, a
// command or a reply does a new one get a kChannelBusy reply and is closed.
// So a slow or silent client, or a command that runs for many minutes
// inside dispatch, holds up only its own connection. Once the first byte of a frame has arrived, the rest must
// arrive within Options::frameTimeout (else a kChannelTimeout reply, and the
// connection is closed); a connection without a frame for
// Options::idleTimeout is closed without a reply. A reply that cannot be
// sent within Options::sendTimeout closes the connection.
//
// Errors. A frame that does not start with the magic, or that announces a
// body above kOvexMaxFrameBody, is answered with kChannelBadMagic or
// kChannelTooLarge and the connection is closed, since the stream cannot be
// trusted to be in step any more; the body of such a frame is never read. A
// connection that ends inside a frame is closed without a reply. An error of
// the dispatch itself (unknown command, request that does not decode, ...)
// is answered with its code and text, and the connection stays usable.
// Every error is traced through FrameUtil::Trace with a line starting
// "[OvexControlServer] "; request bodies never appear in trace lines.
//
// All member functions are thread-safe.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/PlatformExport.h"
#include "platform/ovex/OvexControlChannel.h"

namespace ovexctl {

// Runs one command: code and encoded request in, encoded response (empty
// for a command without response message) or error text out. Returns 0 for
// success, otherwise the error code for the reply. Called on connection
// threads, several at once; may block for as long as the command takes.
// OvexDispatchCommand of the task framework fits as it is.
using DispatchFn = std::function<std::uint32_t(std::uint32_t code, const std::uint8_t* body,
                                               std::size_t length,
                                               std::vector<std::uint8_t>& response,
                                               std::string& error)>;

class PLATFORM_EXPORT OvexControlServer {
public:
    struct Options {
        // Required; Start fails without it.
        DispatchFn dispatch;
        // Connection threads at once, counting those inside dispatch.
        std::size_t maxConnections = 32;
        // Time for the rest of a frame once its first byte has arrived.
        std::chrono::milliseconds frameTimeout{5000};
        // Time a connection may stay without a frame before it is closed.
        std::chrono::milliseconds idleTimeout{60000};
        // Time for one reply to be taken by the client.
        std::chrono::milliseconds sendTimeout{5000};
        // How long Stop waits for connection threads that are inside dispatch
        // (see Stop).
        std::chrono::milliseconds stopWait{2000};
        // Mode of the socket file. Keep the default: 0600 lets only the
        // host's user (and root) connect. Tests widen it to reach the peer
        // credential check behind it.
        mode_t socketMode = 0600;
    };

    OvexControlServer();
    explicit OvexControlServer(Options options);
    // Stops the server (see Stop).
    ~OvexControlServer();

    // Creates the socket at socketPath and starts serving. Fails, with error
    // set and nothing left behind, when the server is running already, no
    // dispatch function was given, the path does not fit a socket address,
    // the path exists and is not a socket, or another server listens on it.
    // A socket file that nobody listens on (left by a process that died) is
    // replaced.
    bool Start(const std::string& socketPath, std::string& error);

    // Stops serving: closes the listening socket and removes the socket file
    // (if it is still the one this server made), shuts down every connection
    // socket and joins the connection threads. A thread inside dispatch
    // cannot be interrupted; Stop waits for such threads up to
    // Options::stopWait and then leaves them running on their own. Such a
    // thread keeps alive everything it uses (its socket, the options with
    // the dispatch function), never touches this object again, drops the
    // reply when dispatch returns and then ends; so the server may be
    // destroyed or started again at once. What the dispatch function itself
    // refers to must stay valid until those dispatches return, and the
    // platform library must stay loaded. Does nothing when not running.
    void Stop();

    bool IsRunning() const;
    // Path given to the last successful Start.
    std::string SocketPath() const;
    // Connections being served now (each with its thread).
    std::size_t ConnectionCount() const;
    // Connection threads the last Stop left running inside dispatch.
    std::size_t AbandonedConnections() const;

    OvexControlServer(const OvexControlServer&) = delete;
    OvexControlServer& operator=(const OvexControlServer&) = delete;

    struct Core;  // state shared with the server's threads

private:
    const Options m_options;
    mutable std::mutex m_controlMutex;  // serialises Start and Stop
    mutable std::mutex m_stateMutex;    // guards the members below; held briefly
    std::shared_ptr<Core> m_core;
    std::string m_path;
    std::size_t m_abandoned = 0;
};

}  // namespace ovexctl
