// The parts of a PostgreSQL backup on a real server: the backup's slot and
// the slots left by controllers that died, the check that the server can
// take the backup, and the whole chain (base backup, snapshot, restore
// point, WAL up to it, recovery settings, restore check) while rows are
// written before and after the clean point.
#include <dirent.h>
#include <pwd.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "PgTestSupport.h"
#include "pgfixture/PgServerTest.h"
#include "tools/ctl/PgBaseBackup.h"
#include "tools/ctl/PgCleanPoint.h"
#include "tools/ctl/PgRestoredServer.h"
#include "tools/ctl/PgRestoreCheck.h"
#include "tools/ctl/PgSlot.h"
#include "tools/ctl/PgWalFetch.h"

namespace {

using pgfixture::PgServer;
using pgfixture::PgServerTest;

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

std::int64_t Count(const std::string& connInfo, const std::string& sql) {
    FrameUtil::PgSession session(connInfo);
    FrameUtil::PgResult result = session.Exec(sql.c_str());
    return result ? std::atoll(PQgetvalue(result.get(), 0, 0)) : -1;
}

std::string SlotList(const std::string& connInfo) {
    FrameUtil::PgSession session(connInfo);
    FrameUtil::PgResult result =
        session.Exec("SELECT coalesce(string_agg(slot_name::text, ',' ORDER BY slot_name), '') FROM pg_replication_slots");
    return result ? PQgetvalue(result.get(), 0, 0) : "(unreadable)";
}

void PreparePassword(const PgServer& pg) {
    unsetenv("DBBACKUP_CREDENTIALS_FILE");
    unsetenv("PGPASSWORD");
    setenv("HOME", pg.Dir().c_str(), 1);
    setenv("PGPASSFILE", pg.PassFile().c_str(), 1);
}

TEST(PgBackupNames, SlotAndRestorePointNamesFitTheServer) {
    struct Case {
        std::string id;
        std::string slot;
        std::string restorePoint;
    } cases[] = {
        {"db1/4242/00ab12cd34ef5678", "dbbackupctl_db1_4242_00ab12cd34ef5678", "db1/4242/00ab12cd34ef5678"},
        {"Host.Example-1/7/ffffffff00000000", "dbbackupctl_host_example_1_7_ffffffff00000000",
         "Host.Example-1/7/ffffffff00000000"},
        // A long host name: the end (the random part) is what stays.
        {std::string(80, 'h') + "/99/0123456789abcdef", "dbbackupctl_" + std::string(51 - 20, 'h') + "_99_0123456789abcdef",
         std::string(63 - 20, 'h') + "/99/0123456789abcdef"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ctl::PgSlotName(c.id), c.slot) << c.id;
        EXPECT_LE(ctl::PgSlotName(c.id).size(), 63u);
        EXPECT_EQ(ctl::PgRestorePointName(c.id), c.restorePoint) << c.id;
    }
}

// Each case is a server of its own, configured so.
TEST(PgReadiness, TheServerMustBeAbleToTakeTheBackup) {
    struct Case {
        const char* name;
        std::string settings;
        std::vector<std::string> slots;  // created (and left without owner) before the check
        std::string expected;            // "" or a part of the reason
    } cases[] = {
        {"ready", "", {}, ""},
        {"wal_level minimal", "wal_level = minimal\nmax_wal_senders = 0\n", {}, "wal_level = minimal"},
        {"no free slot", "max_replication_slots = 1\n", {"someone_elses"}, "no free replication slot"},
        {"a slot left by a dead controller counts as free", "max_replication_slots = 1\n", {"dbbackupctl_dead"}, ""},
        {"too few WAL senders", "max_wal_senders = 1\n", {}, "max_wal_senders"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PgServer pg;
        pg.AddSettings(c.settings);
        ASSERT_TRUE(pg.Start()) << pg.Error();
        for (const std::string& slot : c.slots) {
            ASSERT_TRUE(pg.Psql("SELECT pg_create_physical_replication_slot('" + slot + "')")) << pg.Log();
        }
        FrameUtil::PgSession session(pg.SocketConnInfo());
        const std::string problem = ctl::PgCheckReplicationReady(session);
        if (c.expected.empty()) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(c.expected), std::string::npos) << problem;
        }
    }
}

class PgSlotTest : public PgServerTest {};

// A slot whose owner session lives is left alone, one whose owner is gone is
// dropped, and a slot of another naming is never touched.
TEST_F(PgSlotTest, OnlyTheSlotsOfDeadControllersAreDropped) {
    std::string error;
    std::unique_ptr<ctl::PgBackupSlot> live = ctl::PgBackupSlot::Create(m_pg.SocketConnInfo(), "dbbackupctl_live", error);
    ASSERT_TRUE(live) << error;
    // A controller that died: its session ended with the slot still there.
    ASSERT_TRUE(m_pg.Psql("SELECT pg_create_physical_replication_slot('dbbackupctl_dead', true)"));
    ASSERT_TRUE(m_pg.Psql("SELECT pg_create_physical_replication_slot('replica_one', true)"));
    EXPECT_EQ(SlotList(m_pg.SocketConnInfo()), "dbbackupctl_dead,dbbackupctl_live,replica_one");

    FrameUtil::PgSession session(m_pg.SocketConnInfo());
    const std::vector<std::string> dropped = ctl::PgDropLeftoverSlots(session, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(dropped, std::vector<std::string>{"dbbackupctl_dead"});
    EXPECT_EQ(SlotList(m_pg.SocketConnInfo()), "dbbackupctl_live,replica_one");

    EXPECT_EQ(live->Drop(), "");
    EXPECT_EQ(live->Drop(), "") << "a second drop does nothing";
    EXPECT_EQ(SlotList(m_pg.SocketConnInfo()), "replica_one");
    // The slot goes with its object on every path.
    live = ctl::PgBackupSlot::Create(m_pg.SocketConnInfo(), "dbbackupctl_again", error);
    ASSERT_TRUE(live) << error;
    live.reset();
    EXPECT_EQ(SlotList(m_pg.SocketConnInfo()), "replica_one");
}

// The whole chain while rows are written before the snapshot and after it.
class PgCleanPointTest : public PgServerTest {
protected:
    void SetUp() override {
        PgServerTest::SetUp();
        if (HasFatalFailure()) return;
        PreparePassword(m_pg);
        m_backup = m_pg.Dir() + "/backup";
        m_scratch = m_pg.Dir() + "/scratch";
        ASSERT_EQ(::mkdir(m_scratch.c_str(), 0700), 0);
        ASSERT_TRUE(m_pg.Psql("CREATE TABLE work(id serial PRIMARY KEY, phase text); "
                              "CREATE TABLE other(id int); CREATE UNLOGGED TABLE scratchpad(id int); "
                              "INSERT INTO work(phase) SELECT 'before' FROM generate_series(1, 5000); "
                              "INSERT INTO other SELECT generate_series(1, 7); INSERT INTO scratchpad VALUES (1)"));
    }

    // Takes a backup the way the controller does, writing rows at every step
    // but the clean point itself. Fills m_backup, m_point, m_counts.
    void TakeBackup() {
        std::string error;
        const std::string id = "test/1/" + std::to_string(::getpid());
        m_slot = ctl::PgBackupSlot::Create(m_pg.TcpConnInfo(), ctl::PgSlotName(id), error);
        ASSERT_TRUE(m_slot) << error;
        ctl::PgBaseBackupOptions base;
        base.connInfo = m_pg.TcpConnInfo();
        base.outDir = m_backup;
        base.walKeptBySlot = true;
        const ctl::PgRunResult run = ctl::RunPgBaseBackup(base);
        ASSERT_TRUE(run.ok) << run.error;
        ASSERT_TRUE(m_pg.Psql("INSERT INTO work(phase) SELECT 'during' FROM generate_series(1, 300)"));

        std::unique_ptr<ctl::PgSnapshotCounts> snapshot =
            ctl::PgSnapshotCounts::Open(m_pg.TcpConnInfo(), std::chrono::minutes(1), error);
        ASSERT_TRUE(snapshot) << error;
        EXPECT_EQ(snapshot->Tables(), (std::vector<std::string>{"public.other", "public.work"}))
            << "ordinary logged tables only";
        ASSERT_TRUE(ctl::PgMarkRestorePoint(m_slot->Session(), ctl::PgRestorePointName(id), m_point, error)) << error;
        EXPECT_EQ(m_point.name, id);
        ASSERT_TRUE(m_pg.Psql("INSERT INTO work(phase) SELECT 'after' FROM generate_series(1, 200); "
                              "INSERT INTO other VALUES (8)"));
        ASSERT_TRUE(snapshot->Count(m_counts, error)) << error;

        ctl::PgWalFetchOptions fetch;
        fetch.connInfo = m_pg.TcpConnInfo();
        fetch.slot = m_slot->Name();
        fetch.endLsn = m_point.endLsn;
        fetch.lastSegment = m_point.lastSegment;
        fetch.backupDir = m_backup;
        const ctl::PgRunResult wal = ctl::RunPgWalFetch(fetch);
        ASSERT_TRUE(wal.ok) << wal.error;
        ASSERT_EQ(ctl::PgWriteRecoverySettings(m_backup, m_point.name), "");
        EXPECT_EQ(m_slot->Drop(), "");
    }

    ctl::PgRestoreCheckOptions RestoreOptions() const {
        ctl::PgRestoreCheckOptions options;
        options.backupDir = m_backup;
        options.scratchDir = m_scratch;
        options.dbConnInfo = m_pg.TcpConnInfo();
        options.restorePoint = m_point.name;
        for (const auto& count : m_counts) options.tables.push_back(count.first);
        options.expected = m_counts;
        return options;
    }

    std::string m_backup;
    std::string m_scratch;  // for the restore check's copy
    std::unique_ptr<ctl::PgBackupSlot> m_slot;
    ctl::PgRestorePoint m_point;
    ctl::PgRowCounts m_counts;
};

TEST_F(PgCleanPointTest, BackupRecoversExactlyToTheSnapshotWhileRowsAreWrittenAroundIt) {
    TakeBackup();
    if (HasFatalFailure()) return;
    // The snapshot saw the rows of the base backup's time, not those after.
    EXPECT_EQ(m_counts, (ctl::PgRowCounts{{"public.other", 7}, {"public.work", 5300}}));
    EXPECT_EQ(SlotList(m_pg.SocketConnInfo()), "") << "the slot went with the backup";

    // The WAL up to the restore point is in the backup, its last segment
    // whole, nothing partial.
    const std::string walDir = m_backup + "/" + ctl::kPgBackupWalDir;
    struct stat last;
    ASSERT_EQ(::stat((walDir + "/" + m_point.lastSegment).c_str(), &last), 0);
    EXPECT_EQ(last.st_size, 16 * 1024 * 1024);
    for (const std::string& name : Names(walDir)) EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
    EXPECT_TRUE(Exists(m_backup + "/recovery.signal"));

    // pg_verifybackup still accepts the backup with its WAL and settings.
    const ctl::PgRunResult verify = ctl::RunPgVerifyBackup(m_backup, "");
    EXPECT_TRUE(verify.ok) << verify.error;

    // The restore check recovers a copy to the restore point and counts
    // the same rows; the copy and its server are gone afterwards.
    const ctl::PgRestoreCheckResult check = ctl::RunPgRestoreCheck(RestoreOptions());
    EXPECT_TRUE(check.ok) << check.error;
    EXPECT_TRUE(check.recovered);
    EXPECT_EQ(check.counts, m_counts);
    EXPECT_EQ(check.Json()["result"], "ok");
    EXPECT_EQ(Names(m_scratch), std::vector<std::string>{}) << "the copy was left";

    // A plain copy of the directory started anywhere gives the clean point.
    PgServer restored;
    ASSERT_TRUE(restored.StartFromBackup(m_pg, m_backup)) << restored.Error();
    EXPECT_EQ(Count(restored.SocketConnInfo(), "SELECT count(*) FROM work"), 5300);
    EXPECT_EQ(Count(restored.SocketConnInfo(), "SELECT count(*) FROM work WHERE phase = 'after'"), 0);
    EXPECT_EQ(Count(restored.SocketConnInfo(), "SELECT count(*) FROM other"), 7);
}

// What the restore check must refuse: other counts than the clean point's,
// a backup whose WAL does not reach its restore point, an interruption.
TEST_F(PgCleanPointTest, RestoreCheckFailsWhenTheCopyIsNotTheCleanPoint) {
    TakeBackup();
    if (HasFatalFailure()) return;
    std::atomic<bool> interrupted{false};
    struct Case {
        const char* name;
        std::function<void(ctl::PgRestoreCheckOptions&)> change;
        bool recovered;
        std::string error;
    } cases[] = {
        {"other counts", [](ctl::PgRestoreCheckOptions& o) { o.expected["public.work"] = 5301; }, true,
         "public.work: 5301 at the clean point, 5300 restored"},
        {"another restore point", [](ctl::PgRestoreCheckOptions& o) { o.restorePoint = "not-this-one"; }, false,
         "did not stop at the restore point"},
        {"interrupted",
         [&interrupted](ctl::PgRestoreCheckOptions& o) {
             interrupted = true;
             o.interrupt = &interrupted;
         },
         false, "interrupted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctl::PgRestoreCheckOptions options = RestoreOptions();
        c.change(options);
        const ctl::PgRestoreCheckResult check = ctl::RunPgRestoreCheck(options);
        EXPECT_FALSE(check.ok);
        EXPECT_EQ(check.recovered, c.recovered);
        EXPECT_NE(check.error.find(c.error), std::string::npos) << check.error;
        EXPECT_EQ(check.Json()["result"], "failed");
        EXPECT_EQ(Names(m_scratch), std::vector<std::string>{}) << "the copy was left";
    }
    // Without the WAL of the restore point the copy cannot reach it.
    std::filesystem::remove(m_backup + "/" + ctl::kPgBackupWalDir + "/" + m_point.lastSegment);
    const ctl::PgRestoreCheckResult check = ctl::RunPgRestoreCheck(RestoreOptions());
    EXPECT_FALSE(check.ok);
    EXPECT_FALSE(check.recovered);
    EXPECT_NE(check.error.find("recovery ended before configured recovery target was reached"), std::string::npos)
        << check.error;
}

// A copy of the backup a server can start on: the server's user's (as root
// postgres, as the server refuses root), directories owner-only.
std::string CopyForServer(const std::string& backup, const std::string& data) {
    std::error_code error;
    std::filesystem::copy(backup, data, std::filesystem::copy_options::recursive, error);
    if (error) return "cannot copy the backup: " + error.message();
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (uid == 0) {
        const passwd* pw = ::getpwnam("postgres");
        if (pw == nullptr) return "no user postgres";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    std::vector<std::string> paths = {data};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) paths.push_back(entry.path());
    for (const std::string& path : paths) {
        if (::lchown(path.c_str(), uid, gid) != 0) return "cannot give " + path + " to the server's user";
        if (std::filesystem::is_directory(path) && ::chmod(path.c_str(), 0700) != 0) return "cannot close " + path;
    }
    return "";
}

// The environment of a running process, entry by entry.
std::vector<std::string> EnvironmentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> entries;
    for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
    return entries;
}

// A server started on a restored copy, as the restore check starts it (a
// child of the controller, as postgres when the controller is root) and as
// restore --start leaves it (detached), holds none of the controller's
// secrets while it runs, and what it needs to run.
TEST_F(PgCleanPointTest, RestoredServerHoldsNoSecretOfTheController) {
    TakeBackup();
    if (HasFatalFailure()) return;
    const std::vector<std::pair<std::string, std::string>> controller = {
        {"PGPASSWORD", "pw-of-the-controller"},
        {"DBBACKUP_DB_PASSWORD_POSTGRES", "db-pw-of-the-controller"},
        {"DBBACKUPCTL_TLS_KEY", "/nonexistent/key-of-the-controller.pem"},
        {"DBB_RESTORED_KEPT", "kept"},
    };
    struct Variables {
        const std::vector<std::pair<std::string, std::string>>& set;
        explicit Variables(const std::vector<std::pair<std::string, std::string>>& variables) : set(variables) {
            for (const auto& variable : set) setenv(variable.first.c_str(), variable.second.c_str(), 1);
        }
        ~Variables() {
            for (const auto& variable : set) unsetenv(variable.first.c_str());
        }
    } variables(controller);
    const char* path = std::getenv("PATH");
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "child");
        const std::string name = detached ? "detached" : "child";
        const std::string config = m_pg.Dir() + "/config-" + name;
        ASSERT_EQ(::mkdir(config.c_str(), 0711), 0);
        const std::string data = m_pg.Dir() + "/restored-" + name;
        ASSERT_EQ(CopyForServer(m_backup, data), "");
        ctl::PgRestoredServerOptions options;
        options.dataDir = data;
        options.configDir = config;
        options.detached = detached;
        ctl::PgRestoredServer server(options);
        ASSERT_EQ(server.Prepare(), "");
        ASSERT_EQ(server.Start(), "");
        // The postmaster's pid is the first line of its pid file.
        std::ifstream pidFile(data + "/postmaster.pid");
        long pidLine = 0;
        pidFile >> pidLine;
        const pid_t pid = static_cast<pid_t>(pidLine);
        ASSERT_GT(pid, 0);
        if (detached) {
            EXPECT_EQ(pid, server.Pid());
        }
        const std::vector<std::string> environment = EnvironmentOf(pid);
        ASSERT_FALSE(environment.empty()) << "cannot read the environment of " << pid;
        bool kept = false;
        bool hasPath = false;
        for (const std::string& entry : environment) {
            EXPECT_EQ(entry.find("of-the-controller"), std::string::npos) << entry;
            EXPECT_NE(entry.compare(0, 2, "PG"), 0) << entry;
            EXPECT_NE(entry.compare(0, 8, "DBBACKUP"), 0) << entry;
            kept = kept || entry == "DBB_RESTORED_KEPT=kept";
            hasPath = hasPath || (path != nullptr && entry == std::string("PATH=") + path);
        }
        EXPECT_TRUE(kept);
        EXPECT_TRUE(hasPath);
        EXPECT_TRUE(server.Stop());
    }
}

}  // namespace
