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
//
// With start, a server is then started on the restored directory
// (PgRestoredServer.h: its own socket directory, the port asked for, no TCP
// listener, trust on that socket only), its recovery to the restore point
// is awaited, and its row counts must equal the manifest's. It is then left
// running, detached from the controller (its log in
// dbbackupctl-server.log in the data directory), or with checkOnly stopped
// again: then it runs as a child of the controller, so that it ends with
// the controller however the controller ends. A failure stops the server
// before it removes the directory.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "tools/ctl/PgCleanPoint.h"

namespace ctl {

struct PgStartOptions {
    bool start = false;      // start a server on the restored directory and check it
    bool checkOnly = false;  // and stop it again once checked
    int port = 5432;         // names its socket
    std::string dbConnInfo;  // the database and the login the rows are counted with
    const std::atomic<bool>* interrupt = nullptr;
    std::chrono::milliseconds limit = std::chrono::hours(1);  // for the recovery
};

// The server of a restore with start.
struct PgStartedServer {
    bool running = false;    // left running (not checkOnly)
    pid_t pid = 0;           // the postmaster, when left running
    int port = 0;
    std::string socketDir;
    std::string dataDir;     // absolute
    std::string logFile;     // when left running
    std::string stopCommand; // when left running
    PgRowCounts rows;        // counted on it, equal to the manifest's
};

struct PgRestoreOutcome {
    bool ok = false;
    bool interrupted = false;           // the interrupt ended it (nothing restored)
    std::vector<std::string> passed;    // checks that agreed, in words
    std::vector<std::string> problems;  // why nothing was restored
    std::string restorePoint;           // the name the copy recovers to
    bool started = false;               // with start: the server came up and was checked
    PgStartedServer server;
};

// binDir: where pg_verifybackup, postgres and pg_ctl are; empty: found by
// the backup's version. Never throws.
PgRestoreOutcome RestorePgBackup(const std::string& backupDir, const std::string& to, const std::string& binDir,
                                 const PgStartOptions& start = PgStartOptions());

}  // namespace ctl
