// The copy side of the backup road with real processes: the copy comes from
// one snapshot that a writer the controller never quiesced can neither
// restart nor skew, files the controller did not create are left alone, a
// host listening as another user is refused before any command goes out,
// and a host that cannot serve its socket writes nothing.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <dirent.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "e2e/DrillFixture.h"

namespace e2e {
namespace {

std::set<std::string> Listing(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
    return names;
}

// Names in after that were not in before.
std::set<std::string> Added(const std::set<std::string>& before, const std::set<std::string>& after) {
    std::set<std::string> added;
    for (const std::string& name : after) {
        if (before.count(name) == 0) added.insert(name);
    }
    return added;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class BackupCopy : public DrillFixture {};

// A writer that nobody asked to stop commits small transactions every few
// milliseconds all through the backup: the copy neither restarts for ever nor
// compares counts taken at another moment. The database is some megabytes,
// many copy steps of the old page-by-page copy.
TEST_F(BackupCopy, AWriterThatWasNotQuiescedNeitherRestartsNorSkewsTheCopy) {
    {
        tools::SqliteDb db(Db(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5000);
        db.Exec("PRAGMA journal_mode=WAL");
        db.Exec("CREATE TABLE ballast(data BLOB)");
        db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
                "INSERT INTO ballast SELECT randomblob(4000) FROM n");
        db.Exec("CREATE TABLE unquiesced(id INTEGER PRIMARY KEY, at INTEGER)");
    }
    StartHost({"alpha", 101, 1, 2});

    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> written{0};
    std::thread writer([&] {
        tools::SqliteDb db(Db(), SQLITE_OPEN_READWRITE, 5000);
        tools::SqliteStmt insert(db, "INSERT INTO unquiesced(at) VALUES (?)");
        while (!stop.load()) {
            insert.Bind(1, NowMillis());
            insert.Step();
            insert.Reset();
            ++written;
            // Leaves the write lock free for a moment, so that the
            // announcement gets in between; still hundreds of commits a
            // second.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto ctl = StartCtl(BackupArgs({"alpha"}));
    const CtlResult result = Finish(*ctl, std::chrono::seconds(40));
    stop.store(true);
    writer.join();

    ASSERT_EQ(result.code, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("differ"), std::string::npos) << result.out;
    EXPECT_GT(written.load(), 0);
    tools::SqliteDb copy(Out(), SQLITE_OPEN_READONLY, 5000);
    EXPECT_EQ(copy.QueryInt("SELECT COUNT(*) FROM ballast"), 6000);
    // One snapshot: the writer's rows in the copy are exactly its first n.
    const std::int64_t n = copy.QueryInt("SELECT COUNT(*) FROM unquiesced");
    EXPECT_EQ(copy.QueryInt("SELECT COALESCE(MAX(id), 0) FROM unquiesced"), n);
    EXPECT_LE(n, written.load());
}

// A file that happens to carry the name the old copy used for its partial
// file is not the controller's: it survives, and the copy leaves nothing of
// its own behind beside --out but the backup's manifest.
TEST_F(BackupCopy, FilesBesideTheOutputThatTheControllerDidNotCreateAreLeftAlone) {
    StartHost({"alpha", 101, 1, 2});
    const std::string stranger = Out() + ".partial";
    WriteFile(stranger, "somebody else's file");
    const std::set<std::string> before = Listing(Dir());

    const CtlResult result = RunCtl(BackupArgs({"alpha"}));
    ASSERT_EQ(result.code, 0) << result.out << result.err;
    EXPECT_EQ(testsupport::ReadWholeFile(stranger), "somebody else's file");
    std::set<std::string> added = Added(before, Listing(Dir()));
    added.erase("ctl.out");
    added.erase("ctl.err");
    EXPECT_EQ(added, (std::set<std::string>{"backup.db", "backup.db.manifest.json"}));
    // One self-contained file: not in WAL mode, so it needs nothing beside it.
    tools::SqliteDb copy(Out(), SQLITE_OPEN_READONLY, 5000);
    tools::SqliteStmt mode(copy, "PRAGMA journal_mode");
    ASSERT_TRUE(mode.Step());
    EXPECT_EQ(mode.ColumnText(0), "delete");
}

// An interrupted copy takes its temporary file with it.
TEST_F(BackupCopy, AnInterruptedCopyLeavesNoFileBehind) {
    {
        tools::SqliteDb db(Db(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5000);
        db.Exec("PRAGMA journal_mode=WAL");
        db.Exec("CREATE TABLE ballast(data BLOB)");
        db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
                "INSERT INTO ballast SELECT randomblob(4000) FROM n");
    }
    StartHost({"alpha", 101, 1, 1});
    const std::set<std::string> before = Listing(Dir());
    auto ctl = StartCtl(BackupArgs({"alpha"}));
    // The copy has started once a temporary file shows beside --out.
    const bool copying = Eventually(std::chrono::seconds(30), [&] {
        for (const std::string& name : Added(before, Listing(Dir()))) {
            if (name.rfind(".backup.db.", 0) == 0) return true;
        }
        return false;
    });
    ASSERT_TRUE(copying) << "no copy started";
    ctl->Signal(SIGINT);
    const CtlResult result = Finish(*ctl);
    std::set<std::string> added = Added(before, Listing(Dir()));
    added.erase("ctl.out");
    added.erase("ctl.err");
    if (result.code == 0) {
        EXPECT_EQ(added, (std::set<std::string>{"backup.db", "backup.db.manifest.json"}));
        GTEST_SKIP() << "the copy was complete before the interrupt came";
    }
    EXPECT_EQ(result.code, 130) << result.out << result.err;
    EXPECT_FALSE(FileExists(Out()));
    EXPECT_TRUE(added.empty()) << *added.begin();
}

// The copy has no limit from the backup clock any more, only --copy-limit:
// a copy that takes longer (held at the test gate after its first step)
// fails with the copy's exit code, leaves nothing behind, and the hosts were
// released all the same.
TEST_F(BackupCopy, ACopyLongerThanTheCopyLimitFailsAndLeavesNothing) {
    MakeBallast(6000);
    m_env["DBBACKUPCTL_TEST_COPY_GATE"] = m_dir.File("never");
    StartHost({"alpha", 101, 1, 2});
    const std::set<std::string> before = Listing(Dir());
    std::vector<std::string> args = BackupArgs({"alpha"});
    for (const char* arg : {"--json", "--copy-limit", "300ms"}) args.push_back(arg);
    const CtlResult result = RunCtl(args);
    EXPECT_EQ(result.code, 3) << result.out << result.err;
    const nlohmann::json report = nlohmann::json::parse(result.out);
    EXPECT_EQ(report["result"], "copy_failed");
    EXPECT_NE(result.err.find("did not finish within --copy-limit (300 ms)"), std::string::npos) << result.err;
    EXPECT_EQ(report["hosts"][0]["cancel"], "sent");
    EXPECT_FALSE(report["released_at_ms"].is_null());
    EXPECT_TRUE(report["out"].is_null());
    std::set<std::string> added = Added(before, Listing(Dir()));
    added.erase("ctl.out");
    added.erase("ctl.err");
    EXPECT_TRUE(added.empty()) << *added.begin();
    EXPECT_EQ(Announcements(Db()), 0);

    // A bad limit is a usage error before anything happens.
    for (const char* bad : {"0", "soon", "-1s", "1.5s"}) {
        std::vector<std::string> badArgs = BackupArgs({"alpha"});
        badArgs.push_back("--copy-limit");
        badArgs.push_back(bad);
        const CtlResult refused = RunCtl(badArgs, "refused");
        EXPECT_EQ(refused.code, 2) << bad << ": " << refused.err;
        EXPECT_NE(refused.err.find("--copy-limit"), std::string::npos) << refused.err;
    }
}

// A database outside WAL mode cannot be read while the hosts write (the
// reader's lock blocks their commits): the hosts stay held for the whole
// copy, and the report says so.
TEST_F(BackupCopy, ADatabaseOutsideWalModeIsCopiedWhileTheHostsAreHeld) {
    const std::string other = m_dir.File("other.db");
    {
        tools::SqliteDb db(other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5000);
        db.Exec("CREATE TABLE items(id INTEGER PRIMARY KEY)");
        db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                "INSERT INTO items SELECT i FROM n");
    }
    StartHost({"alpha", 101, 1, 2});
    const std::vector<std::string> args = {"backup", "--db", other, "--clock-db", Db(), "--out", Out(),
                                           "--socket", "alpha=" + Socket("alpha"), "--json"};
    const CtlResult result = RunCtl(args);
    ASSERT_EQ(result.code, 0) << result.out << result.err;
    const nlohmann::json report = nlohmann::json::parse(result.out);
    EXPECT_EQ(report["database"]["journal_mode"], "delete");
    EXPECT_EQ(report["database"]["hosts_held_for"], "copy");
    const std::size_t held = result.err.find("the hosts stay held for the whole copy");
    ASSERT_NE(held, std::string::npos) << result.err;
    EXPECT_LT(held, result.err.find("released the hosts")) << result.err;
    tools::SqliteDb copy(Out(), SQLITE_OPEN_READONLY, 5000);
    EXPECT_EQ(copy.QueryInt("SELECT COUNT(*) FROM items"), 300);
}

// A host started on a socket that another host serves must not write a row
// before it gives up: it could never have been asked to hold still.
TEST_F(BackupCopy, AHostThatCannotServeItsSocketWritesNothing) {
    StartHost({"alpha", 101, 1, 1});
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string name = "intruder" + std::to_string(attempt);
        Process intruder(DBBACKUP_HOST_BIN,
                         {"--socket", Socket("alpha"), "--db", Db(), "--name", name, "--workers", "4",
                          "--rows-per-function", "1", "--pause-ms", "0", "--stubborn"},
                         m_dir.File(name + ".out"), m_dir.File(name + ".err"), m_env);
        EXPECT_EQ(intruder.Wait(std::chrono::seconds(20)), 1);
        EXPECT_NE(testsupport::ReadWholeFile(intruder.StderrPath()).find("another server is listening"),
                  std::string::npos)
            << testsupport::ReadWholeFile(intruder.StderrPath());
        EXPECT_EQ(RowsOf(name), 0) << name << " wrote while nobody could coordinate it";
    }
    EXPECT_TRUE(Host("alpha").Running());
}

// A listener of another user in a directory both can reach answers every
// command as a real host would; the controller must not even ask it.
TEST_F(BackupCopy, AHostOfAnotherUserIsRefusedBeforeAnyCommandGoesOut) {
    OtherUserHost other = StartHostAsNobody();
    if (!other.skip.empty()) GTEST_SKIP() << other.skip;
    ASSERT_TRUE(FileExists(other.socket));
    const std::string& socket = other.socket;
    const std::string& db = other.db;
    Process& host = *other.process;

    const CtlResult result = RunCtl({"backup", "--db", db, "--out", Out(), "--socket", "alpha=" + socket});
    EXPECT_NE(result.code, 0) << result.out << result.err;
    EXPECT_FALSE(FileExists(Out()));
    const std::string uid = "uid " + std::to_string(other.uid);
    EXPECT_NE((result.out + result.err).find(uid), std::string::npos) << result.out << result.err;
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace e2e
