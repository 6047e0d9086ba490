// The control client's check of who listens: it accepts its own effective
// uid or root by default, exactly one named uid (or root) after
// RequirePeerUid, and refuses anyone else right after connect, naming the
// socket and the listener's uid.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "channel/ControlClient.h"
#include "support/ScratchDir.h"
#include "support/StatusText.h"

namespace {

// A bare listening socket: the kernel completes connections into its queue
// and reports its creator's credentials, which is all the check looks at.
int Listen(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        return -1;
    }
    return fd;
}

// Listens on path as uid: in this process when uid is ours, otherwise in a
// child switched to uid (which needs root). Ended on destruction.
class Listener {
public:
    Listener(const std::string& path, uid_t uid, gid_t gid) {
        if (uid == ::geteuid()) {
            m_fd = Listen(path);
            m_ok = m_fd >= 0;
            return;
        }
        int ready[2];
        if (::pipe(ready) != 0) return;
        m_child = ::fork();
        if (m_child == 0) {
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
            const char ok = Listen(path) >= 0 ? 'y' : 'n';
            if (::write(ready[1], &ok, 1) != 1) ::_exit(4);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char answer = 'n';
        m_ok = m_child > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
    }
    ~Listener() {
        if (m_fd >= 0) ::close(m_fd);
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
    }
    bool Ok() const { return m_ok; }

private:
    int m_fd = -1;
    pid_t m_child = -1;
    bool m_ok = false;
};

struct PeerCase {
    const char* name;
    // The uid RequirePeerUid is given, relative to the listener's: none,
    // the listener's own, or another one.
    enum class Required { Default, ListenersUid, OtherUid } required;
};

class ControlClientPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(ControlClientPeer, AcceptsOnlyTheUidsItTrusts) {
    // As root the listener is another user, so that the default has
    // somebody to refuse; otherwise it is this process's own user.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (uid == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) GTEST_SKIP() << "no user nobody to listen as";
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
    }
    testsupport::ScratchDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
    const std::string path = dir.File("peer.sock");
    Listener listener(path, uid, gid);
    ASSERT_TRUE(listener.Ok());

    ovexctl::ControlClient client;
    bool trusted = uid == ::geteuid();
    switch (GetParam().required) {
        case PeerCase::Required::Default:
            break;
        case PeerCase::Required::ListenersUid:
            client.RequirePeerUid(uid);
            trusted = true;
            break;
        case PeerCase::Required::OtherUid:
            client.RequirePeerUid(uid + 1);
            trusted = false;
            break;
    }
    std::string error;
    const bool connected = testsupport::Ok(client.Connect(path, std::chrono::seconds(5)), error);
    EXPECT_EQ(connected, trusted) << error;
    EXPECT_EQ(client.IsConnected(), trusted);
    if (!trusted) {
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find("uid " + std::to_string(uid)), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(Requirements, ControlClientPeer,
                         ::testing::Values(PeerCase{"by_default", PeerCase::Required::Default},
                                           PeerCase{"listeners_uid_named", PeerCase::Required::ListenersUid},
                                           PeerCase{"another_uid_named", PeerCase::Required::OtherUid}),
                         [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

}  // namespace
