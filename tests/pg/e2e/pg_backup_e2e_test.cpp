// The backup road on a real PostgreSQL server, with the real programs as
// separate processes: example hosts whose work and backup clock live in the
// server, and dbbackupctl taking the backup with pg_basebackup.
#include <dirent.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Process.h"
#include "pgfixture/PgServerTest.h"
#include "platform/frameutil/PgSession.h"
#include "tools/common/PgAnnouncement.h"

namespace {

using pgfixture::PgServerTest;

constexpr int kRowsPerUnit = 5;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Names in dir that start with prefix (what a backup may leave beside --out).
std::vector<std::string> NamesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            if (name.rfind(prefix, 0) == 0) names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

struct CtlRun {
    int code = -1;
    std::string out;
    std::string err;
};

class PgBackupTest : public PgServerTest {
protected:
    std::string Uri() const {
        return "postgresql://" + m_pg.User() + "@127.0.0.1:" + std::to_string(m_pg.Port()) + "/postgres";
    }
    // The hosts poll the backup clock every 3 s (30 units of 100 ms), so
    // that they resume soon after a backup and reach the time-out quickly;
    // the controller keeps its margins for the same period.
    std::map<std::string, std::string> Env() const {
        return {{"PGPASSFILE", m_pg.PassFile()},
                {"HOME", m_pg.Dir()},
                {"DBBACKUP_CREDENTIALS_FILE", ""},
                {"PGPASSWORD", ""},
                {"DBBACKUP_LOGTASK_PERIOD_UNIT_MS", "100"}};
    }
    std::string Socket(const std::string& name) const { return m_pg.Dir() + "/" + name + ".sock"; }

    std::unique_ptr<e2e::Process> StartHost(const std::string& name, bool stubborn = false) {
        std::vector<std::string> args{"--socket", Socket(name), "--db", Uri(), "--name", name, "--workers", "3",
                                      "--pause-ms", "4", "--rows-per-function", std::to_string(kRowsPerUnit),
                                      "--trace-file", m_pg.Dir() + "/" + name + ".trace"};
        if (stubborn) args.push_back("--stubborn");
        auto host = std::make_unique<e2e::Process>(DBBACKUP_HOST_BIN, args, m_pg.Dir() + "/" + name + ".out",
                                                   m_pg.Dir() + "/" + name + ".err", Env());
        const bool up = e2e::Eventually(std::chrono::seconds(20), [&] { return Exists(Socket(name)); });
        EXPECT_TRUE(up) << ReadAll(host->StderrPath());
        // The stubborn function is inside its guard once it has written (as
        // worker 0); a clean-environment that came before its thread ran
        // would find the host clean, on a loaded machine.
        if (up && stubborn) {
            const bool inside = e2e::Eventually(std::chrono::seconds(30), [&] {
                return Count("SELECT count(*) FROM work_rows WHERE worker = 0 AND host = '" + name + "'") > 0;
            });
            EXPECT_TRUE(inside) << "the stubborn function of " << name << " never wrote";
        }
        return host;
    }

    std::unique_ptr<e2e::Process> StartCtl(const std::string& tag, const std::vector<std::string>& args,
                                           std::map<std::string, std::string> env = {}) {
        std::map<std::string, std::string> all = Env();
        for (const auto& entry : env) all[entry.first] = entry.second;
        return std::make_unique<e2e::Process>(DBBACKUPCTL_BIN, args, m_pg.Dir() + "/" + tag + ".out",
                                              m_pg.Dir() + "/" + tag + ".err", all);
    }

    CtlRun Finish(e2e::Process& ctl, std::chrono::seconds limit = std::chrono::seconds(90)) {
        CtlRun run;
        run.code = ctl.Wait(limit);
        run.out = ReadAll(ctl.StdoutPath());
        run.err = ReadAll(ctl.StderrPath());
        return run;
    }

    CtlRun Ctl(const std::string& tag, const std::vector<std::string>& args,
               std::map<std::string, std::string> env = {}) {
        auto ctl = StartCtl(tag, args, std::move(env));
        return Finish(*ctl);
    }

    std::vector<std::string> BackupArgs(const std::string& out, const std::vector<std::string>& hosts,
                                        const std::string& ago = "0") {
        std::vector<std::string> args{"backup", "--db", Uri(), "--out", out, "--json", "--ago", ago};
        for (const std::string& host : hosts) {
            args.push_back("--socket");
            args.push_back(host + "=" + Socket(host));
        }
        return args;
    }

    std::int64_t Count(const std::string& sql, const std::string& connInfo = "") {
        FrameUtil::PgSession session(connInfo.empty() ? m_pg.SocketConnInfo() : connInfo);
        FrameUtil::PgResult result = session.Exec(sql.c_str());
        return result ? std::atoll(PQgetvalue(result.get(), 0, 0)) : -1;
    }

    // Rows whose units are not whole or not numbered without gaps.
    std::int64_t BrokenUnits(const std::string& connInfo = "") {
        return Count("SELECT count(*) FROM (SELECT host, worker FROM work_rows GROUP BY host, worker "
                     "HAVING count(*) % 5 <> 0 OR max(seq) + 1 <> count(*) OR count(DISTINCT seq) <> count(*)) b",
                     connInfo);
    }

    std::int64_t Rows() { return Count("SELECT count(*) FROM work_rows"); }
};

nlohmann::json Report(const CtlRun& run) {
    try {
        return nlohmann::json::parse(run.out);
    } catch (const std::exception&) {
        return nlohmann::json::object();
    }
}

TEST_F(PgBackupTest, CleanBackupRestoresExactlyTheRowsCommittedBeforeTheLastCleanAnswer) {
    auto host1 = StartHost("pg-a");
    auto host2 = StartHost("pg-b");
    ASSERT_TRUE(e2e::Eventually(std::chrono::seconds(20), [&] { return Rows() >= 200; }));

    const std::string out = m_pg.Dir() + "/backup";
    std::vector<std::string> args = BackupArgs(out, {"pg-a", "pg-b"});
    args.push_back("--verify=restore");
    const CtlRun run = Ctl("clean", args);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const nlohmann::json report = Report(run);
    ASSERT_EQ(report.value("result", ""), "ok") << run.out;
    EXPECT_EQ(report["verified"]["pg_verifybackup"], "ok");
    // The restore check recovered a copy to the restore point and counted
    // the rows of the clean point there.
    const nlohmann::json& restore = report["verified"]["restore"];
    EXPECT_EQ(restore.value("result", ""), "ok") << restore.dump();
    EXPECT_EQ(restore["recovered_to_restore_point"], true);
    EXPECT_EQ(restore["tables"], report["verified"]["rows"]);
    EXPECT_EQ(report["verified"]["restore_point"]["name"], report["backup_id"]);
    EXPECT_TRUE(NamesStartingWith(m_pg.Dir(), ".backup.partial").empty()) << "the restore check's copy was left";
    EXPECT_NE(run.err.find("pg_basebackup: "), std::string::npos) << "no pg_basebackup progress:\n" << run.err;
    const std::int64_t cleanAt = report["clean_at_ms"].get<std::int64_t>();
    EXPECT_TRUE(NamesStartingWith(m_pg.Dir(), ".backup.partial").empty());

    // The hosts write again once released; the restored copy must have
    // none of that.
    ASSERT_TRUE(e2e::Eventually(std::chrono::seconds(30), [&] {
        return Count("SELECT count(*) FROM work_rows WHERE written_at > " + std::to_string(cleanAt)) > 0;
    })) << "the hosts did not write after the backup";
    host1->Signal(SIGTERM);
    host2->Signal(SIGTERM);
    EXPECT_EQ(host1->Wait(std::chrono::seconds(20)), 0);
    EXPECT_EQ(host2->Wait(std::chrono::seconds(20)), 0);

    pgfixture::PgServer restored;
    ASSERT_TRUE(restored.StartFromBackup(m_pg, out)) << restored.Error();
    const std::string copy = restored.SocketConnInfo();
    const std::string before = "SELECT count(*) FROM work_rows WHERE written_at <= " + std::to_string(cleanAt);
    EXPECT_GT(Count(before), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM work_rows", copy), Count(before));
    EXPECT_EQ(Count("SELECT count(*) FROM work_rows WHERE written_at > " + std::to_string(cleanAt), copy), 0);
    // The same rows, not only as many: every unit of the copy is the
    // original's, with its number and time.
    EXPECT_EQ(Count("SELECT sum(seq * 7 + written_at % 1000003 + worker) FROM work_rows", copy),
              Count("SELECT sum(seq * 7 + written_at % 1000003 + worker) FROM work_rows WHERE written_at <= " +
                    std::to_string(cleanAt)));
    EXPECT_EQ(BrokenUnits(copy), 0);
    // The manifest beside the backup counts the rows of the clean point.
    const nlohmann::json manifest = nlohmann::json::parse(ReadAll(out + ".manifest.json"));
    EXPECT_EQ(manifest["backup"]["tables"]["public.work_rows"], Count("SELECT count(*) FROM work_rows", copy));
    EXPECT_EQ(manifest["backup"]["tables"], report["verified"]["rows"]);
    EXPECT_EQ(Count("SELECT count(*) FROM pg_replication_slots"), 0) << "the backup's slot went with it";
    // The restored server announces nothing, though the copy was taken
    // while this backup's announcement stood.
    EXPECT_EQ(Count("SELECT count(*) FROM dbbackup_announcement", copy), 0);
    EXPECT_EQ(report["clear"], "cleared");
    EXPECT_EQ(Count("SELECT count(*) FROM dbbackup_announcement"), 0);
}

TEST_F(PgBackupTest, VerifyChecksABackupWithPgVerifybackupAndTheRestoreCheckAndFailsADamagedOne) {
    auto host = StartHost("pg-v");
    ASSERT_TRUE(e2e::Eventually(std::chrono::seconds(20), [&] { return Rows() >= 50; }));
    const std::string out = m_pg.Dir() + "/backup";
    const CtlRun run = Ctl("take", BackupArgs(out, {"pg-v"}));
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    host->Signal(SIGTERM);
    EXPECT_EQ(host->Wait(std::chrono::seconds(20)), 0);

    const CtlRun good = Ctl("verify-good", {"verify", out, "--verify=restore", "--db", Uri(), "--json"});
    EXPECT_EQ(good.code, 0) << good.out << good.err;
    const nlohmann::json verified = Report(good);
    EXPECT_EQ(verified.value("ok", false), true) << good.out;
    EXPECT_NE(verified.dump().find("pg_verifybackup: every file"), std::string::npos) << good.out;
    EXPECT_NE(verified.dump().find("restored on a scratch server to " + Report(run).value("backup_id", "?")),
              std::string::npos)
        << good.out;
    EXPECT_TRUE(NamesStartingWith(m_pg.Dir(), ".backup.partial").empty()) << "the restore check's copy was left";

    // A file of the data directory altered after the backup.
    {
        std::ofstream version(out + "/PG_VERSION", std::ios::app);
        version << "x";
    }
    const CtlRun bad = Ctl("verify-bad", {"verify", out});
    EXPECT_EQ(bad.code, 1) << bad.out << bad.err;
    EXPECT_NE(bad.out.find("FAILED: pg_verifybackup failed"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find(out + ": NOT verified"), std::string::npos) << bad.out;
}

// A PostgreSQL backup into a repository is an entry that list shows as
// verified; verify --repo --latest (with the restore check) and verify
// --repo pass on it, a restore of it removes what a killed restore to the
// same place left, and verify fails it, with the reason, once it is damaged:
// a file altered (pg_verifybackup), then its backup_manifest gone.
TEST_F(PgBackupTest, VerifyRepoPassesARealEntryAndFailsItOnceDamaged) {
    auto host = StartHost("pg-r");
    ASSERT_TRUE(e2e::Eventually(std::chrono::seconds(20), [&] { return Rows() >= 50; }));
    const std::string repo = m_pg.Dir() + "/repo";
    ASSERT_EQ(::mkdir(repo.c_str(), 0755), 0);
    const CtlRun run = Ctl("take", {"backup", "--db", Uri(), "--repo", repo, "--json", "--socket",
                                    "pg-r=" + Socket("pg-r")});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    host->Signal(SIGTERM);
    EXPECT_EQ(host->Wait(std::chrono::seconds(20)), 0);
    const std::string id = Report(run).value("backup_id", "?");

    const CtlRun list = Ctl("list", {"list", "--repo", repo, "--json"});
    ASSERT_EQ(list.code, 0) << list.err;
    const nlohmann::json entries = nlohmann::json::parse(list.out);
    ASSERT_EQ(entries.size(), 1u) << list.out;
    EXPECT_EQ(entries[0].value("kind", ""), "postgresql") << list.out;
    EXPECT_EQ(entries[0].value("state", ""), "ok") << list.out;
    EXPECT_EQ(entries[0].value("verified", false), true) << list.out;
    const std::string entry = repo + "/" + entries[0].value("name", std::string("?"));

    const CtlRun latest = Ctl("latest", {"verify", "--repo", repo, "--latest", "--verify=restore", "--db", Uri(),
                                         "--json"});
    EXPECT_EQ(latest.code, 0) << latest.out << latest.err;
    const nlohmann::json checked = Report(latest);
    ASSERT_TRUE(checked.is_array() && checked.size() == 1) << latest.out;
    EXPECT_EQ(checked[0].value("ok", false), true) << latest.out;
    EXPECT_NE(checked[0].dump().find("pg_verifybackup: every file"), std::string::npos) << latest.out;
    EXPECT_NE(checked[0].dump().find("restored on a scratch server to " + id), std::string::npos) << latest.out;
    EXPECT_TRUE(NamesStartingWith(entry, ".backup.").empty()) << "the restore check's copy was left in the entry";
    const CtlRun all = Ctl("all", {"verify", "--repo", repo});
    EXPECT_EQ(all.code, 0) << all.out << all.err;

    // The entry restored; what a killed restore to the same place left
    // (nobody holds it) goes first.
    const std::string to = m_pg.Dir() + "/restored";
    const std::string killed = m_pg.Dir() + "/.restored.restore-4242-0123456789ab";
    ASSERT_EQ(::mkdir(killed.c_str(), 0700), 0);
    const CtlRun restored = Ctl("restore", {"restore", entry + "/backup", "--to", to, "--json"});
    EXPECT_EQ(restored.code, 0) << restored.out << restored.err;
    EXPECT_TRUE(Exists(to + "/PG_VERSION"));
    EXPECT_TRUE(NamesStartingWith(m_pg.Dir(), ".restored.").empty()) << "a restore's temporary was left";

    struct Damage {
        const char* what;
        std::function<void()> apply;
        const char* reason;
    };
    const std::vector<Damage> damages = {
        {"a file altered",
         [&] {
             std::ofstream version(entry + "/backup/PG_VERSION", std::ios::app);
             version << "x";
         },
         "pg_verifybackup failed"},
        {"its manifest gone", [&] { ::unlink((entry + "/backup/backup_manifest").c_str()); },
         "no manifest (backup/backup_manifest)"},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        damage.apply();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"verify", "--repo", repo, "--json"},
              std::vector<std::string>{"verify", "--repo", repo, "--latest", "--json"}}) {
            const CtlRun bad = Ctl("bad", args);
            EXPECT_EQ(bad.code, 1) << bad.out << bad.err;
            const nlohmann::json failed = Report(bad);
            ASSERT_TRUE(failed.is_array() && failed.size() == 1) << bad.out;
            EXPECT_EQ(failed[0].value("ok", true), false) << bad.out;
            EXPECT_NE(failed[0].value("problems", nlohmann::json::array()).dump().find(damage.reason),
                      std::string::npos)
                << bad.out;
        }
    }
}

TEST_F(PgBackupTest, HostThatTimesOutLeavesNoBackupAndTheAnnouncementCleared) {
    auto good = StartHost("pg-good");
    auto stubborn = StartHost("pg-stubborn", true);
    const std::string out = m_pg.Dir() + "/backup";
    // Dated 590 s back: the time-out (600) comes within a few polls.
    const CtlRun run = Ctl("timeout", BackupArgs(out, {"pg-good", "pg-stubborn"}, "590"));
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    const nlohmann::json report = Report(run);
    EXPECT_EQ(report.value("result", ""), "timeout") << run.out;
    EXPECT_EQ(report["hosts"][1]["answer"], 1207888202) << run.out;
    EXPECT_FALSE(Exists(out));
    EXPECT_TRUE(NamesStartingWith(m_pg.Dir(), ".backup.partial").empty());
    EXPECT_EQ(Count("SELECT count(*) FROM dbbackup_announcement"), 0);
    EXPECT_EQ(report["hosts"][0]["cancel"], "sent");
    EXPECT_EQ(report["hosts"][1]["cancel"], "sent");
}

TEST_F(PgBackupTest, SecondControllerIsRefusedWhileTheFirstHoldsTheBackup) {
    auto good = StartHost("pg-good");
    auto stubborn = StartHost("pg-stubborn", true);
    // The first controller waits for the stubborn host until the time-out.
    auto first = StartCtl("first", BackupArgs(m_pg.Dir() + "/first", {"pg-good", "pg-stubborn"}, "590"));
    ASSERT_TRUE(e2e::Eventually(std::chrono::seconds(20), [&] {
        return ReadAll(first->StderrPath()).find("sent clean-environment") != std::string::npos;
    })) << ReadAll(first->StderrPath());

    const CtlRun second = Ctl("second", BackupArgs(m_pg.Dir() + "/second", {"pg-good"}));
    EXPECT_EQ(second.code, 4) << second.out << second.err;
    EXPECT_EQ(Report(second).value("result", ""), "busy") << second.out;
    EXPECT_NE(second.out.find("\"announced_at_ms\": null"), std::string::npos) << second.out;
    EXPECT_FALSE(Exists(m_pg.Dir() + "/second"));

    // The first one's backup is untouched by the refusal: it ends on its own
    // road and clears its own announcement.
    const CtlRun run = Finish(*first);
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_EQ(Report(run).value("result", ""), "timeout");
    EXPECT_EQ(run.err.find("no longer this backup's"), std::string::npos) << run.err;
    EXPECT_EQ(Count("SELECT count(*) FROM dbbackup_announcement"), 0);

    // With the lock gone, the next backup goes through.
    const CtlRun third = Ctl("third", BackupArgs(m_pg.Dir() + "/third", {"pg-good"}));
    EXPECT_EQ(third.code, 0) << third.out << third.err;
}

TEST_F(PgBackupTest, LiveAnnouncementRefusesTheBackupUntilClearSaysWhoseItCleared) {
    auto host = StartHost("pg-one");
    const CtlRun announce = Ctl("announce", {"announce", "--clock", m_pg.TcpConnInfo()});
    ASSERT_EQ(announce.code, 0) << announce.err;
    const std::string id = announce.out.substr(7, announce.out.find(' ', 7) - 7);  // "backup ID announced ..."

    const CtlRun again = Ctl("again", {"announce", "--clock", m_pg.TcpConnInfo()});
    EXPECT_EQ(again.code, 4) << again.out << again.err;
    const CtlRun refused = Ctl("refused", BackupArgs(m_pg.Dir() + "/backup", {"pg-one"}));
    EXPECT_EQ(refused.code, 4) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(id), std::string::npos) << refused.err;

    const CtlRun status = Ctl("status", {"status", "--clock", Uri()});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find("of backup " + id), std::string::npos) << status.out;
    // With the database too: the hosts' rows, and the clock from it.
    const CtlRun rows = Ctl("rows", {"status", "--db", Uri(), "--socket", "pg-one=" + Socket("pg-one")});
    EXPECT_EQ(rows.code, 0) << rows.out << rows.err;
    EXPECT_NE(rows.out.find("rows of pg-one: "), std::string::npos) << rows.out;
    EXPECT_NE(rows.out.find("of backup " + id), std::string::npos) << rows.out;

    const CtlRun clear = Ctl("clear", {"clear", "--db", Uri()});
    EXPECT_EQ(clear.code, 0) << clear.err;
    EXPECT_NE(clear.out.find("announcement cleared"), std::string::npos) << clear.out;
    EXPECT_NE(clear.out.find("backup " + id), std::string::npos) << clear.out;
    const CtlRun nothing = Ctl("nothing", {"clear", "--clock", Uri()});
    EXPECT_NE(nothing.out.find("nothing cleared"), std::string::npos) << nothing.out;

    const CtlRun backup = Ctl("backup", BackupArgs(m_pg.Dir() + "/backup", {"pg-one"}));
    EXPECT_EQ(backup.code, 0) << backup.out << backup.err;
}

TEST_F(PgBackupTest, ServerStoppedDuringTheWaitFailsCleanlyAndEverythingRecovers) {
    auto good = StartHost("pg-good");
    auto stubborn = StartHost("pg-stubborn", true);
    ASSERT_TRUE(e2e::Eventually(std::chrono::seconds(20), [&] { return Rows() >= 100; }));
    const std::string out = m_pg.Dir() + "/backup";
    auto ctl = StartCtl("stopped", BackupArgs(out, {"pg-good", "pg-stubborn"}, "590"));
    ASSERT_TRUE(e2e::Eventually(std::chrono::seconds(20), [&] {
        return ReadAll(ctl->StderrPath()).find("sent clean-environment") != std::string::npos;
    })) << ReadAll(ctl->StderrPath());
    ASSERT_TRUE(m_pg.Stop()) << m_pg.Log();

    // Without the server the hosts keep their last clock (below 600): the
    // stubborn host never answers the time-out, and the controller gives up
    // at its own bound.
    const CtlRun run = Finish(*ctl);
    EXPECT_NE(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.code, -1) << "the controller did not end";
    const nlohmann::json report = Report(run);
    EXPECT_EQ(report.value("result", ""), "no_answer") << run.out;
    EXPECT_EQ(report["out"], nullptr);
    EXPECT_FALSE(Exists(out));
    EXPECT_TRUE(NamesStartingWith(m_pg.Dir(), ".backup.partial").empty());
    EXPECT_EQ(report.value("clear", "").rfind("not cleared: ", 0), 0u) << run.out;
    EXPECT_TRUE(good->Running());
    EXPECT_TRUE(stubborn->Running());

    ASSERT_TRUE(m_pg.Restart()) << m_pg.Log();
    // Nothing lost: every unit written before and during the outage is whole.
    EXPECT_EQ(BrokenUnits(), 0);
    // The announcement the controller could not clear is its own, and clear
    // says so.
    const CtlRun clear = Ctl("clear", {"clear", "--clock", Uri()});
    EXPECT_EQ(clear.code, 0) << clear.err;
    EXPECT_NE(clear.out.find("backup " + report.value("backup_id", std::string("?"))), std::string::npos)
        << clear.out;
    // The hosts find the server again and write on.
    const std::int64_t rows = Rows();
    EXPECT_TRUE(e2e::Eventually(std::chrono::seconds(30), [&] { return Rows() > rows; }))
        << ReadAll(m_pg.Dir() + "/pg-good.err");
    const CtlRun backup = Ctl("after", BackupArgs(out, {"pg-good"}));
    EXPECT_EQ(backup.code, 0) << backup.out << backup.err;
    EXPECT_EQ(BrokenUnits(), 0);
}

// Processes whose command line mentions text (their arguments, joined by
// spaces).
std::vector<pid_t> ProcessesMentioning(const std::string& text) {
    std::vector<pid_t> pids;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // A process may end between readdir and the read, and reading its
            // cmdline then fails (ESRCH), which an ifstream turns into an
            // exception: read it with read(2) and take a failure as empty.
            std::string line;
            const int fd = ::open(("/proc/" + name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                char buffer[4096];
                ssize_t got;
                while ((got = ::read(fd, buffer, sizeof buffer)) > 0) line.append(buffer, static_cast<std::size_t>(got));
                ::close(fd);
            }
            for (char& c : line) {
                if (c == '\0') c = ' ';
            }
            if (line.find(text) != std::string::npos) pids.push_back(static_cast<pid_t>(std::atol(name.c_str())));
        }
        ::closedir(d);
    }
    return pids;
}

// A controller killed (SIGKILL: nothing of its own runs) while
// pg_basebackup works takes pg_basebackup with it, and the next clear on the
// same --out removes the directory it left and says so. The server's
// checkpointer is stopped meanwhile, so that pg_basebackup waits for its
// checkpoint until the controller is gone.
TEST_F(PgBackupTest, KilledControllerTakesPgBaseBackupWithItAndItsDirectoryGoesNext) {
    auto host = StartHost("pg-kill");
    const std::int64_t checkpointer =
        Count("SELECT pid FROM pg_stat_activity WHERE backend_type = 'checkpointer'");
    ASSERT_GT(checkpointer, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(checkpointer), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{static_cast<pid_t>(checkpointer)};

    const std::string out = m_pg.Dir() + "/backup";
    auto ctl = StartCtl("killed", BackupArgs(out, {"pg-kill"}));
    std::string partial;
    ASSERT_TRUE(e2e::Eventually(std::chrono::seconds(30), [&] {
        const std::vector<std::string> names = NamesStartingWith(m_pg.Dir(), ".backup.partial-");
        if (names.size() != 1) return false;
        partial = m_pg.Dir() + "/" + names[0];
        return ProcessesMentioning("-D " + partial + " ").size() == 1;
    })) << ReadAll(ctl->StderrPath());
    const std::vector<pid_t> children = ProcessesMentioning(" " + partial + " ");
    ctl->Signal(SIGKILL);
    EXPECT_EQ(ctl->Wait(std::chrono::seconds(10)), 128 + SIGKILL);
    EXPECT_TRUE(e2e::Eventually(std::chrono::seconds(30), [&] { return ProcessesMentioning(" " + partial + " ").empty(); }))
        << "pg_basebackup outlived its controller";
    EXPECT_FALSE(children.empty());
    EXPECT_TRUE(Exists(partial)) << "a killed controller cannot remove it itself";

    const CtlRun clear = Ctl("clear", {"clear", "--clock", Uri(), "--out", out});
    EXPECT_EQ(clear.code, 0) << clear.out << clear.err;
    EXPECT_NE(clear.err.find("removed " + partial + ", left by a controller that has ended"), std::string::npos)
        << clear.err;
    EXPECT_FALSE(Exists(partial));
    EXPECT_EQ(Count("SELECT count(*) FROM dbbackup_announcement"), 0);
}

// The announcement's statement commits on the server, but its answer never
// reaches the controller: a trigger makes it write to a logged table, and
// the server waits, before it answers a commit, for a standby that does not
// exist (without time limit). The controller gives up on the answer, ends
// the server process that ran it (which settles it: committed) and
// withdraws the announcement by its backup id before it reports the
// failure, so that no announcement nobody owns holds the hosts.
TEST_F(PgBackupTest, AnnouncementWhoseAnswerWasLostIsWithdrawn) {
    tools::PgPrepareAnnouncement(m_pg.SocketConnInfo());
    ASSERT_TRUE(m_pg.Psql("CREATE TABLE logged_writes(at timestamptz); "
                          "CREATE FUNCTION write_logged() RETURNS trigger LANGUAGE plpgsql AS "
                          "$$BEGIN INSERT INTO logged_writes VALUES (now()); RETURN NEW; END$$; "
                          "CREATE TRIGGER logged AFTER INSERT OR UPDATE ON dbbackup_announcement "
                          "FOR EACH ROW EXECUTE FUNCTION write_logged()"));
    ASSERT_TRUE(m_pg.Psql("ALTER SYSTEM SET synchronous_standby_names = 'nobody_here'"));
    ASSERT_TRUE(m_pg.Psql("SELECT pg_reload_conf()"));
    struct Restore {
        pgfixture::PgServer& pg;
        ~Restore() {
            pg.Psql("ALTER SYSTEM RESET synchronous_standby_names");
            pg.Psql("SELECT pg_reload_conf()");
        }
    } restore{m_pg};

    const CtlRun run = Ctl("lost", {"announce", "--clock", Uri()});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("cannot announce"), std::string::npos) << run.err;
    // Whatever still waits is settled the same way (it commits), as time
    // would settle it.
    ASSERT_TRUE(m_pg.Psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = 'SyncRep'"));
    EXPECT_TRUE(e2e::Eventually(std::chrono::seconds(20), [&] {
        return Count("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'") == 0;
    }));
    EXPECT_EQ(Count("SELECT count(*) FROM logged_writes"), 1) << "the announcement did commit";
    EXPECT_EQ(Count("SELECT count(*) FROM dbbackup_announcement"), 0) << "the committed announcement stayed";
}

// The login of the credentials file only (no user in the address, no
// password file): the controller's sessions and pg_basebackup both log in
// as the file's user, who is not the user the controller runs as.
TEST_F(PgBackupTest, CredentialsFileLoginServesTheWholeBackup) {
    auto host = StartHost("pg-cred");
    const std::string credentials = m_pg.Dir() + "/controller.credentials";
    {
        std::ofstream file(credentials);
        file << "postgres:" << m_pg.User() << ":" << m_pg.Password() << "\n";
    }
    ASSERT_EQ(::chmod(credentials.c_str(), 0600), 0);
    const std::string noUser = "postgresql://127.0.0.1:" + std::to_string(m_pg.Port()) + "/postgres";
    const std::string out = m_pg.Dir() + "/backup";
    std::vector<std::string> args = BackupArgs(out, {"pg-cred"});
    args[2] = noUser;  // --db
    const CtlRun run = Ctl("credentials", args,
                           {{"DBBACKUP_CREDENTIALS_FILE", credentials},
                            {"PGPASSFILE", m_pg.Dir() + "/no-such.pgpass"},
                            {"PGUSER", ""}});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(Report(run).value("result", ""), "ok") << run.out;
    EXPECT_TRUE(Exists(out + "/PG_VERSION"));
    EXPECT_EQ((run.out + run.err).find(m_pg.Password()), std::string::npos) << run.out << run.err;
}

// A wrong password or a password in an address: a clear error, nothing
// announced, and no password in any output.
TEST_F(PgBackupTest, WrongPasswordIsAClearErrorAndNoPasswordIsShown) {
    const std::string wrong = "wrong-secret-4711";
    const std::string wrongPassFile = m_pg.Dir() + "/wrong.pgpass";
    {
        std::ofstream pass(wrongPassFile);
        pass << "*:*:*:*:" << wrong << "\n";
    }
    ::chmod(wrongPassFile.c_str(), 0600);
    const std::string withPassword = "postgresql://" + m_pg.User() + ":" + m_pg.Password() + "@127.0.0.1:" +
                                     std::to_string(m_pg.Port()) + "/postgres";
    const std::map<std::string, std::string> wrongEnv{{"PGPASSFILE", wrongPassFile}};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"backup", {"backup", "--db", Uri(), "--out", m_pg.Dir() + "/b1", "--socket", Socket("none")}, wrongEnv,
         "password authentication failed"},
        {"status", {"status", "--clock", Uri()}, wrongEnv, "password authentication failed"},
        {"announce", {"announce", "--clock", Uri()}, wrongEnv, "password authentication failed"},
        {"uri", {"backup", "--db", withPassword, "--out", m_pg.Dir() + "/b2", "--socket", Socket("none")}, {},
         "carries a password"},
        {"clock", {"clear", "--clock", withPassword}, {}, "carries a password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CtlRun run = Ctl(std::string("pw-") + c.name, c.args, c.env);
        EXPECT_NE(run.code, 0) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
        EXPECT_EQ((run.out + run.err).find(wrong), std::string::npos) << run.out << run.err;
        EXPECT_EQ((run.out + run.err).find(m_pg.Password()), std::string::npos) << run.out << run.err;
    }
    EXPECT_EQ(Count("SELECT count(*) FROM pg_tables WHERE tablename = 'dbbackup_announcement'"), 0);
    EXPECT_FALSE(Exists(m_pg.Dir() + "/b1"));
}

// A server that cannot keep WAL for a backup is refused before anything is
// announced or any host asked.
TEST_F(PgBackupTest, ServerWithoutReplicaWalIsRefusedBeforeTheAnnouncement) {
    pgfixture::PgServer minimal;
    minimal.AddSettings("wal_level = minimal\nmax_wal_senders = 0\n");
    ASSERT_TRUE(minimal.Start()) << minimal.Error();
    const std::string uri =
        "postgresql://" + minimal.User() + "@127.0.0.1:" + std::to_string(minimal.Port()) + "/postgres";
    const std::string out = m_pg.Dir() + "/backup";
    const CtlRun run = Ctl("minimal", {"backup", "--db", uri, "--out", out, "--json", "--socket", "h=" + Socket("h")},
                           {{"PGPASSFILE", minimal.PassFile()}});
    EXPECT_EQ(run.code, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("wal_level = minimal"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nothing was announced"), std::string::npos) << run.err;
    EXPECT_FALSE(Exists(out));
    EXPECT_TRUE(NamesStartingWith(m_pg.Dir(), ".backup.partial").empty());
    EXPECT_EQ(Count("SELECT count(*) FROM pg_replication_slots", minimal.SocketConnInfo()), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM pg_class WHERE relname = 'dbbackup_announcement'", minimal.SocketConnInfo()),
              0)
        << "nothing was announced";
}

// A controller killed after the release, while it fetches the WAL, leaves
// its slot; clear or the next backup drops it and says so, and a slot of
// anyone else stays.
TEST_F(PgBackupTest, ControllerKilledAfterTheReleaseLeavesNoSlotOnceClearOrTheNextBackupRan) {
    // The programs as installed, but pg_receivewal waits for a go first, so
    // that the controller is surely inside the fetch when it is killed.
    const std::string bin = m_pg.Dir() + "/bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    const std::string real = pgfixture::ServerBinDir();
    for (const char* program : {"pg_basebackup", "pg_verifybackup", "pg_waldump", "pg_ctl", "postgres"}) {
        ASSERT_EQ(::symlink((real + "/" + program).c_str(), (bin + "/" + program).c_str()), 0);
    }
    const std::string gate = m_pg.Dir() + "/fetch";
    {
        std::ofstream wrapper(bin + "/pg_receivewal");
        wrapper << "#!/bin/sh\necho $$ > " << gate << ".pid\n"
                << "while [ ! -e " << gate << ".go ]; do sleep 0.05; done\n"
                << "exec " << real << "/pg_receivewal \"$@\"\n";
    }
    ASSERT_EQ(::chmod((bin + "/pg_receivewal").c_str(), 0755), 0);
    ASSERT_TRUE(m_pg.Psql("SELECT pg_create_physical_replication_slot('someone_elses')"));
    auto host = StartHost("pg-one");

    struct Case {
        const char* name;
        std::vector<std::string> args;  // what runs after the kill
        int code;
    } cases[] = {
        {"clear", {"clear", "--db", Uri()}, 0},
        {"next backup", BackupArgs(m_pg.Dir() + "/next", {"pg-one"}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((gate + ".pid").c_str());
        auto killed = StartCtl(std::string("killed-") + c.name, BackupArgs(m_pg.Dir() + "/killed", {"pg-one"}),
                               {{"DBBACKUP_PG_BINDIR", bin}});
        ASSERT_TRUE(e2e::Eventually(std::chrono::seconds(60), [&] { return Exists(gate + ".pid"); }))
            << ReadAll(killed->StderrPath());
        EXPECT_NE(ReadAll(killed->StderrPath()).find("released the hosts"), std::string::npos)
            << ReadAll(killed->StderrPath());
        killed->Signal(SIGKILL);
        killed->Wait(std::chrono::seconds(20));
        ASSERT_GT(std::atoi(ReadAll(gate + ".pid").c_str()), 0);
        // The fetch ends with its controller. It is found by what it runs,
        // never by the pid it wrote: once it has ended, that pid (and the
        // process group of that number) may be another test's process.
        const std::string fetch = bin + "/pg_receivewal";
        EXPECT_TRUE(e2e::Eventually(std::chrono::seconds(30), [&] { return ProcessesMentioning(fetch).empty(); }))
            << "the fetch outlived its killed controller";
        for (const pid_t pid : ProcessesMentioning(fetch)) ::kill(pid, SIGKILL);
        const std::string left =
            "SELECT count(*) FROM pg_replication_slots WHERE slot_name::text LIKE 'dbbackupctl%'";
        EXPECT_EQ(Count(left), 1) << "the killed controller left its slot";

        const CtlRun after = Ctl(std::string("after-") + c.name, c.args);
        EXPECT_EQ(after.code, c.code) << after.out << after.err;
        EXPECT_NE((after.out + after.err).find("left by a controller that ended"), std::string::npos)
            << after.out << after.err;
        EXPECT_EQ(Count(left), 0);
        EXPECT_EQ(Count("SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'someone_elses'"), 1);
        std::error_code ignored;
        std::filesystem::remove_all(m_pg.Dir() + "/next", ignored);
        std::filesystem::remove(m_pg.Dir() + "/next.manifest.json", ignored);
    }
}

// restore copies a backup directory to a new data directory that a server
// starts on and recovers to the backup's restore point: the rows of the
// manifest, no announcement. An existing --to and a damaged backup are
// refused, and nothing is left at --to.
TEST_F(PgBackupTest, RestoreGivesADataDirectoryThatRecoversToTheCleanPoint) {
    auto host = StartHost("pg-r");
    ASSERT_TRUE(e2e::Eventually(std::chrono::seconds(20), [&] { return Rows() >= 50; }));
    const std::string out = m_pg.Dir() + "/backup";
    const CtlRun run = Ctl("backup", BackupArgs(out, {"pg-r"}));
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    host->Signal(SIGTERM);
    EXPECT_EQ(host->Wait(std::chrono::seconds(20)), 0);

    const std::string to = m_pg.Dir() + "/restored";
    const CtlRun restore = Ctl("restore", {"restore", out, "--to", to, "--json"});
    ASSERT_EQ(restore.code, 0) << restore.out << restore.err;
    const nlohmann::json report = Report(restore);
    EXPECT_EQ(report["ok"], true) << restore.out;
    EXPECT_EQ(report["restore_point"], Report(run)["backup_id"]);
    struct stat st;
    ASSERT_EQ(::lstat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(NamesStartingWith(m_pg.Dir(), ".restored.restore-").empty());

    pgfixture::PgServer restored;
    ASSERT_TRUE(restored.StartFromBackup(m_pg, to)) << restored.Error();
    const nlohmann::json manifest = nlohmann::json::parse(ReadAll(out + ".manifest.json"));
    EXPECT_EQ(manifest["backup"]["tables"]["public.work_rows"],
              Count("SELECT count(*) FROM work_rows", restored.SocketConnInfo()));
    EXPECT_EQ(Count("SELECT count(*) FROM dbbackup_announcement", restored.SocketConnInfo()), 0);
    EXPECT_EQ(BrokenUnits(restored.SocketConnInfo()), 0);

    // Again onto the same directory: refused, left as it was.
    const CtlRun again = Ctl("again", {"restore", out, "--to", to, "--json"});
    EXPECT_EQ(again.code, 1) << again.out << again.err;
    EXPECT_NE(again.out.find("exists already"), std::string::npos) << again.out;
    EXPECT_TRUE(Exists(to + "/PG_VERSION"));

    // A backup whose files pg_verifybackup does not accept.
    std::filesystem::copy(out, m_pg.Dir() + "/damaged", std::filesystem::copy_options::recursive);
    std::filesystem::copy_file(out + ".manifest.json", m_pg.Dir() + "/damaged.manifest.json");
    {
        std::ofstream pgVersion(m_pg.Dir() + "/damaged/global/pg_control", std::ios::app);
        pgVersion << "x";
    }
    const std::string other = m_pg.Dir() + "/other";
    const CtlRun damaged = Ctl("damaged", {"restore", m_pg.Dir() + "/damaged", "--to", other, "--json"});
    EXPECT_EQ(damaged.code, 1) << damaged.out << damaged.err;
    EXPECT_NE(damaged.out.find("pg_verifybackup"), std::string::npos) << damaged.out;
    EXPECT_FALSE(Exists(other));
    EXPECT_TRUE(NamesStartingWith(m_pg.Dir(), ".other.restore-").empty());
}

}  // namespace

namespace {

// A process that runs (not a zombie that no one has reaped yet).
bool Alive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const std::string::size_type end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'Z';
}

// The entry a backup into a repository made, from its report.
std::string EntryOf(const nlohmann::json& report) {
    if (!report.contains("out") || !report["out"].is_string()) return std::string();
    return std::filesystem::path(report["out"].get<std::string>()).parent_path().filename().string();
}

}  // namespace

// restore --start of entries of a repository, backed up while the host
// writes: with --check-only the newest entry's server recovers to its clean
// point, has the manifest's rows and is stopped again; without, an older
// entry's server is left running, detached from the controller, reachable
// on its own socket, and stops with the command the report gives.
TEST_F(PgBackupTest, RestoreStartGivesTheCleanPointOfTheNewestEntry) {
    auto host = StartHost("pg-s");
    ASSERT_TRUE(e2e::Eventually(std::chrono::seconds(20), [&] { return Rows() >= 50; }));
    const std::string repo = m_pg.Dir() + "/repo";
    ASSERT_EQ(::mkdir(repo.c_str(), 0755), 0);
    std::vector<std::string> args = BackupArgs(repo, {"pg-s"});
    args[3] = "--repo";
    const CtlRun first = Ctl("first", args);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    const std::int64_t rows = Rows();
    ASSERT_TRUE(e2e::Eventually(std::chrono::seconds(30), [&] { return Rows() > rows; }));
    const CtlRun second = Ctl("second", args);
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    const std::string older = EntryOf(Report(first));
    const std::string newest = EntryOf(Report(second));
    ASSERT_FALSE(older.empty());
    ASSERT_NE(older, newest);
    auto tables = [&](const std::string& entry) {
        return nlohmann::json::parse(ReadAll(repo + "/" + entry + "/backup.manifest.json"))["backup"]["tables"];
    };
    EXPECT_NE(tables(older), tables(newest));

    const std::string checked = m_pg.Dir() + "/checked";
    const CtlRun check = Ctl("check", {"restore", "--repo", repo, "--latest", "--to", checked, "--start",
                                       "--check-only", "--db", Uri(), "--json"});
    ASSERT_EQ(check.code, 0) << check.out << check.err;
    const nlohmann::json report = Report(check);
    EXPECT_EQ(report["entry"], newest) << check.out;
    EXPECT_EQ(report["restore_point"], Report(second)["backup_id"]);
    const nlohmann::json& stopped = report["server"];
    EXPECT_EQ(stopped["running"], false) << check.out;
    EXPECT_EQ(stopped["rows"], tables(newest)) << check.out;
    EXPECT_TRUE(Exists(checked + "/PG_VERSION"));
    EXPECT_FALSE(Exists(checked + "/postmaster.pid"));
    EXPECT_FALSE(Exists(checked + "/recovery.signal")) << "the server promoted";
    EXPECT_FALSE(Exists(checked + "/dbbackupctl-hba.conf"));
    EXPECT_FALSE(Exists(stopped["socket_directory"].get<std::string>()));
    EXPECT_TRUE(ProcessesMentioning(checked).empty());

    const std::string running = m_pg.Dir() + "/running";
    struct StopServer {
        const pgfixture::PgServer& pg;
        std::string dataDir;
        ~StopServer() {
            if (Exists(dataDir + "/postmaster.pid")) {
                pgfixture::RunProgram(pgfixture::ServerBinDir() + "/pg_ctl",
                                      {"-D", dataDir, "-m", "immediate", "-w", "stop"}, pg.Dir() + "/stop.log",
                                      pg.RunAs(), std::chrono::seconds(60));
            }
        }
    } stopServer{m_pg, running};
    const CtlRun left = Ctl("left", {"restore", "--repo", repo, older, "--to", running, "--start", "--port", "5433",
                                     "--db", Uri(), "--json"});
    ASSERT_EQ(left.code, 0) << left.out << left.err;
    const nlohmann::json server = Report(left)["server"];
    EXPECT_EQ(Report(left)["entry"], older);
    EXPECT_EQ(server["running"], true) << left.out;
    EXPECT_EQ(server["port"], 5433);
    EXPECT_EQ(server["rows"], tables(older));
    const pid_t pid = server.value("pid", 0);
    ASSERT_GT(pid, 0) << left.out;
    // The controller has ended; its server runs on, in a session of its own.
    EXPECT_TRUE(Alive(pid));
    EXPECT_NE(::getsid(pid), ::getsid(0));
    EXPECT_NE(::getpgid(pid), ::getpgrp());
    const std::string socket = server["socket_directory"];
    const std::string restored = "host=" + socket + " port=5433 user=" + m_pg.User() + " dbname=postgres";
    EXPECT_EQ(Count("SELECT count(*) FROM work_rows", restored), tables(older)["public.work_rows"]);
    EXPECT_EQ(Count("SELECT count(*) FROM dbbackup_announcement", restored), 0);
    EXPECT_EQ(BrokenUnits(restored), 0);
    EXPECT_NE(ReadAll(server["log_file"].get<std::string>())
                  .find("recovery stopping at restore point \"" + Report(first)["backup_id"].get<std::string>()),
              std::string::npos);

    const std::string stop = server["stop_command"];
    EXPECT_EQ(pgfixture::RunProgram("/bin/sh", {"-c", stop}, m_pg.Dir() + "/stop.log", "", std::chrono::seconds(90)),
              0)
        << stop << "\n"
        << ReadAll(m_pg.Dir() + "/stop.log");
    EXPECT_TRUE(e2e::Eventually(std::chrono::seconds(30), [&] { return !Alive(pid); }));
    EXPECT_FALSE(Exists(running + "/postmaster.pid"));
}

// A restore --start that fails (the server cannot recover to the restore
// point, the rows cannot be counted, --to exists) stops the server it
// started and leaves nothing at --to, detached or not.
TEST_F(PgBackupTest, RestoreStartThatFailsLeavesNothingAtTo) {
    auto host = StartHost("pg-f");
    ASSERT_TRUE(e2e::Eventually(std::chrono::seconds(20), [&] { return Rows() >= 50; }));
    const std::string out = m_pg.Dir() + "/backup";
    const CtlRun run = Ctl("backup", BackupArgs(out, {"pg-f"}));
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const std::string id = Report(run)["backup_id"];

    // The same backup, told to recover to a restore point its WAL does not
    // have.
    const std::string lost = m_pg.Dir() + "/lost";
    std::filesystem::copy(out, lost, std::filesystem::copy_options::recursive);
    nlohmann::json manifest = nlohmann::json::parse(ReadAll(out + ".manifest.json"));
    manifest["backup"]["restore_point"]["name"] = "no_such_point";
    std::ofstream(lost + ".manifest.json") << manifest.dump();
    std::string conf = ReadAll(lost + "/postgresql.auto.conf");
    const std::string target = "recovery_target_name = '" + id + "'";
    ASSERT_NE(conf.find(target), std::string::npos) << conf;
    conf.replace(conf.find(target), target.size(), "recovery_target_name = 'no_such_point'");
    std::ofstream(lost + "/postgresql.auto.conf", std::ios::trunc) << conf;
    const std::string taken = m_pg.Dir() + "/taken";
    ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);

    struct Case {
        const char* name;
        std::string backup;
        std::string to;
        std::vector<std::string> extra;
        const char* says;
    };
    const std::string to = m_pg.Dir() + "/restored";
    const std::string noDb = "postgresql://" + m_pg.User() + "@127.0.0.1:1/no_such_db";
    const std::vector<Case> cases = {
        {"no restore point, checked", lost, to, {"--check-only", "--db", Uri()}, "recovery ended before"},
        {"no restore point, detached", lost, to, {"--db", Uri()}, "recovery ended before"},
        {"rows not countable, checked", out, to, {"--check-only", "--db", noDb}, "no_such_db"},
        {"rows not countable, detached", out, to, {"--db", noDb}, "no_such_db"},
        {"to exists", out, taken, {"--db", Uri()}, "exists already"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"restore", c.backup, "--to", c.to, "--start", "--json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const CtlRun failed = Ctl("failed", args);
        EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
        const nlohmann::json report = Report(failed);
        EXPECT_EQ(report.value("ok", true), false) << failed.out;
        EXPECT_EQ(report.value("exit_code", -1), 1) << failed.out;
        EXPECT_NE(report.value("error", std::string()).find(c.says), std::string::npos) << failed.out;
        EXPECT_NE(failed.err.find(c.says), std::string::npos) << failed.err;
        EXPECT_FALSE(Exists(to));
        EXPECT_TRUE(NamesStartingWith(m_pg.Dir(), ".restored.restore-").empty());
        EXPECT_TRUE(e2e::Eventually(std::chrono::seconds(30), [&] { return ProcessesMentioning(to).empty(); }))
            << "a server on " << to << " outlived the failure";
        EXPECT_TRUE(Exists(taken));
        EXPECT_TRUE(ProcessesMentioning(taken).empty());
    }

    // A restore whose output is lost has still restored, and says so by its
    // exit code.
    const std::string kept = m_pg.Dir() + "/kept";
    std::map<std::string, std::string> env = Env();
    e2e::Process lostOutput(DBBACKUPCTL_BIN, {"restore", out, "--to", kept, "--json"}, "/dev/full",
                            m_pg.Dir() + "/lost-output.err", env);
    EXPECT_EQ(lostOutput.Wait(std::chrono::seconds(90)), 7) << ReadAll(m_pg.Dir() + "/lost-output.err");
    EXPECT_TRUE(Exists(kept + "/PG_VERSION"));
}

// Interrupted while the started server recovers (its restore_command never
// returns, so it stays in recovery), the controller stops the server and
// removes --to before it ends with 130, detached or not.
TEST_F(PgBackupTest, RestoreStartInterruptedDuringTheRecoveryLeavesNothing) {
    auto host = StartHost("pg-i");
    ASSERT_TRUE(e2e::Eventually(std::chrono::seconds(20), [&] { return Rows() >= 50; }));
    const std::string out = m_pg.Dir() + "/backup";
    const CtlRun run = Ctl("backup", BackupArgs(out, {"pg-i"}));
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const std::string stuck = m_pg.Dir() + "/stuck";
    std::filesystem::copy(out, stuck, std::filesystem::copy_options::recursive);
    std::filesystem::copy_file(out + ".manifest.json", stuck + ".manifest.json");
    const std::string waits = "sleep 86397";
    std::ofstream(stuck + "/postgresql.auto.conf", std::ios::app) << "restore_command = '" << waits << "'\n";
    struct EndWaits {
        std::string text;
        ~EndWaits() {
            for (const pid_t pid : ProcessesMentioning(text)) ::kill(pid, SIGKILL);
        }
    } endWaits{waits};

    const std::string to = m_pg.Dir() + "/restored";
    for (const bool checkOnly : {true, false}) {
        SCOPED_TRACE(checkOnly ? "checked" : "detached");
        std::vector<std::string> args = {"restore", stuck, "--to", to, "--start", "--db", Uri(), "--json"};
        if (checkOnly) args.push_back("--check-only");
        auto ctl = StartCtl("interrupted", args);
        ASSERT_TRUE(e2e::Eventually(std::chrono::seconds(60), [&] { return !ProcessesMentioning(waits).empty(); }))
            << ReadAll(ctl->StderrPath());
        ctl->Signal(SIGTERM);
        const CtlRun ended = Finish(*ctl);
        EXPECT_EQ(ended.code, 130) << ended.out << ended.err;
        EXPECT_EQ(Report(ended).value("exit_code", -1), 130) << ended.out;
        EXPECT_NE(Report(ended).value("error", std::string()).find("interrupted"), std::string::npos) << ended.out;
        EXPECT_FALSE(Exists(to));
        EXPECT_TRUE(NamesStartingWith(m_pg.Dir(), ".restored.restore-").empty());
        EXPECT_TRUE(e2e::Eventually(std::chrono::seconds(30), [&] { return ProcessesMentioning(to).empty(); }))
            << "a server on " << to << " outlived the interruption";
        for (const pid_t pid : ProcessesMentioning(waits)) ::kill(pid, SIGKILL);
    }
}
