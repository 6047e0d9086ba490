// dbbackupctl: the backup controller.
//
// backup runs the whole road (see BackupRun.h); status and verify look at
// the hosts and at a backup; the others are the road's single steps, for
// trying things out by hand. Each command is one CommandDef (its options,
// exit codes and example, which make its --help and the man page) and one
// function that runs it with the parsed arguments.
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/PgBackupClock.h"
#include "platform/frameutil/PgSession.h"
#include "platform/logtask/LogTask.h"
#include "tools/common/Args.h"
#include "tools/common/Completion.h"
#include "tools/common/Environment.h"
#include "tools/common/HostsFile.h"
#include "tools/common/Json.h"
#include "tools/common/Output.h"
#include "tools/common/PgAnnouncement.h"
#include "tools/common/Sqlite.h"
#include "tools/common/Version.h"
#include "tools/ctl/BackupRun.h"
#include "tools/ctl/ControllerTls.h"
#include "tools/ctl/DbCopy.h"
#include "tools/ctl/HostCalls.h"
#include "tools/ctl/HostListing.h"
#include "tools/ctl/HostPool.h"
#include "tools/ctl/Manifest.h"
#include "tools/ctl/MetricsFile.h"
#include "tools/ctl/OwnedTemp.h"
#include "tools/ctl/PgRestore.h"
#include "tools/ctl/PgSlot.h"
#include "tools/ctl/Progress.h"
#include "tools/ctl/Repository.h"
#include "tools/ctl/RepositoryCommands.h"
#include "tools/ctl/Restore.h"
#include "tools/ctl/RestoreSource.h"
#include "tools/ctl/VerifyCommand.h"

namespace {

constexpr char kProgram[] = "dbbackupctl";

// Largest --ago: the clock is a signed 32-bit number of seconds.
constexpr std::int64_t kMaxAgo = 2000000000;

// The hosts resume by themselves at 2400: an older announcement on
// PostgreSQL is stale and may be replaced.
constexpr std::int64_t kPgLiveForSeconds = 2400;

std::atomic<bool> g_interrupted{false};

extern "C" void OnStopSignal(int) {
    g_interrupted.store(true);
}

// For the commands that hold nothing and have nothing to undo: an interrupt
// ends them at once, wherever they are.
extern "C" void OnStopSignalExit(int) {
    ::_exit(130);
}

void HandleStopSignals(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// ---------------------------------------------------------------------------
// Options shared by several commands, so that they read the same everywhere.

const tools::OptionDef kSocketOption{"socket", 0, "[NAME=]ADDRESS",
                                     "a host: socket path or tls://HOST:PORT; repeat"};
const tools::OptionDef kHostsOption{"hosts", 0, "FILE",
                                    "a file of hosts, one NAME=ADDRESS a line"};
const tools::OptionDef kHostUidOption{"host-uid", 0, "UID", "the hosts run as UID or root (default: own uid)"};
// The controller's own certificate for tls:// hosts (ControllerTls.h).
const tools::OptionDef kTlsCertOption{"tls-cert", 0, "PATH", "own certificate (default: DBBACKUPCTL_TLS_CERT)"};
const tools::OptionDef kTlsKeyOption{"tls-key", 0, "PATH", "its key, mode 0600 (default: DBBACKUPCTL_TLS_KEY)"};
const tools::OptionDef kTlsCaOption{"tls-ca", 0, "PATH", "CA of the hosts (default: DBBACKUPCTL_TLS_CA)"};
// A host's address, for the commands that take one host.
const tools::OptionDef kOneSocketOption{"socket", 0, "ADDRESS",
                                        "socket path or tls://HOST:PORT (required)"};

// The text every command that reaches hosts adds to its summary.
constexpr char kAddressHelp[] =
    "A host's address is the path of its Unix socket or tls://HOST:PORT (TCP\n"
    "with mutual TLS: the controller presents --tls-cert, checks the host's\n"
    "certificate against --tls-ca and that it names HOST).";
const tools::OptionDef kJsonOption{"json", 'j', "", "print one JSON object instead of the text"};

// With --json every command prints one JSON object on stdout, also when it
// fails: then {"ok": false, "exit_code": N, "error": "..."}, the error also
// on stderr as without --json.
void PrintJson(const nlohmann::json& object) {
    std::printf("%s\n", tools::DumpJson(object).c_str());
}

nlohmann::json FailureJson(int code, const std::string& message) {
    return {{"ok", false}, {"exit_code", code}, {"error", message}};
}

// Tells the failure on stderr and, with --json, as one object on stdout;
// returns code.
int Fail(const tools::Args& args, int code, const std::string& message) {
    std::fprintf(stderr, "dbbackupctl: %s\n", message.c_str());
    if (args.Has("json")) PrintJson(FailureJson(code, message));
    return code;
}
const tools::OptionDef kMetricsFileOption{"metrics-file", 0, "PATH",
                                          "write the run's metrics there (Prometheus text)"};

// What --metrics-file needs of a run, measured around it.
class MetricsRecorder {
public:
    MetricsRecorder(const tools::Args& args, std::string command)
        : m_path(args.Value("metrics-file", "")), m_command(std::move(command)) {}

    bool Wanted() const { return !m_path.empty(); }

    // Writes the file (MetricsFile.h) for a run that ended with code and
    // returns the exit code: code, or, when the file could not be written
    // and code was 0, the code of output that was not written.
    int Finish(int code, const std::string& result, const nlohmann::json& report,
               const std::string& backupPath) const {
        if (!Wanted()) return code;
        ctl::MetricsRun run;
        run.command = m_command;
        run.exitCode = code;
        run.result = result;
        run.startSeconds = m_startSeconds;
        run.endSeconds = UnixSeconds();
        run.durationSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_steadyStart).count();
        run.report = report;
        if (!backupPath.empty()) run.sizeBytes = ctl::BackupSize(backupPath);
        const std::string error = ctl::WriteMetricsFile(m_path, run);
        if (error.empty()) return code;
        std::fprintf(stderr, "dbbackupctl: the metrics file was not written: %s\n", error.c_str());
        return code == 0 ? tools::kOutputNotWrittenExitCode : code;
    }

private:
    static double UnixSeconds() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    std::string m_path;
    std::string m_command;
    double m_startSeconds = UnixSeconds();
    std::chrono::steady_clock::time_point m_steadyStart = std::chrono::steady_clock::now();
};

const tools::OptionDef kBashCompletionOption{"bash-completion", 0, "",
                                             "print the bash completion script and exit"};
const tools::OptionDef kClockOption{"clock", 0, "DSN",
                                    "PostgreSQL clock database (default: --db)"};

// Every command's output may fail to be written (tools/common/Output.h):
// its exit code goes into the command's list, in order.
void AddOutputExitCode(tools::CommandDef& def) {
    auto at = def.exitCodes.begin();
    while (at != def.exitCodes.end() && at->first < tools::kOutputNotWrittenExitCode) ++at;
    def.exitCodes.insert(at, {tools::kOutputNotWrittenExitCode, tools::kOutputNotWrittenText});
}

tools::OptionDef WaitLimitOption(const std::string& fallback) {
    return tools::OptionDef{"wait-limit", 0, "SECONDS", "give up after SECONDS (default: " + fallback + ")"};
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

// The hosts of --socket and --hosts, in that order; the hosts file named by
// DBBACKUPCTL_HOSTS when neither is given.
std::vector<ctl::HostTarget> Targets(const tools::Args& args) {
    std::vector<ctl::HostTarget> targets;
    for (const std::string& text : args.All("socket")) targets.push_back(ParseTarget(text));
    std::vector<std::string> files = args.All("hosts");
    if (files.empty() && targets.empty() && !tools::DefaultHostsFile().empty()) {
        files.push_back(tools::DefaultHostsFile());
    }
    for (const std::string& file : files) {
        try {
            for (const tools::HostsEntry& entry : tools::ReadHostsFile(file)) {
                targets.push_back(ctl::HostTarget{entry.name, entry.address});
            }
        } catch (const tools::HostsFileError& e) {
            throw tools::UsageError(e.what());
        }
    }
    return targets;
}

// A backup report names each host once: two hosts of one name would make it
// ambiguous, a usage error. (status shows one host under two addresses.)
// One address under two names would send that host every command twice.
void CheckUniqueNames(const std::vector<ctl::HostTarget>& targets) {
    std::set<std::string> names;
    std::map<std::string, std::string> addresses;  // AddressKey to the name
    for (const ctl::HostTarget& target : targets) {
        if (!names.insert(target.label).second) throw tools::UsageError("two hosts are named " + target.label);
        const auto first = addresses.emplace(tools::AddressKey(target.socketPath), target.label);
        if (!first.second) {
            throw tools::UsageError("the hosts " + first.first->second + " and " + target.label +
                                    " have one address, " + target.socketPath);
        }
    }
}

ctl::CallOptions CallOptionsOf(const tools::Args& args) {
    ctl::CallOptions options;
    if (args.Has("host-uid")) {
        options.requireHostUid = true;
        options.hostUid = static_cast<uid_t>(args.Int("host-uid", 0, 0, 0xfffffffe));
    }
    options.tls =
        ctl::ResolveControllerTls(args.Value("tls-cert", ""), args.Value("tls-key", ""), args.Value("tls-ca", ""));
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

// Removes what controllers that have ended left beside out (OwnedTemp.h)
// and says so on stderr.
void RemoveLeftoversBeside(const std::string& out) {
    std::vector<std::string> problems;
    for (const std::string& path : ctl::RemoveLeftovers(out, problems)) {
        std::fprintf(stderr, "dbbackupctl: removed %s, left by a controller that has ended\n", path.c_str());
    }
    for (const std::string& problem : problems) std::fprintf(stderr, "dbbackupctl: %s\n", problem.c_str());
}

// ---------------------------------------------------------------------------
// backup

tools::CommandDef BackupDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.command = "backup";
    def.summary =
        "Checks the hosts, announces the backup, asks every host for a clean\n"
        "environment and, when all are clean and the backup clock leaves the margin,\n"
        "fixes the backup's snapshot and releases the hosts at once (clears the\n"
        "announcement, sends cancel everywhere): the hosts are held for the snapshot\n"
        "only, a few milliseconds at any size. Then, with the hosts writing, it\n"
        "copies exactly that snapshot, verifies the copy, puts it at --out and\n"
        "writes OUT.manifest.json beside it (see 'dbbackupctl verify').\n"
        "\n"
        "On SQLite the snapshot is the copy's read transaction, which needs the\n"
        "database in WAL mode; while it is read no checkpoint can pass it, so the\n"
        "WAL grows until the copy ends (hosts should use passive checkpoints only).\n"
        "A database in another journal mode blocks writers while it is read: there\n"
        "the hosts stay held for the whole copy, which must end before the hold\n"
        "would lapse. The copy has no other limit than --copy-limit.\n"
        "\n"
        "On PostgreSQL (--db DSN, a login that may replicate; wal_level = replica and\n"
        "a free replication slot, checked first): a slot of the backup's own and\n"
        "pg_basebackup (plain, its progress shown) into a new directory beside --out\n"
        "before anything is announced; while the hosts are clean only a snapshot for\n"
        "the row counts, a restore point named after the backup id and a WAL switch;\n"
        "after the release the WAL up to the restore point (pg_receivewal), the rows\n"
        "counted in the snapshot, the settings to recover to the restore point, the\n"
        "slot dropped; then pg_verifybackup, with --verify=restore a restore on a\n"
        "scratch server (room for a second copy needed), and the rename to --out;\n"
        "OUT.manifest.json beside it. A slot left by a controller that died is\n"
        "dropped by the next backup (and by clear). The announcement goes to --clock\n"
        "(default: --db), read with the server's clock, and an advisory lock there\n"
        "keeps other controllers out for the whole backup. Passwords come from a\n"
        "password file, a service file, PGPASSWORD or DBBACKUP_CREDENTIALS_FILE,\n"
        "never from the address (a DSN is a libpq connection string or\n"
        "postgresql:// URI).\n"
        "\n"
        "After a time-out or a missing answer the hosts that were not clean are asked\n"
        "for their function listing, and the report names the functions that held\n"
        "them up (running, not suspended).\n"
        "\n"
        "The hosts come from --socket and --hosts (NAME=ADDRESS lines, # comments);\n"
        "with neither, from the file that DBBACKUPCTL_HOSTS names.\n" + std::string(kAddressHelp) + "\n"
        "\n"
        "The hosts' poll period comes from DBBACKUP_LOGTASK_PERIOD_UNIT_MS, as for\n"
        "the hosts: the clock must stay at least one poll period (30 units) and one\n"
        "3 s step below 2400 while the snapshot is taken, and the wait ends once the\n"
        "clock is that far past 600. Progress goes to stderr: one line rewritten in\n"
        "place on a terminal, a line per second otherwise, none with --quiet.\n"
        "\n"
        "With --repo DIR (or DBBACKUPCTL_REPO, when --out is not given) the backup\n"
        "goes into a new entry DIR/YYYYMMDDTHHMMSSZ-ID (its start time, UTC, and the\n"
        "backup id) with its manifest and its --json report as report.json. The\n"
        "repository's lock is held for the whole run; while another writer holds it\n"
        "the backup is refused at once (exit 4). The entry is built under a temporary\n"
        "name and renamed into place only when the backup is taken and verified\n"
        "(exit 0, or 5 when a host could not be released); otherwise nothing is left\n"
        "in the repository.\n"
        "\n"
        "--json prints one JSON object instead of the table:\n"
        "  result           ok, timeout, no_answer, unreachable, lapsed, busy,\n"
        "                   copy_failed, interrupted or not_released\n"
        "  backup_id        the id this run announced under\n"
        "  out, manifest    the paths of the backup and its manifest, or null\n"
        "  announced_at_ms, clean_at_ms, snapshot_at_ms, released_at_ms,\n"
        "  copied_at_ms     Unix ms of each step, or null when it did not happen;\n"
        "                   the hosts were held released_at_ms - clean_at_ms\n"
        "  verified         {integrity_check, rows {table: count}}, on PostgreSQL\n"
        "                   {pg_verifybackup, rows, restore_point, restore}, or null\n"
        "  database         how the snapshot was held: on SQLite {journal_mode,\n"
        "                   hosts_held_for (snapshot or copy),\n"
        "                   wal_bytes_at_snapshot, wal_bytes_at_end}; on PostgreSQL\n"
        "                   {hosts_held_for (restore_point), slot, restore_point,\n"
        "                   base_backup_ms, clean_point_ms, wal_fetch_ms,\n"
        "                   row_count_ms}; or null\n"
        "  clear            cleared, \"not cleared: why\", \"left alone: whose\",\n"
        "                   or null when nothing was announced\n"
        "  exit_code        the exit code\n"
        "  hosts            [{name, socket, proc_id, proc_handle, answer, wait_ms,\n"
        "                   cancel, holding, listing_error}]; holding: the handles\n"
        "                   of the functions that held the host up, or null when it\n"
        "                   was not asked or gave no listing (listing_error says why)";
    def.options = {
        {"db", 0, "PATH|DSN", "SQLite file or PostgreSQL to copy (required)"},
        {"out", 'o', "PATH", "the backup; nothing may exist there (this or --repo)"},
        {"repo", 0, "DIR", "put the backup into a new entry of the repository DIR (default: $DBBACKUPCTL_REPO)"},
        kSocketOption,
        kHostsOption,
        {"clock-db", 0, "PATH", "SQLite clock database (default: --db)"},
        kClockOption,
        {"ago", 0, "SECONDS", "date the announcement SECONDS back (default 0)"},
        {"copy-limit", 0, "DURATION", "fail a copy longer than that (90s, 15m, 2h)"},
        {"verify", 0, "restore", "PostgreSQL: also restore a copy on a scratch server (needs room for it)"},
        kMetricsFileOption,
        kJsonOption,
        {"quiet", 'q', "", "no progress on stderr"},
        kHostUidOption,
        kTlsCertOption,
        kTlsKeyOption,
        kTlsCaOption,
    };
    def.exitCodes = {
        {0, "backup taken, verified, its manifest written; every host released"},
        {1, "a host answered the time-out, did not answer or could not be asked"},
        {2, "bad arguments, or a check before the announcement failed"},
        {3, "the copy failed, failed its checks, or its manifest was not written"},
        {4, "another backup is announced, or another writer holds --repo; nothing was announced or sent"},
        {5, "backup taken, but not every host could be released (with --repo: in its entry)"},
        {6, "the hold may have lapsed; no backup"},
        {130, "interrupted"},
    };
    AddOutputExitCode(def);
    def.example = "dbbackupctl backup --db /srv/app.db -o /backup/app.db --hosts hosts --json";
    return def;
}

// The database to back up and where its clock is, from --db, --clock-db
// and --clock. backupId names what the target makes before the
// announcement (on PostgreSQL its replication slot).
std::unique_ptr<ctl::BackupTarget> TargetOf(const tools::Args& args, const std::string& outPath,
                                            const std::string& backupId) {
    const std::string db = args.Required("db");
    if (ctl::IsPgAddress(db)) {
        if (args.Has("clock-db")) throw tools::UsageError("a PostgreSQL --db takes its clock with --clock DSN");
        std::string error;
        if (!FrameUtil::CheckPgConnInfo(db, error)) throw tools::UsageError("--db: " + error);
        const std::string verify = args.Value("verify", "");
        if (!verify.empty() && verify != "restore") throw tools::UsageError("--verify takes restore");
        const char* binDir = std::getenv("DBBACKUP_PG_BINDIR");
        return ctl::MakePgTarget(db, PgClockOf(args), outPath, binDir != nullptr ? binDir : "", verify == "restore",
                                 backupId);
    }
    if (args.Has("verify")) throw tools::UsageError("--verify=restore needs a PostgreSQL --db");
    if (args.Has("clock")) throw tools::UsageError("--clock DSN needs a PostgreSQL --db (an SQLite one takes --clock-db)");
    return ctl::MakeSqliteTarget(db, args.Value("clock-db", db), outPath);
}

// The repository of a backup: --repo, else DBBACKUPCTL_REPO when --out is
// not given; empty for a backup to --out.
std::string RepoOf(const tools::Args& args) {
    if (args.Has("repo")) {
        if (args.Has("out")) throw tools::UsageError("give --out or --repo, not both");
        const std::string repo = args.Required("repo");
        if (repo.empty()) throw tools::UsageError("--repo: an empty path");
        return repo;
    }
    if (args.Has("out")) return std::string();
    const char* fromEnv = std::getenv("DBBACKUPCTL_REPO");
    if (fromEnv != nullptr && fromEnv[0] != '\0') return fromEnv;
    throw tools::UsageError("backup needs --out PATH or --repo DIR (or DBBACKUPCTL_REPO)");
}

// What a backup into a repository holds while it runs: the lock, and the
// entry being built.
struct RepoBackup {
    std::unique_ptr<ctl::RepositoryLock> lock;
    std::unique_ptr<ctl::NewEntry> entry;
    std::string finalDir;  // where the entry goes on commit
    std::string leaf;      // the backup's name inside the entry
};

// Replaces every occurrence of from in text with to.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Writes text to a new file at path and fsyncs it; throws
// ctl::RepositoryError.
void WriteReportFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw ctl::RepositoryError("cannot create " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            throw ctl::RepositoryError("cannot write " + path + ": " + std::strerror(error));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw ctl::RepositoryError("cannot sync " + path + ": " + std::strerror(error));
    }
    if (::close(fd) != 0) throw ctl::RepositoryError("cannot close " + path + ": " + std::strerror(errno));
}

int Backup(const tools::Args& args) {
    const MetricsRecorder metrics(args, "backup");
    ctl::BackupSettings settings;
    settings.backupId = NewBackupId();
    const std::string repo = RepoOf(args);
    RepoBackup into;
    if (repo.empty()) {
        settings.outPath = args.Required("out");
    } else {
        const bool pg = ctl::IsPgAddress(args.Required("db"));
        try {
            into.lock = std::make_unique<ctl::RepositoryLock>(repo);
            into.entry = std::make_unique<ctl::NewEntry>(*into.lock, std::time(nullptr), settings.backupId);
        } catch (const ctl::RepositoryBusy& e) {
            Fail(args, ctl::kBackupBusy, std::string(e.what()) + "; nothing was announced");
            return metrics.Finish(ctl::kBackupBusy, "busy", nullptr, std::string());
        } catch (const ctl::RepositoryError& e) {
            Fail(args, ctl::kBackupUsage, std::string(e.what()) + "; nothing was announced");
            return metrics.Finish(ctl::kBackupUsage, "check_failed", nullptr, std::string());
        }
        into.finalDir = into.lock->Dir() + "/" + into.entry->Name();
        into.leaf = pg ? ctl::kPgBackupName : ctl::kSqliteBackupName;
        settings.outPath = into.entry->Path() + "/" + into.leaf;
    }
    const std::unique_ptr<ctl::BackupTarget> target = TargetOf(args, settings.outPath, settings.backupId);
    settings.agoSeconds = args.Int("ago", 0, 0, kMaxAgo);
    settings.hosts = Targets(args);
    CheckUniqueNames(settings.hosts);
    settings.json = args.Has("json");
    settings.call = CallOptionsOf(args);
    settings.hostPeriodUnit = tools::PeriodUnitFromEnvironment();
    const std::string hopeless = ctl::HoldCannotPass(settings.hostPeriodUnit);
    if (!hopeless.empty()) throw tools::UsageError(hopeless);
    settings.progressMode = ctl::ChooseProgressMode(fileno(stderr), args.Has("quiet"));
    if (args.Has("copy-limit")) {
        settings.copyLimit = tools::ParseDuration(args.Required("copy-limit"), "--copy-limit",
                                                  std::chrono::milliseconds(1), std::chrono::hours(24 * 365));
    }
    if (settings.hosts.empty()) throw tools::UsageError("backup needs at least one host (--socket or --hosts)");

    RemoveLeftoversBeside(settings.outPath);
    // Everything that can be checked is checked before any host is held.
    const std::string problem = target->Check();
    if (!problem.empty()) {
        Fail(args, ctl::kBackupUsage, problem + "; nothing was announced");
        return metrics.Finish(ctl::kBackupUsage, "check_failed", nullptr, std::string());
    }

    if (g_interrupted.load()) {
        Fail(args, ctl::kBackupInterrupted, "interrupted; nothing was announced");
        return metrics.Finish(ctl::kBackupInterrupted, "interrupted", nullptr, std::string());
    }

    std::size_t abandoned = 0;
    nlohmann::json report;
    if (metrics.Wanted() || into.entry) settings.report = &report;
    int code = 0;
    std::string backupPath = settings.outPath;
    if (!into.entry) {
        code = ctl::RunBackup(settings, *target, g_interrupted, stdout, stderr, abandoned);
    } else {
        // The report is held back until the entry is in place, so that it
        // names the entry's paths, not the temporary ones.
        char* held = nullptr;
        std::size_t heldSize = 0;
        std::FILE* out = ::open_memstream(&held, &heldSize);
        if (out == nullptr) {
            return Fail(args, ctl::kBackupUsage, std::string("cannot hold the report: ") + std::strerror(errno));
        }
        code = ctl::RunBackup(settings, *target, g_interrupted, out, stderr, abandoned);
        std::fclose(out);
        std::string text(held != nullptr ? held : "", heldSize);
        std::free(held);
        const bool published = report.is_object() && report.contains("out") && report["out"].is_string();
        const std::string tempDir = into.entry->Path();
        if (published && (code == ctl::kBackupTaken || code == ctl::kBackupNotReleased)) {
            try {
                std::string json = report.dump(2);
                ReplaceAll(json, tempDir, into.finalDir);
                WriteReportFile(tempDir + "/" + ctl::kReportName, json + "\n");
                into.entry->Commit();
                backupPath = into.finalDir + "/" + into.leaf;
                ReplaceAll(text, tempDir, into.finalDir);
                report = nlohmann::json::parse(json);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s: the backup was not put into %s: %s\n", kProgram, repo.c_str(), e.what());
                code = ctl::kBackupCopyFailed;
            }
        }
        if (code != ctl::kBackupTaken && code != ctl::kBackupNotReleased) backupPath.clear();
        // Without a commit the temporary entry goes now (also before an
        // _Exit below, which runs no destructors).
        into.entry.reset();
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    // The backup's outcome is settled; a report that was lost changes only
    // the exit code.
    code = tools::SettleOutput(code, stdout, stderr, kProgram, "the report");
    if (metrics.Wanted()) {
        const bool published = report.is_object() && report.contains("out") && report["out"].is_string();
        code = metrics.Finish(code, report.value("result", std::string("failed")), report,
                              published && !backupPath.empty() ? backupPath : std::string());
    }
    std::fflush(stderr);
    // A host that never answered still has a call thread waiting on its
    // socket; ending the process closes those sockets.
    if (abandoned > 0) std::_Exit(code);
    return code;
}

// ---------------------------------------------------------------------------
// announce, clear

tools::CommandDef AnnounceDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.command = "announce";
    def.summary =
        "Announces a backup in the clock database, dated SECONDS ago (for trying\n"
        "things out; backup announces on its own). In an SQLite file it replaces any\n"
        "announcement; on PostgreSQL (--clock) it announces under a new backup id,\n"
        "which it prints, and is refused while another live announcement stands.";
    def.options = {
        {"db", 0, "PATH|DSN", "the clock database (this or --clock is required)"},
        kClockOption,
        {"ago", 0, "SECONDS", "date the announcement SECONDS back (default 0)"},
        kJsonOption,
    };
    def.exitCodes = {{0, "announced"},
                     {1, "the database could not take the announcement"},
                     {2, "bad arguments"},
                     {4, "on PostgreSQL: another live announcement stands"}};
    AddOutputExitCode(def);
    def.example = "dbbackupctl announce --db /srv/app.db --ago 590";
    return def;
}

// Announce on PostgreSQL: with a new backup id, refused while another live
// announcement stands, as the backup road announces.
int AnnouncePg(const tools::Args& args, const std::string& dsn, std::int64_t ago) {
    const std::string place = FrameUtil::DescribePgConnInfo(dsn);
    const std::string id = NewBackupId();
    try {
        tools::PgAnnounce(dsn, id, ago, kPgLiveForSeconds);
    } catch (const tools::PgAnnouncementConflict& e) {
        return Fail(args, ctl::kBackupBusy, "not announced in " + place + ": " + e.what());
    } catch (const tools::PgError& e) {
        return Fail(args, 1, "cannot announce in " + place + ": " + e.what());
    }
    if (args.Has("json")) {
        PrintJson({{"ok", true}, {"exit_code", 0}, {"database", place}, {"backup_id", id}, {"ago_seconds", ago}});
    } else {
        std::printf("backup %s announced in %s, dated %lld s ago\n", id.c_str(), place.c_str(),
                    static_cast<long long>(ago));
    }
    return 0;
}

int Announce(const tools::Args& args) {
    const std::int64_t ago = args.Int("ago", 0, 0, kMaxAgo);
    const std::string dsn = PgClockOf(args);
    if (!dsn.empty()) return AnnouncePg(args, dsn, ago);
    const std::string db = args.Required("db");
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::string error;
    if (FrameUtil::SqliteBackupClock::Announce(db, now - ago, std::string(), &error) != 0) {
        return Fail(args, 1, error);
    }
    if (args.Has("json")) {
        PrintJson({{"ok", true}, {"exit_code", 0}, {"database", db}, {"announced_at", now - ago}});
    } else {
        std::printf("backup announced in %s at unix %lld\n", db.c_str(), static_cast<long long>(now - ago));
    }
    return 0;
}

tools::CommandDef ClearDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.command = "clear";
    def.summary =
        "Clears the announcement in the clock database, whoever made it, and says\n"
        "whose backup it was: for an operator who must end a stale one. On\n"
        "PostgreSQL it also drops, and names, the replication slots that controllers\n"
        "which ended left there (a live controller's slot stays). With --out, also\n"
        "removes what backups to PATH left behind when their controller was killed\n"
        "(.NAME.copy-PID-* files, .NAME.partial-PID-* directories whose controller\n"
        "has ended; those of a running controller stay), and says so.";
    def.options = {{"db", 0, "PATH|DSN", "the clock database (this, --clock or --out is required)"},
                   kClockOption,
                   {"out", 'o', "PATH", "a backup's --out: remove what ended controllers left beside it"},
                   kJsonOption};
    def.exitCodes = {{0, "cleared, or there was none"}, {1, "the database could not be changed"}, {2, "bad arguments"}};
    AddOutputExitCode(def);
    def.example = "dbbackupctl clear --db /srv/app.db";
    return def;
}

int ClearPg(const tools::Args& args, const std::string& dsn) {
    const std::string place = FrameUtil::DescribePgConnInfo(dsn);
    std::optional<tools::PgAnnouncementRow> cleared;
    try {
        cleared = tools::PgClearAny(dsn);
    } catch (const tools::PgError& e) {
        return Fail(args, 1, "cannot clear the announcement in " + place + ": " + e.what());
    }
    // The replication slots that controllers which died left there.
    FrameUtil::PgSession session(dsn);
    std::string error;
    const std::vector<std::string> dropped = ctl::PgDropLeftoverSlots(session, error);
    if (!args.Has("json")) {
        for (const std::string& slot : dropped) {
            std::printf("dropped the replication slot %s in %s, left by a controller that ended\n", slot.c_str(),
                        place.c_str());
        }
    }
    if (!error.empty()) return Fail(args, 1, error);
    if (args.Has("json")) {
        nlohmann::json report = {{"ok", true}, {"exit_code", 0}, {"database", place}, {"dropped_slots", dropped}};
        report["cleared"] = cleared ? nlohmann::json{{"backup_id", cleared->backupId},
                                                     {"clock_seconds", cleared->ageSeconds}}
                                    : nlohmann::json(nullptr);
        PrintJson(report);
        return 0;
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
    if (args.Has("out")) {
        RemoveLeftoversBeside(args.Required("out"));
        if (!args.Has("db") && !args.Has("clock")) {
            if (args.Has("json")) PrintJson({{"ok", true}, {"exit_code", 0}, {"out", args.Required("out")}});
            return 0;
        }
    }
    const std::string dsn = PgClockOf(args);
    if (!dsn.empty()) return ClearPg(args, dsn);
    const std::string db = args.Required("db");
    FrameUtil::SqliteBackupClock::Announcement cleared;
    std::string error;
    if (FrameUtil::SqliteBackupClock::Clear(db, cleared, &error) != 0) return Fail(args, 1, error);
    if (args.Has("json")) {
        nlohmann::json report = {{"ok", true}, {"exit_code", 0}, {"database", db}};
        report["cleared"] = cleared.present ? nlohmann::json{{"backup_id", cleared.backupId},
                                                             {"announced_at", cleared.announcedAt},
                                                             {"clock_seconds", cleared.clock}}
                                            : nlohmann::json(nullptr);
        PrintJson(report);
        return 0;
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

// ---------------------------------------------------------------------------
// clean-env, cancel

tools::CommandDef CleanEnvDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.command = "clean-env";
    def.summary =
        "Asks one host for a clean environment and prints its answer (process id,\n"
        "process handle, result). The host answers once no unsuspended application\n"
        "function runs, or with the time-out 1207888202. --wait-limit defaults to 600\n"
        "plus one poll period of the hosts and one 3 s step.";
    def.options = {
        kOneSocketOption,
        WaitLimitOption("see above"),
        kHostUidOption,
        kTlsCertOption,
        kTlsKeyOption,
        kTlsCaOption,
        kJsonOption,
    };
    def.exitCodes = {{0, "the host is clean"}, {1, "it answered otherwise, or could not be asked"}, {2, "bad arguments"}};
    AddOutputExitCode(def);
    def.example = "dbbackupctl clean-env --socket /run/app/host1.sock --wait-limit 60";
    return def;
}

int CleanEnv(const tools::Args& args) {
    const std::string socket = args.Required("socket");
    const ctl::HoldLimits limits = ctl::ComputeHoldLimits(tools::PeriodUnitFromEnvironment());
    const std::chrono::milliseconds limit = WaitLimit(args, std::chrono::seconds(limits.giveUpClock));
    ovexctl::OvexControlClient client;
    ctl::CleanEnvAnswer answer;
    std::string error;
    if (!ctl::ConnectHost(client, socket, CallOptionsOf(args), std::min(limit, ctl::kQuickCallTimeout), error) ||
        !ctl::CallCleanEnv(client, limit, answer, error)) {
        return Fail(args, 1, "clean-environment on " + socket + " failed: " + error);
    }
    const int code = answer.result == ctl::kResultClean ? 0 : 1;
    if (args.Has("json")) {
        PrintJson({{"ok", code == 0},
                   {"exit_code", code},
                   {"socket", socket},
                   {"proc_id", answer.procId},
                   {"proc_handle", answer.procHandle},
                   {"result", answer.result},
                   {"result_text", ctl::DescribeResult(answer.result)}});
    } else {
        std::printf("proc id %lld, proc handle %lld, result %s\n", static_cast<long long>(answer.procId),
                    static_cast<long long>(answer.procHandle), ctl::DescribeResult(answer.result).c_str());
    }
    return code;
}

tools::CommandDef CancelDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.command = "cancel";
    def.summary = "Ends the backup on one host (cancel-clean-environment).";
    def.options = {
        kOneSocketOption,
        WaitLimitOption("10"),
        kHostUidOption,
        kTlsCertOption,
        kTlsKeyOption,
        kTlsCaOption,
        kJsonOption,
    };
    def.exitCodes = {{0, "cancel sent"}, {1, "the host could not be reached or answered an error"}, {2, "bad arguments"}};
    AddOutputExitCode(def);
    def.example = "dbbackupctl cancel --socket /run/app/host1.sock";
    return def;
}

int Cancel(const tools::Args& args) {
    const std::string socket = args.Required("socket");
    std::string error;
    if (!ctl::CallCancel(socket, CallOptionsOf(args), WaitLimit(args, ctl::kQuickCallTimeout), error)) {
        return Fail(args, 1, "cancel on " + socket + " failed: " + error);
    }
    if (args.Has("json")) {
        PrintJson({{"ok", true}, {"exit_code", 0}, {"socket", socket}, {"cancel", "sent"}});
    } else {
        std::printf("cancel sent to %s\n", socket.c_str());
    }
    return 0;
}

// ---------------------------------------------------------------------------
// status

tools::CommandDef StatusDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.command = "status";
    def.summary =
        "Tells, per host, whether it is reachable, whether it serves both backup\n"
        "commands (asked without running them) and which application functions run\n"
        "and which of them are suspended (from the host's function listing; an older\n"
        "host without it gets \"listing not available\"); with --db the backup clock,\n"
        "the announcement and the rows per host (on PostgreSQL the clock as the\n"
        "server computes it; --clock reads it from another database than --db,\n"
        "or alone). The hosts come from --socket and\n"
        "--hosts; with neither, from the file that DBBACKUPCTL_HOSTS names.\n" +
        std::string(kAddressHelp) + "\n"
        "\n"
        "--json prints one JSON object:\n"
        "  backup_clock   seconds since the announcement, -1 without one, null\n"
        "                 without --db (clock_error says why it could not be read)\n"
        "  announcement   {backup_id, age_s, announced_at}, or null\n"
        "  exit_code      the exit code\n"
        "  rows           {host: {rows, workers, last_written_at_ms}} (or rows_error)\n"
        "  hosts          [{name, socket, reachable, error, clean_env, cancel, listing,\n"
        "                 listing_error}]; clean_env and cancel: served, not registered\n"
        "                 or unexpected answer (null when unreachable); listing:\n"
        "                 {running, suspended, holding, omitted}, or null when the\n"
        "                 host gave none (listing_error says why)";
    def.options = {
        kSocketOption, kHostsOption, {"db", 0, "PATH|DSN", "the clock and application database"}, kClockOption,
        WaitLimitOption("10"), kHostUidOption, kTlsCertOption, kTlsKeyOption, kTlsCaOption, kJsonOption,
    };
    def.exitCodes = {
        {0, "every host reachable and serving both commands, the database read"},
        {1, "a host unreachable or not serving both commands, or no database"},
        {2, "bad arguments"},
    };
    AddOutputExitCode(def);
    def.example = "dbbackupctl status --socket host1=/run/app/host1.sock --db /srv/app.db --json";
    return def;
}

const char* ProbeText(ctl::Probe probe) {
    switch (probe) {
        case ctl::Probe::Registered:
            return "served";
        case ctl::Probe::NotRegistered:
            return "not registered";
        case ctl::Probe::Unreachable:
            return "unreachable";
        case ctl::Probe::Unexpected:
            break;
    }
    return "unexpected answer";
}

std::string Joined(const std::vector<std::string>& items) {
    if (items.empty()) return "none";
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// One host as status sees it; the text lines and the JSON object.
nlohmann::json HostStatus(const ctl::HostTarget& target, const ctl::CallOptions& options,
                          std::chrono::milliseconds limit, int& code) {
    nlohmann::json host = {{"name", target.label},  {"socket", target.socketPath}, {"reachable", false},
                           {"error", nullptr},      {"clean_env", nullptr},       {"cancel", nullptr},
                           {"listing", nullptr},    {"listing_error", nullptr}};
    std::string detail;
    const ctl::Probe cleanEnv = ctl::ProbeCommand(target.socketPath, ctl::kCleanEnvCode, options, limit, detail);
    if (cleanEnv == ctl::Probe::Unreachable) {
        host["error"] = detail;
        code = 1;
        return host;
    }
    host["reachable"] = true;
    const ctl::Probe cancel = ctl::ProbeCommand(target.socketPath, ctl::kCancelCleanEnvCode, options, limit, detail);
    host["clean_env"] = ProbeText(cleanEnv);
    host["cancel"] = ProbeText(cancel);
    if (cleanEnv != ctl::Probe::Registered || cancel != ctl::Probe::Registered) code = 1;
    ctl::FuncListing listing;
    std::string error;
    if (ctl::AskFuncListing(target.socketPath, options, limit, listing, error) == ctl::ListingStatus::Listed) {
        host["listing"] = ctl::ToJson(listing);
    } else {
        host["listing_error"] = error;
    }
    return host;
}

void PrintHostStatus(const nlohmann::json& host) {
    const std::string name = host["name"].get<std::string>() + " (" + host["socket"].get<std::string>() + ")";
    if (!host["reachable"].get<bool>()) {
        std::printf("%s: unreachable: %s\n", name.c_str(), host["error"].get<std::string>().c_str());
        return;
    }
    std::printf("%s: reachable; clean-environment %s, cancel %s\n", name.c_str(),
                host["clean_env"].get<std::string>().c_str(), host["cancel"].get<std::string>().c_str());
    const nlohmann::json& listing = host["listing"];
    if (listing.is_null()) {
        std::printf("  %s\n", host["listing_error"].get<std::string>().c_str());
        return;
    }
    std::printf("  running: %s\n", Joined(listing["running"].get<std::vector<std::string>>()).c_str());
    std::printf("  suspended: %s\n", Joined(listing["suspended"].get<std::vector<std::string>>()).c_str());
    if (listing["omitted"].get<std::int64_t>() > 0) {
        std::printf("  (%lld listing lines left out)\n", static_cast<long long>(listing["omitted"].get<std::int64_t>()));
    }
}

// The clock and the announcement on PostgreSQL, into report: the clock as
// the hosts read it (the server's clock), and whose backup it is.
void PgClockStatus(const std::string& dsn, nlohmann::json& report, int& code) {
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
        report["clock_error"] = error.empty() ? "status " + std::to_string(rc) + " from " + clock.Target() : error;
        code = 1;
        return;
    }
    report["backup_clock"] = row ? seconds : -1;
    if (row) report["announcement"] = {{"backup_id", row->backupId}, {"age_s", seconds}, {"announced_at", nullptr}};
}

// The rows per host of a PostgreSQL database, into report, as DbStatus
// gives them.
void PgRowsStatus(const std::string& dsn, nlohmann::json& report, int& code) {
    FrameUtil::PgSession session(dsn);
    FrameUtil::PgResult result = session.Exec(
        "SELECT host, count(*), count(DISTINCT worker), coalesce(max(written_at), 0) FROM work_rows "
        "GROUP BY host ORDER BY host");
    if (!result) {
        report["rows_error"] = session.Error();
        code = 1;
        return;
    }
    nlohmann::json rows = nlohmann::json::object();
    for (int i = 0; i < PQntuples(result.get()); ++i) {
        rows[PQgetvalue(result.get(), i, 0)] = {{"rows", std::atoll(PQgetvalue(result.get(), i, 1))},
                                                {"workers", std::atoll(PQgetvalue(result.get(), i, 2))},
                                                {"last_written_at_ms", std::atoll(PQgetvalue(result.get(), i, 3))}};
    }
    report["rows"] = rows;
}

// The clock, the announcement and the rows of the database, into report.
void DbStatus(const std::string& db, nlohmann::json& report, int& code) {
    FrameUtil::SqliteBackupClock::Announcement announcement;
    std::string error;
    if (FrameUtil::SqliteBackupClock::ReadAnnouncement(db, announcement, &error) != 0) {
        report["clock_error"] = error;
        code = 1;
    } else {
        report["backup_clock"] = announcement.present ? nlohmann::json(announcement.clock) : nlohmann::json(-1);
        if (announcement.present) {
            report["announcement"] = {{"backup_id", announcement.backupId},
                                      {"age_s", announcement.clock},
                                      {"announced_at", announcement.announcedAt}};
        }
    }
    nlohmann::json rows = nlohmann::json::object();
    try {
        tools::SqliteDb database(db, SQLITE_OPEN_READONLY, 2000);
        tools::SqliteStmt query(database,
                                "SELECT host, COUNT(*), COUNT(DISTINCT worker), MAX(written_at) FROM work_rows "
                                "GROUP BY host ORDER BY host");
        while (query.Step()) {
            rows[query.ColumnText(0)] = {{"rows", query.ColumnInt(1)},
                                         {"workers", query.ColumnInt(2)},
                                         {"last_written_at_ms", query.ColumnInt(3)}};
        }
        report["rows"] = rows;
    } catch (const std::exception& e) {
        report["rows_error"] = e.what();
        code = 1;
    }
}

void PrintDbStatus(const nlohmann::json& report) {
    if (report.contains("clock_error")) {
        std::printf("backup clock: unreadable: %s\n", report["clock_error"].get<std::string>().c_str());
    } else if (report["announcement"].is_null()) {
        std::printf("backup clock: -1 (no backup announced)\n");
    } else {
        const nlohmann::json& a = report["announcement"];
        const std::string id = a["backup_id"].get<std::string>();
        std::printf("backup clock: %lld s since the announcement of backup %s\n",
                    static_cast<long long>(a["age_s"].get<std::int64_t>()),
                    id.empty() ? "without an id" : id.c_str());
    }
    if (report.contains("rows_error")) {
        std::printf("rows: %s\n", report["rows_error"].get<std::string>().c_str());
    } else if (report.contains("rows")) {
        for (const auto& entry : report["rows"].items()) {
            const nlohmann::json& host = entry.value();
            std::printf("rows of %s: %lld from %lld worker(s), last written at unix ms %lld\n", entry.key().c_str(),
                        static_cast<long long>(host["rows"].get<std::int64_t>()),
                        static_cast<long long>(host["workers"].get<std::int64_t>()),
                        static_cast<long long>(host["last_written_at_ms"].get<std::int64_t>()));
        }
    }
}

int Status(const tools::Args& args) {
    const std::vector<ctl::HostTarget> targets = Targets(args);
    if (targets.empty() && !args.Has("db") && !args.Has("clock")) {
        throw tools::UsageError("status needs --socket, --hosts, --db or --clock");
    }
    const ctl::CallOptions options = CallOptionsOf(args);
    const std::chrono::milliseconds limit = WaitLimit(args, ctl::kQuickCallTimeout);
    int code = 0;
    nlohmann::json report = {{"backup_clock", nullptr}, {"announcement", nullptr}, {"hosts", nlohmann::json::array()}};
    // Every host at once (HostPool.h); each makes three calls of at most
    // limit. Shared with the calls, which may outlive the command.
    auto hosts = std::make_shared<std::vector<nlohmann::json>>(targets.size());
    auto codes = std::make_shared<std::vector<int>>(targets.size(), 0);
    const ctl::PoolRun run = ctl::RunPool(
        targets.size(), ctl::kPoolThreads, std::chrono::steady_clock::now() + 3 * limit + std::chrono::seconds(1),
        g_interrupted, [hosts, codes, targets, options, limit](std::size_t i) {
            (*hosts)[i] = HostStatus(targets[i], options, limit, (*codes)[i]);
        });
    if (run.stopped) {
        std::fprintf(stderr, "dbbackupctl: interrupted\n");
        std::fflush(stdout);
        std::_Exit(ctl::kBackupInterrupted);
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!run.finished[i]) {
            report["hosts"].push_back({{"name", targets[i].label}, {"socket", targets[i].socketPath},
                                       {"reachable", false}, {"error", "no answer in time"}, {"clean_env", nullptr},
                                       {"cancel", nullptr}, {"listing", nullptr}, {"listing_error", nullptr}});
            code = 1;
            continue;
        }
        report["hosts"].push_back((*hosts)[i]);
        if ((*codes)[i] != 0) code = (*codes)[i];
    }
    const std::string pgClock = PgClockOf(args);
    if (!pgClock.empty()) PgClockStatus(pgClock, report, code);
    if (args.Has("db") && ctl::IsPgAddress(args.Required("db"))) {
        PgRowsStatus(args.Required("db"), report, code);
    } else if (args.Has("db")) {
        if (!pgClock.empty()) throw tools::UsageError("--clock DSN needs a PostgreSQL --db, or none");
        DbStatus(args.Required("db"), report, code);
    }
    if (g_interrupted.load()) {
        std::fprintf(stderr, "dbbackupctl: interrupted\n");
        if (args.Has("json")) PrintJson(FailureJson(ctl::kBackupInterrupted, "interrupted"));
        std::fflush(stdout);
        std::_Exit(ctl::kBackupInterrupted);
    }
    const bool dbShown = args.Has("db") || !pgClock.empty();
    if (args.Has("json")) {
        report["exit_code"] = code;
        std::printf("%s\n", tools::DumpJson(report).c_str());
    } else {
        for (const nlohmann::json& host : report["hosts"]) PrintHostStatus(host);
        if (dbShown) PrintDbStatus(report);
    }
    // A host that never answered still has a call waiting on its socket;
    // ending the process closes it.
    if (run.stillRunning > 0) {
        code = tools::SettleOutput(code, stdout, stderr, kProgram, "the output");
        std::fflush(stderr);
        std::_Exit(code);
    }
    return code;
}

// ---------------------------------------------------------------------------
// verify

tools::CommandDef VerifyDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.command = "verify";
    def.summary =
        "Checks a backup against the manifest beside it (BACKUP.manifest.json): the\n"
        "size and SHA-256 of the file, SQLite's integrity check, and the rows of every\n"
        "table. Runs every check it can and tells each result. The backup and the\n"
        "manifest must be regular files, not symbolic links, and the manifest must\n"
        "name the backup it was written for. A PostgreSQL backup (a directory) is\n"
        "checked with pg_verifybackup, and with --verify=restore also restored on a\n"
        "scratch server to its restore point, where the rows must equal the manifest's.\n"
        "With --repo (or DBBACKUPCTL_REPO and no BACKUP), every entry of the repository\n"
        "is verified, or the newest with --latest: one line each (a JSON array with\n"
        "--json); a damaged entry is a failure.";
    def.options = {kJsonOption,
                   kMetricsFileOption,
                   {"repo", 0, "DIR", "verify the entries of the repository DIR"},
                   {"latest", 0, "", "with --repo: only the newest entry"},
                   {"verify", 0, "restore", "PostgreSQL: also restore a copy on a scratch server (needs room for it)"},
                   {"db", 0, "DSN", "PostgreSQL restore check: the database name and login to count with"}};
    def.positionals = {"[BACKUP]"};
    def.exitCodes = {
        {0, "every check ran and agreed with the manifest (for every entry)"},
        {1, "a check disagreed, or a backup, its manifest or an entry is missing or damaged"},
        {2, "bad arguments"},
    };
    def.environment = {{"DBBACKUP_PG_BINDIR", "where pg_verifybackup, postgres and pg_ctl are"},
                       {"DBBACKUPCTL_REPO", "the repository without BACKUP or --repo"}};
    AddOutputExitCode(def);
    def.example = "dbbackupctl verify /backup/app.db";
    return def;
}

int VerifyRepository(const tools::Args& args, const std::string& repo, const ctl::VerifyOptions& options) {
    const MetricsRecorder metrics(args, "verify");
    std::vector<ctl::EntryVerification> results;
    try {
        results = ctl::VerifyRepository(repo, args.Has("latest"), options);
    } catch (const ctl::RepositoryError& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return metrics.Finish(1, "failed", nullptr, "");
    }
    bool ok = true;
    nlohmann::json array = nlohmann::json::array();
    for (const ctl::EntryVerification& result : results) {
        ok = ok && result.outcome.ok;
        if (args.Has("json")) {
            array.push_back(ctl::EntryVerificationJson(result));
            continue;
        }
        std::string line = result.name + " " + (result.kind.empty() ? "?" : result.kind) + " " +
                           (result.outcome.ok ? "verified" : "NOT verified");
        for (const std::string& problem : result.outcome.problems) line += "; " + problem;
        std::printf("%s\n", line.c_str());
    }
    if (args.Has("json")) {
        std::printf("%s\n", tools::DumpJson(array).c_str());
    } else if (results.empty()) {
        std::printf("%s: no entries\n", repo.c_str());
    }
    const int code = tools::SettleOutput(ok ? 0 : 1, stdout, stderr, kProgram, "the output");
    return metrics.Finish(code, ok ? "ok" : "failed", nullptr, "");
}

int Verify(const tools::Args& args) {
    ctl::VerifyOptions options;
    const std::string verify = args.Value("verify", "");
    if (args.Has("verify") && verify != "restore") throw tools::UsageError("--verify takes restore");
    options.restoreCheck = verify == "restore";
    options.dbConnInfo = args.Value("db", "");
    if (const char* binDir = std::getenv("DBBACKUP_PG_BINDIR")) options.binDir = binDir;
    options.interrupt = &g_interrupted;

    const char* repoVariable = std::getenv(ctl::kRepoVariable);
    if (args.Has("repo") && !args.Positionals().empty()) throw tools::UsageError("give BACKUP or --repo, not both");
    if (args.Has("repo")) return VerifyRepository(args, args.Required("repo"), options);
    if (args.Positionals().empty()) {
        if (repoVariable != nullptr && *repoVariable != '\0') return VerifyRepository(args, repoVariable, options);
        throw tools::UsageError("missing argument BACKUP (or --repo)");
    }
    if (args.Has("latest")) throw tools::UsageError("--latest needs --repo");

    const MetricsRecorder metrics(args, "verify");
    const std::string backup = args.Positionals().at(0);
    const ctl::VerifyOutcome outcome = ctl::VerifyAnyBackup(backup, options);
    if (args.Has("json")) {
        const nlohmann::json report = {{"backup", backup},
                                       {"manifest", ctl::ManifestPath(backup)},
                                       {"ok", outcome.ok},
                                       {"exit_code", outcome.ok ? 0 : 1},
                                       {"passed", outcome.passed},
                                       {"problems", outcome.problems}};
        std::printf("%s\n", tools::DumpJson(report).c_str());
    } else {
        for (const std::string& line : outcome.passed) std::printf("ok: %s\n", line.c_str());
        for (const std::string& line : outcome.problems) std::printf("FAILED: %s\n", line.c_str());
        std::printf("%s: %s\n", backup.c_str(), outcome.ok ? "verified" : "NOT verified");
    }
    const int code = tools::SettleOutput(outcome.ok ? 0 : 1, stdout, stderr, kProgram, "the output");
    return metrics.Finish(code, outcome.ok ? "ok" : "failed", nullptr, backup);
}

// ---------------------------------------------------------------------------
// restore

tools::CommandDef RestoreDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.command = "restore";
    def.summary =
        "Restores a backup to a new path that must not exist; on any failure\n"
        "nothing is left at --to. The backup is a path, or an entry of the\n"
        "repository --repo (or DBBACKUPCTL_REPO) named as 'list' shows it, or with\n"
        "--latest the newest entry that is whole and was verified when it was taken\n"
        "(newer ones that are damaged or unverified are passed over and named). An\n"
        "entry that is damaged, unfinished or has a damaged manifest is refused.\n"
        "An SQLite backup is checked against its manifest as 'dbbackupctl verify'\n"
        "does, then copied to the file --to (mode 0600, fsynced with its directory),\n"
        "compared with the manifest's SHA-256 before it appears there. A PostgreSQL\n"
        "backup directory is checked (its recovery settings, pg_verifybackup) and\n"
        "copied to the directory --to (mode 0700, every file fsynced; as root owned\n"
        "by postgres): a server started on it recovers to the backup's restore point\n"
        "and promotes. With --start that server is started at once (as root as\n"
        "postgres): on its own socket directory under /tmp (mode 0700) with the port\n"
        "--port naming the socket, no TCP listener, trust for that socket only and\n"
        "no archiving; its recovery is awaited and its rows are counted in the --db\n"
        "database and compared with the manifest's. It is then left running,\n"
        "detached, with its log in --to/dbbackupctl-server.log, and the report says\n"
        "how to reach and stop it; with --check-only it is stopped again. Either way\n"
        "--to holds the backup's clean point: see the README's Restore section for\n"
        "bringing the hosts back on it.";
    def.options = {{"to", 0, "PATH", "the new database file or data directory (required; never replaced)"},
                   {"repo", 0, "DIR", "BACKUP names an entry of the repository DIR (default: $DBBACKUPCTL_REPO)"},
                   {"latest", 0, "", "restore the repository's newest whole, verified entry"},
                   {"start", 0, "", "PostgreSQL: start a server on --to, await its recovery, check its rows"},
                   {"port", 0, "N", "with --start: the port naming its socket (default 5432)"},
                   {"check-only", 0, "", "with --start: stop the server again once it is checked"},
                   {"db", 0, "DSN", "with --start: the database name and login to count the rows with"},
                   kJsonOption};
    def.positionals = {"[BACKUP|ENTRY]"};
    def.exitCodes = {
        {0, "restored (with --start: recovered, the rows equal the manifest's)"},
        {1, "the backup is not verified, the entry is unknown or damaged, --to exists or cannot be written, or the "
            "started server failed"},
        {2, "bad arguments (--start with an SQLite backup, too)"},
        {130, "interrupted; nothing is left at --to"},
    };
    def.environment = {{"DBBACKUPCTL_REPO", "the repository of ENTRY and --latest without --repo"},
                       {"DBBACKUP_PG_BINDIR", "where pg_verifybackup, postgres and pg_ctl are"}};
    AddOutputExitCode(def);
    def.example = "dbbackupctl restore --repo /backup/repo --latest --to /srv/app/app.db";
    return def;
}

// The server of restore --start in the report.
nlohmann::json StartedServerJson(const ctl::PgStartedServer& server) {
    auto orNull = [](const std::string& text) { return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text); };
    return {{"running", server.running},
            {"pid", server.running ? nlohmann::json(server.pid) : nlohmann::json(nullptr)},
            {"port", server.port},
            {"socket_directory", server.socketDir},
            {"data_directory", server.dataDir},
            {"log_file", orNull(server.logFile)},
            {"stop_command", orNull(server.stopCommand)},
            {"rows", server.rows}};
}

int Restore(const tools::Args& args) {
    const bool latest = args.Has("latest");
    const bool start = args.Has("start");
    const std::string named = args.Positionals().empty() ? std::string() : args.Positionals().at(0);
    if (latest && !named.empty()) throw tools::UsageError("give BACKUP or --latest, not both");
    if (!latest && named.empty()) throw tools::UsageError("missing argument BACKUP (or ENTRY, or --latest)");
    const std::string to = args.Value("to", "");
    if (to.empty()) throw tools::UsageError("--to is required");
    const bool repoGiven = args.Has("repo");
    std::string repo = repoGiven ? args.Required("repo") : std::string();
    if (repoGiven && repo.empty()) throw tools::UsageError("--repo: an empty path");
    if (!repoGiven) {
        const char* fromEnv = std::getenv(ctl::kRepoVariable);
        if (fromEnv != nullptr) repo = fromEnv;
    }
    if (latest && repo.empty()) throw tools::UsageError("--latest needs --repo (or DBBACKUPCTL_REPO)");
    for (const char* option : {"port", "check-only", "db"}) {
        if (args.Has(option) && !start) throw tools::UsageError(std::string("--") + option + " needs --start");
    }
    ctl::PgStartOptions startOptions;
    startOptions.start = start;
    startOptions.checkOnly = args.Has("check-only");
    startOptions.port = static_cast<int>(args.Int("port", 5432, 1, 65535));
    startOptions.dbConnInfo = args.Value("db", "");
    startOptions.interrupt = &g_interrupted;

    ctl::RestoreSource source;
    try {
        source = ctl::FindRestoreSource(named, repo, repoGiven, latest);
    } catch (const ctl::RepositoryError& e) {
        return Fail(args, 1, std::string(e.what()) + "; nothing was restored");
    }
    const std::string& backup = source.backup;
    struct stat st;
    const bool pg = ::lstat(backup.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (start && !pg) throw tools::UsageError("--start is for PostgreSQL backups; " + backup + " is not one");
    if (!args.Has("json")) {
        if (!source.entry.empty()) std::printf("entry %s of %s: %s\n", source.entry.c_str(), source.repo.c_str(),
                                               backup.c_str());
        for (const std::string& line : source.passedOver) std::printf("passed over: %s\n", line.c_str());
    }

    ctl::RestoreOutcome outcome;
    ctl::PgRestoreOutcome pgOutcome;
    if (pg) {
        const char* binDir = std::getenv("DBBACKUP_PG_BINDIR");
        pgOutcome = ctl::RestorePgBackup(backup, to, binDir != nullptr ? binDir : "", startOptions);
        outcome.ok = pgOutcome.ok;
        outcome.verify.passed = pgOutcome.passed;
        outcome.problems = pgOutcome.problems;
    } else {
        outcome = ctl::RestoreSqliteBackup(backup, to, &g_interrupted);
    }
    const bool interrupted = !outcome.ok && (pgOutcome.interrupted || g_interrupted.load());
    const int code = outcome.ok ? 0 : interrupted ? 130 : 1;
    std::string error;
    for (const std::string& problem : outcome.problems) error += (error.empty() ? "" : "; ") + problem;

    if (args.Has("json")) {
        nlohmann::json report = {{"backup", backup},
                                 {"entry", source.entry.empty() ? nlohmann::json(nullptr) : nlohmann::json(source.entry)},
                                 {"repository", source.entry.empty() ? nlohmann::json(nullptr) : nlohmann::json(source.repo)},
                                 {"passed_over", source.passedOver},
                                 {"to", to},
                                 {"kind", pg ? "postgresql" : "sqlite"},
                                 {"ok", outcome.ok},
                                 {"exit_code", code},
                                 {"passed", outcome.verify.passed},
                                 {"problems", outcome.problems}};
        if (!outcome.ok) {
            report["error"] = error;
            std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        }
        if (pg) {
            report["restore_point"] = pgOutcome.restorePoint;
            report["server"] = pgOutcome.started ? StartedServerJson(pgOutcome.server) : nlohmann::json(nullptr);
        } else if (outcome.ok) {
            report["size"] = outcome.bytes;
            report["sha256"] = outcome.sha256;
        }
        std::printf("%s\n", tools::DumpJson(report).c_str());
    } else {
        for (const std::string& line : outcome.verify.passed) std::printf("ok: %s\n", line.c_str());
        for (const std::string& line : outcome.problems) std::printf("FAILED: %s\n", line.c_str());
        const ctl::PgStartedServer& server = pgOutcome.server;
        if (!outcome.ok) {
            std::printf("%s: NOT restored; nothing was created at %s\n", backup.c_str(), to.c_str());
        } else if (!pg) {
            std::printf("%s: restored to %s (%lld bytes, SHA-256 %s)\n", backup.c_str(), to.c_str(),
                        static_cast<long long>(outcome.bytes), outcome.sha256.c_str());
        } else if (!pgOutcome.started) {
            std::printf("%s: restored to %s; start a server on it (pg_ctl -D %s start) and it recovers to the "
                        "restore point %s and promotes\n",
                        backup.c_str(), to.c_str(), to.c_str(), pgOutcome.restorePoint.c_str());
        } else if (!server.running) {
            std::printf("%s: restored to %s; a server started on it recovered to the restore point %s with the "
                        "manifest's rows and was stopped again (pg_ctl -D %s start starts it with the backup's "
                        "own settings)\n",
                        backup.c_str(), to.c_str(), pgOutcome.restorePoint.c_str(), to.c_str());
        } else {
            std::printf("%s: restored to %s; its server recovered to the restore point %s with the manifest's rows "
                        "and runs: pid %lld, port %d, socket directory %s (psql -h %s -p %d), log %s\n"
                        "stop it with: %s\n",
                        backup.c_str(), to.c_str(), pgOutcome.restorePoint.c_str(),
                        static_cast<long long>(server.pid), server.port, server.socketDir.c_str(),
                        server.socketDir.c_str(), server.port, server.logFile.c_str(), server.stopCommand.c_str());
        }
    }
    return tools::SettleOutput(code, stdout, stderr, kProgram, "the output");
}

// ---------------------------------------------------------------------------
// The program

struct Command {
    tools::CommandDef (*def)();
    int (*run)(const tools::Args&);
    // The command looks at g_interrupted in every phase and ends with 130
    // itself (after releasing what it holds); the others end at once.
    bool endsItselfOnStop;
};

// In the order of the help.
const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {BackupDef, Backup, true},  {StatusDef, Status, true},      {VerifyDef, Verify, false},
        {RestoreDef, Restore, true},
        {AnnounceDef, Announce, false}, {ClearDef, Clear, false}, {CleanEnvDef, CleanEnv, false},
        {CancelDef, Cancel, false},     {ctl::ListDef, ctl::List, false}, {ctl::ForgetDef, ctl::Forget, false},
    };
    return commands;
}

tools::CommandDef ProgramDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.positionals = {"COMMAND", "[OPTIONS]"};
    def.summary =
        "The controller of coordinated database backups: it talks to the hosts only\n"
        "through their control sockets.\n"
        "\n"
        "commands:\n"
        "  backup      the whole backup road across the hosts\n"
        "  status      the hosts (reachable, commands served, running and suspended\n"
        "              functions), the backup clock and the announcement\n"
        "  verify      check a backup against its manifest\n"
        "  restore     restore a backup or an entry of a repository to a new file or\n"
        "              data directory\n"
        "  announce    announce a backup by hand\n"
        "  clear       clear the announcement, whoever made it\n"
        "  clean-env   ask one host for a clean environment\n"
        "  cancel      end the backup on one host\n"
        "  list        the entries of a repository of backups\n"
        "  forget      remove the entries of a repository that no retention rule keeps\n"
        "\n"
        "'dbbackupctl COMMAND --help' tells a command's options, exit codes and an\n"
        "example.\n"
        "\n"
        "Every command takes --json (-j): one JSON object on stdout, with exit_code\n"
        "in it. A usage error or a failure of a command given --json prints one too:\n"
        "{\"ok\": false, \"exit_code\": N, \"error\": \"...\"}, the error also on stderr.";
    def.environment = {
        {"DBBACKUPCTL_HOSTS", "the hosts file without --socket and --hosts"},
        {"DBBACKUPCTL_TLS_CERT", "own certificate when no --tls-cert is given"},
        {"DBBACKUPCTL_TLS_KEY", "its key when no --tls-key is given"},
        {"DBBACKUPCTL_TLS_CA", "CA of the hosts when no --tls-ca is given"},
        {"DBBACKUP_LOGTASK_PERIOD_UNIT_MS", "the hosts' poll period unit, ms (default 1000)"},
        {"DBBACKUP_CREDENTIALS_FILE", "PostgreSQL logins, database:user:password lines"},
        {"PGPASSWORD, PGPASSFILE", "PostgreSQL passwords, as libpq reads them"},
        {"PATH", "searched for pg_basebackup and pg_verifybackup"},
        {"DBBACKUPCTL_REPO", "the repository of list, forget, verify and restore without --repo"},
    };
    def.files = {
        {"--hosts FILE", "hosts, one NAME=ADDRESS a line, # comments"},
        {"OUT.manifest.json", "the manifest of an SQLite backup at OUT"},
        {"OUT/backup_manifest", "the manifest of a PostgreSQL backup at OUT"},
        {"--tls-key PATH", "the controller's TLS key, mode 0600"},
    };
    def.options = {kBashCompletionOption};
    def.exitCodes = {{0, "help, version or completion script shown"}, {2, "no command, or an unknown one"}};
    def.example = "dbbackupctl backup --help";
    return def;
}

// The program's own options (help, version) when no command comes first.
int RunProgramOptions(const std::vector<std::string>& argv, std::FILE* err) {
    const tools::CommandDef shown = ProgramDef();
    tools::CommandDef parsed = shown;
    parsed.positionals.clear();
    int exitCode = 0;
    // Help and version are answered with the program's help text; anything
    // else is a usage error that points there.
    try {
        const tools::Args args(parsed, argv);
        if (args.HelpRequested()) {
            std::fputs(tools::FormatHelp(shown).c_str(), stdout);
            return 0;
        }
        if (args.VersionRequested()) {
            tools::PrintVersion(stdout, kProgram);
            return 0;
        }
        if (args.Has("bash-completion")) {
            std::vector<tools::CommandDef> commands;
            for (const Command& command : Commands()) commands.push_back(command.def());
            std::fputs(tools::FormatBashCompletion(shown, commands).c_str(), stdout);
            return 0;
        }
        exitCode = tools::ReportUsageError(shown, tools::UsageError("missing command"), err);
    } catch (const tools::UsageError& e) {
        exitCode = tools::ReportUsageError(shown, e, err);
    }
    return exitCode;
}

// Whether a command line asks for --json (or -j), for the usage errors
// found while it is parsed. A "--json" in the place of the value of the
// option before it ("-o --json") is that option's missing value, not a
// request.
bool WantsJson(const tools::CommandDef& def, const std::vector<std::string>& words) {
    bool valueNext = false;
    for (const std::string& word : words) {
        if (word == "--") break;
        if (valueNext) {
            valueNext = false;
            continue;
        }
        if (word == "--json" || word == "-j") return true;
        for (const tools::OptionDef& option : def.options) {
            if (option.valueName.empty()) continue;
            if (word == "--" + option.name || (option.shortName != 0 && word == std::string("-") + option.shortName)) {
                valueNext = true;
            }
        }
    }
    return false;
}

// Runs parse (which writes a usage error to the stream it is given) with
// that stream in memory, then passes the text on to stderr and, when the
// command line asks for JSON and parse returned the usage exit code, prints
// it as one JSON object as well.
template <class Parse>
int WithUsageErrorAsJson(bool json, Parse parse) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* err = open_memstream(&text, &size);
    if (err == nullptr) return parse(stderr);
    const int code = parse(err);
    std::fclose(err);
    const std::string line(text, size);
    std::free(text);
    std::fputs(line.c_str(), stderr);
    if (json && code == tools::kUsageExitCode && !line.empty()) {
        PrintJson(FailureJson(code, line.substr(0, line.find('\n'))));
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    tools::GuardStandardStreams();
    signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty() || (words[0].size() > 1 && words[0][0] == '-')) {
        const int code = WithUsageErrorAsJson(WantsJson(ProgramDef(), words),
                                              [&](std::FILE* err) { return RunProgramOptions(words, err); });
        return tools::SettleOutput(code, stdout, stderr, kProgram, "the help");
    }
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    for (const Command& command : Commands()) {
        const tools::CommandDef def = command.def();
        if (def.command != words[0]) continue;
        const bool json = WantsJson(def, rest);
        std::optional<tools::Args> args;
        const int parsed = WithUsageErrorAsJson(json, [&](std::FILE* err) {
            int exitCode = 0;
            args = tools::ParseCommandLine(def, rest, stdout, err, exitCode);
            return exitCode;
        });
        if (!args) return tools::SettleOutput(parsed, stdout, stderr, kProgram, "the help");
        try {
            HandleStopSignals(command.endsItselfOnStop ? OnStopSignal : OnStopSignalExit);
            return tools::SettleOutput(command.run(*args), stdout, stderr, kProgram, "the output");
        } catch (const tools::UsageError& e) {
            const int code = tools::ReportUsageError(def, e, stderr);
            if (args->Has("json")) PrintJson(FailureJson(code, tools::UsageLine(def, e.what())));
            return tools::SettleOutput(code, stdout, stderr, kProgram, "the output");
        } catch (const std::exception& e) {
            // A failure no command foresaw still ends the command with a
            // message, not an abort.
            const int code = Fail(*args, 1, e.what());
            return tools::SettleOutput(code, stdout, stderr, kProgram, "the output");
        }
    }
    return WithUsageErrorAsJson(WantsJson(ProgramDef(), rest), [&](std::FILE* err) {
        return tools::ReportUsageError(ProgramDef(), tools::UsageError("unknown command " + words[0]), err);
    });
}
