#pragma once
// The restore check of a PostgreSQL backup (--verify=restore): a scratch
// server started on a copy of the backup (PgRestoredServer.h: a port and a
// socket directory of its own, no TCP listener, nothing that reaches beyond
// the copy) recovers to the backup's restore point and promotes; its row
// counts must equal those of the clean point. It is stopped and removed
// again on every path. It runs as a child of the controller, so it ends
// with the controller however the controller ends; as root it runs as the
// user postgres, since the server refuses root.
//
// It needs room for a second copy of the backup.
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/ctl/PgCleanPoint.h"

namespace ctl {

struct PgRestoreCheckOptions {
    std::string backupDir;      // the finished backup, with its WAL and recovery settings
    // An empty directory of the caller's own where the copy goes; the check
    // empties it again (the caller removes it).
    std::string scratchDir;
    std::string binDir;         // where postgres and pg_ctl are; empty: found by the backup's version
    std::string dbConnInfo;     // the backed-up database: its name and login are used on the copy
    std::string restorePoint;   // the name the copy must recover to
    std::vector<std::string> tables;  // the tables counted at the clean point
    PgRowCounts expected;             // their counts there
    const std::atomic<bool>* interrupt = nullptr;
    std::chrono::milliseconds limit = std::chrono::hours(1);  // for the start (the recovery)
};

struct PgRestoreCheckResult {
    bool ok = false;
    std::string error;               // why not ok, in words
    bool recovered = false;          // the copy recovered to the restore point and promoted
    PgRowCounts counts;              // as counted on the copy
    std::vector<std::string> differences;  // "schema.table: N at the clean point, M restored"
    double seconds = 0;                    // the whole check
    // The report's "restore" object.
    nlohmann::json Json() const;
};

// Runs the check; never throws.
PgRestoreCheckResult RunPgRestoreCheck(const PgRestoreCheckOptions& options);

}  // namespace ctl
