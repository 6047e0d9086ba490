// Restoring an SQLite backup: the restored database equals the backup, an
// existing destination is refused and untouched, and a backup that does not
// verify leaves nothing at the destination; what a killed restore left beside
// the destination goes with the next restore there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/ScratchDir.h"
#include "tools/common/Sqlite.h"
#include "tools/ctl/Manifest.h"
#include "tools/ctl/OwnedTemp.h"
#include "tools/ctl/Restore.h"

namespace {

using nlohmann::json;

// Gives each test a scratch directory of its own, with a backup and its manifest under backups/
// and an empty live/ to restore into. A test that damages the backup therefore cannot disturb
// another.
class RestoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(m_dir.File("backups"));
        std::filesystem::create_directory(m_dir.File("live"));
        {
            // The inner scope ends the connection before the manifest is written, so the file
            // described there is one that nobody has open for writing.
            tools::SqliteDb db(Backup(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
            db.Exec("CREATE TABLE work_rows(id INTEGER PRIMARY KEY, payload TEXT)");
            db.Exec("CREATE TABLE events(x)");
            // 700 payloads, each padded with zeros to 200 digits, come to at least 140000 bytes.
            // The file is thus far longer than the 4096 bytes that the truncation case below cuts
            // it to.
            db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700) "
                    "INSERT INTO work_rows(payload) SELECT printf('%0200d', i) FROM n");
            db.Exec("INSERT INTO events VALUES (1), (2), (3)");
        }
        // The row counts are taken from the finished file. Tests read them back under "backup",
        // beside the file's size and SHA-256.
        ctl::WriteManifest(Backup(), json{{"result", "ok"}}, ctl::CountTableRows(Backup()));
    }

    std::string Backup() const { return m_dir.File("backups/app.db"); }
    std::string To() const { return m_dir.File("live/app.db"); }
    // Bare names of what lies in live/. The iterator also yields names that start with a dot, so
    // leftover temporaries show up. Its order is unspecified, so a test expecting several names
    // must compare without order.
    std::vector<std::string> LiveEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.File("live"))) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    testsupport::ScratchDir m_dir;
};

// Compares the restored file with the manifest by row counts, hash and size, then writes to it.
// The write has to come last because it changes the file that was hashed.
TEST_F(RestoreTest, RestoredDatabaseEqualsTheBackup) {
    const ctl::RestoreOutcome outcome = ctl::RestoreSqliteBackup(Backup(), To());
    ASSERT_TRUE(outcome.ok) << ::testing::PrintToString(outcome.problems);
    EXPECT_TRUE(outcome.problems.empty());

    const json manifest = json::parse(testsupport::ReadWholeFile(ctl::ManifestPath(Backup())));
    EXPECT_EQ(json(ctl::CountTableRows(To())), manifest["backup"]["tables"]);
    // Pins the manifest to the rows SetUp inserted. Without this, the comparison above would also
    // pass if both counts were wrong in the same way, for instance both empty.
    EXPECT_EQ(manifest["backup"]["tables"], (json{{"work_rows", 700}, {"events", 3}}));
    EXPECT_EQ(ctl::Sha256OfFile(To()), manifest["backup"]["sha256"]);
    EXPECT_EQ(outcome.sha256, manifest["backup"]["sha256"]);
    EXPECT_EQ(outcome.bytes, manifest["backup"]["size"].get<std::int64_t>());
    struct stat st;
    // lstat does not follow links, so a symbolic link at the destination would fail the
    // regular-file check even if it led to a good database.
    ASSERT_EQ(::lstat(To().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The temporary file beside it is gone.
    EXPECT_EQ(LiveEntries(), std::vector<std::string>{"app.db"});

    // A restored database is a working database.
    tools::SqliteDb db(To(), SQLITE_OPEN_READWRITE, 1000);
    // The connection was opened without SQLITE_OPEN_CREATE, so it can only be the restored file
    // that takes this row.
    db.Exec("INSERT INTO events VALUES (4)");
}

// A restore builds its file under a temporary locked as its own. One left by
// a restore that was killed (nobody holds it, whatever process id it names)
// is removed by the next restore to the same place; one of a restore at work
// stays, and so does another destination's.
TEST_F(RestoreTest, WhatAKilledRestoreLeftGoesWithTheNextRestore) {
    std::string error;
    // Held in a local until the test ends, so its lock is still taken while the restore below
    // looks for leftovers.
    const std::unique_ptr<ctl::OwnedTemp> atWork =
        ctl::OwnedTemp::Create(To(), ctl::TempKind::File, error, ctl::TempUse::Restore);
    ASSERT_TRUE(atWork) << error;
    // rfind with position 0 can match only at the start, so this checks a prefix; the rest of the
    // name differs from run to run.
    EXPECT_EQ(atWork->Path().rfind(m_dir.File("live/.app.db.restore-" + std::to_string(::getpid()) + "-"), 0), 0u)
        << atWork->Path();
    // Both are plain files that nobody locks. The second carries this running process's id, so a
    // cleanup that judged by whether the process is alive would wrongly keep it.
    const std::vector<std::string> killed = {
        ".app.db.restore-4242-0123456789ab",
        ".app.db.restore-" + std::to_string(::getpid()) + "-00aa11bb22cc",  // a reused process id
    };
    for (const std::string& name : killed) testsupport::WriteWholeFile(m_dir.File("live/" + name), "half");
    ASSERT_EQ(::mkdir(m_dir.File("live/.app.db.restore-4243-abcdefabcdef").c_str(), 0700), 0);  // a PostgreSQL one
    testsupport::WriteWholeFile(m_dir.File("live/.other.db.restore-4242-0123456789ab"), "another's");

    const ctl::RestoreOutcome outcome = ctl::RestoreSqliteBackup(Backup(), To());
    ASSERT_TRUE(outcome.ok) << ::testing::PrintToString(outcome.problems);
    // Cuts off the directory part, leaving the bare name that LiveEntries reports.
    const std::string workName = atWork->Path().substr(m_dir.File("live/").size());
    EXPECT_THAT(LiveEntries(), ::testing::UnorderedElementsAre("app.db", workName, ".other.db.restore-4242-0123456789ab"));
}

// Puts a different kind of thing at the destination for each case, and expects its type, and for a
// file its contents, to be the same after the refused restore.
TEST_F(RestoreTest, ExistingDestinationIsRefusedAndUntouched) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const std::vector<Case> cases = {
        {"file", [](const std::string& to) { testsupport::WriteWholeFile(to, "precious"); }},
        {"empty file", [](const std::string& to) { testsupport::WriteWholeFile(to, ""); }},
        {"directory", [](const std::string& to) { std::filesystem::create_directory(to); }},
        {"dangling link",
         [this](const std::string& to) { std::filesystem::create_symlink(m_dir.File("nowhere"), to); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case made. remove_all takes a directory as well as a file, and
        // removes a link itself without following it.
        std::filesystem::remove_all(To());
        c.make(To());
        // symlink_status looks at the link itself. Plain status would report the dangling link as
        // not found, and the case would check nothing.
        const auto before = std::filesystem::symlink_status(To()).type();
        const std::string contents =
            before == std::filesystem::file_type::regular ? testsupport::ReadWholeFile(To()) : "";

        const ctl::RestoreOutcome outcome = ctl::RestoreSqliteBackup(Backup(), To());
        EXPECT_FALSE(outcome.ok);
        EXPECT_THAT(::testing::PrintToString(outcome.problems), ::testing::HasSubstr("exists already"));
        EXPECT_EQ(std::filesystem::symlink_status(To()).type(), before);
        if (before == std::filesystem::file_type::regular) {
            EXPECT_EQ(testsupport::ReadWholeFile(To()), contents);
        }
        // A restore that wrote through the dangling link would have created its target.
        EXPECT_FALSE(std::filesystem::exists(m_dir.File("nowhere")));
        EXPECT_EQ(LiveEntries(), std::vector<std::string>{"app.db"});
    }
}

// Each case breaks the backup or its manifest in one way and names a piece of the problem text
// expected for it. The live directory must stay empty throughout.
TEST_F(RestoreTest, BackupThatDoesNotVerifyLeavesNothing) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* problem;
    };
    const std::string backup = Backup();
    const std::string manifest = ctl::ManifestPath(backup);
    const std::vector<Case> cases = {
        {"flipped byte",
         [backup] {
             std::string bytes = testsupport::ReadWholeFile(backup);
             // Flips a single bit in the middle and keeps the length, so the size still matches
             // and only the hash can tell.
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
             testsupport::WriteWholeFile(backup, bytes);
         },
         "SHA-256 differs"},
        {"truncated", [backup] { std::filesystem::resize_file(backup, 4096); }, "size differs"},
        {"no manifest", [manifest] { std::filesystem::remove(manifest); }, "manifest"},
        {"row counts changed",
         [manifest] {
             // The database is left alone, so its size and hash still agree with the manifest.
             // Only the count for events differs, 4 recorded against 3 rows.
             json m = json::parse(testsupport::ReadWholeFile(manifest));
             m["backup"]["tables"]["events"] = 4;
             testsupport::WriteWholeFile(manifest, m.dump());
         },
         "events"},
        {"backup is a link",
         [backup, this] {
             // The link leads to the same good bytes, so the case fails only if the link itself is
             // refused.
             std::filesystem::rename(backup, m_dir.File("elsewhere.db"));
             std::filesystem::create_symlink(m_dir.File("elsewhere.db"), backup);
         },
         "backup"},
        {"no backup", [backup] { std::filesystem::remove(backup); }, "backup"},
    };
    // Both files are kept in memory so that every case can start again from the undamaged pair.
    const std::string good = testsupport::ReadWholeFile(backup);
    const std::string goodManifest = testsupport::ReadWholeFile(manifest);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing comes before writing because the path may be a link left by the link case, and
        // writing would then go through it. remove only returns false when there is nothing there.
        std::filesystem::remove(backup);
        std::filesystem::remove(m_dir.File("elsewhere.db"));
        testsupport::WriteWholeFile(backup, good);
        testsupport::WriteWholeFile(manifest, goodManifest);
        // Shows that the pair verifies before the damage, so the failure below comes from this
        // case and not from the one before.
        ASSERT_TRUE(ctl::VerifyBackup(backup).ok);
        c.damage();

        const ctl::RestoreOutcome outcome = ctl::RestoreSqliteBackup(backup, To());
        EXPECT_FALSE(outcome.ok);
        EXPECT_THAT(::testing::PrintToString(outcome.problems), ::testing::HasSubstr(c.problem));
        EXPECT_THAT(::testing::PrintToString(outcome.problems), ::testing::HasSubstr("nothing was restored"));
        EXPECT_TRUE(LiveEntries().empty()) << ::testing::PrintToString(LiveEntries());
    }
}

// The parent directory of the destination is not created on the way. The restore fails at its
// temporary file, and the missing directory is still missing afterwards.
TEST_F(RestoreTest, DestinationDirectoryMissingLeavesNothing) {
    const ctl::RestoreOutcome outcome = ctl::RestoreSqliteBackup(Backup(), m_dir.File("absent/app.db"));
    EXPECT_FALSE(outcome.ok);
    EXPECT_THAT(::testing::PrintToString(outcome.problems), ::testing::HasSubstr("cannot create a temporary file"));
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("absent")));
}

}  // namespace
