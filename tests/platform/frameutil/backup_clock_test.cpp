/*
 * Checks the backup clock against real SQLite files, then a scripted clock, and last the call that
 * goes through whichever source is installed. Announce and Clear write to the database file, and a
 * SqliteBackupClock on the same path reads the announcement's age in seconds, or -1 when there is
 * none. Read returns 0 on success; otherwise it returns an error code and leaves its argument
 * alone. The GetTimeDiffForDbBackup tests share the process-wide source and the DBBACKUP_CLOCK_DB
 * variable, so what one of them sets is still there for the next.
 */
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>

#include "frameutil/CFrameStoreProc.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/testing/CaptureTraceSink.h"
#include "platform/testing/ScriptedBackupClock.h"
#include "support/ScratchDir.h"

namespace {

using FrameUtil::ScriptedBackupClock;
using FrameUtil::SqliteBackupClock;
using testsupport::ReadWholeFile;
using testsupport::ScratchDir;
using testsupport::WriteWholeFile;

// Put into the argument before a read. Finding it there afterwards shows that the read wrote
// nothing, which -1 or 0 could not show, as both are real answers.
constexpr std::int32_t kUntouched = 424242;
constexpr char kTracePrefix[] = "[CFrameStoreProc::GetTimeDiffForDbBackup] clock database ";

// Whole seconds of the exact real-time clock, the one SQLite's 'now' reads.
// std::time() may read a coarser clock that lags it by a tick at a second
// boundary.
std::int64_t Now() {
    return static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

// An open connection on a database file, closed with the object.
using Connection = std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)>;

// Creates the file when it is missing, which the "no announcement table" case relies on. SQLite
// normally hands out a handle even when opening fails, and that handle must be closed too, so it
// is wrapped whatever the result.
Connection OpenConnection(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    return Connection(db, &sqlite3_close_v2);
}

// Returns void because ASSERT_EQ needs that. A failure leaves only this function; the caller
// carries on with the test already marked as failed.
void Exec(sqlite3* db, const char* sql) {
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
}

// The fixed seed yields the same bytes on each run, so a test that feeds them to SQLite as a
// damaged file gets the same result every time.
std::string RandomBytes(std::size_t size) {
    std::mt19937 random(12345);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
}

// SetUp installs a fresh capture sink, so lines traced by an earlier test do not show up in the
// next. It only forms the path: the file comes into being when a test calls Prepare or Announce,
// and some tests need it to be missing at first.
class SqliteClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture = std::make_shared<FrameUtil::CaptureTraceSink>();
        FrameUtil::SetTraceSink(capture);
        path = dir.File("clock.db");
    }

    ScratchDir dir;
    std::string path;
    std::shared_ptr<FrameUtil::CaptureTraceSink> capture;
};

TEST_F(SqliteClockTest, NoAnnouncementReadsMinusOne) {
    // Creates the table but no announcement. Without this step the read would fail with a missing
    // file instead of answering -1.
    ASSERT_EQ(SqliteBackupClock::Prepare(path), 0u);
    SqliteBackupClock clock(path);
    std::int32_t seconds = kUntouched;
    EXPECT_EQ(clock.Read(seconds), 0u);
    EXPECT_EQ(seconds, -1);
    // Having no announcement is a normal answer, not a failure, so nothing is traced.
    EXPECT_TRUE(capture->Lines().empty());
}

TEST_F(SqliteClockTest, ReadsSecondsSinceTheAnnouncement) {
    SqliteBackupClock clock(path);
    for (const std::int64_t age : {0, 7, 86400}) {
        SCOPED_TRACE(age);
        // The announced time is counted back from this reading, taken before the write, so the age
        // read later cannot be less than `age`. The second Now() below is taken after the read and
        // gives the upper limit.
        const std::int64_t before = Now();
        ASSERT_EQ(SqliteBackupClock::Announce(path, before - age), 0u);
        std::int32_t seconds = kUntouched;
        ASSERT_EQ(clock.Read(seconds), 0u);
        // As many seconds more as passed meanwhile, however loaded the machine.
        EXPECT_GE(seconds, age);
        EXPECT_LE(seconds, age + (Now() - before));
    }
}

// An announcement 3000000000 seconds old exceeds the int32 maximum of 2147483647 and must read as
// that maximum. Plain narrowing would wrap it to -1294967296, which looks like a time in the
// future. One dated in the future gives a negative difference, clamped at the minimum.
TEST_F(SqliteClockTest, DifferencesBeyondInt32AreClamped) {
    SqliteBackupClock clock(path);
    const struct {
        std::int64_t offset;  // announced_at relative to now
        std::int32_t expected;
    } cases[] = {
        {-3000000000LL, std::numeric_limits<std::int32_t>::max()},
        {+3000000000LL, std::numeric_limits<std::int32_t>::min()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        ASSERT_EQ(SqliteBackupClock::Announce(path, Now() + c.offset), 0u);
        std::int32_t seconds = kUntouched;
        ASSERT_EQ(clock.Read(seconds), 0u);
        EXPECT_EQ(seconds, c.expected);
    }
}

TEST_F(SqliteClockTest, AnnounceReplacesAndClearRemoves) {
    SqliteBackupClock clock(path);
    ASSERT_EQ(SqliteBackupClock::Announce(path, Now() - 5000), 0u);
    const std::int64_t before = Now();
    // The second announcement takes the place of the first: the age must be near 100, not 5000.
    ASSERT_EQ(SqliteBackupClock::Announce(path, before - 100), 0u);
    std::int32_t seconds = kUntouched;
    ASSERT_EQ(clock.Read(seconds), 0u);
    EXPECT_GE(seconds, 100);
    EXPECT_LE(seconds, 100 + (Now() - before));

    ASSERT_EQ(SqliteBackupClock::Clear(path), 0u);
    // Clear leaves the table in place. Were it dropped, this read would fail with SQLITE_ERROR as
    // in the "no announcement table" case below.
    ASSERT_EQ(clock.Read(seconds), 0u);
    EXPECT_EQ(seconds, -1);
}

TEST_F(SqliteClockTest, FailedReadsReturnTheSqliteCodeAndLeaveTheArgument) {
    struct Case {
        const char* name;
        // Prepares the file; what it returns is kept alive during the read.
        std::function<std::shared_ptr<void>(const std::string&)> setUp;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"missing file", [](const std::string&) { return std::shared_ptr<void>(); },
         SQLITE_CANTOPEN},
        {"locked file",
         [](const std::string& p) {
             // Writes a valid announcement first, so that the lock is the only reason left for the
             // read to fail.
             SqliteBackupClock::Announce(p, Now());
             auto holder = std::make_shared<Connection>(OpenConnection(p));
             Exec(holder->get(), "BEGIN EXCLUSIVE");
             // The conversion to shared_ptr<void> keeps the original deleter, so the connection
             // and its exclusive transaction last until `keep` is destroyed at the end of the loop
             // pass.
             return std::shared_ptr<void>(holder);
         },
         SQLITE_BUSY},
        {"corrupt file",
         [](const std::string& p) {
             WriteWholeFile(p, RandomBytes(8192));
             return std::shared_ptr<void>();
         },
         SQLITE_NOTADB},
        {"no announcement table",
         [](const std::string& p) {
             // The temporary connection closes at the end of this statement, leaving an unlocked,
             // valid database in which only the announcement table is absent.
             Exec(OpenConnection(p).get(), "CREATE TABLE other(x INTEGER)");
             return std::shared_ptr<void>();
         },
         SQLITE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a file of its own, so none sees what another left. The check after the
        // loop looks for the "missing file.db" formed here.
        const std::string file = dir.File(std::string(c.name) + ".db");
        // Must stay in scope during the read: for the locked file it owns the connection that
        // holds the lock.
        auto keep = c.setUp(file);
        SqliteBackupClock clock(file, 20);
        std::int32_t seconds = kUntouched;
        EXPECT_EQ(clock.Read(seconds), c.expected);
        EXPECT_EQ(seconds, kUntouched);
        // rfind with position 0 can match only at the start, so a result of 0 means that the text
        // begins with this prefix.
        EXPECT_EQ(clock.LastError().rfind("cannot read the backup clock from " + file + ": ", 0), 0u)
            << clock.LastError();
        EXPECT_NE(clock.LastError().find("(SQLite error " + std::to_string(c.expected) + ")"), std::string::npos)
            << clock.LastError();
    }
    // A read never creates the file.
    EXPECT_NE(::access(dir.File("missing file.db").c_str(), F_OK), 0);
}

// The controller-side operations say what failed, where, and SQLite's own
// words; a success clears the text.
TEST_F(SqliteClockTest, ControllerSideFailuresSayWhatAndWhere) {
    // SQLite can create a missing file but not a missing directory, so even the calls that create
    // the database fail here with SQLITE_CANTOPEN, which is 14.
    const std::string missingDir = dir.File("no-such-dir/clock.db");
    const std::string corrupt = dir.File("corrupt.db");
    WriteWholeFile(corrupt, std::string(8192, 'x'));
    std::string error;
    EXPECT_EQ(SqliteBackupClock::Announce(missingDir, Now(), "", &error), static_cast<std::uint32_t>(SQLITE_CANTOPEN));
    EXPECT_EQ(error, "cannot announce the backup in " + missingDir + ": unable to open database file (SQLite error 14)");
    EXPECT_EQ(SqliteBackupClock::Clear(corrupt, &error), static_cast<std::uint32_t>(SQLITE_NOTADB));
    EXPECT_EQ(error, "cannot clear the announcement in " + corrupt + ": file is not a database (SQLite error 26)");
    EXPECT_EQ(SqliteBackupClock::Prepare(missingDir, &error), static_cast<std::uint32_t>(SQLITE_CANTOPEN));
    EXPECT_EQ(error.rfind("cannot prepare the clock database " + missingDir + ": ", 0), 0u) << error;
    // `error` still holds the text of the failed Prepare, so the empty string expected next must
    // come from this call.
    EXPECT_EQ(SqliteBackupClock::Announce(path, Now(), "", &error), 0u);
    EXPECT_EQ(error, "");

    SqliteBackupClock clock(path);
    std::int32_t seconds = kUntouched;
    EXPECT_EQ(clock.Read(seconds), 0u);
    EXPECT_EQ(clock.LastError(), "");
}

TEST_F(SqliteClockTest, TracesOnlyWhenTheStatusChanges) {
    SqliteBackupClock clock(path);
    std::int32_t seconds = kUntouched;
    // No database exists yet, so all three reads fail alike. Comparing the whole list of texts
    // below proves that the second and third added no line.
    for (int i = 0; i < 3; ++i) EXPECT_NE(clock.Read(seconds), 0u);
    EXPECT_EQ(seconds, kUntouched);
    EXPECT_EQ(capture->Texts(),
              std::vector<std::string>{kTracePrefix + path + ": unable to open database file"});

    // Drops the failure line, so the next comparison sees only what the recovery traces. The same
    // clock object goes on being used: a clock whose first read succeeds traces nothing, so
    // "readable again" needs the failures before it.
    capture->Clear();
    ASSERT_EQ(SqliteBackupClock::Announce(path, Now() - 60), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(clock.Read(seconds), 0u);
    EXPECT_GE(seconds, 60);
    EXPECT_EQ(capture->Texts(),
              std::vector<std::string>{kTracePrefix + path + " readable again"});
}

TEST_F(SqliteClockTest, RestoredFileIsReadAgain) {
    ASSERT_EQ(SqliteBackupClock::Announce(path, Now() - 30), 0u);
    const std::string good = ReadWholeFile(path);
    // One clock object serves both the damaged and the restored file, which shows that a failed
    // read does not stop later ones from succeeding.
    SqliteBackupClock clock(path);
    std::int32_t seconds = kUntouched;

    WriteWholeFile(path, RandomBytes(good.size()));
    EXPECT_EQ(clock.Read(seconds), static_cast<std::uint32_t>(SQLITE_NOTADB));
    EXPECT_EQ(seconds, kUntouched);

    WriteWholeFile(path, good);
    EXPECT_EQ(clock.Read(seconds), 0u);
    EXPECT_GE(seconds, 30);
    // The two seconds above 30 allow for time passing during the test.
    EXPECT_LE(seconds, 32);
}

TEST(ScriptedBackupClock, PlaysStepsThenRepeatsTheLast) {
    ScriptedBackupClock clock;
    std::int32_t seconds = kUntouched;
    EXPECT_EQ(clock.Read(seconds), 0u);
    // With nothing scripted it answers as the SQLite clock does without an announcement: status 0
    // and -1.
    EXPECT_EQ(seconds, -1);

    clock.Push(ScriptedBackupClock::Value(5));
    clock.Push(ScriptedBackupClock::Failure(7));
    clock.Push(ScriptedBackupClock::Value(9));
    const struct {
        std::uint32_t status;
        std::int32_t seconds;
    } expected[] = {{0, 5}, {7, kUntouched}, {0, 9}, {0, 9}, {0, 9}};
    for (const auto& e : expected) {
        // Reset before each read; otherwise the 5 from the first step would remain through the
        // failing second one and hide whether that step wrote anything.
        seconds = kUntouched;
        EXPECT_EQ(clock.Read(seconds), e.status);
        EXPECT_EQ(seconds, e.seconds);
    }
    // One read before the steps were pushed plus the five in the loop.
    EXPECT_EQ(clock.Calls(), 6);
}

TEST(ScriptedBackupClock, SetReplacesQueueAndRepeatedStep) {
    ScriptedBackupClock clock;
    clock.Push(ScriptedBackupClock::Value(1));
    clock.Push(ScriptedBackupClock::Value(2));
    // Discards the queued 1 and 2, and the failure then repeats on each read, just as a last
    // pushed step does.
    clock.Set(ScriptedBackupClock::Failure(3));
    for (int i = 0; i < 3; ++i) {
        std::int32_t seconds = kUntouched;
        EXPECT_EQ(clock.Read(seconds), 3u);
        EXPECT_EQ(seconds, kUntouched);
    }
    EXPECT_EQ(clock.Calls(), 3);
}

TEST(ScriptedBackupClock, DelayedReadStillAnswers) {
    ScriptedBackupClock clock;
    clock.Set(ScriptedBackupClock::Value(12));
    // Only the answer is checked, not how long the read took, so a slow machine cannot fail the
    // test.
    clock.SetDelay(std::chrono::milliseconds(20));
    std::int32_t seconds = kUntouched;
    EXPECT_EQ(clock.Read(seconds), 0u);
    EXPECT_EQ(seconds, 12);
    EXPECT_EQ(clock.Calls(), 1);
}

TEST(GetTimeDiffForDbBackup, UsesTheInstalledSource) {
    auto scripted = std::make_shared<ScriptedBackupClock>();
    scripted->Set(ScriptedBackupClock::Value(42));
    FrameUtil::SetBackupClockSource(scripted);
    EXPECT_EQ(FrameUtil::GetBackupClockSource(), scripted);

    std::int32_t seconds = kUntouched;
    EXPECT_EQ(CFrameStoreProc::GetTimeDiffForDbBackup(seconds), 0u);
    EXPECT_EQ(seconds, 42);
    // One call makes exactly one read of the source.
    EXPECT_EQ(scripted->Calls(), 1);

    // The installed source is this same object, so a new script takes effect without installing it
    // again. Its status 9 must come back unchanged.
    scripted->Set(ScriptedBackupClock::Failure(9));
    seconds = kUntouched;
    EXPECT_EQ(CFrameStoreProc::GetTimeDiffForDbBackup(seconds), 9u);
    EXPECT_EQ(seconds, kUntouched);
}

TEST(GetTimeDiffForDbBackup, NotConfiguredWithoutClockDatabase) {
    unsetenv("DBBACKUP_CLOCK_DB");
    auto scripted = std::make_shared<ScriptedBackupClock>();
    // Installing a scripted clock first makes the return to the default a real change, whatever
    // ran before. The zero calls checked at the end show that it is no longer consulted.
    FrameUtil::SetBackupClockSource(scripted);
    FrameUtil::SetBackupClockSource(nullptr);  // back to the default

    std::int32_t seconds = kUntouched;
    EXPECT_EQ(CFrameStoreProc::GetTimeDiffForDbBackup(seconds), FrameUtil::kClockNotConfigured);
    EXPECT_EQ(seconds, kUntouched);
    EXPECT_EQ(scripted->Calls(), 0);
}

TEST(GetTimeDiffForDbBackup, DefaultReadsTheConfiguredDatabase) {
    ScratchDir dir;
    const std::string path = dir.File("clock.db");
    ASSERT_EQ(SqliteBackupClock::Announce(path, Now() - 30), 0u);
    setenv("DBBACKUP_CLOCK_DB", path.c_str(), 1);

    // Needs the default source in place, which the test above restores when both run in one
    // process. The cast yields null for a source of another type, and the path shows that the
    // variable set just before is the one in use.
    auto source = std::dynamic_pointer_cast<SqliteBackupClock>(FrameUtil::GetBackupClockSource());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->Path(), path);

    std::int32_t seconds = kUntouched;
    EXPECT_EQ(CFrameStoreProc::GetTimeDiffForDbBackup(seconds), 0u);
    EXPECT_GE(seconds, 30);
    EXPECT_LE(seconds, 32);
}

}  // namespace
