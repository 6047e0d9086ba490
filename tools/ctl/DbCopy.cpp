#include "tools/ctl/DbCopy.h"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tools/common/Sqlite.h"

namespace ctl {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Pages copied per step; between steps the copy looks for an interrupt.
constexpr int kPagesPerStep = 256;
constexpr char kAnnouncementTable[] = "dbbackup_announcement";

std::vector<std::string> TableNames(tools::SqliteDb& db) {
    tools::SqliteStmt list(db,
                           "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                           "ORDER BY name");
    std::vector<std::string> names;
    while (list.Step()) names.push_back(list.ColumnText(0));
    return names;
}

// Rows per table, tables of SQLite's own excepted.
std::map<std::string, std::int64_t> CountRowsOf(tools::SqliteDb& db) {
    std::map<std::string, std::int64_t> rows;
    for (const std::string& name : TableNames(db)) {
        const std::string sql = "SELECT COUNT(*) FROM " + tools::QuoteIdentifier(name);
        rows[name] = db.QueryInt(sql.c_str());
    }
    return rows;
}

// Runs the online backup from source into the file at path. False when
// interrupted. Throws tools::SqliteError.
bool OnlineBackup(tools::SqliteDb& source, const std::string& path, const std::atomic<bool>& interrupted) {
    tools::SqliteDb copy(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kBusyTimeoutMs);
    sqlite3_backup* backup = sqlite3_backup_init(copy.Get(), "main", source.Get(), "main");
    if (backup == nullptr) copy.Check(sqlite3_errcode(copy.Get()), "sqlite3_backup_init");
    int rc = SQLITE_OK;
    while (!interrupted.load()) {
        rc = sqlite3_backup_step(backup, kPagesPerStep);
        if (rc == SQLITE_DONE) break;
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (rc != SQLITE_OK) {
            break;
        }
    }
    const bool done = rc == SQLITE_DONE;
    const int finish = sqlite3_backup_finish(backup);
    if (!done && !interrupted.load()) copy.Check(rc != SQLITE_OK ? rc : finish, "sqlite3_backup_step");
    if (!done) return false;
    copy.Check(finish, "sqlite3_backup_finish");
    // One file that needs nothing beside it, and no announcement in it.
    copy.Exec("PRAGMA journal_mode=DELETE");
    tools::SqliteStmt hasAnnouncement(copy, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = ?");
    hasAnnouncement.Bind(1, std::string(kAnnouncementTable));
    if (hasAnnouncement.Step() && hasAnnouncement.ColumnInt(0) > 0) {
        copy.Exec("DELETE FROM dbbackup_announcement");
    }
    return true;
}

}  // namespace

CopyReport CopyAndVerify(const std::string& sourcePath, const std::string& outPath,
                         const std::atomic<bool>& interrupted) {
    CopyReport report;
    const std::string partial = outPath + ".partial";
    std::remove(partial.c_str());
    try {
        tools::SqliteDb source(sourcePath, SQLITE_OPEN_READONLY, kBusyTimeoutMs);
        if (!OnlineBackup(source, partial, interrupted)) {
            std::remove(partial.c_str());
            report.error = "interrupted while copying";
            return report;
        }
        std::map<std::string, std::int64_t> sourceRows = CountRowsOf(source);
        tools::SqliteDb copy(partial, SQLITE_OPEN_READONLY, kBusyTimeoutMs);
        {
            tools::SqliteStmt check(copy, "PRAGMA integrity_check");
            while (check.Step()) {
                if (!report.integrity.empty()) report.integrity += "; ";
                report.integrity += check.ColumnText(0);
            }
        }
        report.rows = CountRowsOf(copy);
        if (report.integrity != "ok") {
            report.error = "integrity check of the copy failed: " + report.integrity;
        } else {
            sourceRows.erase(kAnnouncementTable);
            std::map<std::string, std::int64_t> copyRows = report.rows;
            copyRows.erase(kAnnouncementTable);
            if (copyRows != sourceRows) report.error = "row counts of the copy differ from the database";
        }
    } catch (const std::exception& e) {
        report.error = e.what();
    }
    if (!report.error.empty()) {
        std::remove(partial.c_str());
        return report;
    }
    if (::link(partial.c_str(), outPath.c_str()) != 0) {
        report.error = "cannot create " + outPath + " (it may exist already)";
        std::remove(partial.c_str());
        return report;
    }
    std::remove(partial.c_str());
    report.ok = true;
    return report;
}

}  // namespace ctl
