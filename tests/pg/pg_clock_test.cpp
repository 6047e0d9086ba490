// The backup clock source on a real PostgreSQL server: the server computes
// the clock, a failed read leaves the argument untouched, a lost connection
// comes back at the next read, and no password reaches a trace line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "PgTestSupport.h"
#include "frameutil/CFrameStoreProc.h"
#include "pgfixture/PgServerTest.h"
#include "platform/frameutil/PgBackupClock.h"
#include "tools/common/PgAnnouncement.h"

namespace {

using FrameUtil::PgBackupClock;
using pgfixture::PgServerTest;

constexpr std::int32_t kUntouched = 424242;

// A TCP port on 127.0.0.1 that accepts connections into its backlog and
// never answers: a server that hangs.
class SilentListener {
public:
    SilentListener() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(m_fd, 8);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() { close(m_fd); }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A port nobody listens on (the listener is closed again).
int ClosedPort() {
    SilentListener listener;
    return listener.Port();
}

TEST_F(PgServerTest, ServerComputesTheClockFromTheAnnouncement) {
    const std::string dsn = m_pg.SocketConnInfo();
    tools::PgPrepareAnnouncement(dsn);
    PgBackupClock clock(dsn);
    std::int32_t seconds = kUntouched;
    ASSERT_EQ(clock.Read(seconds), 0u);
    EXPECT_EQ(seconds, -1) << "no announcement reads -1";

    tools::PgAnnounce(dsn, "b-590", 590, 660);
    ASSERT_EQ(clock.Read(seconds), 0u);
    EXPECT_GE(seconds, 590);
    EXPECT_LE(seconds, 592);

    ASSERT_TRUE(tools::PgClearOwn(dsn, "b-590"));
    ASSERT_EQ(clock.Read(seconds), 0u);
    EXPECT_EQ(seconds, -1);
}

TEST_F(PgServerTest, MissingTableIsAFailedReadThatLeavesTheArgument) {
    PgBackupClock clock(m_pg.SocketConnInfo());
    std::int32_t seconds = kUntouched;
    EXPECT_EQ(clock.Read(seconds), FrameUtil::kClockPgQuery);
    EXPECT_EQ(seconds, kUntouched);
}

// Reads that cannot reach a server, each with the status it must give.
TEST(PgClockUnreachable, FailedReadsAreBoundedAndLeaveTheArgument) {
    SilentListener silent;
    struct Case {
        const char* name;
        std::string dsn;
        std::uint32_t status;
    };
    const std::vector<Case> cases = {
        {"refused", "host=127.0.0.1 port=" + std::to_string(ClosedPort()) + " dbname=x user=x",
         FrameUtil::kClockPgConnect},
        {"silent server", "host=127.0.0.1 port=" + std::to_string(silent.Port()) + " dbname=x user=x",
         FrameUtil::kClockPgTimeout},
        {"unparsable", "host=127.0.0.1 port", FrameUtil::kClockPgConfig},
        {"password in the string", "host=127.0.0.1 dbname=x user=x password=hunter2", FrameUtil::kClockPgConfig},
        {"password in a URI", "postgresql://x:hunter2@127.0.0.1/x", FrameUtil::kClockPgConfig},
    };
    for (const Case& c : cases) {
        pgtest::CapturedTrace trace;
        PgBackupClock clock(c.dsn, std::chrono::milliseconds(500));
        std::int32_t seconds = kUntouched;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(clock.Read(seconds), c.status) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
        EXPECT_EQ(seconds, kUntouched) << c.name;
        EXPECT_EQ(trace.All().find("hunter2"), std::string::npos) << c.name << ": " << trace.All();
        EXPECT_NE(trace.All().find("clock database"), std::string::npos) << c.name << ": the failure is traced";
    }
}

TEST_F(PgServerTest, LostConnectionComesBackAtTheNextRead) {
    const std::string dsn = m_pg.SocketConnInfo() + " application_name=clock_lost";
    tools::PgAnnounce(dsn, "b1", 10, 660);
    pgtest::CapturedTrace trace;
    PgBackupClock clock(dsn);
    std::int32_t seconds = kUntouched;
    ASSERT_EQ(clock.Read(seconds), 0u);

    ASSERT_TRUE(pgtest::TerminateSessions(m_pg, "clock_lost")) << m_pg.Log();
    std::int32_t after = kUntouched;
    EXPECT_NE(clock.Read(after), 0u) << "the read on the closed connection fails";
    EXPECT_EQ(after, kUntouched);
    ASSERT_EQ(clock.Read(after), 0u) << "the next read connects again";
    EXPECT_GE(after, 10);
    EXPECT_NE(trace.All().find("readable again"), std::string::npos) << trace.All();
}

TEST_F(PgServerTest, ServerStoppedAndStartedAgain) {
    const std::string dsn = m_pg.SocketConnInfo();
    tools::PgAnnounce(dsn, "b1", 100, 660);
    PgBackupClock clock(dsn, std::chrono::milliseconds(1000));
    std::int32_t seconds = kUntouched;
    ASSERT_EQ(clock.Read(seconds), 0u);
    const std::int32_t before = seconds;

    ASSERT_TRUE(m_pg.Stop()) << m_pg.Log();
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(clock.Read(seconds), 0u);
        EXPECT_EQ(seconds, before) << "a failed read keeps the last clock";
    }
    ASSERT_TRUE(m_pg.Restart()) << m_pg.Log();
    ASSERT_EQ(clock.Read(seconds), 0u);
    EXPECT_GE(seconds, before);
}

// Over TCP with scram-sha-256: the password from the credentials file logs
// in; a wrong one is a clear failure whose trace never shows it.
TEST_F(PgServerTest, PasswordFromTheCredentialsFile) {
    tools::PgPrepareAnnouncement(m_pg.SocketConnInfo());
    unsetenv("PGPASSFILE");
    unsetenv("PGPASSWORD");
    setenv("HOME", m_pg.Dir().c_str(), 1);  // no ~/.pgpass of the machine

    pgtest::UseCredentials(m_pg, "postgres", m_pg.Password());
    {
        PgBackupClock clock(m_pg.TcpConnInfo());
        std::int32_t seconds = kUntouched;
        EXPECT_EQ(clock.Read(seconds), 0u);
        EXPECT_EQ(seconds, -1);
    }
    const std::string wrong = "Wr0ng-" + m_pg.Password().substr(0, 8);
    pgtest::UseCredentials(m_pg, "postgres", wrong);
    pgtest::CapturedTrace trace;
    PgBackupClock clock(m_pg.TcpConnInfo());
    std::int32_t seconds = kUntouched;
    EXPECT_EQ(clock.Read(seconds), FrameUtil::kClockPgConnect);
    EXPECT_EQ(seconds, kUntouched);
    EXPECT_NE(trace.All().find("password authentication failed"), std::string::npos) << trace.All();
    EXPECT_EQ(trace.All().find(wrong), std::string::npos) << trace.All();
    EXPECT_EQ(trace.All().find(m_pg.Password()), std::string::npos) << trace.All();
}

TEST_F(PgServerTest, PasswordFromLibpqsPasswordFile) {
    tools::PgPrepareAnnouncement(m_pg.SocketConnInfo());
    unsetenv("DBBACKUP_CREDENTIALS_FILE");
    unsetenv("PGPASSWORD");
    setenv("PGPASSFILE", m_pg.PassFile().c_str(), 1);
    PgBackupClock clock(m_pg.TcpConnInfo());
    std::int32_t seconds = kUntouched;
    EXPECT_EQ(clock.Read(seconds), 0u);
    EXPECT_EQ(seconds, -1);
}

TEST_F(PgServerTest, DsnInTheEnvironmentSelectsPostgreSql) {
    const std::string dsn = m_pg.SocketConnInfo();
    tools::PgAnnounce(dsn, "b1", 42, 660);
    setenv("DBBACKUP_CLOCK_DSN", dsn.c_str(), 1);
    setenv("DBBACKUP_CLOCK_DB", (m_pg.Dir() + "/unused.sqlite").c_str(), 1);
    EXPECT_NE(dynamic_cast<PgBackupClock*>(FrameUtil::GetBackupClockSource().get()), nullptr);
    std::int32_t seconds = kUntouched;
    ASSERT_EQ(CFrameStoreProc::GetTimeDiffForDbBackup(seconds), 0u);
    EXPECT_GE(seconds, 42);
    EXPECT_LE(seconds, 44);
}

TEST_F(PgServerTest, ConcurrentReadersShareOneSource) {
    const std::string dsn = m_pg.SocketConnInfo();
    tools::PgAnnounce(dsn, "b1", 5, 660);
    PgBackupClock clock(dsn);
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                std::int32_t seconds = kUntouched;
                if (clock.Read(seconds) != 0u || seconds < 5 || seconds > 10) ++failures;
            }
        });
    }
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
