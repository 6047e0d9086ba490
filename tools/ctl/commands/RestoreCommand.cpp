#include "tools/ctl/commands/Commands.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/common/Json.h"
#include "tools/common/Output.h"
#include "tools/ctl/PgRestore.h"
#include "tools/ctl/Restore.h"
#include "tools/ctl/commands/CommandHelpers.h"

namespace cli {

tools::CommandDef RestoreDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.command = "restore";
    def.summary =
        "Restores a backup to a new path that must not exist; on any failure\n"
        "nothing is left at --to. An SQLite backup is checked against its manifest\n"
        "as 'dbbackupctl verify' does, then copied to the file --to (mode 0600,\n"
        "fsynced with its directory), compared with the manifest's SHA-256 before\n"
        "it appears there. A PostgreSQL backup directory is checked (its recovery\n"
        "settings, pg_verifybackup) and copied to the directory --to (mode 0700,\n"
        "every file fsynced; as root owned by postgres): a server started on it\n"
        "recovers to the backup's restore point and promotes. Either is the\n"
        "backup's clean point: see the README's Restore section for bringing the\n"
        "hosts back on it.";
    def.options = {{"to", 0, "PATH", "the new database file or data directory (required; never replaced)"},
                   kJsonOption};
    def.positionals = {"BACKUP"};
    def.exitCodes = {
        {ctl::kExitOk, "restored"},
        {ctl::kExitFailed, "the backup is not verified, or --to exists or cannot be written"},
        {ctl::kExitUsage, "bad arguments"},
    };
    AddOutputExitCode(def);
    def.example = "dbbackupctl restore /backup/app.db --to /srv/app/app.db";
    return def;
}

int Restore(const tools::Args& args) {
    const std::string backup = args.Positionals().at(0);
    const std::string to = args.Value("to", "");
    if (to.empty()) throw tools::UsageError("--to is required");
    ctl::RestoreOutcome outcome;
    struct stat st;
    std::string restorePoint;
    if (::lstat(backup.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        const char* binDir = std::getenv("DBBACKUP_PG_BINDIR");
        const ctl::PgRestoreOutcome pg = ctl::RestorePgBackup(backup, to, binDir != nullptr ? binDir : "");
        outcome.ok = pg.ok;
        outcome.verify.passed = pg.passed;
        outcome.problems = pg.problems;
        restorePoint = pg.restorePoint;
    } else {
        outcome = ctl::RestoreSqliteBackup(backup, to);
    }
    if (!restorePoint.empty()) {
        if (args.Has("json")) {
            const nlohmann::json report = {{"backup", backup},
                                           {"to", to},
                                           {"kind", "postgresql"},
                                           {"ok", outcome.ok},
                                           {"exit_code", outcome.ok ? ctl::kExitOk : ctl::kExitFailed},
                                           {"restore_point", restorePoint},
                                           {"passed", outcome.verify.passed},
                                           {"problems", outcome.problems}};
            std::printf("%s\n", tools::DumpJson(report).c_str());
        } else {
            for (const std::string& line : outcome.verify.passed) std::printf("ok: %s\n", line.c_str());
            for (const std::string& line : outcome.problems) std::printf("FAILED: %s\n", line.c_str());
            if (outcome.ok) {
                std::printf("%s: restored to %s; start a server on it (pg_ctl -D %s start) and it recovers to the "
                            "restore point %s and promotes\n",
                            backup.c_str(), to.c_str(), to.c_str(), restorePoint.c_str());
            } else {
                std::printf("%s: NOT restored; nothing was created at %s\n", backup.c_str(), to.c_str());
            }
        }
        return outcome.ok ? ctl::kExitOk : ctl::kExitFailed;
    }
    if (args.Has("json")) {
        nlohmann::json report = {{"backup", backup},
                                 {"to", to},
                                 {"ok", outcome.ok},
                                 {"exit_code", outcome.ok ? ctl::kExitOk : ctl::kExitFailed},
                                 {"passed", outcome.verify.passed},
                                 {"problems", outcome.problems}};
        if (outcome.ok) {
            report["size"] = outcome.bytes;
            report["sha256"] = outcome.sha256;
        }
        std::printf("%s\n", tools::DumpJson(report).c_str());
    } else {
        for (const std::string& line : outcome.verify.passed) std::printf("ok: %s\n", line.c_str());
        for (const std::string& line : outcome.problems) std::printf("FAILED: %s\n", line.c_str());
        if (outcome.ok) {
            std::printf("%s: restored to %s (%lld bytes, SHA-256 %s)\n", backup.c_str(), to.c_str(),
                        static_cast<long long>(outcome.bytes), outcome.sha256.c_str());
        } else {
            std::printf("%s: NOT restored; nothing was created at %s\n", backup.c_str(), to.c_str());
        }
    }
    return tools::SettleOutput(outcome.ok ? ctl::kExitOk : ctl::kExitFailed, stdout, stderr, kProgram, "the output");
}

}  // namespace cli
