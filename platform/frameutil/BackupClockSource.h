#pragma once
// Controls of the backup clock source behind
// CFrameStoreProc::GetTimeDiffForDbBackup.
//
// The default source is the PostgreSQL database named by DBBACKUP_CLOCK_DSN
// when it is set (PgBackupClock.h), else the SQLite database named by the
// environment variable DBBACKUP_CLOCK_DB. It holds one small table,
//   dbbackup_announcement(id INTEGER PRIMARY KEY CHECK (id = 1),
//                         announced_at INTEGER NOT NULL,  -- Unix seconds
//                         backup_id TEXT)                 -- whose backup
// The clock is "now - announced_at" as SQLite computes it; no row means -1.
// A missing, locked, corrupt or unconfigured database is a failed read.
// Hosts read announced_at only; backup_id lets controllers keep their
// backups apart. The controller-side operations add the column to a table
// made before it existed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "../PlatformExport.h"

namespace FrameUtil {

// Status of a read when no clock database is configured.
constexpr std::uint32_t kClockNotConfigured = 0x10000u;

class PLATFORM_EXPORT BackupClockSource {
public:
    virtual ~BackupClockSource();
    // Same contract as CFrameStoreProc::GetTimeDiffForDbBackup.
    virtual std::uint32_t Read(std::int32_t& seconds) = 0;
};

// Reads the clock from an SQLite database file; opens the file read-only for
// every read, so a file that is replaced or restored is picked up at once.
class PLATFORM_EXPORT SqliteBackupClock : public BackupClockSource {
public:
    explicit SqliteBackupClock(std::string path, int busyTimeoutMs = 200);
    std::uint32_t Read(std::int32_t& seconds) override;
    const std::string& Path() const { return m_path; }

    // The last failed read in words: "cannot read the backup clock from
    // PATH: <SQLite's message> (SQLite error N)"; empty after a good read.
    // Any thread.
    std::string LastError() const;

    // The announcement as a controller sees it.
    struct Announcement {
        bool present = false;
        std::int64_t announcedAt = 0;  // Unix seconds
        std::string backupId;          // "" for one made without an id
        std::int32_t clock = -1;       // now - announced_at, computed as Read() does
    };

    // Controller-side operations on a clock database; each returns 0 or the
    // SQLite result code. On failure, error (when given) gets a sentence
    // with the operation, the path, SQLite's message and the code, such as
    // "cannot announce the backup in /x/app.db: unable to open database file
    // (SQLite error 14)"; on success it is cleared. Prepare creates the file
    // and the table if missing and adds the backup_id column to an older
    // table.
    static std::uint32_t Prepare(const std::string& path, std::string* error = nullptr);
    // Records an announcement made at the given Unix time (replacing any).
    static std::uint32_t Announce(const std::string& path, std::int64_t unixSeconds,
                                  const std::string& backupId = std::string(), std::string* error = nullptr);
    // Records the announcement of backupId unless another one is live (its
    // clock below liveBelow, or dated in the future): then nothing changes,
    // announced is false and existing describes the live one. Read and
    // write happen in one write transaction, so of two controllers racing
    // exactly one announces.
    static std::uint32_t AnnounceExclusive(const std::string& path, std::int64_t unixSeconds,
                                           const std::string& backupId, std::int32_t liveBelow, bool& announced,
                                           Announcement& existing, std::string* error = nullptr);
    // Reads the announcement (present false when there is none). Opens the
    // file read-only and never changes it.
    static std::uint32_t ReadAnnouncement(const std::string& path, Announcement& announcement,
                                          std::string* error = nullptr);
    // Removes the announcement only if it is backupId's; found is what was
    // there before (cleared tells whether it was removed).
    static std::uint32_t ClearOwn(const std::string& path, const std::string& backupId, bool& cleared,
                                  Announcement& found, std::string* error = nullptr);
    // Removes whatever announcement there is; cleared describes it.
    static std::uint32_t Clear(const std::string& path, Announcement& cleared, std::string* error = nullptr);
    static std::uint32_t Clear(const std::string& path, std::string* error = nullptr);

private:
    std::string m_path;
    int m_busyTimeoutMs;
    mutable std::mutex m_mutex;
    std::uint32_t m_lastStatus = 0;  // guarded by m_mutex; traces only changes
    std::string m_lastError;         // guarded by m_mutex
};

// Installs the source for all later reads; null restores the default. The
// default is made when first needed, from DBBACKUP_CLOCK_DSN or
// DBBACKUP_CLOCK_DB as they are then, and kept for the life of the process.
// Both are thread-safe.
PLATFORM_EXPORT void SetBackupClockSource(std::shared_ptr<BackupClockSource> source);
PLATFORM_EXPORT std::shared_ptr<BackupClockSource> GetBackupClockSource();

}  // namespace FrameUtil
