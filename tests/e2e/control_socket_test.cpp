// Bad input on the control socket of a running dbbackup-host: malformed
// frames are answered with an error (or the connection is dropped when the
// stream can no longer be trusted) while the host keeps serving other
// connections, and a peer running as another user is refused.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/DrillFixture.h"
#include "channel/ControlFrame.h"
#include "platform/ovex/OvexTask.h"
#include "support/CaseName.h"

namespace e2e {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kCleanEnv = 4193195;
constexpr std::uint32_t kCancel = 4193196;

void PutU32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A frame with the given header fields followed by body (which need not be
// as long as the header says).
Bytes Frame(std::uint32_t magic, std::uint32_t code, std::uint32_t length, const Bytes& body) {
    Bytes out;
    PutU32(out, magic);
    PutU32(out, code);
    PutU32(out, length);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes Frame(std::uint32_t code, const Bytes& body) {
    return Frame(ovexctl::kFrameMagic, code, static_cast<std::uint32_t>(body.size()), body);
}

const Bytes kEmptySequence = {0x30, 0x00};

// A raw client that speaks the wire format by hand.
class RawConnection {
public:
    enum class Outcome { Reply, Closed, Silent };

    explicit RawConnection(const std::string& path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        m_connectErrno = m_connected ? 0 : errno;
    }
    ~RawConnection() { ::close(m_fd); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Connected() const { return m_connected; }
    int ConnectErrno() const { return m_connectErrno; }

    bool Send(const Bytes& bytes) {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    void CloseWrite() { ::shutdown(m_fd, SHUT_WR); }

    // Reads one reply frame: Reply with code and body, Closed when the
    // server closed the connection first, Silent when nothing came in time.
    Outcome Read(std::chrono::milliseconds timeout, std::uint32_t& code, Bytes& body) {
        std::uint8_t header[ovexctl::kFrameHeaderSize];
        const Outcome head = ReadExact(header, sizeof header, timeout);
        if (head != Outcome::Reply) return head;
        code = (std::uint32_t(header[4]) << 24) | (std::uint32_t(header[5]) << 16) |
               (std::uint32_t(header[6]) << 8) | header[7];
        const std::uint32_t length = (std::uint32_t(header[8]) << 24) | (std::uint32_t(header[9]) << 16) |
                                     (std::uint32_t(header[10]) << 8) | header[11];
        body.assign(length, 0);
        return length == 0 ? Outcome::Reply : ReadExact(body.data(), length, timeout);
    }

    // True when the server has closed the connection (nothing more arrives).
    bool ClosedByServer(std::chrono::milliseconds timeout) {
        std::uint8_t byte;
        return ReadExact(&byte, 1, timeout) == Outcome::Closed;
    }

private:
    Outcome ReadExact(std::uint8_t* data, std::size_t size, std::chrono::milliseconds timeout) {
        std::size_t done = 0;
        while (done < size) {
            pollfd p{m_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
            if (ready == 0) return Outcome::Silent;
            if (ready < 0) {
                if (errno == EINTR) continue;
                return Outcome::Closed;
            }
            const ssize_t n = ::recv(m_fd, data + done, size - done, 0);
            if (n <= 0) return Outcome::Closed;
            done += static_cast<std::size_t>(n);
        }
        return Outcome::Reply;
    }

    int m_fd = -1;
    bool m_connected = false;
    int m_connectErrno = 0;
};

// A valid cancel on the connection answers 0 with an empty body.
void ExpectServed(RawConnection& connection, const char* which) {
    ASSERT_TRUE(connection.Send(Frame(kCancel, kEmptySequence))) << which;
    std::uint32_t code = 99;
    Bytes body;
    ASSERT_EQ(connection.Read(std::chrono::seconds(20), code, body), RawConnection::Outcome::Reply) << which;
    EXPECT_EQ(code, 0u) << which << ": " << std::string(body.begin(), body.end());
    EXPECT_TRUE(body.empty()) << which;
}

struct BadFrameCase {
    std::string name;
    Bytes bytes;
    bool closeWrite;           // the client stops sending after the bytes
    bool replies;              // an error reply comes back (else: closed without one)
    std::uint32_t code;        // the reply's error code
    bool connectionStaysUsable;
};

// Test names carry the case name; the bytes would say nothing.
void PrintTo(const BadFrameCase& c, std::ostream* os) {
    *os << c.name;
}

class ControlSocketBadInput : public DrillFixture, public ::testing::WithParamInterface<BadFrameCase> {};

TEST_P(ControlSocketBadInput, AnsweredWithAnErrorWhileTheHostKeepsServingOthers) {
    const BadFrameCase& c = GetParam();
    StartHost({"alpha", 101, 1, 1});
    RawConnection other(Socket("alpha"));
    ASSERT_TRUE(other.Connected());
    RawConnection bad(Socket("alpha"));
    ASSERT_TRUE(bad.Connected());

    ASSERT_TRUE(bad.Send(c.bytes));
    if (c.closeWrite) bad.CloseWrite();
    std::uint32_t code = 0;
    Bytes body;
    const RawConnection::Outcome outcome = bad.Read(std::chrono::seconds(20), code, body);
    if (c.replies) {
        ASSERT_EQ(outcome, RawConnection::Outcome::Reply);
        EXPECT_EQ(code, c.code) << std::string(body.begin(), body.end());
        EXPECT_FALSE(body.empty()) << "an error reply carries its reason";
    } else {
        EXPECT_EQ(outcome, RawConnection::Outcome::Closed);
    }
    if (c.connectionStaysUsable) {
        ExpectServed(bad, "the same connection");
    } else if (outcome == RawConnection::Outcome::Reply) {
        EXPECT_TRUE(bad.ClosedByServer(std::chrono::seconds(20))) << "a stream out of step must be closed";
    }

    ExpectServed(other, "another connection");
    RawConnection later(Socket("alpha"));
    ASSERT_TRUE(later.Connected());
    ExpectServed(later, "a new connection");
    EXPECT_TRUE(Host("alpha").Running());
}

const std::uint32_t kMaxBody = ovexctl::kMaxFrameBody;

INSTANTIATE_TEST_SUITE_P(
    Frames, ControlSocketBadInput,
    ::testing::Values(
        BadFrameCase{"bad_magic", Frame(0x44424600u, kCancel, 2, kEmptySequence), false, true,
                     ovexctl::kChannelBadMagic, false},
        BadFrameCase{"body_above_the_limit", Frame(ovexctl::kFrameMagic, kCleanEnv, kMaxBody + 1, {}), false, true,
                     ovexctl::kChannelTooLarge, false},
        BadFrameCase{"length_of_four_gigabytes", Frame(ovexctl::kFrameMagic, kCancel, 0xFFFFFFFFu, {}), false, true,
                     ovexctl::kChannelTooLarge, false},
        BadFrameCase{"unknown_command", Frame(7, kEmptySequence), false, true, OVEX_ERR_UNKNOWN_CMD, true},
        BadFrameCase{"clean_env_body_is_not_a_request", Frame(kCleanEnv, {0x05, 0x00}), false, true,
                     OVEX_ERR_DECODE, true},
        BadFrameCase{"clean_env_body_cut_inside_the_value", Frame(kCleanEnv, {0x30}), false, true, OVEX_ERR_DECODE,
                     true},
        BadFrameCase{"clean_env_empty_body", Frame(kCleanEnv, {}), false, true, OVEX_ERR_DECODE, true},
        BadFrameCase{"cancel_request_with_content", Frame(kCancel, {0x30, 0x03, 0x02, 0x01, 0x05}), false, true,
                     OVEX_ERR_DECODE, true},
        BadFrameCase{"cancel_with_bytes_after_the_request", Frame(kCancel, {0x30, 0x00, 0x00}), false, true,
                     OVEX_ERR_DECODE, true},
        BadFrameCase{"body_never_completed", Frame(ovexctl::kFrameMagic, kCancel, 10, {0x30, 0x00}), false, true,
                     ovexctl::kChannelTimeout, false},
        BadFrameCase{"header_cut_short", Bytes{0x44, 0x42, 0x46, 0x4D, 0x00}, true, false, 0, false},
        BadFrameCase{"body_cut_short", Frame(ovexctl::kFrameMagic, kCancel, 10, {0x30}), true, false, 0, false}),
    test_support::CaseName<BadFrameCase>);

// What a child running as another user saw on the socket.
struct PeerOutcome {
    bool dirReachable = false;  // the socket's directory can be entered
    int connectErrno = 0;       // non-zero when connect failed
    bool replied = false;
    std::uint32_t code = 0;  // the reply's code
    bool closedAfter = false;
};

// Connects and sends a valid cancel from a child process running as uid/gid.
PeerOutcome TryAs(uid_t uid, gid_t gid, const std::string& socketPath) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        PeerOutcome outcome;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        const std::string dir = socketPath.substr(0, socketPath.find_last_of('/'));
        outcome.dirReachable = ::access(dir.c_str(), X_OK) == 0;
        RawConnection connection(socketPath);
        if (!connection.Connected()) {
            outcome.connectErrno = connection.ConnectErrno();
        } else {
            connection.Send(Frame(kCancel, kEmptySequence));
            Bytes body;
            outcome.replied = connection.Read(std::chrono::seconds(20), outcome.code, body) ==
                              RawConnection::Outcome::Reply;
            outcome.closedAfter = connection.ClosedByServer(std::chrono::seconds(20));
        }
        const ssize_t written = ::write(pipeFds[1], &outcome, sizeof outcome);
        ::_exit(written == static_cast<ssize_t>(sizeof outcome) ? 0 : 4);
    }
    ::close(pipeFds[1]);
    PeerOutcome outcome;
    const ssize_t got = ::read(pipeFds[0], &outcome, sizeof outcome);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof outcome) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the child as another user failed, status " + std::to_string(status));
    }
    return outcome;
}

class ControlSocketPeer : public DrillFixture {};

TEST_F(ControlSocketPeer, AnotherUserIsRefusedWhileTheHostsOwnUserIsServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching a child to another user needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    StartHost({"alpha", 101, 1, 1});
    // Let the other user reach the directory, so that only the socket itself
    // stands in the way.
    ASSERT_EQ(::chmod(Dir().c_str(), 0711), 0);

    // The socket is the owner's only: the file system refuses the connection.
    const PeerOutcome byFileMode = TryAs(nobody->pw_uid, nobody->pw_gid, Socket("alpha"));
    if (!byFileMode.dirReachable) GTEST_SKIP() << "the other user cannot reach " << Dir() << " at all";
    EXPECT_EQ(byFileMode.connectErrno, EACCES);

    // With the file opened up, the host itself checks who is calling.
    ASSERT_EQ(::chmod(Socket("alpha").c_str(), 0666), 0);
    const PeerOutcome byCredentials = TryAs(nobody->pw_uid, nobody->pw_gid, Socket("alpha"));
    EXPECT_EQ(byCredentials.connectErrno, 0);
    EXPECT_TRUE(byCredentials.replied);
    EXPECT_EQ(byCredentials.code, ovexctl::kChannelRefusedPeer);
    EXPECT_TRUE(byCredentials.closedAfter);

    RawConnection own(Socket("alpha"));
    ASSERT_TRUE(own.Connected());
    ExpectServed(own, "the host's own user");
    EXPECT_TRUE(Host("alpha").Running());
}

}  // namespace
}  // namespace e2e
