#pragma once
// The backup of a PostgreSQL database with the server's own client
// programs: pg_basebackup (plain format, WAL streamed alongside, fast
// checkpoint) into a directory that this run creates, then pg_verifybackup
// on it as a separate step, so that the controller can release the hosts
// between the two.
//
// The programs run as child processes (ChildProcess.h): arguments as a
// vector, a process group of their own that an interruption, the time limit
// or the end of the controller stops as a whole.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/ctl/ChildProcess.h"

namespace ctl {

// How far pg_basebackup is, as its --progress reports it.
struct PgBackupProgress {
    std::int64_t doneKb = 0;
    std::int64_t totalKb = 0;  // pg_basebackup's estimate; may grow
};

struct PgBaseBackupOptions {
    // A libpq connection string without a password, for a login that may
    // replicate. The login is the one the controller's own sessions use
    // (FrameUtil::PgChildLoginOf): libpq's own mechanisms, or the user and
    // password of the credentials file (the password passed to the child as
    // PGPASSWORD, never as an argument).
    std::string connInfo;
    // Must not exist; created with mode 0700 by this run (unless
    // outDirMade) and removed again with everything in it when the run fails
    // or is interrupted.
    std::string outDir;
    // outDir exists already, empty, made by the caller, who also removes it
    // when the run fails (OwnedTemp.h).
    bool outDirMade = false;
    // Where pg_basebackup is; empty: FindPgProgram with the server's version.
    std::string binDir;
    // True when a replication slot of the caller's already keeps the WAL
    // from before the backup's start: pg_basebackup then streams without a
    // temporary slot of its own (one free slot less needed).
    bool walKeptBySlot = false;
    // Called on the calling thread for every progress line.
    std::function<void(const PgBackupProgress&)> onProgress;
    // Polled about every 100 ms; when it turns true the run is stopped.
    const std::atomic<bool>* interrupt = nullptr;
    // The run is stopped when it takes longer.
    std::chrono::milliseconds limit = std::chrono::hours(1);
};

// How a run went: ok, stopped (by the flag or the limit), the exit code,
// the error in words with the program's last lines.
using PgRunResult = ChildResult;

// Runs pg_basebackup as described above. Never throws for a failed backup.
PgRunResult RunPgBaseBackup(const PgBaseBackupOptions& options);

// Runs pg_verifybackup on a finished backup directory (it also checks the
// WAL with pg_waldump from the same directory). binDir as above; empty:
// FindPgProgram with the version the backup names in its PG_VERSION.
PgRunResult RunPgVerifyBackup(const std::string& backupDir, const std::string& binDir,
                              const std::atomic<bool>* interrupt = nullptr,
                              std::chrono::milliseconds limit = std::chrono::hours(1));

// The path of a PostgreSQL client program: first in
// /usr/lib/postgresql/<serverMajor>/bin (when serverMajor > 0), then on
// PATH, then in the newest /usr/lib/postgresql/<version>/bin; empty when
// none is executable.
std::string FindPgProgram(const std::string& name, int serverMajor);

// The server's major version (15 for 15.x), asked over a bounded
// connection; 0 when it cannot be asked.
int PgServerMajor(const std::string& connInfo);

// Parses one line of pg_basebackup --progress ("123/456 kB (26%), ...");
// false for any other line.
bool ParsePgProgressLine(const std::string& line, PgBackupProgress& progress);

}  // namespace ctl
