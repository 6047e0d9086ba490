/*
 * Puts a backup announcement into the clock database by hand, without running a backup. A DSN from
 * PgClockOf sends the command to PostgreSQL, where a fresh backup id is announced and a standing
 * announcement is a refusal; without one, --db is taken as an SQLite file. Both roads end in the
 * same way, with a JSON object or a line of text on success and Fail with an exit code otherwise.
 */
#include "tools/ctl/commands/Commands.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/PgSession.h"
#include "tools/common/PgAnnouncement.h"
#include "tools/ctl/HoldCheck.h"
#include "tools/ctl/commands/CommandHelpers.h"

namespace cli {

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
    def.exitCodes = {{ctl::kExitOk, "announced"},
                     {ctl::kExitFailed, "the database could not take the announcement"},
                     {ctl::kExitUsage, "bad arguments"},
                     {ctl::kExitBusy, "on PostgreSQL: another live announcement stands"}};
    AddOutputExitCode(def);
    def.example = "dbbackupctl announce --db /srv/app.db --ago 590";
    return def;
}

namespace {

// Announce on PostgreSQL: with a new backup id, refused while another live
// announcement stands, as the backup road announces.
int AnnouncePg(const tools::Args& args, const std::string& dsn, std::int64_t ago) {
    const std::string place = FrameUtil::DescribePgConnInfo(dsn);
    // Made before the attempt and printed on success, since it is how the caller can name this
    // announcement later.
    const std::string id = NewBackupId();
    try {
        // The age is passed on as it is, whereas the SQLite road works out a time from this
        // machine's clock.
        tools::PgAnnounce(dsn, id, ago, ctl::kHoldEndsClock);
    } catch (const tools::PgAnnouncementConflict& e) {
        // A conflict has its own exit code, so a script can tell "try again later" from a database
        // that failed.
        return Fail(args, ctl::kExitBusy, "not announced in " + place + ": " + e.what());
    } catch (const tools::PgError& e) {
        return Fail(args, ctl::kExitFailed, "cannot announce in " + place + ": " + e.what());
    }
    if (args.Has("json")) {
        PrintJson({{"ok", true},
                   {"exit_code", ctl::kExitOk},
                   {"database", place},
                   {"backup_id", id},
                   {"ago_seconds", ago}});
    } else {
        std::printf("backup %s announced in %s, dated %lld s ago\n", id.c_str(), place.c_str(),
                    static_cast<long long>(ago));
    }
    return ctl::kExitOk;
}

}  // namespace

int Announce(const tools::Args& args) {
    const std::int64_t ago = args.Int("ago", 0, 0, kMaxAgo);
    const std::string dsn = PgClockOf(args);
    // An empty DSN is the sign for SQLite, and only then is --db demanded as a file.
    if (!dsn.empty()) return AnnouncePg(args, dsn, ago);
    const std::string db = args.Required("db");
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::string error;
    // The time stored is now minus the age: at 1000 with --ago 590 it is 410. The output below
    // uses the same reading of the clock, so it shows the value that was stored.
    if (FrameUtil::SqliteBackupClock::Announce(db, now - ago, std::string(), &error) != 0) {
        return Fail(args, ctl::kExitFailed, error);
    }
    if (args.Has("json")) {
        PrintJson({{"ok", true}, {"exit_code", ctl::kExitOk}, {"database", db}, {"announced_at", now - ago}});
    } else {
        std::printf("backup announced in %s at unix %lld\n", db.c_str(), static_cast<long long>(now - ago));
    }
    return ctl::kExitOk;
}

}  // namespace cli
