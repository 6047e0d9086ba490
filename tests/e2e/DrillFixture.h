#pragma once
// A scratch directory with real dbbackup-host processes around one SQLite
// application database, and dbbackupctl runs against them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/Process.h"
#include "support/ScratchDir.h"
#include "tools/common/Sqlite.h"

namespace e2e {

constexpr int kRowsPerUnit = 5;

struct HostSetup {
    std::string name;
    int procId = 1;
    int procHandle = 1;
    int workers = 3;
    bool stubborn = false;
    int pauseMs = 10;  // per row: a unit of work takes five times this
    std::string clockDb = {};  // where the host reads the backup clock, when not from its database
    bool promptWake = true;    // false: --no-prompt-wake, the library's plain 3 s polling
    std::vector<std::string> extraArgs = {};  // given after the others
};

// One row of work_rows.
struct WorkRow {
    std::string host;
    std::int64_t worker = 0;
    std::int64_t seq = 0;
    std::int64_t writtenAt = 0;
    bool operator==(const WorkRow& o) const {
        return std::tie(host, worker, seq, writtenAt) == std::tie(o.host, o.worker, o.seq, o.writtenAt);
    }
};

struct CtlResult {
    int code = -1;
    std::string out;
    std::string err;
};

inline std::int64_t NowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

inline bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class DrillFixture : public ::testing::Test {
protected:
    void TearDown() override {
        // Hosts still running are stopped the way an operator would.
        for (auto& host : m_hosts) {
            if (host.second->Running()) {
                host.second->Signal(SIGTERM);
                host.second->Wait(std::chrono::seconds(20));
            }
        }
    }

    std::string Db() const { return m_dir.File("app.db"); }
    std::string Out() const { return m_dir.File("backup.db"); }
    std::string Socket(const std::string& host) const { return m_dir.File(host + ".sock"); }
    std::string TraceFile(const std::string& host) const { return m_dir.File(host + ".trace"); }
    std::string Dir() const { return m_dir.Path(); }

    // A host "alpha" of another user (nobody), serving a socket that anybody
    // may connect to in a directory of that user, so that only the
    // controller's own peer check can refuse it. skip says why this cannot
    // run here (not root, no setpriv, nobody cannot run the host); the
    // socket exists when skip is empty and the host came up.
    struct OtherUserHost {
        std::unique_ptr<Process> process;
        uid_t uid = 0;
        std::string socket;
        std::string db;
        std::string skip;
    };
    OtherUserHost StartHostAsNobody() {
        OtherUserHost host;
        if (::geteuid() != 0) {
            host.skip = "starting a host as another user needs root";
            return host;
        }
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr || !FileExists("/usr/bin/setpriv")) {
            host.skip = "the user nobody and setpriv are needed to start the host as another user";
            return host;
        }
        host.uid = nobody->pw_uid;
        const std::string shared = m_dir.File("shared");
        EXPECT_EQ(::mkdir(shared.c_str(), 0700), 0);
        EXPECT_EQ(::chown(shared.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        EXPECT_EQ(::chmod(Dir().c_str(), 0711), 0);
        host.socket = shared + "/alpha.sock";
        host.db = shared + "/app.db";
        host.process = std::make_unique<Process>(
            "/usr/bin/setpriv",
            std::vector<std::string>{"--reuid=" + std::to_string(nobody->pw_uid),
                                     "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups",
                                     DBBACKUP_HOST_BIN, "--socket", host.socket, "--db", host.db, "--name", "alpha",
                                     "--workers", "1", "--trace-file", shared + "/alpha.trace"},
            m_dir.File("alpha.out"), m_dir.File("alpha.err"), m_env);
        const bool up = Eventually(std::chrono::seconds(20), [&] { return FileExists(host.socket); });
        if (!up && !host.process->Running()) {
            host.skip = "nobody cannot run the host here: " + testsupport::ReadWholeFile(m_dir.File("alpha.err"));
        } else if (up) {
            EXPECT_EQ(::chmod(host.socket.c_str(), 0666), 0);
        }
        return host;
    }

    // Starts a host and waits for its control socket.
    Process& StartHost(const HostSetup& setup) {
        std::vector<std::string> args = {"--socket", Socket(setup.name), "--db", Db(), "--name", setup.name,
                                         "--proc-id", std::to_string(setup.procId), "--proc-handle",
                                         std::to_string(setup.procHandle), "--workers",
                                         std::to_string(setup.workers), "--rows-per-function",
                                         std::to_string(kRowsPerUnit), "--pause-ms", std::to_string(setup.pauseMs),
                                         "--trace-file", TraceFile(setup.name)};
        if (setup.stubborn) args.push_back("--stubborn");
        if (!setup.promptWake) args.push_back("--no-prompt-wake");
        if (!setup.clockDb.empty()) {
            args.push_back("--clock-db");
            args.push_back(setup.clockDb);
        }
        args.insert(args.end(), setup.extraArgs.begin(), setup.extraArgs.end());
        auto process = std::make_unique<Process>(DBBACKUP_HOST_BIN, args, m_dir.File(setup.name + ".out"),
                                                 m_dir.File(setup.name + ".err"), m_env);
        Process& host = *process;
        m_hosts[setup.name] = std::move(process);
        const bool up = Eventually(std::chrono::seconds(20), [&] { return FileExists(Socket(setup.name)); });
        EXPECT_TRUE(up) << "host " << setup.name << " did not come up: "
                        << testsupport::ReadWholeFile(m_dir.File(setup.name + ".err"));
        // The stubborn function is inside its guard once it has written (as
        // worker 0); a clean-environment that came before its thread ran
        // would find the host clean, on a loaded machine.
        if (up && setup.stubborn) {
            const bool inside = Eventually(std::chrono::seconds(30), [&] {
                try {
                    return WorkersWritingAfter(setup.name, 0).count(0) != 0;
                } catch (const std::exception&) {
                    return false;  // the host has not made its table yet
                }
            });
            EXPECT_TRUE(inside) << "the stubborn function of " << setup.name << " never wrote";
        }
        return host;
    }

    Process& Host(const std::string& name) { return *m_hosts.at(name); }

    std::unique_ptr<Process> StartCtl(const std::vector<std::string>& args, const std::string& tag = "ctl") {
        return std::make_unique<Process>(DBBACKUPCTL_BIN, args, m_dir.File(tag + ".out"), m_dir.File(tag + ".err"),
                                         m_env);
    }

    CtlResult Finish(Process& ctl, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        CtlResult result;
        result.code = ctl.Wait(deadline);
        result.out = testsupport::ReadWholeFile(ctl.StdoutPath());
        result.err = testsupport::ReadWholeFile(ctl.StderrPath());
        return result;
    }

    CtlResult RunCtl(const std::vector<std::string>& args, const std::string& tag = "ctl") {
        auto ctl = StartCtl(args, tag);
        return Finish(*ctl);
    }

    std::vector<std::string> BackupArgs(const std::vector<std::string>& hosts, std::int64_t ago = 0) const {
        std::vector<std::string> args = {"backup", "--db", Db(), "--out", Out(), "--ago", std::to_string(ago)};
        for (const std::string& host : hosts) {
            args.push_back("--socket");
            args.push_back(host + "=" + Socket(host));
        }
        return args;
    }

    // Creates the application database in WAL mode with a table of rows of
    // 4000 random bytes each (6000 rows: about 24 MB, more than one step of
    // the controller's copy).
    void MakeBallast(int rows) {
        tools::SqliteDb db(Db(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5000);
        db.Exec("PRAGMA journal_mode=WAL");
        db.Exec("CREATE TABLE ballast(data BLOB)");
        db.Exec(("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
                 ") INSERT INTO ballast SELECT randomblob(4000) FROM n")
                    .c_str());
    }

    // Rows by id.
    static std::map<std::int64_t, WorkRow> ReadRows(const std::string& path) {
        tools::SqliteDb db(path, SQLITE_OPEN_READONLY, 5000);
        tools::SqliteStmt rows(db, "SELECT id, host, worker, seq, written_at FROM work_rows");
        std::map<std::int64_t, WorkRow> result;
        while (rows.Step()) {
            result[rows.ColumnInt(0)] =
                WorkRow{rows.ColumnText(1), rows.ColumnInt(2), rows.ColumnInt(3), rows.ColumnInt(4)};
        }
        return result;
    }

    static std::int64_t Announcements(const std::string& path) {
        tools::SqliteDb db(path, SQLITE_OPEN_READONLY, 5000);
        return db.QueryInt("SELECT COUNT(*) FROM dbbackup_announcement");
    }

    // Workers of the host with a row written after the given time.
    std::set<std::int64_t> WorkersWritingAfter(const std::string& host, std::int64_t afterMs) const {
        tools::SqliteDb db(Db(), SQLITE_OPEN_READONLY, 5000);
        tools::SqliteStmt rows(db, "SELECT DISTINCT worker FROM work_rows WHERE host = ? AND written_at > ?");
        rows.Bind(1, host);
        rows.Bind(2, afterMs);
        std::set<std::int64_t> workers;
        while (rows.Step()) workers.insert(rows.ColumnInt(0));
        return workers;
    }

    std::int64_t RowsOf(const std::string& host) const {
        tools::SqliteDb db(Db(), SQLITE_OPEN_READONLY, 5000);
        tools::SqliteStmt rows(db, "SELECT COUNT(*) FROM work_rows WHERE host = ?");
        rows.Bind(1, host);
        rows.Step();
        return rows.ColumnInt(0);
    }

    // Waits until every listed worker of the host has written after the
    // given time.
    void ExpectWorkersResume(const std::string& host, const std::set<std::int64_t>& workers, std::int64_t afterMs) {
        std::set<std::int64_t> seen;
        const bool resumed = Eventually(std::chrono::seconds(30), [&] {
            seen = WorkersWritingAfter(host, afterMs);
            for (std::int64_t w : workers) {
                if (seen.count(w) == 0) return false;
            }
            return true;
        });
        EXPECT_TRUE(resumed) << host << ": only " << seen.size() << " of " << workers.size()
                             << " workers wrote after the backup";
    }

    // Every unit is whole: per (host, worker), seq runs 0..n-1 without a gap
    // and n is a multiple of the rows per unit.
    static void ExpectWholeUnits(const std::map<std::int64_t, WorkRow>& rows, const std::string& what) {
        std::map<std::pair<std::string, std::int64_t>, std::set<std::int64_t>> seqs;
        for (const auto& row : rows) seqs[{row.second.host, row.second.worker}].insert(row.second.seq);
        for (const auto& entry : seqs) {
            const std::set<std::int64_t>& s = entry.second;
            EXPECT_EQ(s.size() % kRowsPerUnit, 0u) << what << ": " << entry.first.first << " worker "
                                                   << entry.first.second << " has a partial unit";
            EXPECT_EQ(*s.begin(), 0) << what;
            EXPECT_EQ(*s.rbegin(), static_cast<std::int64_t>(s.size()) - 1)
                << what << ": gap in the rows of " << entry.first.first << " worker " << entry.first.second;
        }
    }

    testsupport::ScratchDir m_dir;
    std::map<std::string, std::string> m_env = {{"DBBACKUP_TRACE_INFO", "1"}};
    std::map<std::string, std::unique_ptr<Process>> m_hosts;
};

}  // namespace e2e
