/*
 * Implements the restore command: it turns the arguments into one backup path, copies that backup
 * to --to as an SQLite file or a PostgreSQL directory, and reports the result as text or JSON.
 * Checks on the arguments alone come first, then FindRestoreSource settles the path, and what lies
 * at that path decides which of the two restore functions runs. Both results end up in one
 * RestoreOutcome, so the exit code, the problems and the common JSON fields are worked out once;
 * the PostgreSQL part of the report reads the rest from PgRestoreOutcome.
 */
#include "tools/ctl/commands/Commands.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/common/Json.h"
#include "tools/common/Output.h"
#include "tools/ctl/PgRestore.h"
#include "tools/ctl/Repository.h"
#include "tools/ctl/Restore.h"
#include "tools/ctl/RestoreSource.h"
#include "tools/ctl/commands/CommandHelpers.h"
#include "tools/ctl/commands/RepositoryCommands.h"

namespace cli {

namespace {

// The server of restore --start in the report.
nlohmann::json StartedServerJson(const ctl::PgStartedServer& server) {
    // Both branches are wrapped in nlohmann::json because the conditional operator needs one
    // common type. An empty text becomes null, so a reader of the report can tell a missing value
    // from a real one.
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

}  // namespace

// The option names are plain strings that Restore looks up again by the same spelling, so a
// renamed option has to change in both places. Rules between options, such as --port needing
// --start, are only help text here and are enforced in Restore.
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
        {ctl::kExitOk, "restored (with --start: recovered, the rows equal the manifest's)"},
        {ctl::kExitFailed,
         "the backup is not verified, the entry is unknown or damaged, --to exists or cannot be written, or the "
         "started server failed"},
        {ctl::kExitUsage, "bad arguments (--start with an SQLite backup, too)"},
        {ctl::kExitInterrupted, "interrupted; nothing is left at --to"},
    };
    def.environment = {{"DBBACKUPCTL_REPO", "the repository of ENTRY and --latest without --repo"},
                       {"DBBACKUP_PG_BINDIR", "where pg_verifybackup, postgres and pg_ctl are"}};
    AddOutputExitCode(def);
    def.example = "dbbackupctl restore --repo /backup/repo --latest --to /srv/app/app.db";
    return def;
}

// Bad combinations of arguments leave by tools::UsageError, a backup that cannot be chosen or
// restored by an exit code. Whether --start fits the backup is known only once its path is, so
// that UsageError comes after the lookup.
int Restore(const tools::Args& args) {
    const bool latest = args.Has("latest");
    const bool start = args.Has("start");
    // An empty string stands for "no BACKUP given" in the two checks below, so an empty argument
    // counts as missing too.
    const std::string named = args.Positionals().empty() ? std::string() : args.Positionals().at(0);
    if (latest && !named.empty()) throw tools::UsageError("give BACKUP or --latest, not both");
    if (!latest && named.empty()) throw tools::UsageError("missing argument BACKUP (or ENTRY, or --latest)");
    const std::string to = args.Value("to", "");
    if (to.empty()) throw tools::UsageError("--to is required");
    const bool repoGiven = args.Has("repo");
    // --repo wins over the environment variable. An empty --repo is an error, while an unset or
    // empty variable just leaves repo empty, which these checks refuse only together with
    // --latest.
    std::string repo = repoGiven ? args.Required("repo") : std::string();
    if (repoGiven && repo.empty()) throw tools::UsageError("--repo: an empty path");
    if (!repoGiven) {
        const char* fromEnv = std::getenv(ctl::kRepoVariable);
        if (fromEnv != nullptr) repo = fromEnv;
    }
    if (latest && repo.empty()) throw tools::UsageError("--latest needs --repo (or DBBACKUPCTL_REPO)");
    // Without a server to start these options would have no effect, so they are refused rather
    // than ignored.
    for (const char* option : {"port", "check-only", "db"}) {
        if (args.Has(option) && !start) throw tools::UsageError(std::string("--") + option + " needs --start");
    }
    ctl::PgStartOptions startOptions;
    startOptions.start = start;
    startOptions.checkOnly = args.Has("check-only");
    startOptions.port = static_cast<int>(args.Int("port", 5432, 1, 65535));
    startOptions.dbConnInfo = args.Value("db", "");
    // The address is handed over, not the present value, so an interrupt that arrives during the
    // restore can still be noticed there.
    startOptions.interrupt = &g_interrupted;

    ctl::RestoreSource source;
    try {
        source = ctl::FindRestoreSource(named, repo, repoGiven, latest);
    } catch (const ctl::RepositoryError& e) {
        // Nothing has been written to --to at this point, which is what the message says. Only
        // RepositoryError becomes an exit code here; other exceptions pass through to the caller.
        return Fail(args, ctl::kExitFailed, std::string(e.what()) + "; nothing was restored");
    }
    const std::string& backup = source.backup;
    struct stat st;
    // lstat does not follow links, so a symlink to a directory counts as not PostgreSQL, and so
    // does a path that cannot be examined. Both then go to RestoreSqliteBackup, or are refused
    // below when --start is given.
    const bool pg = ::lstat(backup.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (start && !pg) throw tools::UsageError("--start is for PostgreSQL backups; " + backup + " is not one");
    // With --json stdout has to hold a single JSON object, so these lines are left out there and
    // their content goes into entry, repository and passed_over.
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
        // Copies the shared part of the result, so that the exit code and the problems need no
        // PostgreSQL case of their own. bytes and sha256 are not filled in, and the report does
        // not read them for such a backup.
        outcome.ok = pgOutcome.ok;
        outcome.verify.passed = pgOutcome.passed;
        outcome.problems = pgOutcome.problems;
    } else {
        outcome = ctl::RestoreSqliteBackup(backup, to, &g_interrupted);
    }
    // A success stands even if an interrupt came just after it: the flags count only when the
    // restore failed. For SQLite pgOutcome is left untouched, so g_interrupted decides.
    const bool interrupted = !outcome.ok && (pgOutcome.interrupted || g_interrupted.load());
    const int code = outcome.ok ? ctl::kExitOk : interrupted ? ctl::kExitInterrupted : ctl::kExitFailed;
    std::string error;
    // The separator goes before each problem but the first: "a" and "b" become "a; b".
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
        // restore_point and server are present for PostgreSQL even after a failure, whereas size
        // and sha256 appear only for an SQLite restore that succeeded.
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
        // The order of the cases matters: failure comes first, then SQLite, so that server is read
        // only for a PostgreSQL restore with started set. running then separates a server that was
        // left up from one that was stopped again.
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
    // Output that could not be written has an exit code of its own (AddOutputExitCode), so code
    // goes through SettleOutput instead of being returned directly.
    return tools::SettleOutput(code, stdout, stderr, kProgram, "the output");
}

}  // namespace cli
