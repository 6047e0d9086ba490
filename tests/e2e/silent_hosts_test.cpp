// Hosts that accept a connection and never answer: the checks before the
// announcement ask them all at once (the run costs one call's limit, not
// one per host), and SIGINT or SIGTERM ends the command meanwhile with 130.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/DrillFixture.h"

namespace e2e {
namespace {

// Unix sockets that accept every connection and never write; they count
// the connections open at once.
class SilentHosts {
public:
    explicit SilentHosts(const std::vector<std::string>& paths) {
        for (const std::string& path : paths) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
            EXPECT_EQ(::listen(fd, 16), 0);
            m_listeners.push_back(fd);
        }
        m_thread = std::thread([this] { Serve(); });
    }
    ~SilentHosts() {
        m_stop = true;
        m_thread.join();
        for (const int fd : m_listeners) ::close(fd);
        for (const int fd : m_open) ::close(fd);
    }
    int OpenNow() const { return m_openCount.load(); }
    int MostOpenAtOnce() const { return m_most.load(); }

private:
    void Serve() {
        while (!m_stop.load()) {
            std::vector<pollfd> fds;
            for (const int fd : m_listeners) fds.push_back({fd, POLLIN, 0});
            for (const int fd : m_open) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            std::vector<int> still;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (i < m_listeners.size()) {
                    if ((fds[i].revents & POLLIN) != 0) {
                        const int client = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                        if (client >= 0) still.push_back(client);
                    }
                    continue;
                }
                char buffer[4096];
                // A request is read and ignored; the end of the connection closes it here too.
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                    ::read(fds[i].fd, buffer, sizeof buffer) <= 0) {
                    ::close(fds[i].fd);
                } else {
                    still.push_back(fds[i].fd);
                }
            }
            m_open = still;
            m_openCount = static_cast<int>(m_open.size());
            if (m_openCount.load() > m_most.load()) m_most = m_openCount.load();
        }
    }

    std::vector<int> m_listeners;
    std::vector<int> m_open;  // used by the serving thread only (and the destructor after it)
    std::atomic<int> m_openCount{0};
    std::atomic<int> m_most{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

constexpr int kSilentHosts = 8;

class SilentHostsTest : public DrillFixture {
protected:
    void SetUp() override {
        tools::SqliteDb db(Db(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 2000);
        db.Exec("CREATE TABLE work_rows(host TEXT, worker INTEGER, seq INTEGER, written_at INTEGER)");
        for (int i = 0; i < kSilentHosts; ++i) m_names.push_back("silent" + std::to_string(i));
        for (const std::string& name : m_names) m_paths.push_back(Socket(name));
    }
    std::vector<std::string> m_names;
    std::vector<std::string> m_paths;
};

struct SilentCase {
    const char* name;
    bool backup;  // else status
    int signal;   // 0: none, the run ends at its limit
    int code;
};

TEST_F(SilentHostsTest, AskedAllAtOnceAndInterruptible) {
    const std::vector<SilentCase> cases = {
        {"backup, SIGTERM", true, SIGTERM, 130},
        {"backup, SIGINT", true, SIGINT, 130},
        {"status, SIGTERM", false, SIGTERM, 130},
        {"backup ends at its limit", true, 0, 1},
    };
    int round = 0;
    for (const SilentCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> paths;
        for (const std::string& path : m_paths) paths.push_back(path + std::to_string(round));
        SilentHosts hosts(paths);
        std::vector<std::string> args = c.backup ? std::vector<std::string>{"backup", "--db", Db(), "--out", Out()}
                                                 : std::vector<std::string>{"status"};
        for (std::size_t i = 0; i < paths.size(); ++i) {
            args.push_back("--socket");
            args.push_back(m_names[i] + "=" + paths[i]);
        }
        auto ctl = StartCtl(args, "silent" + std::to_string(round++));
        // Every host holds a connection of the controller at the same time.
        ASSERT_TRUE(Eventually(std::chrono::seconds(30), [&] { return hosts.OpenNow() == kSilentHosts; }))
            << hosts.OpenNow() << " open";
        if (c.signal != 0) ctl->Signal(c.signal);
        const CtlResult run = Finish(*ctl, std::chrono::seconds(40));
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        EXPECT_EQ(hosts.MostOpenAtOnce(), kSilentHosts);
        EXPECT_FALSE(FileExists(Out()));
        if (c.backup) {
            EXPECT_EQ(Announcements(Db()), 0) << run.err;
        }
    }
}

}  // namespace
}  // namespace e2e
