#pragma once
// The backup itself, in the order the controller runs it:
//
//  1. CheckOutPath, before anything is announced, so that a bad --out costs
//     nobody a held application function;
//  2. SnapshotCopier::Begin while the hosts are held: the copy's read
//     transaction reads once, which fixes its snapshot of the application
//     database (in WAL mode the hosts may write again from here on);
//  3. SnapshotCopier::Finish, with the hosts writing: the row counts and the
//     pages of that snapshot, copied into a temporary file of our own;
//  4. VerifyCopy;
//  5. PublishCopy, or DiscardCopy when anything failed.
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

// One copy of one snapshot of an SQLite database, in two steps, so that the
// hosts need be held for the first only. Used by one thread.
//
// In WAL mode the open read transaction never blocks a writer and nothing a
// writer commits changes what it reads, but no checkpoint can pass it: the
// WAL grows until Finish ends the transaction. In any other journal mode the
// reader's shared lock keeps every writer from committing until it ends.
class SnapshotCopier {
public:
    SnapshotCopier();
    // Ends the read transaction and removes the temporary file unless Finish
    // handed it on.
    ~SnapshotCopier();
    SnapshotCopier(const SnapshotCopier&) = delete;
    SnapshotCopier& operator=(const SnapshotCopier&) = delete;

    // Checks outPath (CheckOutPath), creates the temporary file exclusively
    // in its directory, opens sourcePath, begins a read transaction and
    // reads once: the snapshot is fixed when it returns true. False with
    // error set otherwise (also when interrupted or past deadline), leaving
    // no file behind.
    bool Begin(const std::string& sourcePath, const std::string& outPath, const std::atomic<bool>& interrupted,
               std::chrono::steady_clock::time_point deadline, std::string& error);
    // After Begin: the source's journal mode ("wal", "delete", ...). Only in
    // WAL mode may writers go on while the snapshot is read.
    const std::string& JournalMode() const { return m_journalMode; }
    bool Wal() const { return m_journalMode == "wal"; }
    // The size of the source's WAL file now, in bytes (0 when there is none).
    std::int64_t WalBytes() const;
    // After a successful Begin: counts the rows of every table and copies the
    // pages, all from the snapshot, into the temporary file, without the
    // backup announcement, fsynced; then ends the read transaction. Stops
    // (removing the temporary file) when interrupted becomes true or deadline
    // passes; the error then says which. walBytesAtEnd is the WAL's size just
    // before the transaction ended.
    //
    // gatePath is a seam for tests that need the copy to last: when not
    // empty, the copy waits after its first step until a file exists there
    // (or a reason to stop comes).
    SnapshotCopy Finish(const std::atomic<bool>& interrupted, std::chrono::steady_clock::time_point deadline,
                        std::int64_t& walBytesAtEnd, const std::string& gatePath = std::string());

private:
    struct Source;
    std::unique_ptr<Source> m_source;  // the open read transaction, from Begin to Finish
    SnapshotCopy m_copy;               // the temporary file so far
    int m_fd = -1;
    std::string m_journalMode;
};

// Begin and Finish in one go, with one deadline.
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
