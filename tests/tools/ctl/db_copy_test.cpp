// The controller's copy of the application database: where it may be
// written, one snapshot under a busy writer, stopping, publishing without
// overwriting, and never removing a file it did not create.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "support/Eventually.h"
#include "support/ScratchDir.h"
#include "tools/common/Sqlite.h"
#include "tools/ctl/DbCopy.h"

namespace {

using Clock = std::chrono::steady_clock;

const Clock::time_point kNoDeadline = Clock::time_point::max();

// The files in dir, the source's own WAL files (which any reader of it may
// create) excepted.
std::set<std::string> Listing(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* entry = d != nullptr ? ::readdir(d) : nullptr) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name.rfind("app.db-", 0) != 0) names.insert(name);
    }
    if (d != nullptr) ::closedir(d);
    return names;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class DbCopyTest : public ::testing::Test {
protected:
    // A WAL database like the hosts', with an announcement row, a ballast
    // table of about pages * 4 KB, and a table a writer may fill.
    void MakeSource(int ballastRows) {
        tools::SqliteDb db(Source(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5000);
        db.Exec("PRAGMA journal_mode=WAL");
        db.Exec("CREATE TABLE dbbackup_announcement(announced_at INTEGER)");
        db.Exec("INSERT INTO dbbackup_announcement VALUES (1)");
        db.Exec("CREATE TABLE ballast(data BLOB)");
        const std::string fill = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                 std::to_string(ballastRows) + ") INSERT INTO ballast SELECT randomblob(4000) FROM n";
        db.Exec(fill.c_str());
        db.Exec("CREATE TABLE written(id INTEGER PRIMARY KEY)");
    }

    std::string Source() const { return m_dir.File("app.db"); }
    std::string Out() const { return m_dir.File("backup.db"); }

    testsupport::ScratchDir m_dir;
    std::atomic<bool> m_interrupted{false};
};

struct OutPathCase {
    const char* name;
    // Prepares the scratch directory and returns the --out to check.
    std::string (*prepare)(const testsupport::ScratchDir& dir);
    const char* reasonContains;  // nullptr: the path is fine
};

class CheckOutPathTest : public ::testing::TestWithParam<OutPathCase> {};

TEST_P(CheckOutPathTest, TellsBeforeAnythingIsAnnouncedWhetherACopyCanBeWritten) {
    testsupport::ScratchDir dir;
    const std::string out = GetParam().prepare(dir);
    const std::set<std::string> before = Listing(dir.Path());
    const std::string reason = ctl::CheckOutPath(out);
    if (GetParam().reasonContains == nullptr) {
        EXPECT_EQ(reason, "");
    } else {
        EXPECT_NE(reason.find(GetParam().reasonContains), std::string::npos) << reason;
    }
    EXPECT_EQ(Listing(dir.Path()), before) << "checking creates nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CheckOutPathTest,
    ::testing::Values(
        OutPathCase{"fresh_name", [](const testsupport::ScratchDir& d) { return d.File("backup.db"); }, nullptr},
        OutPathCase{"empty", [](const testsupport::ScratchDir&) { return std::string(); }, "empty"},
        OutPathCase{"existing_file",
                    [](const testsupport::ScratchDir& d) {
                        WriteFile(d.File("backup.db"), "x");
                        return d.File("backup.db");
                    },
                    "exists"},
        OutPathCase{"dangling_symlink",
                    [](const testsupport::ScratchDir& d) {
                        EXPECT_EQ(::symlink(d.File("nowhere").c_str(), d.File("backup.db").c_str()), 0);
                        return d.File("backup.db");
                    },
                    "exists"},
        OutPathCase{"missing_directory",
                    [](const testsupport::ScratchDir& d) { return d.File("missing/backup.db"); }, "missing"},
        OutPathCase{"directory_is_a_file",
                    [](const testsupport::ScratchDir& d) {
                        WriteFile(d.File("plain"), "x");
                        return d.File("plain/backup.db");
                    },
                    "not a directory"},
        OutPathCase{"names_a_directory", [](const testsupport::ScratchDir& d) { return d.File("sub/"); },
                    "directory"}),
    [](const ::testing::TestParamInfo<OutPathCase>& info) { return std::string(info.param.name); });

// A directory that every permission check passes but that takes no new
// file (as root, /proc): refused before anything is announced, for the
// SQLite copy's file and for the PostgreSQL backup's directory alike.
TEST(CheckOutPathAccess, ADirectoryThatTakesNoNewEntryIsRefused) {
    for (const ctl::TempKind kind : {ctl::TempKind::File, ctl::TempKind::Directory}) {
        const std::string reason = ctl::CheckOutPath("/proc/x", kind);
        EXPECT_NE(reason.find("cannot write in the directory /proc"), std::string::npos) << reason;
    }
}

TEST(CheckOutPathAccess, AnUnwritableDirectoryIsRefused) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write in any directory";
    testsupport::ScratchDir dir;
    ASSERT_EQ(::mkdir(dir.File("locked").c_str(), 0500), 0);
    const std::string reason = ctl::CheckOutPath(dir.File("locked/backup.db"));
    EXPECT_NE(reason.find("cannot write"), std::string::npos) << reason;
}

// A writer commits as fast as it can for the whole copy: the copy finishes,
// and its counts are those of the snapshot it came from.
TEST_F(DbCopyTest, CopiesOneSnapshotWhileAWriterCommitsWithoutPause) {
    MakeSource(3000);  // about 12 MB, many copy steps
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> commits{0};
    std::thread writer([&] {
        tools::SqliteDb db(Source(), SQLITE_OPEN_READWRITE, 5000);
        while (!stop.load()) {
            db.Exec("INSERT INTO written DEFAULT VALUES");
            ++commits;
        }
    });
    if (!dbftest::Eventually([&] { return commits.load() >= 10; })) {
        stop.store(true);
        writer.join();
        FAIL() << "the writer made only " << commits.load() << " commits";
    }
    const ctl::SnapshotCopy copy = ctl::TakeCopy(Source(), Out(), m_interrupted, Clock::now() + std::chrono::minutes(2));
    const std::int64_t commitsAfterCopy = commits.load();
    stop.store(true);
    writer.join();

    ASSERT_TRUE(copy.ok) << copy.error;
    EXPECT_EQ(copy.tempPath.rfind(m_dir.File(".backup.db.copy-" + std::to_string(::getpid()) + "-"), 0), 0u)
        << copy.tempPath;
    EXPECT_EQ(copy.sourceRows.count("dbbackup_announcement"), 0u) << "the announcement is not counted";
    EXPECT_EQ(copy.sourceRows.at("ballast"), 3000);
    EXPECT_LE(copy.sourceRows.at("written"), commitsAfterCopy);

    const ctl::VerifyReport verified = ctl::VerifyCopy(copy, m_interrupted);
    ASSERT_TRUE(verified.ok) << verified.error;
    EXPECT_EQ(verified.integrity, "ok");
    EXPECT_EQ(verified.rows, copy.sourceRows);

    tools::SqliteDb db(copy.tempPath, SQLITE_OPEN_READONLY, 5000);
    EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM dbbackup_announcement"), 0) << "a restored copy blocks nobody";
    EXPECT_EQ(db.QueryInt("SELECT COALESCE(MAX(id), 0) FROM written"), copy.sourceRows.at("written"));
    ctl::DiscardCopy(copy);
}

// The snapshot is fixed when Begin returns: rows committed between Begin and
// Finish (the hosts writing after their release) are in neither the copy nor
// its counts, while the WAL grows past the reader.
TEST_F(DbCopyTest, TheSnapshotIsFixedByBeginAndWritesAfterItAreNotCopied) {
    MakeSource(3000);  // about 12 MB, several copy steps
    tools::SqliteDb writer(Source(), SQLITE_OPEN_READWRITE, 5000);
    for (int i = 0; i < 7; ++i) writer.Exec("INSERT INTO written DEFAULT VALUES");

    ctl::SnapshotCopier copier;
    std::string error;
    ASSERT_TRUE(copier.Begin(Source(), Out(), m_interrupted, kNoDeadline, error)) << error;
    EXPECT_TRUE(copier.Wal());
    EXPECT_EQ(copier.JournalMode(), "wal");
    const std::int64_t walAtSnapshot = copier.WalBytes();
    // A writer is not blocked by the open snapshot; nor are its checkpoints,
    // which only cannot pass the reader.
    writer.Exec("BEGIN IMMEDIATE");
    for (int i = 0; i < 500; ++i) writer.Exec("INSERT INTO written DEFAULT VALUES");
    writer.Exec("DELETE FROM ballast WHERE rowid <= 1000");
    writer.Exec("COMMIT");
    writer.Exec("PRAGMA wal_checkpoint(PASSIVE)");

    std::int64_t walAtEnd = 0;
    const ctl::SnapshotCopy copy = copier.Finish(m_interrupted, kNoDeadline, walAtEnd);
    ASSERT_TRUE(copy.ok) << copy.error;
    EXPECT_EQ(copy.sourceRows.at("written"), 7);
    EXPECT_EQ(copy.sourceRows.at("ballast"), 3000);
    EXPECT_GT(walAtEnd, walAtSnapshot) << "the writes after the snapshot went into the WAL";
    const ctl::VerifyReport verified = ctl::VerifyCopy(copy, m_interrupted);
    ASSERT_TRUE(verified.ok) << verified.error;
    EXPECT_EQ(verified.rows, copy.sourceRows);
    EXPECT_EQ(tools::SqliteDb(Source(), SQLITE_OPEN_READONLY, 5000).QueryInt("SELECT COUNT(*) FROM written"), 507);
    ctl::DiscardCopy(copy);
}

// Outside WAL mode the snapshot's reader holds a lock that keeps writers
// from committing: the copier says so, and the copy is still one snapshot.
TEST_F(DbCopyTest, ACopierOnARollbackJournalSaysSoAndBlocksWritersUntilFinish) {
    {
        tools::SqliteDb db(Source(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5000);
        db.Exec("CREATE TABLE written(id INTEGER PRIMARY KEY)");
        db.Exec("INSERT INTO written DEFAULT VALUES");
    }
    ctl::SnapshotCopier copier;
    std::string error;
    ASSERT_TRUE(copier.Begin(Source(), Out(), m_interrupted, kNoDeadline, error)) << error;
    EXPECT_FALSE(copier.Wal());
    EXPECT_EQ(copier.JournalMode(), "delete");
    tools::SqliteDb writer(Source(), SQLITE_OPEN_READWRITE, 0);
    writer.Exec("BEGIN IMMEDIATE");
    writer.Exec("INSERT INTO written DEFAULT VALUES");
    EXPECT_THROW(writer.Exec("COMMIT"), tools::SqliteError) << "a writer committed past the snapshot's reader";
    writer.Exec("ROLLBACK");
    std::int64_t walAtEnd = -1;
    const ctl::SnapshotCopy copy = copier.Finish(m_interrupted, kNoDeadline, walAtEnd);
    ASSERT_TRUE(copy.ok) << copy.error;
    EXPECT_EQ(copy.sourceRows.at("written"), 1);
    EXPECT_EQ(walAtEnd, 0);
    ctl::DiscardCopy(copy);
}

// A copier that never finishes (the hold lapsed after the snapshot) lets go
// of its snapshot and leaves no file behind.
TEST_F(DbCopyTest, ACopierDroppedAfterBeginLeavesNothing) {
    MakeSource(10);
    const std::set<std::string> before = Listing(m_dir.Path());
    {
        ctl::SnapshotCopier copier;
        std::string error;
        ASSERT_TRUE(copier.Begin(Source(), Out(), m_interrupted, kNoDeadline, error)) << error;
        EXPECT_NE(Listing(m_dir.Path()), before);
    }
    EXPECT_EQ(Listing(m_dir.Path()), before);
    // Leaving WAL mode needs every other connection closed.
    tools::SqliteDb alone(Source(), SQLITE_OPEN_READWRITE, 0);
    tools::SqliteStmt mode(alone, "PRAGMA journal_mode=DELETE");
    ASSERT_TRUE(mode.Step());
    EXPECT_EQ(mode.ColumnText(0), "delete") << "the snapshot's reader is still there";
}

struct StopCase {
    const char* name;
    bool interrupted;
    bool deadlinePassed;
    const char* error;
};

class DbCopyStopTest : public DbCopyTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(DbCopyStopTest, StopsAndTakesItsTemporaryFileWithIt) {
    MakeSource(100);
    const std::set<std::string> before = Listing(m_dir.Path());
    m_interrupted.store(GetParam().interrupted);
    const Clock::time_point deadline =
        GetParam().deadlinePassed ? Clock::now() - std::chrono::seconds(1) : kNoDeadline;
    const ctl::SnapshotCopy copy = ctl::TakeCopy(Source(), Out(), m_interrupted, deadline);
    EXPECT_FALSE(copy.ok);
    EXPECT_EQ(copy.error, GetParam().error);
    EXPECT_EQ(copy.tempPath, "");
    EXPECT_EQ(Listing(m_dir.Path()), before);
}

INSTANTIATE_TEST_SUITE_P(Reasons, DbCopyStopTest,
                         ::testing::Values(StopCase{"interrupted", true, false, "interrupted while copying"},
                                           StopCase{"deadline", false, true, "deadline passed while copying"}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST_F(DbCopyTest, AMissingSourceFailsWithoutLeavingAFile) {
    const std::set<std::string> before = Listing(m_dir.Path());
    const ctl::SnapshotCopy copy = ctl::TakeCopy(m_dir.File("missing.db"), Out(), m_interrupted, kNoDeadline);
    EXPECT_FALSE(copy.ok);
    EXPECT_NE(copy.error.find("missing.db"), std::string::npos) << copy.error;
    EXPECT_EQ(Listing(m_dir.Path()), before);
}

// The last step of the copy (out of the WAL mode that the copied pages
// name) needs SQLite's -shm beside the copy; a file size limit below it
// stands for a full disk. The copy fails and leaves nothing beside --out.
TEST_F(DbCopyTest, CopyThatFailsAtItsLastStepLeavesNothing) {
    MakeSource(1);
    // Kept open, so that the source's own -shm exists before the limit.
    tools::SqliteDb source(Source(), SQLITE_OPEN_READWRITE, 5000);
    const std::int64_t pages = source.QueryInt("PRAGMA page_count");
    const std::int64_t limit = (pages + 1) * 4096;
    ASSERT_LT(limit, 32768) << "the -shm file (32 KB) must be what crosses the limit";
    const std::set<std::string> before = Listing(m_dir.Path());
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit previous {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    small.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const ctl::SnapshotCopy copy = ctl::TakeCopy(Source(), Out(), m_interrupted, kNoDeadline);
    setrlimit(RLIMIT_FSIZE, &previous);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_FALSE(copy.ok);
    EXPECT_EQ(Listing(m_dir.Path()), before) << copy.error;
}

TEST_F(DbCopyTest, VerifyCopyFindsCountsThatDifferFromTheSnapshot) {
    MakeSource(10);
    ctl::SnapshotCopy copy = ctl::TakeCopy(Source(), Out(), m_interrupted, kNoDeadline);
    ASSERT_TRUE(copy.ok) << copy.error;
    copy.sourceRows["ballast"] += 1;
    const ctl::VerifyReport verified = ctl::VerifyCopy(copy, m_interrupted);
    EXPECT_FALSE(verified.ok);
    EXPECT_NE(verified.error.find("row counts"), std::string::npos) << verified.error;
    EXPECT_EQ(verified.integrity, "ok");
    ctl::DiscardCopy(copy);
}

// An interrupt during the checks (SIGTERM while verifying) fails them,
// however far they got: the whole integrity check is one step of SQLite's
// that no progress handler sees.
TEST_F(DbCopyTest, VerificationThatWasInterruptedVouchesForNothing) {
    MakeSource(10);
    const ctl::SnapshotCopy copy = ctl::TakeCopy(Source(), Out(), m_interrupted, kNoDeadline);
    ASSERT_TRUE(copy.ok) << copy.error;
    m_interrupted = true;
    const ctl::VerifyReport verified = ctl::VerifyCopy(copy, m_interrupted);
    EXPECT_FALSE(verified.ok);
    EXPECT_EQ(verified.error, "interrupted while verifying the copy");
    ctl::DiscardCopy(copy);
}

TEST_F(DbCopyTest, PublishesDurablyAndDiscardNeverRemovesAFileThatTookTheTemporaryName) {
    MakeSource(10);
    const ctl::SnapshotCopy copy = ctl::TakeCopy(Source(), Out(), m_interrupted, kNoDeadline);
    ASSERT_TRUE(copy.ok) << copy.error;
    std::string error;
    ASSERT_TRUE(ctl::PublishCopy(copy, Out(), error)) << error;
    struct stat info {};
    EXPECT_NE(::lstat(copy.tempPath.c_str(), &info), 0) << "the temporary name is gone";
    EXPECT_EQ(::stat(Out().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "a backup is readable by its owner only";

    WriteFile(copy.tempPath, "somebody else's");
    ctl::DiscardCopy(copy);
    EXPECT_EQ(testsupport::ReadWholeFile(copy.tempPath), "somebody else's");
    tools::SqliteDb db(Out(), SQLITE_OPEN_READONLY, 5000);
    EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM ballast"), 10);
}

TEST_F(DbCopyTest, PublishNeverOverwritesAFileThatAppearedMeanwhile) {
    MakeSource(10);
    const ctl::SnapshotCopy copy = ctl::TakeCopy(Source(), Out(), m_interrupted, kNoDeadline);
    ASSERT_TRUE(copy.ok) << copy.error;
    WriteFile(Out(), "appeared meanwhile");
    std::string error;
    EXPECT_FALSE(ctl::PublishCopy(copy, Out(), error));
    EXPECT_NE(error.find("appeared"), std::string::npos) << error;
    EXPECT_EQ(testsupport::ReadWholeFile(Out()), "appeared meanwhile");
    struct stat info {};
    EXPECT_EQ(::lstat(copy.tempPath.c_str(), &info), 0) << "kept for DiscardCopy";
    ctl::DiscardCopy(copy);
    EXPECT_NE(::lstat(copy.tempPath.c_str(), &info), 0);
}

}  // namespace
