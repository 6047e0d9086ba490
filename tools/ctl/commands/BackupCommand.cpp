/*
 * Runs the backup command from its arguments to its exit code. The destination is settled first,
 * either --out or a temporary entry in a locked repository, because the target is built around
 * that path; then the settings are read and the target is checked, and only after that does
 * RunBackup announce and hold hosts. For a repository the report is held in memory until the entry
 * is committed, so that it can name the final paths. The json report links the run, the commit and
 * the metrics, and the exit code is adjusted along the way.
 */
#include "tools/ctl/commands/Commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/frameutil/PgSession.h"
#include "tools/common/Args.h"
#include "tools/common/Environment.h"
#include "tools/common/Output.h"
#include "tools/ctl/BackupRun.h"
#include "tools/ctl/BackupTarget.h"
#include "tools/ctl/HoldCheck.h"
#include "tools/ctl/Progress.h"
#include "tools/ctl/Repository.h"
#include "tools/ctl/commands/CommandHelpers.h"

namespace cli {

tools::CommandDef BackupDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.command = "backup";
    // Neighbouring literals are joined by the compiler, and the end of the hold is spliced in from
    // ctl::kHoldEndsClock, so that number in the help follows the constant.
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
        "3 s step below " + std::to_string(ctl::kHoldEndsClock) +
        " while the snapshot is taken, and the wait ends once the\n"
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
        "in the repository. Holding the lock, the backup first removes what killed\n"
        "writers left there (see 'dbbackupctl list': LEFTOVER).\n"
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
        {ctl::kExitOk, "backup taken, verified, its manifest written; every host released"},
        {ctl::kExitFailed, "a host answered the time-out, did not answer or could not be asked"},
        {ctl::kExitUsage, "bad arguments, or a check before the announcement failed"},
        {ctl::kExitCopyFailed, "the copy failed, failed its checks, or its manifest was not written"},
        {ctl::kExitBusy, "another backup is announced, or another writer holds --repo; nothing was announced or sent"},
        {ctl::kExitNotReleased, "backup taken, but not every host could be released (with --repo: in its entry)"},
        {ctl::kExitLapsed, "the hold may have lapsed; no backup"},
        {ctl::kExitInterrupted, "interrupted"},
    };
    AddOutputExitCode(def);
    def.example = "dbbackupctl backup --db /srv/app.db -o /backup/app.db --hosts hosts --json";
    return def;
}

namespace {

// The database to back up and where its clock is, from --db, --clock-db
// and --clock. backupId names what the target makes before the
// announcement (on PostgreSQL its replication slot).
std::unique_ptr<ctl::BackupTarget> TargetOf(const tools::Args& args, const std::string& outPath,
                                            const std::string& backupId) {
    const std::string db = args.Required("db");
    // The form of --db decides the kind of target, and each branch rejects the other kind's
    // options, so a misplaced --clock-db or --verify is a usage error instead of being ignored.
    if (ctl::IsPgAddress(db)) {
        if (args.Has("clock-db")) throw tools::UsageError("a PostgreSQL --db takes its clock with --clock DSN");
        std::string error;
        if (!FrameUtil::CheckPgConnInfo(db, error)) throw tools::UsageError("--db: " + error);
        const std::string verify = args.Value("verify", "");
        if (!verify.empty() && verify != "restore") throw tools::UsageError("--verify takes restore");
        // getenv gives null for an unset variable, which must not be turned into a std::string, so
        // it becomes an empty path below.
        const char* binDir = std::getenv("DBBACKUP_PG_BINDIR");
        return ctl::MakePgTarget(db, PgClockOf(args), outPath, binDir != nullptr ? binDir : "", verify == "restore",
                                 backupId);
    }
    if (args.Has("verify")) throw tools::UsageError("--verify=restore needs a PostgreSQL --db");
    if (args.Has("clock")) throw tools::UsageError("--clock DSN needs a PostgreSQL --db (an SQLite one takes --clock-db)");
    // Without --clock-db the announcement goes into the database that is being copied.
    return ctl::MakeSqliteTarget(db, args.Value("clock-db", db), outPath);
}

// The repository of a backup: --repo, else DBBACKUPCTL_REPO when --out is
// not given; empty for a backup to --out.
std::string RepoOf(const tools::Args& args) {
    if (args.Has("repo")) {
        if (args.Has("out")) throw tools::UsageError("give --out or --repo, not both");
        const std::string repo = args.Required("repo");
        // An empty path must be refused here, because an empty result of this function means a
        // backup to --out.
        if (repo.empty()) throw tools::UsageError("--repo: an empty path");
        return repo;
    }
    // Tested before the environment, so an explicit --out wins over DBBACKUPCTL_REPO, while --repo
    // and --out together are an error.
    if (args.Has("out")) return std::string();
    const char* fromEnv = std::getenv("DBBACKUPCTL_REPO");
    // A variable that is set but empty counts as unset and leads to the usage error.
    if (fromEnv != nullptr && fromEnv[0] != '\0') return fromEnv;
    throw tools::UsageError("backup needs --out PATH or --repo DIR (or DBBACKUPCTL_REPO)");
}

// What a backup into a repository holds while it runs: the lock, and the
// entry being built.
struct RepoBackup {
    std::unique_ptr<ctl::RepositoryLock> lock;
    // Declared after lock on purpose of order: members are destroyed in reverse, so the entry goes
    // while the repository is still locked.
    std::unique_ptr<ctl::NewEntry> entry;
    std::string finalDir;  // where the entry goes on commit
    std::string leaf;      // the backup's name inside the entry
};

// Replaces every occurrence of from in text with to.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // An empty search text is found at every position, so the loop below would never end.
    if (from.empty()) return;
    // The search goes on behind the inserted text, so a replacement that contains the search text
    // is not replaced again: "a" to "aa" turns "aba" into "aabaa" and stops.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Writes text to a new file at path and fsyncs it; throws
// ctl::RepositoryError.
void WriteReportFile(const std::string& path, const std::string& text) {
    // O_EXCL makes an existing file an error instead of overwriting it, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw ctl::RepositoryError("cannot create " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    // write may take only part of the text. With 10 bytes to go and 4 taken, done becomes 4 and
    // the next round offers the other 6.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal that came before anything was written is no failure; done is unchanged and the
        // same bytes are offered again.
        if (n < 0 && errno == EINTR) continue;
        // Zero is treated as a failure too, since going round without progress could repeat for
        // ever.
        if (n <= 0) {
            // Kept before close, which may set errno itself and hide the real reason.
            const int error = errno;
            ::close(fd);
            throw ctl::RepositoryError("cannot write " + path + ": " + std::strerror(error));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the entry is committed, or a crash could leave a
    // committed entry with an incomplete report.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw ctl::RepositoryError("cannot sync " + path + ": " + std::strerror(error));
    }
    // close can still report a write error. The descriptor is not closed a second time, as its
    // number may already belong to another file.
    if (::close(fd) != 0) throw ctl::RepositoryError("cannot close " + path + ": " + std::strerror(errno));
}

// A backup refused before anything was announced: its exit code, the
// result word of its metrics and the reason.
struct Refusal {
    int code;
    const char* result;
    std::string reason;
};

// Tells the refusal and writes the metrics of the run; returns its code.
int Refuse(const tools::Args& args, const MetricsRecorder& metrics, const Refusal& refusal) {
    Fail(args, refusal.code, refusal.reason + "; nothing was announced");
    // The run's exit code comes from Finish, not from Fail above, so trouble found while finishing
    // the metrics can show in it. There is no report and no backup path to give.
    return metrics.Finish(refusal.code, refusal.result, nullptr, std::string());
}

// Where the backup goes: --out, or a new entry of the repository repo,
// whose lock into then holds.
std::optional<Refusal> PlaceBackup(const tools::Args& args, const std::string& repo, ctl::BackupSettings& settings,
                                   RepoBackup& into) {
    if (repo.empty()) {
        settings.outPath = args.Required("out");
        return std::nullopt;
    }
    const bool pg = ctl::IsPgAddress(args.Required("db"));
    try {
        // The order matters: the lock comes first, because only its holder can tell what a killed
        // writer left from an entry that is being built, and the leftovers go before the new
        // temporary entry exists.
        into.lock = std::make_unique<ctl::RepositoryLock>(repo);
        RemoveRepositoryLeftovers(*into.lock);
        into.entry = std::make_unique<ctl::NewEntry>(*into.lock, std::time(nullptr), settings.backupId);
    } catch (const ctl::RepositoryBusy& e) {
        // Another writer at work gets its own code and result word, apart from a repository that
        // cannot be used.
        return Refusal{ctl::kExitBusy, "busy", e.what()};
    } catch (const ctl::RepositoryError& e) {
        return Refusal{ctl::kExitUsage, "check_failed", e.what()};
    }
    into.finalDir = into.lock->Dir() + "/" + into.entry->Name();
    into.leaf = pg ? ctl::kPgBackupName : ctl::kSqliteBackupName;
    // The backup is written under the temporary directory with the same leaf as in its final
    // place. Only the directory part differs, which is why CommitEntry can correct the paths by
    // replacing that prefix.
    settings.outPath = into.entry->Path() + "/" + into.leaf;
    return std::nullopt;
}

// The rest of the road's settings from the command line; a usage error
// when they cannot make a backup.
void ReadRoadSettings(const tools::Args& args, ctl::BackupSettings& settings) {
    settings.agoSeconds = args.Int("ago", 0, 0, kMaxAgo);
    settings.hosts = Targets(args);
    // The hosts are told apart by name in the report, so the names are checked before any host is
    // called.
    CheckUniqueNames(settings.hosts);
    settings.json = args.Has("json");
    settings.call = CallOptionsOf(args);
    settings.hostPeriodUnit = tools::PeriodUnitFromEnvironment();
    // The text is empty when the poll period leaves room for a hold, and otherwise gives the
    // reason. Stopping here spares the hosts a hold that could not succeed.
    const std::string hopeless = ctl::HoldCannotPass(settings.hostPeriodUnit);
    if (!hopeless.empty()) throw tools::UsageError(hopeless);
    settings.progressMode = ctl::ChooseProgressMode(fileno(stderr), args.Has("quiet"));
    // The limit is set only when the option is given; otherwise copyLimit keeps its default. The
    // accepted range runs from 1 ms to 24 * 365 = 8760 hours.
    if (args.Has("copy-limit")) {
        settings.copyLimit = tools::ParseDuration(args.Required("copy-limit"), "--copy-limit",
                                                  std::chrono::milliseconds(1), std::chrono::hours(24 * 365));
    }
    if (settings.hosts.empty()) throw tools::UsageError("backup needs at least one host (--socket or --hosts)");
}

// Everything that can be checked is checked before any host is held.
std::optional<Refusal> CheckBeforeAnnouncing(ctl::BackupTarget& target) {
    const dbbackup::Status checked = target.Check();
    if (!checked.ok()) return Refusal{ctl::kExitUsage, "check_failed", checked.message()};
    // Looked at after the check, which can take a while, so that an interrupt during it ends the
    // run before anything is announced.
    if (g_interrupted.load()) return Refusal{ctl::kExitInterrupted, "interrupted", "interrupted"};
    return std::nullopt;
}

// A taken backup goes into its entry with its report, which names the
// entry's paths, not the temporary ones (in report and text alike);
// backupPath becomes the backup's final path. Returns the exit code:
// code, or kExitCopyFailed when the entry could not be committed.
int CommitEntry(const std::string& repo, RepoBackup& into, int code, nlohmann::json& report, std::string& text,
                std::string& backupPath) {
    // The "out" field of the report shows whether a backup was made: it is a path when there is
    // one. A report that was never filled in is not an object and counts as unpublished.
    const bool published = report.is_object() && report.contains("out") && report["out"].is_string();
    // Copied now, because the path is still needed for the replacements after the commit.
    const std::string tempDir = into.entry->Path();
    // A host that could not be released does not spoil the copy, so that outcome is committed as
    // well; with other codes the entry is left uncommitted.
    if (published && (code == ctl::kExitOk || code == ctl::kExitNotReleased)) {
        try {
            std::string json = report.dump(2);
            // Replacing in the serialized text reaches a path at any depth, so new report fields
            // need no handling here. A temporary /r/tmp/app.db becomes /r/final/app.db when the
            // directories are /r/tmp and /r/final.
            ReplaceAll(json, tempDir, into.finalDir);
            // Written before the commit, so the entry appears in the repository with its report
            // already inside.
            WriteReportFile(tempDir + "/" + ctl::kReportName, json + "\n");
            into.entry->Commit();
            // From here on the entry is in place, and only now do the backup path, the printed
            // text and the report for the metrics switch to the final directory.
            backupPath = into.finalDir + "/" + into.leaf;
            ReplaceAll(text, tempDir, into.finalDir);
            report = nlohmann::json::parse(json);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: the backup was not put into %s: %s\n", kProgram, repo.c_str(), e.what());
            // The copy may be good, but without its entry there is no backup to offer, so a
            // success code must not survive.
            code = ctl::kExitCopyFailed;
        }
    }
    // Also catches a commit that just failed: code 0 has become kExitCopyFailed, so the path is
    // cleared and the metrics name no backup.
    if (code != ctl::kExitOk && code != ctl::kExitNotReleased) backupPath.clear();
    return code;
}

// The road into a repository's entry: the report is held back until the
// entry is in place, then printed.
int RunIntoEntry(const tools::Args& args, const ctl::BackupSettings& settings, ctl::BackupTarget& target,
                 const std::string& repo, RepoBackup& into, nlohmann::json& report, std::string& backupPath,
                 std::size_t& abandoned) {
    // open_memstream allocates this buffer and keeps the pointer and the size up to date on a
    // flush or close, so neither may be read before fclose.
    char* held = nullptr;
    std::size_t heldSize = 0;
    std::FILE* out = ::open_memstream(&held, &heldSize);
    if (out == nullptr) {
        return Fail(args, ctl::kExitUsage, std::string("cannot hold the report: ") + std::strerror(errno));
    }
    // Only the report is held back; progress and errors still go straight to stderr while the
    // backup runs.
    int code = ctl::RunBackup(settings, target, g_interrupted, out, stderr, abandoned);
    std::fclose(out);
    // Built with the explicit size, and copied before the buffer is freed, which is the caller's
    // duty with open_memstream.
    std::string text(held != nullptr ? held : "", heldSize);
    std::free(held);
    code = CommitEntry(repo, into, code, report, text, backupPath);
    // Without a commit the temporary entry goes now (also before an
    // _Exit, which runs no destructors).
    into.entry.reset();
    // Printed only after the commit was tried. A failed write is not handled here, as Backup
    // settles stdout for both roads afterwards.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return code;
}

}  // namespace

int Backup(const tools::Args& args) {
    // Created before the first check that can refuse, so refusals are recorded as well as finished
    // runs.
    const MetricsRecorder metrics(args, "backup");
    ctl::BackupSettings settings;
    // Needed this early because it names both the repository entry and what the target makes
    // before the announcement.
    settings.backupId = NewBackupId();
    const std::string repo = RepoOf(args);
    RepoBackup into;
    // Must come before TargetOf, since it fills in settings.outPath, which the target is built
    // with. On a refusal into is destroyed on return, and the lock with it.
    if (const std::optional<Refusal> refused = PlaceBackup(args, repo, settings, into)) {
        return Refuse(args, metrics, *refused);
    }
    const std::unique_ptr<ctl::BackupTarget> target = TargetOf(args, settings.outPath, settings.backupId);
    // May throw a usage error; a repository entry made above is then destroyed by unwinding, and
    // no host has been asked for anything yet.
    ReadRoadSettings(args, settings);
    RemoveLeftoversBeside(settings.outPath);
    // The last stop at which a run can end with nothing announced; past this line RunBackup is
    // responsible for the announcement and the hosts.
    if (const std::optional<Refusal> refused = CheckBeforeAnnouncing(*target)) return Refuse(args, metrics, *refused);

    std::size_t abandoned = 0;
    nlohmann::json report;
    // The report is collected when somebody needs it: the metrics, or the entry, where CommitEntry
    // reads its "out" and stores it as a file.
    if (metrics.Wanted() || into.entry) settings.report = &report;
    std::string backupPath = settings.outPath;
    int code = into.entry ? RunIntoEntry(args, settings, *target, repo, into, report, backupPath, abandoned)
                          : ctl::RunBackup(settings, *target, g_interrupted, stdout, stderr, abandoned);
    // The backup's outcome is settled; a report that was lost changes only
    // the exit code.
    code = tools::SettleOutput(code, stdout, stderr, kProgram, "the report");
    // Comes after the output is settled, so the metrics record the exit code with a lost report
    // already counted in.
    if (metrics.Wanted()) {
        // backupPath starts as the planned path and, with --out, is not cleared when a run fails,
        // so the report must confirm that a backup is there. With --repo, an empty path marks a
        // failed commit.
        const bool published = report.is_object() && report.contains("out") && report["out"].is_string();
        code = metrics.Finish(code, report.value("result", std::string("failed")), report,
                              published && !backupPath.empty() ? backupPath : std::string());
    }
    // _Exit does not flush stdio buffers, so what is pending for stderr has to be written first.
    std::fflush(stderr);
    // A host that never answered still has a call thread waiting on its
    // socket; ending the process closes those sockets.
    if (abandoned > 0) std::_Exit(code);
    return code;
}

}  // namespace cli
