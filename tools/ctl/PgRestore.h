#pragma once
// Restoring a PostgreSQL backup directory: a data directory at a new path,
// ready for a server to start on and recover to the backup's restore point.
//
// The backup must be a directory (not a link) with PG_VERSION, the recovery
// settings the backup wrote (recovery.signal, recovery_target_name in
// postgresql.auto.conf) and the manifest beside it, and pg_verifybackup must
// accept it. It is then copied into a new directory beside the destination
// (mode 0700, files owner-only, every file and directory fsynced), which is
// renamed to the destination without replacing anything; the parent is
// fsynced. As root the copy is given to the server's user (postgres), since
// the server refuses to run as root. On any failure nothing is at the
// destination and the copy is removed.
#include <string>
#include <vector>

namespace ctl {

struct PgRestoreOutcome {
    bool ok = false;
    std::vector<std::string> passed;    // checks that agreed, in words
    std::vector<std::string> problems;  // why nothing was restored
    std::string restorePoint;           // the name the copy recovers to
};

// binDir: where pg_verifybackup is; empty: found by the backup's version.
// Never throws.
PgRestoreOutcome RestorePgBackup(const std::string& backupDir, const std::string& to, const std::string& binDir);

}  // namespace ctl
