/*
 * Ends a backup announcement by hand and reports whose it was. The work splits three ways:
 * leftovers beside an --out path, then a PostgreSQL clock if the arguments name one, else a SQLite
 * file. Finding no announcement counts as success. In JSON that case appears as a null "cleared",
 * and the text says that nothing was cleared.
 */
#include "tools/ctl/commands/Commands.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/PgSession.h"
#include "tools/common/PgAnnouncement.h"
#include "tools/ctl/PgSlot.h"
#include "tools/ctl/commands/CommandHelpers.h"

namespace cli {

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
    def.exitCodes = {{ctl::kExitOk, "cleared, or there was none"},
                     {ctl::kExitFailed, "the database could not be changed"},
                     {ctl::kExitUsage, "bad arguments"}};
    AddOutputExitCode(def);
    def.example = "dbbackupctl clear --db /srv/app.db";
    return def;
}

namespace {

// Works in two steps, the announcement first and the replication slots second. A failure in the
// slot step therefore returns a failing code although the announcement may already be gone;
// running the command again then finds none and goes on to the slots.
int ClearPg(const tools::Args& args, const std::string& dsn) {
    const std::string place = FrameUtil::DescribePgConnInfo(dsn);
    // Stays empty when PgClearAny found no announcement, which is not an error.
    std::optional<tools::PgAnnouncementRow> cleared;
    try {
        cleared = tools::PgClearAny(dsn);
    } catch (const tools::PgError& e) {
        return Fail(args, ctl::kExitFailed, "cannot clear the announcement in " + place + ": " + e.what());
    }
    // The replication slots that controllers which died left there.
    FrameUtil::PgSession session(dsn);
    std::string error;
    const std::vector<std::string> dropped = ctl::PgDropLeftoverSlots(session, error);
    // The dropped slots are told before error is examined, so that in text mode the operator still
    // sees which ones went when a later one makes the command fail.
    if (!args.Has("json")) {
        for (const std::string& slot : dropped) {
            std::printf("dropped the replication slot %s in %s, left by a controller that ended\n", slot.c_str(),
                        place.c_str());
        }
    }
    if (!error.empty()) return Fail(args, ctl::kExitFailed, error);
    if (args.Has("json")) {
        nlohmann::json report = {
            {"ok", true}, {"exit_code", ctl::kExitOk}, {"database", place}, {"dropped_slots", dropped}};
        // Both arms of the conditional have to be json values, hence the explicit json(nullptr).
        // Without an announcement the key is still there, with the value null, so readers can rely
        // on it.
        report["cleared"] = cleared ? nlohmann::json{{"backup_id", cleared->backupId},
                                                     {"clock_seconds", cleared->ageSeconds}}
                                    : nlohmann::json(nullptr);
        PrintJson(report);
        return ctl::kExitOk;
    }
    if (!cleared) {
        std::printf("no announcement in %s; nothing cleared\n", place.c_str());
    } else {
        std::printf("announcement cleared in %s: backup %s (clock %lld s)\n", place.c_str(),
                    cleared->backupId.empty() ? "without an id" : cleared->backupId.c_str(),
                    static_cast<long long>(cleared->ageSeconds));
    }
    return ctl::kExitOk;
}

}  // namespace

int Clear(const tools::Args& args) {
    // Leftovers are handled before any database is looked at. With --out alone the command ends
    // here; with --db or --clock as well it goes on, and the leftovers stay removed even if the
    // database step then fails.
    if (args.Has("out")) {
        RemoveLeftoversBeside(args.Required("out"));
        if (!args.Has("db") && !args.Has("clock")) {
            // Reports success whatever RemoveLeftoversBeside met, since that function tells its
            // problems on stderr and returns nothing.
            if (args.Has("json")) PrintJson({{"ok", true}, {"exit_code", ctl::kExitOk}, {"out", args.Required("out")}});
            return ctl::kExitOk;
        }
    }
    // An empty result means that neither --clock nor --db names a PostgreSQL database, so --db is
    // taken as the path of a SQLite file.
    const std::string dsn = PgClockOf(args);
    if (!dsn.empty()) return ClearPg(args, dsn);
    const std::string db = args.Required("db");
    FrameUtil::SqliteBackupClock::Announcement cleared;
    std::string error;
    // A non-zero return means failure, with the reason in error. A zero return covers both
    // outcomes, and cleared.present tells them apart.
    if (FrameUtil::SqliteBackupClock::Clear(db, cleared, &error) != 0) return Fail(args, ctl::kExitFailed, error);
    if (args.Has("json")) {
        // This object differs from the PostgreSQL one: it adds announced_at inside "cleared" and
        // has no dropped_slots.
        nlohmann::json report = {{"ok", true}, {"exit_code", ctl::kExitOk}, {"database", db}};
        report["cleared"] = cleared.present ? nlohmann::json{{"backup_id", cleared.backupId},
                                                             {"announced_at", cleared.announcedAt},
                                                             {"clock_seconds", cleared.clock}}
                                            : nlohmann::json(nullptr);
        PrintJson(report);
        return ctl::kExitOk;
    }
    if (!cleared.present) {
        std::printf("no announcement in %s; nothing cleared\n", db.c_str());
    } else {
        std::printf("announcement cleared in %s: backup %s, dated unix %lld (clock %d s)\n", db.c_str(),
                    cleared.backupId.empty() ? "without an id" : cleared.backupId.c_str(),
                    static_cast<long long>(cleared.announcedAt), cleared.clock);
    }
    return ctl::kExitOk;
}

}  // namespace cli
