// dbbackupctl: the backup controller.
//
//   dbbackupctl backup --db PATH|DSN --out PATH --socket [NAME=]PATH ... [--clock-db PATH | --clock DSN]
//                      [--ago SECONDS] [--json] [--host-uid UID]
//   dbbackupctl announce (--db PATH | --clock DSN) [--ago SECONDS]
//   dbbackupctl clear (--db PATH | --clock DSN)
//   dbbackupctl clean-env --socket PATH [--wait-limit SECONDS] [--host-uid UID]
//   dbbackupctl cancel --socket PATH [--wait-limit SECONDS] [--host-uid UID]
//   dbbackupctl status [--socket [NAME=]PATH ...] [--db PATH|DSN] [--clock DSN] [--wait-limit SECONDS]
//                      [--host-uid UID]
//
// backup runs the whole road (see BackupRun.h); the others are its single
// steps, for trying things out by hand. A DSN is a PostgreSQL connection
// string or postgresql:// URI without a password.
#include <signal.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/PgBackupClock.h"
#include "platform/frameutil/PgSession.h"
#include "platform/logtask/LogTask.h"
#include "tools/common/Args.h"
#include "tools/common/PgAnnouncement.h"
#include "tools/common/Sqlite.h"
#include "tools/ctl/BackupRun.h"
#include "tools/ctl/ControllerTls.h"
#include "tools/ctl/DbCopy.h"
#include "tools/ctl/HostCalls.h"

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  dbbackupctl backup --db PATH|DSN --out PATH --socket [NAME=]PATH [--socket ...]\n"
    "                     [--clock-db PATH | --clock DSN] [--ago SECONDS] [--json] [--host-uid UID]\n"
    "      check the hosts, announce, ask every host for a clean environment, copy\n"
    "      the database from one snapshot when all are clean and the backup clock\n"
    "      leaves the margin, release the hosts (clear the announcement, cancel\n"
    "      everywhere), then verify the copy and put it at --out.\n"
    "      The hosts' poll period comes from DBBACKUP_LOGTASK_PERIOD_UNIT_MS, as\n"
    "      for the hosts: the clock must stay at least one poll period (30 units)\n"
    "      and one 3 s step below 2400 for the whole copy, and the wait ends once\n"
    "      the clock is that far past 600.\n"
    "      --json prints one JSON object instead of the table: result (ok, timeout,\n"
    "      no_answer, unreachable, lapsed, busy, copy_failed, interrupted,\n"
    "      not_released), backup_id, out, announced_at_ms, clean_at_ms,\n"
    "      copied_at_ms, released_at_ms, verified {integrity_check, rows},\n"
    "      exit_code, hosts [{name, socket, proc_id, proc_handle, answer,\n"
    "      wait_ms, cancel}]\n"
    "      exit codes: 0 backup taken and hosts released; 1 a host answered the\n"
    "      time-out, did not answer or could not be asked; 2 bad arguments or a\n"
    "      check before the announcement failed (nothing was announced); 3 the copy\n"
    "      failed or failed its checks; 4 another backup is announced; 5 backup\n"
    "      taken, but not every host could be released; 6 the hold may have\n"
    "      lapsed (no backup); 130 interrupted\n"
    "      On PostgreSQL (--db DSN): pg_basebackup (plain, WAL streamed, fast\n"
    "      checkpoint) into a directory of its own beside --out, the hosts held\n"
    "      for pg_basebackup only, then pg_verifybackup, then the directory is\n"
    "      renamed to --out. The announcement goes to --clock (default: --db),\n"
    "      and a database advisory lock keeps other controllers out for the\n"
    "      whole backup. The login of --db must be allowed to replicate.\n"
    "  dbbackupctl announce --db PATH [--ago SECONDS]   announce a backup (dated SECONDS ago),\n"
    "                                                   replacing any announcement\n"
    "  dbbackupctl announce --clock DSN [--ago SECONDS] announce a backup with a new id, refused\n"
    "                                                   while another live announcement exists\n"
    "  dbbackupctl clear --db PATH | --clock DSN        clear the announcement, whoever made it,\n"
    "                                                   and say whose it was\n"
    "  dbbackupctl clean-env --socket PATH [--wait-limit SECONDS]\n"
    "      ask one host for a clean environment; gives up after SECONDS (default:\n"
    "      600 plus one poll period of the hosts and one step)\n"
    "  dbbackupctl cancel --socket PATH [--wait-limit SECONDS]   end the backup on one host\n"
    "  dbbackupctl status [--socket [NAME=]PATH ...] [--db PATH|DSN] [--clock DSN]\n"
    "                     [--wait-limit SECONDS]\n"
    "      whether hosts are reachable and serve the backup commands; the backup\n"
    "      clock (on PostgreSQL read with the server's clock, with the backup id)\n"
    "      and the rows of the database\n"
    "  DSN: a PostgreSQL connection string or postgresql:// URI without a password;\n"
    "      the password comes from a password file, a service file, PGPASSWORD or\n"
    "      DBBACKUP_CREDENTIALS_FILE\n"
    "  --host-uid UID: the hosts must run as UID (or root); by default as this user\n"
    "  A host's address is its Unix socket path or tls://HOST:PORT (TCP with mutual TLS).\n"
    "  --tls-cert PATH, --tls-key PATH, --tls-ca PATH: the controller's certificate, its\n"
    "      private key (mode 0600) and the CA bundle of the hosts' certificates, for\n"
    "      tls:// hosts; by default from DBBACKUPCTL_TLS_CERT, DBBACKUPCTL_TLS_KEY and\n"
    "      DBBACKUPCTL_TLS_CA\n";

// Largest --ago: the clock is a signed 32-bit number of seconds.
constexpr std::int64_t kMaxAgo = 2000000000;

// The hosts resume by themselves at 2400: an older announcement is stale and
// may be replaced.
constexpr std::int64_t kPgLiveForSeconds = 2400;

std::atomic<bool> g_interrupted{false};

extern "C" void OnStopSignal(int) {
    g_interrupted.store(true);
}

// "NAME=PATH", or "PATH" named after its file.
ctl::HostTarget ParseTarget(const std::string& text) {
    const std::size_t eq = text.find('=');
    if (eq != std::string::npos && eq > 0 && text.find('/') > eq) {
        return ctl::HostTarget{text.substr(0, eq), text.substr(eq + 1)};
    }
    std::string name = text.substr(text.find_last_of('/') + 1);
    const std::size_t dot = name.rfind(".sock");
    if (dot != std::string::npos && dot > 0 && dot + 5 == name.size()) name.resize(dot);
    return ctl::HostTarget{name.empty() ? text : name, text};
}

std::vector<ctl::HostTarget> Targets(const tools::Args& args) {
    std::vector<ctl::HostTarget> targets;
    for (const std::string& text : args.All("socket")) targets.push_back(ParseTarget(text));
    return targets;
}

ctl::CallOptions CallOptionsOf(const tools::Args& args) {
    ctl::CallOptions options;
    if (args.Has("host-uid")) {
        options.requireHostUid = true;
        options.hostUid = static_cast<uid_t>(args.Int("host-uid", 0, 0, 0xfffffffe));
    }
    options.tls = ctl::ResolveControllerTls(args.Value("tls-cert", ""), args.Value("tls-key", ""),
                                            args.Value("tls-ca", ""));
    return options;
}

// --wait-limit, or the given default.
std::chrono::milliseconds WaitLimit(const tools::Args& args, std::chrono::milliseconds fallback) {
    if (!args.Has("wait-limit")) return fallback;
    return std::chrono::seconds(args.Int("wait-limit", 0, 1, 24 * 3600));
}

// "host/pid/random": unique enough that two controllers never share one,
// and tells an operator whose announcement it is.
std::string NewBackupId() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "host");
    std::random_device random;
    char id[320];
    std::snprintf(id, sizeof id, "%s/%ld/%08x%08x", host, static_cast<long>(::getpid()), random(), random());
    return id;
}

// The PostgreSQL clock address of a command: --clock, else a --db that is
// one; empty when the command is on SQLite. A password in it is a usage
// error that never repeats the string.
std::string PgClockOf(const tools::Args& args) {
    std::string dsn = args.Value("clock", "");
    if (dsn.empty() && args.Has("db") && ctl::IsPgAddress(args.Required("db"))) dsn = args.Required("db");
    if (dsn.empty()) return dsn;
    std::string error;
    if (!FrameUtil::CheckPgConnInfo(dsn, error)) throw tools::UsageError("--clock: " + error);
    return dsn;
}

int Backup(const tools::Args& args) {
    ctl::BackupSettings settings;
    const std::string db = args.Required("db");
    settings.outPath = args.Required("out");
    settings.agoSeconds = args.Int("ago", 0, 0, kMaxAgo);
    settings.hosts = Targets(args);
    settings.json = args.Has("json");
    settings.call = CallOptionsOf(args);
    settings.hostPeriodUnit = LogTask::PeriodUnit();
    settings.backupId = NewBackupId();
    if (settings.hosts.empty()) throw tools::UsageError("backup needs at least one --socket");

    std::unique_ptr<ctl::BackupTarget> target;
    if (ctl::IsPgAddress(db)) {
        if (args.Has("clock-db")) throw tools::UsageError("a PostgreSQL --db takes its clock with --clock DSN");
        std::string error;
        if (!FrameUtil::CheckPgConnInfo(db, error)) throw tools::UsageError("--db: " + error);
        target = ctl::MakePgTarget(db, PgClockOf(args), settings.outPath, std::string());
    } else {
        if (args.Has("clock")) throw tools::UsageError("--clock DSN needs a PostgreSQL --db (an SQLite one takes --clock-db)");
        target = ctl::MakeSqliteTarget(db, args.Value("clock-db", db), settings.outPath);
    }

    // Everything that can be checked is checked before any host is held.
    const std::string problem = target->Check();
    if (!problem.empty()) {
        std::fprintf(stderr, "dbbackupctl: %s; nothing was announced\n", problem.c_str());
        return ctl::kBackupUsage;
    }

    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::size_t abandoned = 0;
    const int code = ctl::RunBackup(settings, *target, g_interrupted, stdout, stderr, abandoned);
    std::fflush(stdout);
    std::fflush(stderr);
    // A host that never answered still has a call thread waiting on its
    // socket; ending the process closes those sockets.
    if (abandoned > 0) std::_Exit(code);
    return code;
}

// Announce on PostgreSQL: with a new backup id, refused while another live
// announcement stands, as the backup road announces.
int AnnouncePg(const std::string& dsn, std::int64_t ago) {
    const std::string place = FrameUtil::DescribePgConnInfo(dsn);
    const std::string id = NewBackupId();
    try {
        tools::PgAnnounce(dsn, id, ago, kPgLiveForSeconds);
    } catch (const tools::PgAnnouncementConflict& e) {
        std::fprintf(stderr, "dbbackupctl: not announced in %s: %s\n", place.c_str(), e.what());
        return ctl::kBackupBusy;
    } catch (const tools::PgError& e) {
        std::fprintf(stderr, "dbbackupctl: cannot announce in %s: %s\n", place.c_str(), e.what());
        return 1;
    }
    std::printf("backup %s announced in %s, dated %lld s ago\n", id.c_str(), place.c_str(),
                static_cast<long long>(ago));
    return 0;
}

int Announce(const tools::Args& args) {
    const std::int64_t ago = args.Int("ago", 0, 0, kMaxAgo);
    const std::string dsn = PgClockOf(args);
    if (!dsn.empty()) return AnnouncePg(dsn, ago);
    const std::string db = args.Required("db");
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::uint32_t rc = FrameUtil::SqliteBackupClock::Announce(db, now - ago);
    if (rc != 0) {
        std::fprintf(stderr, "dbbackupctl: cannot announce in %s: SQLite error %u\n", db.c_str(), rc);
        return 1;
    }
    std::printf("backup announced in %s at unix %lld\n", db.c_str(), static_cast<long long>(now - ago));
    return 0;
}

int ClearPg(const std::string& dsn) {
    const std::string place = FrameUtil::DescribePgConnInfo(dsn);
    std::optional<tools::PgAnnouncementRow> cleared;
    try {
        cleared = tools::PgClearAny(dsn);
    } catch (const tools::PgError& e) {
        std::fprintf(stderr, "dbbackupctl: cannot clear the announcement in %s: %s\n", place.c_str(), e.what());
        return 1;
    }
    if (!cleared) {
        std::printf("no announcement in %s; nothing cleared\n", place.c_str());
    } else {
        std::printf("announcement cleared in %s: backup %s (clock %lld s)\n", place.c_str(),
                    cleared->backupId.empty() ? "without an id" : cleared->backupId.c_str(),
                    static_cast<long long>(cleared->ageSeconds));
    }
    return 0;
}

int Clear(const tools::Args& args) {
    const std::string dsn = PgClockOf(args);
    if (!dsn.empty()) return ClearPg(dsn);
    const std::string db = args.Required("db");
    FrameUtil::SqliteBackupClock::Announcement cleared;
    const std::uint32_t rc = FrameUtil::SqliteBackupClock::Clear(db, cleared);
    if (rc != 0) {
        std::fprintf(stderr, "dbbackupctl: cannot clear the announcement in %s: SQLite error %u\n", db.c_str(), rc);
        return 1;
    }
    if (!cleared.present) {
        std::printf("no announcement in %s; nothing cleared\n", db.c_str());
    } else {
        std::printf("announcement cleared in %s: backup %s, dated unix %lld (clock %d s)\n", db.c_str(),
                    cleared.backupId.empty() ? "without an id" : cleared.backupId.c_str(),
                    static_cast<long long>(cleared.announcedAt), cleared.clock);
    }
    return 0;
}

int CleanEnv(const tools::Args& args) {
    const std::string socket = args.Required("socket");
    const ctl::HoldLimits limits = ctl::ComputeHoldLimits(LogTask::PeriodUnit());
    const std::chrono::milliseconds limit = WaitLimit(args, std::chrono::seconds(limits.giveUpClock));
    ovexctl::OvexControlClient client;
    ctl::CleanEnvAnswer answer;
    std::string error;
    if (!ctl::ConnectHost(client, socket, CallOptionsOf(args), std::min(limit, ctl::kQuickCallTimeout), error) ||
        !ctl::CallCleanEnv(client, limit, answer, error)) {
        std::fprintf(stderr, "dbbackupctl: clean-environment on %s failed: %s\n", socket.c_str(), error.c_str());
        return 1;
    }
    std::printf("proc id %lld, proc handle %lld, result %s\n", static_cast<long long>(answer.procId),
                static_cast<long long>(answer.procHandle), ctl::DescribeResult(answer.result).c_str());
    return answer.result == ctl::kResultClean ? 0 : 1;
}

int Cancel(const tools::Args& args) {
    const std::string socket = args.Required("socket");
    std::string error;
    if (!ctl::CallCancel(socket, CallOptionsOf(args), WaitLimit(args, ctl::kQuickCallTimeout), error)) {
        std::fprintf(stderr, "dbbackupctl: cancel on %s failed: %s\n", socket.c_str(), error.c_str());
        return 1;
    }
    std::printf("cancel sent to %s\n", socket.c_str());
    return 0;
}

const char* ProbeText(ctl::Probe probe) {
    switch (probe) {
        case ctl::Probe::Registered:
            return "served";
        case ctl::Probe::NotRegistered:
            return "NOT registered";
        case ctl::Probe::Unreachable:
            return "unreachable";
        case ctl::Probe::Unexpected:
            break;
    }
    return "unexpected answer";
}

// The clock as the hosts read it (the server's clock) and whose backup it
// is. False when it cannot be read.
bool StatusPgClock(const std::string& dsn) {
    FrameUtil::PgBackupClock clock(dsn);
    std::int32_t seconds = -1;
    const std::uint32_t rc = clock.Read(seconds);
    std::optional<tools::PgAnnouncementRow> row;
    std::string error;
    try {
        row = tools::PgReadAnnouncement(dsn);
    } catch (const tools::PgError& e) {
        error = e.what();
    }
    if (rc != 0 || !error.empty()) {
        std::printf("backup clock in %s: unreadable (status 0x%x)%s%s\n", clock.Target().c_str(), rc,
                    error.empty() ? "" : ": ", error.c_str());
        return false;
    }
    if (seconds < 0 || !row) {
        std::printf("backup clock in %s: -1 (no backup announced)\n", clock.Target().c_str());
    } else {
        std::printf("backup clock in %s: %d s since the announcement of backup %s\n", clock.Target().c_str(),
                    seconds, row->backupId.c_str());
    }
    return true;
}

// The hosts' rows in a PostgreSQL database. False when they cannot be read.
bool StatusPgRows(const std::string& dsn) {
    FrameUtil::PgSession session(dsn);
    FrameUtil::PgResult rows = session.Exec(
        "SELECT host, count(*), count(DISTINCT worker), coalesce(max(written_at), 0) FROM work_rows "
        "GROUP BY host ORDER BY host");
    if (!rows) {
        std::printf("rows: %s\n", session.Error().c_str());
        return false;
    }
    for (int i = 0; i < PQntuples(rows.get()); ++i) {
        std::printf("rows of %s: %s from %s worker(s), last written at unix ms %s\n", PQgetvalue(rows.get(), i, 0),
                    PQgetvalue(rows.get(), i, 1), PQgetvalue(rows.get(), i, 2), PQgetvalue(rows.get(), i, 3));
    }
    return true;
}

int Status(const tools::Args& args) {
    const std::vector<ctl::HostTarget> targets = Targets(args);
    if (targets.empty() && !args.Has("db") && !args.Has("clock")) {
        throw tools::UsageError("status needs --socket, --db or --clock");
    }
    const ctl::CallOptions options = CallOptionsOf(args);
    const std::chrono::milliseconds limit = WaitLimit(args, ctl::kQuickCallTimeout);
    int code = 0;
    for (const ctl::HostTarget& target : targets) {
        std::string detail;
        const ctl::Probe cleanEnv = ctl::ProbeCommand(target.socketPath, ctl::kCleanEnvCode, options, limit, detail);
        if (cleanEnv == ctl::Probe::Unreachable) {
            std::printf("%s (%s): unreachable: %s\n", target.label.c_str(), target.socketPath.c_str(),
                        detail.c_str());
            code = 1;
            continue;
        }
        const ctl::Probe cancel =
            ctl::ProbeCommand(target.socketPath, ctl::kCancelCleanEnvCode, options, limit, detail);
        std::printf("%s (%s): reachable; clean-environment %s, cancel %s\n", target.label.c_str(),
                    target.socketPath.c_str(), ProbeText(cleanEnv), ProbeText(cancel));
        if (cleanEnv != ctl::Probe::Registered || cancel != ctl::Probe::Registered) code = 1;
    }
    const std::string dsn = PgClockOf(args);
    if (!dsn.empty()) {
        if (!StatusPgClock(dsn)) code = 1;
    }
    if (args.Has("db") && ctl::IsPgAddress(args.Required("db"))) {
        if (!StatusPgRows(args.Required("db"))) code = 1;
    } else if (args.Has("db")) {
        const std::string db = args.Required("db");
        FrameUtil::SqliteBackupClock clock(db, 2000);
        std::int32_t seconds = -1;
        const std::uint32_t rc = clock.Read(seconds);
        if (rc != 0) {
            std::printf("backup clock: unreadable (SQLite error %u)\n", rc);
            code = 1;
        } else if (seconds < 0) {
            std::printf("backup clock: -1 (no backup announced)\n");
        } else {
            std::printf("backup clock: %d s since the announcement\n", seconds);
        }
        try {
            tools::SqliteDb database(db, SQLITE_OPEN_READONLY, 2000);
            tools::SqliteStmt rows(database,
                                   "SELECT host, COUNT(*), COUNT(DISTINCT worker), MAX(written_at) FROM work_rows "
                                   "GROUP BY host ORDER BY host");
            while (rows.Step()) {
                std::printf("rows of %s: %lld from %lld worker(s), last written at unix ms %lld\n",
                            rows.ColumnText(0).c_str(), static_cast<long long>(rows.ColumnInt(1)),
                            static_cast<long long>(rows.ColumnInt(2)), static_cast<long long>(rows.ColumnInt(3)));
            }
        } catch (const std::exception& e) {
            std::printf("rows: %s\n", e.what());
            code = 1;
        }
    }
    return code;
}

// --help or -h after a command: for now every command's help is the usage.
bool AsksForHelp(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--help") != args.end() ||
           std::find(args.begin(), args.end(), "-h") != args.end();
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    const std::string command = argv[1];
    const std::vector<std::string> rest(argv + 2, argv + argc);
    if (command == "--help" || command == "-h" || command == "help" || AsksForHelp(rest)) {
        std::printf("%s", kUsage);
        return 0;
    }
    try {
        if (command == "backup") {
            return Backup(tools::Args(
                rest, {"db", "clock-db", "clock", "out", "socket", "ago", "host-uid", "tls-cert", "tls-key", "tls-ca"},
                {"json"}));
        }
        if (command == "announce") return Announce(tools::Args(rest, {"db", "clock", "ago"}, {}));
        if (command == "clear") return Clear(tools::Args(rest, {"db", "clock"}, {}));
        if (command == "clean-env") {
            return CleanEnv(tools::Args(rest, {"socket", "wait-limit", "host-uid", "tls-cert", "tls-key", "tls-ca"}, {}));
        }
        if (command == "cancel") {
            return Cancel(tools::Args(rest, {"socket", "wait-limit", "host-uid", "tls-cert", "tls-key", "tls-ca"}, {}));
        }
        if (command == "status") {
            return Status(tools::Args(
                rest, {"socket", "db", "clock", "wait-limit", "host-uid", "tls-cert", "tls-key", "tls-ca"}, {}));
        }
        throw tools::UsageError("unknown command: " + command);
    } catch (const tools::UsageError& e) {
        std::fprintf(stderr, "dbbackupctl: %s\n%s", e.what(), kUsage);
        return 2;
    }
}
