#pragma once
// What the backup road (BackupRun.h) needs of the database it backs up and
// of the database that holds the backup clock, so that the road is one for
// every kind of database:
//
//  - Check before anything is announced (the out path, the database, the
//    clock database);
//  - Prepare before the announcement, with nobody held (whatever can be
//    taken before the clean point: a base backup);
//  - Announce exclusively, read the announcement (the clock the hosts
//    read), clear one's own;
//  - FixSnapshot while every host is held and clean: fix the backup's
//    consistent point, and nothing more, since the hosts stay held until it
//    returns;
//  - Complete once the hosts are released and writing again: the copy of
//    that point;
//  - Verify, then Publish at the out path or Discard; WriteManifest;
//  - ReportDetails for the report.
//
// Two targets: an SQLite file copied from one snapshot (DbCopy.h), and a
// PostgreSQL server backed up as a base backup with the WAL up to a restore
// point (PgTarget.cpp), whose clock is computed by the server and whose
// controllers are kept apart by an advisory lock held for the whole backup.
//
// A target is used by one thread, the controller's. Every step stops soon
// once interrupted turns true. Every step tells how it went as a
// dbbackup::Status (ok, or the reason in words) and throws nothing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/Status.h"

namespace ctl {

// The announcement as the clock database shows it now.
struct AnnouncementState {
    bool present = false;
    std::string backupId;
    std::int64_t clock = -1;  // seconds since the announcement, as the hosts read it
};

// "backup ID, clock N s", or "no announcement".
std::string DescribeAnnouncement(const AnnouncementState& state);

// A step's lines for the operator (the road's progress stream).
using NoteFn = std::function<void(const std::string&)>;

// How the checks of the copy went: status says whether they passed, and
// why not. text is one line for the report ("integrity_check ok; rows:
// ..."), json the report's "verified" object, also when they failed.
struct CopyCheck {
    dbbackup::Status status;
    std::string text;
    nlohmann::json json;
};

class BackupTarget {
public:
    virtual ~BackupTarget() = default;

    // Where the announcement lives, for messages ("/tmp/app.db",
    // "host=... port=... dbname=... user=..."); never holds a password.
    virtual std::string ClockPlace() const = 0;
    // Everything that can be checked before any host is held: the out path
    // is free, the database readable, the clock database usable. Not ok:
    // the reason.
    virtual dbbackup::Status Check() = 0;
    // Announces backupId dated agoSeconds back unless another live
    // announcement (or, on PostgreSQL, another controller) stands: then
    // kBusy, the message says which one; any other code when the
    // announcement could not be made, the message says why.
    virtual dbbackup::Status Announce(const std::string& backupId, std::int64_t agoSeconds) = 0;
    // The announcement as it stands, or why it cannot be read (and on
    // PostgreSQL: why this controller no longer holds the backup lock).
    virtual dbbackup::Result<AnnouncementState> ReadAnnouncement() = 0;
    // Clears the announcement if it is backupId's. The announcement that
    // stands instead (none when this backup's was cleared, or there was
    // none), or why the clock database could not be changed.
    virtual dbbackup::Result<AnnouncementState> ClearOwn(const std::string& backupId) = 0;
    // After Check, before the announcement, with no host held: takes
    // whatever needs no clean point (on PostgreSQL the base backup). A step
    // that reports its progress passes lines to note.
    virtual dbbackup::Status Prepare(const std::atomic<bool>& interrupted, const NoteFn& note) = 0;
    // While every host is held and clean: fixes the backup's consistent
    // point (on SQLite the copy's read transaction reads once; on PostgreSQL
    // the restore point). The hosts are released only once it returns and
    // the backup clock still leaves the margin, so it must be short; it must
    // be done by holdDeadline, when the hold may lapse. A target that cannot
    // let the hosts write while it copies (SQLite without WAL) copies here,
    // passing a progress line to note about every progressEvery.
    virtual dbbackup::Status FixSnapshot(const std::atomic<bool>& interrupted,
                                         std::chrono::steady_clock::time_point holdDeadline, const NoteFn& note,
                                         std::chrono::milliseconds progressEvery) = 0;
    // After FixSnapshot, with the hosts released and writing: completes the
    // copy of exactly that point, durably. Bounded only by interruption and
    // by limit (none when empty: --copy-limit). A line to note about every
    // progressEvery.
    virtual dbbackup::Status Complete(const std::atomic<bool>& interrupted,
                                      std::optional<std::chrono::steady_clock::time_point> limit, const NoteFn& note,
                                      std::chrono::milliseconds progressEvery) = 0;
    // Checks the copy.
    virtual CopyCheck Verify(const std::atomic<bool>& interrupted) = 0;
    // What the report says of this target's backup beyond the road's own
    // fields (the report's "database" object): how the snapshot was held
    // and what it cost (on SQLite the WAL's growth). An object; empty when
    // there is nothing to say.
    virtual nlohmann::json ReportDetails() const = 0;
    // Puts the verified copy at the out path, never over anything; durable
    // when it returns ok.
    virtual dbbackup::Status Publish() = 0;
    // Removes whatever this target created and did not publish, and lets go
    // of a snapshot still held.
    virtual void Discard() = 0;
    // After Publish: the manifest that lets the backup be checked again
    // later, with report stored in it where the format has room. Its path,
    // or why it could not be written.
    virtual dbbackup::Result<std::string> WriteManifest(const nlohmann::json& report) = 0;
};

// The SQLite file dbPath, its announcement in clockDbPath, copied to the
// file outPath.
std::unique_ptr<BackupTarget> MakeSqliteTarget(std::string dbPath, std::string clockDbPath, std::string outPath);

// The PostgreSQL server of dbConnInfo (a login that may replicate), its
// announcement in the database of clockConnInfo, backed up into the
// directory outPath: a base backup before the announcement, the restore
// point while the hosts are held, the WAL up to it after the release
// (PgTarget.cpp). Connection strings never carry a password. binDir: where
// the programs are; empty: found by the server's version. verifyRestore:
// the checks include a restore of a copy on a scratch server
// (PgRestoreCheck.h). backupId: the id the backup will be announced under,
// known before the announcement for the replication slot's name.
std::unique_ptr<BackupTarget> MakePgTarget(std::string dbConnInfo, std::string clockConnInfo, std::string outPath,
                                           std::string binDir, bool verifyRestore, std::string backupId);

// Whether a --db or --clock value names a PostgreSQL database (a
// postgresql:// or postgres:// URI, or a libpq keyword/value string) rather
// than an SQLite file.
bool IsPgAddress(const std::string& address);

}  // namespace ctl
