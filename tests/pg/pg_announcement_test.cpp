// The announcement on PostgreSQL and the lock that keeps two controllers
// apart, against a real server.
#include <atomic>
#include <thread>
#include <vector>

#include "PgTestSupport.h"
#include "pgfixture/PgServerTest.h"
#include "tools/common/PgAnnouncement.h"

namespace {

using pgfixture::PgServerTest;

// Exercises the stored announcement, which names the backup in progress, and the separate backup
// lock, which lasts as long as its connection. Tests announce under different ids, then read or
// clear the record to see whose id survived. The last argument of PgAnnounce is the limit in
// seconds below which another backup's announcement still blocks a new one, and this constant
// supplies it throughout. Conflicts and connection failures arrive as different exceptions, so
// each test can tell a refusal from an error.
constexpr std::int64_t kLive = 660;

TEST_F(PgServerTest, AnnounceRefusesAnotherLiveBackupAndClearsOnlyItsOwn) {
    const std::string dsn = m_pg.SocketConnInfo();
    EXPECT_FALSE(tools::PgReadAnnouncement(dsn)) << "a missing table reads as no announcement";
    tools::PgAnnounce(dsn, "backup-a", 0, kLive);

    try {
        tools::PgAnnounce(dsn, "backup-b", 0, kLive);
        FAIL() << "a second backup was announced over a live one";
    } catch (const tools::PgAnnouncementConflict& conflict) {
        EXPECT_EQ(conflict.Other().backupId, "backup-a");
        EXPECT_NE(std::string(conflict.what()).find("backup-a"), std::string::npos);
    }
    EXPECT_NO_THROW(tools::PgAnnounce(dsn, "backup-a", 0, kLive)) << "its own announcement is renewed";

    // Clearing under another id reports false and must leave the row alone, which the read that
    // follows confirms.
    EXPECT_FALSE(tools::PgClearOwn(dsn, "backup-b"));
    auto row = tools::PgReadAnnouncement(dsn);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->backupId, "backup-a");
    EXPECT_TRUE(tools::PgClearOwn(dsn, "backup-a"));
    EXPECT_FALSE(tools::PgReadAnnouncement(dsn));
    EXPECT_FALSE(tools::PgClearOwn(dsn, "backup-a"));
}

TEST_F(PgServerTest, StaleAnnouncementIsReplacedAndClearAnySaysWhose) {
    const std::string dsn = m_pg.SocketConnInfo();
    // The age given is 660 + 40 = 700 seconds, past the limit of 660, so the next call replaces
    // this row instead of throwing a conflict.
    tools::PgAnnounce(dsn, "died", kLive + 40, kLive);
    tools::PgAnnounce(dsn, "next", 0, kLive);
    auto row = tools::PgReadAnnouncement(dsn);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->backupId, "next");
    // The new row must not inherit the 700 seconds of the old one. One second is allowed for the
    // time between writing and reading.
    EXPECT_LE(row->ageSeconds, 1);

    auto cleared = tools::PgClearAny(dsn);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->backupId, "next");
    EXPECT_FALSE(tools::PgClearAny(dsn));
}

TEST_F(PgServerTest, BackupIdIsDataNotSql) {
    const std::string dsn = m_pg.SocketConnInfo();
    // Pasted into a statement, the quote would end the literal and the rest would drop the table.
    // Reading the same id back shows that it was stored whole.
    const std::string id = "x'); DROP TABLE dbbackup_announcement; --";
    tools::PgAnnounce(dsn, id, 0, kLive);
    auto row = tools::PgReadAnnouncement(dsn);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->backupId, id);
}

TEST_F(PgServerTest, OfControllersAnnouncingAtOnceExactlyOneWins) {
    const std::string dsn = m_pg.SocketConnInfo();
    // Prepared before the threads start, so that they compete for the announcement and not over
    // creating its table.
    tools::PgPrepareAnnouncement(dsn);
    std::atomic<int> won{0};
    std::atomic<int> refused{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> controllers;
    for (int t = 0; t < 8; ++t) {
        // The loop variable is captured by value because it changes while threads run. Nothing may
        // escape the lambda, since an uncaught exception in a thread ends the whole process.
        controllers.emplace_back([&, t] {
            try {
                tools::PgAnnounce(dsn, "backup-" + std::to_string(t), 0, kLive);
                ++won;
            } catch (const tools::PgAnnouncementConflict&) {
                ++refused;
            } catch (...) {
                ++errors;
            }
        });
    }
    for (std::thread& c : controllers) c.join();
    // The eight ids differ, so no call can pass as a renewal: one win and seven refusals account
    // for all of them.
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), 7);
    EXPECT_EQ(errors.load(), 0);
}

TEST_F(PgServerTest, BackupLockKeepsASecondControllerOut) {
    // The application name marks this session, so that TerminateSessions can pick it out further
    // down.
    const std::string dsn = m_pg.SocketConnInfo() + " application_name=lock_holder";
    auto first = tools::PgBackupLock::TryAcquire(dsn);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->StillHeld());
    EXPECT_FALSE(tools::PgBackupLock::TryAcquire(m_pg.SocketConnInfo())) << "a second controller is refused";

    first.reset();
    auto second = tools::PgBackupLock::TryAcquire(m_pg.SocketConnInfo());
    ASSERT_TRUE(second) << "released with its connection";
    second.reset();

    auto third = tools::PgBackupLock::TryAcquire(dsn);
    ASSERT_TRUE(third);
    ASSERT_TRUE(pgtest::TerminateSessions(m_pg, "lock_holder"));
    EXPECT_FALSE(third->StillHeld()) << "a broken connection has lost the lock";
    EXPECT_FALSE(third->StillHeld()) << "and a reconnected session does not hold it either";
}

TEST(PgAnnouncementUnreachable, FailuresThrowWithoutThePassword) {
    const std::string dsn = "host=127.0.0.1 port=1 dbname=x user=x";
    EXPECT_THROW(tools::PgAnnounce(dsn, "b", 0, kLive), tools::PgError);
    // An unreachable server must throw here, because an empty result already means that no backup
    // is announced.
    EXPECT_THROW(tools::PgReadAnnouncement(dsn), tools::PgError);
    EXPECT_THROW(tools::PgBackupLock::TryAcquire(dsn), tools::PgError);
    try {
        tools::PgClearAny("host=127.0.0.1 port=1 dbname=x user=x password=s3cret");
        FAIL();
    } catch (const tools::PgError& error) {
        // The configuration failure shows that the connection string was rejected for its
        // password, not because nothing answered on port 1.
        EXPECT_EQ(error.Failure(), FrameUtil::PgFailure::kConfig);
        EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos);
    }
}

}  // namespace
