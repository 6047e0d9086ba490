#include <algorithm>
#include <exception>

#include "channel/ControlFrame.h"
#include "channel/detail/Server.h"
#include "channel/detail/SocketIo.h"
#include "channel/detail/Tls.h"

namespace ovexctl {
namespace server {

namespace {

using io::Deadline;
using io::IoResult;
using io::IoStatus;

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
        (void)EncodeFrame(0, response.data(), response.size(), frame);  // its size was checked above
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

}  // namespace

void ServeConnection(std::shared_ptr<Core> core, std::uint64_t id, int fd, Peer peer, bool tls,
                     std::shared_ptr<tls::InputWatch> watch) noexcept {
    Session(std::move(core), id, fd, std::move(peer), tls, std::move(watch)).Run();
}


}  // namespace server
}  // namespace ovexctl
