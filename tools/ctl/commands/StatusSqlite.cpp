/*
 * Reads the announcement and then the row counts of an SQLite database, into the report keys the
 * PostgreSQL functions use. The steps fail separately: after a failed clock read the rows are
 * still tried, and either failure sets code, which nothing here resets.
 */
#include "tools/ctl/commands/StatusDatabase.h"

#include <sqlite3.h>

#include <exception>

#include "platform/frameutil/BackupClockSource.h"
#include "tools/common/Sqlite.h"
#include "tools/ctl/ExitCodes.h"

namespace cli {

void DbStatus(const std::string& db, nlohmann::json& report, int& code) {
    FrameUtil::SqliteBackupClock::Announcement announcement;
    std::string error;
    if (FrameUtil::SqliteBackupClock::ReadAnnouncement(db, announcement, &error) != 0) {
        report["clock_error"] = error;
        code = ctl::kExitFailed;
    } else {
        // -1 stands for no announcement. With one, the clock is also its age: a clock of 12 gives
        // backup_clock 12 and age_s 12.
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
        // Stored only after the last step, so a query that fails midway leaves rows_error and no
        // partial rows.
        report["rows"] = rows;
    } catch (const std::exception& e) {
        report["rows_error"] = e.what();
        code = ctl::kExitFailed;
    }
}

}  // namespace cli
