#pragma once
// What the backup road (BackupRun.h) needs of the database it backs up and
// of the database that holds the backup clock, so that the road is one for
// every kind of database:
//
//  - Check before anything is announced (the out path, the database, the
//    clock database);
//  - Announce exclusively, read the announcement (the clock the hosts
//    read), clear one's own;
//  - Copy while the hosts are held, Verify once they are released, then
//    Publish at the out path or Discard.
//
// Two targets: an SQLite file copied from one snapshot (DbCopy.h), and a
// PostgreSQL server copied with pg_basebackup (PgBaseBackup.h), whose clock
// is computed by the server and whose controllers are kept apart by an
// advisory lock held for the whole backup.
//
// A target is used by one thread, the controller's.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace ctl {

// The announcement as the clock database shows it now.
struct AnnouncementState {
    bool present = false;
    std::string backupId;
    std::int64_t clock = -1;  // seconds since the announcement, as the hosts read it
};

// "backup ID, clock N s", or "no announcement".
std::string DescribeAnnouncement(const AnnouncementState& state);

enum class AnnounceOutcome { Announced, Busy, Failed };

// How the copy went; error says why when not ok.
struct CopyOutcome {
    bool ok = false;
    std::string error;
};

// How the checks of the copy went. text is one line for the report
// ("integrity_check ok; rows: ..."), json the report's "verified" object.
struct CopyCheck {
    bool ok = false;
    std::string error;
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
    // is free, the database readable, the clock database usable. "" when
    // fine, else the reason.
    virtual std::string Check() = 0;
    // Announces backupId dated agoSeconds back unless another live
    // announcement (or, on PostgreSQL, another controller) stands; detail
    // says which one, or what failed.
    virtual AnnounceOutcome Announce(const std::string& backupId, std::int64_t agoSeconds, std::string& detail) = 0;
    // Reads the announcement. "" on success, else why it cannot be read
    // (and on PostgreSQL: why this controller no longer holds the backup
    // lock).
    virtual std::string ReadAnnouncement(AnnouncementState& state) = 0;
    // Clears the announcement if it is backupId's. "" on success; other is
    // set to whatever announcement stands instead.
    virtual std::string ClearOwn(const std::string& backupId, AnnouncementState& other) = 0;
    // Copies the database while the hosts are held; stops when interrupted
    // turns true or the deadline passes. A copy that reports its progress
    // passes a line to note about every progressEvery.
    virtual CopyOutcome Copy(const std::atomic<bool>& interrupted, std::chrono::steady_clock::time_point deadline,
                             const std::function<void(const std::string&)>& note,
                             std::chrono::milliseconds progressEvery) = 0;
    // Checks the copy (after the hosts are released).
    virtual CopyCheck Verify(const std::atomic<bool>& interrupted) = 0;
    // Puts the verified copy at the out path, never over anything; durable
    // when it returns true.
    virtual bool Publish(std::string& error) = 0;
    // Removes whatever this target created and did not publish.
    virtual void Discard() = 0;
    // After Publish: the manifest that lets the backup be checked again
    // later, with report stored in it where the format has room. Returns its
    // path; throws std::exception when it cannot be written.
    virtual std::string WriteManifest(const nlohmann::json& report) = 0;
};

// The SQLite file dbPath, its announcement in clockDbPath, copied to the
// file outPath.
std::unique_ptr<BackupTarget> MakeSqliteTarget(std::string dbPath, std::string clockDbPath, std::string outPath);

// The PostgreSQL server of dbConnInfo (a login that may replicate), its
// announcement in the database of clockConnInfo, copied with pg_basebackup
// into the directory outPath. Connection strings never carry a password.
// binDir: where the client programs are; empty: found by the server's
// version. verifyRestore: the checks include a restore of a copy on a
// scratch server (PgRestoreCheck.h).
std::unique_ptr<BackupTarget> MakePgTarget(std::string dbConnInfo, std::string clockConnInfo, std::string outPath,
                                           std::string binDir, bool verifyRestore = false);

// Whether a --db or --clock value names a PostgreSQL database (a
// postgresql:// or postgres:// URI, or a libpq keyword/value string) rather
// than an SQLite file.
bool IsPgAddress(const std::string& address);

}  // namespace ctl
