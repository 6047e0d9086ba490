// The pg_basebackup runner against a real server: a verified backup with
// its progress, and nothing left at the out path when a run fails or is
// interrupted.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <vector>

#include "PgTestSupport.h"
#include "pgfixture/PgServerTest.h"
#include "tools/ctl/PgBaseBackup.h"

namespace {

using pgfixture::PgServerTest;

// Takes base backups of a running server and checks the directory they produce, its verification,
// a restore from it and the clean-up after failed runs. The fixture loads a table and sets the
// process environment before each test, and each test starts from the same valid options and
// alters what it needs. Results come back as a run record whose error text is also searched for
// passwords. Existence is tested with lstat, so even a dangling symbolic link counts as something
// left behind. The closing tests need no server and cover progress parsing and program lookup.
bool Exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

class PgBaseBackupTest : public PgServerTest {
protected:
    void SetUp() override {
        PgServerTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the code below would go on with a server that never started.
        if (HasFatalFailure()) return;
        unsetenv("DBBACKUP_CREDENTIALS_FILE");
        // libpq prefers PGPASSWORD to the password file, so a value inherited from the caller's
        // shell would override the file set below.
        unsetenv("PGPASSWORD");
        setenv("HOME", m_pg.Dir().c_str(), 1);
        setenv("PGPASSFILE", m_pg.PassFile().c_str(), 1);
        ASSERT_TRUE(m_pg.Psql("CREATE TABLE work(id serial PRIMARY KEY, payload text); "
                              "INSERT INTO work(payload) SELECT repeat('x', 200) FROM generate_series(1, 20000)"))
            << m_pg.Log();
    }

    // The output directory is named but not created, since the runner refuses a path that already
    // exists.
    ctl::PgBaseBackupOptions Options() {
        ctl::PgBaseBackupOptions options;
        options.connInfo = m_pg.TcpConnInfo();
        options.outDir = m_pg.Dir() + "/backup";
        return options;
    }
};

TEST_F(PgBaseBackupTest, VerifiedBackupWithProgress) {
    std::vector<ctl::PgBackupProgress> seen;
    ctl::PgBaseBackupOptions options = Options();
    options.onProgress = [&seen](const ctl::PgBackupProgress& p) { seen.push_back(p); };
    const ctl::PgRunResult run = ctl::RunPgBaseBackup(options);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_TRUE(Exists(options.outDir + "/PG_VERSION"));
    EXPECT_TRUE(Exists(options.outDir + "/backup_manifest"));
    EXPECT_TRUE(Exists(options.outDir + "/pg_wal")) << "WAL is included";

    // Asserted rather than expected, because calling back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty()) << "pg_basebackup's progress reached the callback";
    EXPECT_GT(seen.back().doneKb, 0);
    EXPECT_EQ(seen.back().doneKb, seen.back().totalKb) << "the last report is the finished one";

    const ctl::PgRunResult verify = ctl::RunPgVerifyBackup(options.outDir, "");
    EXPECT_TRUE(verify.ok) << verify.error;
}

// The backup starts as a server of its own and holds exactly the rows
// committed before it was taken.
TEST_F(PgBaseBackupTest, RestoredBackupHoldsTheRowsCommittedBeforeIt) {
    const ctl::PgBaseBackupOptions options = Options();
    const ctl::PgRunResult run = ctl::RunPgBaseBackup(options);
    ASSERT_TRUE(run.ok) << run.error;
    // Inserted only after the backup has returned, so these 500 rows exist on the source server
    // but must be missing from the restored one.
    ASSERT_TRUE(m_pg.Psql("INSERT INTO work(payload) SELECT 'after' FROM generate_series(1, 500)"));

    pgfixture::PgServer restored;
    ASSERT_TRUE(restored.StartFromBackup(m_pg, options.outDir)) << restored.Error();
    const std::string out = m_pg.Dir() + "/count.out";
    // The server process itself writes this file, so the path must be writable for it. The
    // expected line is 20000 and 0 separated by a tab, which stream extraction skips as
    // whitespace.
    ASSERT_TRUE(restored.Psql("COPY (SELECT count(*), count(*) FILTER (WHERE payload = 'after') FROM work) "
                              "TO '" + out + "'"))
        << restored.Log();
    std::int64_t rows = -1;
    // Starting at -1 matters because the expected value is 0: if the file cannot be opened, the
    // variable keeps -1 and the check fails.
    std::int64_t after = -1;
    std::ifstream(out) >> rows >> after;
    EXPECT_EQ(rows, 20000);
    EXPECT_EQ(after, 0);
}

TEST_F(PgBaseBackupTest, VerificationFindsADamagedBackup) {
    const ctl::PgBaseBackupOptions options = Options();
    ASSERT_TRUE(ctl::RunPgBaseBackup(options).ok);
    // Appending keeps the original content but changes the file's size and checksum. The temporary
    // stream closes at the end of the statement, so the damage is on disk before verification
    // starts.
    std::ofstream(options.outDir + "/PG_VERSION", std::ios::app) << "damaged\n";
    const ctl::PgRunResult verify = ctl::RunPgVerifyBackup(options.outDir, "");
    EXPECT_FALSE(verify.ok);
    EXPECT_NE(verify.error.find("PG_VERSION"), std::string::npos) << verify.error;
}

TEST_F(PgBaseBackupTest, ExistingOutPathIsRefusedAndUntouched) {
    const ctl::PgBaseBackupOptions options = Options();
    ASSERT_EQ(mkdir(options.outDir.c_str(), 0700), 0);
    // A marker file shows that the directory was neither emptied nor replaced, which its mere
    // existence would not.
    std::ofstream(options.outDir + "/mine") << "keep";
    const ctl::PgRunResult run = ctl::RunPgBaseBackup(options);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.exitCode, -1) << "pg_basebackup never ran";
    EXPECT_TRUE(Exists(options.outDir + "/mine"));
}

// Runs that fail or are stopped, each of which must leave nothing at --out.
TEST_F(PgBaseBackupTest, FailedOrInterruptedRunLeavesNothing) {
    std::atomic<bool> interrupt{false};
    struct Case {
        const char* name;
        std::function<void(ctl::PgBaseBackupOptions&)> setup;
        bool interrupted;
    };
    // Built from the first six characters of the real password behind a prefix, so a password
    // abcdef12 gives not-the-abcdef. The loop below searches the error text for this value as
    // well.
    const std::string wrong = "not-the-" + m_pg.Password().substr(0, 6);
    const std::vector<Case> cases = {
        {"stopped at its first progress report",
         [&](ctl::PgBaseBackupOptions& o) {
             o.interrupt = &interrupt;
             // The flag is raised from inside the run, at its first progress report, so the backup
             // is stopped after it has begun and without depending on timing.
             o.onProgress = [&](const ctl::PgBackupProgress&) { interrupt = true; };
         },
         true},
        {"time limit", [](ctl::PgBaseBackupOptions& o) { o.limit = std::chrono::milliseconds(1); }, true},
        {"wrong password",
         [&](ctl::PgBaseBackupOptions&) {
             // SetUp runs once for the test and not once per case, so PGPASSFILE stays unset for
             // the cases after this one. A case that needs the password file belongs above it.
             unsetenv("PGPASSFILE");
             pgtest::UseCredentials(m_pg, "postgres", wrong);
         },
         false},
        {"no such server",
         [](ctl::PgBaseBackupOptions& o) { o.connInfo = "host=127.0.0.1 port=1 user=x dbname=postgres"; }, false},
        {"password on the command line",
         [](ctl::PgBaseBackupOptions& o) { o.connInfo += " password=s3cret"; }, false},
        {"program not found", [](ctl::PgBaseBackupOptions& o) { o.binDir = "/nonexistent"; }, false},
    };
    for (const Case& c : cases) {
        // The first case leaves the flag set, so it is cleared before each run.
        interrupt = false;
        ctl::PgBaseBackupOptions options = Options();
        c.setup(options);
        const ctl::PgRunResult run = ctl::RunPgBaseBackup(options);
        EXPECT_FALSE(run.ok) << c.name;
        // Hitting the time limit counts as an interruption just like the flag, while a bad
        // password or a missing program is a plain failure.
        EXPECT_EQ(run.interrupted, c.interrupted) << c.name << ": " << run.error;
        EXPECT_FALSE(run.error.empty()) << c.name;
        // The cases share one output path, so a leftover from one would also make the next be
        // refused for an existing directory instead of for its own reason.
        EXPECT_FALSE(Exists(options.outDir)) << c.name;
        EXPECT_EQ(run.error.find(wrong), std::string::npos) << c.name;
        EXPECT_EQ(run.error.find("s3cret"), std::string::npos) << c.name;
        EXPECT_EQ(run.error.find(m_pg.Password()), std::string::npos) << c.name;
    }
}

TEST(PgProgressLine, Parses) {
    struct Case {
        const char* line;
        bool ok;
        std::int64_t done;
        std::int64_t total;
    };
    // Leading blanks and any text after the unit are accepted: 1024/2048 kB (50%) gives done 1024
    // and total 2048. A missing total, another unit, an error message or an empty line is
    // rejected.
    const std::vector<Case> cases = {
        {"    0/23456 kB (0%), 0/1 tablespace", true, 0, 23456},
        {"23456/23456 kB (100%), 1/1 tablespace", true, 23456, 23456},
        {"1024/2048 kB (50%), 0/1 tablespace (...data/base/1/1259)", true, 1024, 2048},
        {"pg_basebackup: error: connection to server failed", false, 0, 0},
        {"12/ kB", false, 0, 0},
        {"12/34 MB", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        ctl::PgBackupProgress progress;
        EXPECT_EQ(ctl::ParsePgProgressLine(c.line, progress), c.ok) << c.line;
        // The numbers are compared only for accepted lines, so nothing is promised about the
        // progress object after a rejected one.
        if (c.ok) {
            EXPECT_EQ(progress.doneKb, c.done) << c.line;
            EXPECT_EQ(progress.totalKb, c.total) << c.line;
        }
    }
}

TEST(PgPrograms, FoundInTheVersionDirectoryFirst) {
    const std::string path = ctl::FindPgProgram("pg_basebackup", 15);
    EXPECT_EQ(path, "/usr/lib/postgresql/15/bin/pg_basebackup");
    // A program found nowhere gives an empty path, not the bare name handed back.
    EXPECT_EQ(ctl::FindPgProgram("no-such-program-here", 15), "");
}

}  // namespace
