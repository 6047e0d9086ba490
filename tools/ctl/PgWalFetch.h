#pragma once
// The second half of a PostgreSQL backup, after the hosts are released: the
// WAL from the base backup's start up to the restore point, fetched through
// the backup's replication slot with pg_receivewal into a directory of the
// backup, and the settings that make a server started on a copy of the
// backup recover exactly to the restore point and promote.
//
// The WAL lives inside pg_wal (kPgBackupWalDir), which pg_verifybackup
// leaves to the WAL check, and the settings in postgresql.auto.conf and
// recovery.signal, which it does not compare with the manifest: the backup
// stays verifiable with pg_verifybackup as it is. restore_command names the
// WAL by a path relative to the data directory, so that a copy of the
// backup directory recovers wherever it is.
#include <atomic>
#include <chrono>
#include <string>

#include "tools/ctl/PgBaseBackup.h"

namespace ctl {

// The backup's own WAL, relative to its data directory.
constexpr char kPgBackupWalDir[] = "pg_wal/dbbackup_wal";

struct PgWalFetchOptions {
    std::string connInfo;     // as for pg_basebackup; no password
    std::string slot;         // the backup's slot, reserved before the base backup
    std::string endLsn;       // where to stop: the end of the WAL switch after the restore point
    std::string lastSegment;  // the WAL file that holds the restore point
    std::string backupDir;    // the base backup; the WAL goes to backupDir/kPgBackupWalDir
    std::string binDir;       // where pg_receivewal is; empty: found by the server's version
    const std::atomic<bool>* interrupt = nullptr;
    std::chrono::milliseconds limit = std::chrono::hours(1);
};

// Runs pg_receivewal from the slot to endLsn, then makes sure that
// lastSegment is there complete under its own name (a .partial of it is
// renamed; anything partial beyond it removed) and durable. Never throws.
PgRunResult RunPgWalFetch(const PgWalFetchOptions& options);

// Writes the recovery settings into the backup: restore_command from
// kPgBackupWalDir, recovery_target_name = restorePoint,
// recovery_target_action = promote (appended to postgresql.auto.conf), and
// recovery.signal; both made durable. "" on success, else the reason.
std::string PgWriteRecoverySettings(const std::string& backupDir, const std::string& restorePoint);

}  // namespace ctl
