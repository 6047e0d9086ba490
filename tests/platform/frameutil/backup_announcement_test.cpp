// The controller's side of the announcement: backup ids, one live
// announcement at a time, clearing only one's own, and tables made before
// the backup_id column existed.
#include <sqlite3.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/frameutil/BackupClockSource.h"
#include "support/ScratchDir.h"

namespace {

using FrameUtil::SqliteBackupClock;
using Announcement = FrameUtil::SqliteBackupClock::Announcement;

// Whole seconds of the exact real-time clock, the one SQLite's 'now' reads.
// std::time() may read a coarser clock that lags it by a tick at a second
// boundary.
std::int64_t Now() {
    return static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

constexpr std::int32_t kLiveBelow = 2400;

class AnnouncementTest : public ::testing::Test {
protected:
    testsupport::ScratchDir dir;
    std::string path = dir.File("clock.db");
};

TEST_F(AnnouncementTest, ExclusiveAnnouncementRefusesWhileAnotherIsLive) {
    const struct {
        const char* name;
        bool existing;
        std::int64_t existingAge;  // the existing one is dated this long ago
        bool announced;
    } cases[] = {
        {"none", false, 0, true},
        {"live", true, 100, false},
        {"just below 2400", true, 2399, false},
        {"stale at 2400", true, 2400, true},
        {"dated in the future", true, -50, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SqliteBackupClock::Clear(path), 0u);
        // The clock of the existing announcement is read by SQLite at some
        // moment between these two readings: on a loaded machine a second
        // may pass between them, and then a case at the boundary is decided
        // on the clock as it was read, which the checks below follow.
        const std::int64_t before = Now();
        if (c.existing) {
            ASSERT_EQ(SqliteBackupClock::Announce(path, before - c.existingAge, "old"), 0u);
        }
        bool announced = false;
        Announcement existing;
        ASSERT_EQ(SqliteBackupClock::AnnounceExclusive(path, Now(), "new", kLiveBelow, announced, existing), 0u);
        const std::int64_t after = Now();
        if (c.existing) {
            ASSERT_TRUE(existing.present);
            EXPECT_GE(existing.clock, c.existingAge);
            EXPECT_LE(existing.clock, c.existingAge + (after - before));
            EXPECT_EQ(announced, existing.clock >= kLiveBelow) << "clock read: " << existing.clock;
        }
        if (after == before) {
            EXPECT_EQ(announced, c.announced);
        }
        Announcement now;
        ASSERT_EQ(SqliteBackupClock::ReadAnnouncement(path, now), 0u);
        EXPECT_EQ(now.backupId, announced ? "new" : "old");
        if (!announced) {
            EXPECT_TRUE(existing.present);
            EXPECT_EQ(existing.backupId, "old");
        }
    }
}

TEST_F(AnnouncementTest, ClearOwnLeavesAnotherBackupsAnnouncementAlone) {
    ASSERT_EQ(SqliteBackupClock::Announce(path, Now() - 10, "theirs"), 0u);
    bool cleared = true;
    Announcement found;
    ASSERT_EQ(SqliteBackupClock::ClearOwn(path, "mine", cleared, found), 0u);
    EXPECT_FALSE(cleared);
    EXPECT_EQ(found.backupId, "theirs");
    EXPECT_GE(found.clock, 10);

    ASSERT_EQ(SqliteBackupClock::ClearOwn(path, "theirs", cleared, found), 0u);
    EXPECT_TRUE(cleared);
    Announcement now;
    ASSERT_EQ(SqliteBackupClock::ReadAnnouncement(path, now), 0u);
    EXPECT_FALSE(now.present);

    // Clear removes anyone's and says whose it was.
    ASSERT_EQ(SqliteBackupClock::Announce(path, Now() - 5, "stale"), 0u);
    Announcement removed;
    ASSERT_EQ(SqliteBackupClock::Clear(path, removed), 0u);
    EXPECT_TRUE(removed.present);
    EXPECT_EQ(removed.backupId, "stale");
    ASSERT_EQ(SqliteBackupClock::ReadAnnouncement(path, now), 0u);
    EXPECT_FALSE(now.present);
}

TEST_F(AnnouncementTest, RacingControllersAnnounceExactlyOnce) {
    constexpr int kControllers = 8;
    std::vector<int> won(kControllers, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kControllers; ++i) {
        threads.emplace_back([&, i] {
            bool announced = false;
            Announcement existing;
            if (SqliteBackupClock::AnnounceExclusive(path, Now(), "c" + std::to_string(i), kLiveBelow, announced,
                                                     existing) == 0 &&
                announced) {
                won[i] = 1;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    int winners = 0;
    for (int w : won) winners += w;
    EXPECT_EQ(winners, 1);
}

TEST_F(AnnouncementTest, TableWithoutBackupIdStaysReadableAndGainsTheColumn) {
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
        const std::string sql =
            "CREATE TABLE dbbackup_announcement(id INTEGER PRIMARY KEY CHECK (id = 1), "
            "announced_at INTEGER NOT NULL); INSERT INTO dbbackup_announcement VALUES (1, " +
            std::to_string(Now() - 30) + ")";
        ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // Read as it is, without changing it.
    Announcement old;
    ASSERT_EQ(SqliteBackupClock::ReadAnnouncement(path, old), 0u);
    EXPECT_TRUE(old.present);
    EXPECT_EQ(old.backupId, "");
    EXPECT_GE(old.clock, 30);

    // A controller refuses to take over the live one, and adds the column.
    bool announced = true;
    Announcement existing;
    ASSERT_EQ(SqliteBackupClock::AnnounceExclusive(path, Now(), "new", kLiveBelow, announced, existing), 0u);
    EXPECT_FALSE(announced);
    ASSERT_EQ(SqliteBackupClock::Clear(path), 0u);
    ASSERT_EQ(SqliteBackupClock::AnnounceExclusive(path, Now() - 20, "new", kLiveBelow, announced, existing), 0u);
    EXPECT_TRUE(announced);

    // What the hosts read still works.
    SqliteBackupClock clock(path);
    std::int32_t seconds = -1;
    ASSERT_EQ(clock.Read(seconds), 0u);
    EXPECT_GE(seconds, 20);
    EXPECT_LT(seconds, 100);
}

}  // namespace
