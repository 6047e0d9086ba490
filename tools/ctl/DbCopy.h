#pragma once
// The backup itself, in the order the controller runs it:
//
//  1. CheckOutPath, before anything is announced, so that a bad --out costs
//     nobody a held application function;
//  2. TakeCopy while the hosts are held: one consistent snapshot of the
//     application database, copied into a temporary file of our own;
//  3. VerifyCopy once the hosts are released;
//  4. PublishCopy, or DiscardCopy when anything failed.
//
// Nothing here ever removes or overwrites a file it did not create itself.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tools/ctl/OwnedTemp.h"

namespace ctl {

// Checks, before anything is announced, that a copy can be written at
// outPath: the path is not empty, nothing exists there (lstat: a dangling
// symlink counts as existing), its directory exists, is a directory, and the
// temporary of the given kind that the copy will use can be created there
// (it is created and removed again: permissions alone do not tell, on /proc
// say). Returns "" when fine, otherwise the reason in words (naming the
// path).
std::string CheckOutPath(const std::string& outPath, TempKind kind = TempKind::File);

struct SnapshotCopy {
    bool ok = false;
    std::string error;                               // why, when not ok
    std::string tempPath;                            // created exclusively in outPath's directory; "" when none exists
    std::map<std::string, std::int64_t> sourceRows;  // rows per table, counted inside the snapshot the copy came from
    double copySeconds = 0;
    // Identity of the file created at tempPath, so that DiscardCopy never
    // removes a file that took that name later (after PublishCopy, say).
    std::uint64_t tempDevice = 0;
    std::uint64_t tempInode = 0;
    // Holds tempPath locked as this controller's until the copy is
    // published or discarded (OwnedTemp.h).
    std::shared_ptr<OwnedTemp> owner;
};

// Copies sourcePath from one consistent snapshot (writers cannot restart it)
// into a new temporary file created exclusively in outPath's directory,
// without the backup announcement, fsynced. Stops (removing the temporary
// file) when interrupted becomes true or deadline passes; the error then
// says which. Writers of the source are never blocked (WAL mode).
SnapshotCopy TakeCopy(const std::string& sourcePath, const std::string& outPath, const std::atomic<bool>& interrupted,
                      std::chrono::steady_clock::time_point deadline);

struct VerifyReport {
    bool ok = false;
    std::string error;
    std::string integrity;                     // what PRAGMA integrity_check said
    std::map<std::string, std::int64_t> rows;  // rows per table in the copy
};

// PRAGMA integrity_check of the temporary copy must say "ok" and its row
// counts must equal copy.sourceRows. Stops, not ok, when interrupted becomes
// true. Leaves the temporary file in place either way.
VerifyReport VerifyCopy(const SnapshotCopy& copy, const std::atomic<bool>& interrupted);

// Links the temporary file to outPath without ever overwriting (fails if
// outPath appeared meanwhile), removes the temporary name, fsyncs the
// directory. False with error set otherwise; the temporary file then stays
// for DiscardCopy.
bool PublishCopy(const SnapshotCopy& copy, const std::string& outPath, std::string& error);

// Removes the temporary file this controller created, with whatever SQLite
// left beside it (no-op when tempPath is empty, already gone, or now names
// another file), and lets go of its lock.
void DiscardCopy(const SnapshotCopy& copy);

}  // namespace ctl
