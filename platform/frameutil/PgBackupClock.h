#pragma once
// The backup clock source on PostgreSQL, chosen when DBBACKUP_CLOCK_DSN is
// set (a libpq connection string or URI without a password; see
// PgSession.h for where the password comes from).
//
// The announcement lives in one unlogged table of the application database,
//   dbbackup_announcement(slot smallint PRIMARY KEY CHECK (slot = 1),
//                         backup_id text NOT NULL,
//                         announced_at timestamptz NOT NULL)
// and the clock is computed by the server from its own time,
// floor(clock_timestamp() - announced_at) in seconds, so the clocks of the
// hosts do not matter. No row means -1. The table itself is created by the
// controller (tools/common/PgAnnouncement.h); a missing table is a failed
// read, as a missing SQLite database is.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "../PlatformExport.h"
#include "BackupClockSource.h"
#include "PgSession.h"

namespace FrameUtil {

// Statuses of a failed read on PostgreSQL (SQLite's own result codes stay
// below 0x100; kClockNotConfigured is 0x10000).
constexpr std::uint32_t kClockPgConfig = 0x10001u;   // unusable connection string
constexpr std::uint32_t kClockPgConnect = 0x10002u;  // no connection or login refused
constexpr std::uint32_t kClockPgTimeout = 0x10003u;  // no answer in time
constexpr std::uint32_t kClockPgLost = 0x10004u;     // connection broke during the read
constexpr std::uint32_t kClockPgQuery = 0x10005u;    // the server refused the read

// The statement that reads the clock; the tools read the same clock with it.
PLATFORM_EXPORT const char* PgClockQuery();
// Creates the announcement table if it is missing.
PLATFORM_EXPORT const char* PgCreateAnnouncementTable();

// Keeps one connection between reads; a read that finds it lost or breaks
// it reports the failure, and the next read connects again. Each connect
// and each read is bounded by the time limit. Reads from several threads
// are serialized.
class PLATFORM_EXPORT PgBackupClock : public BackupClockSource {
public:
    explicit PgBackupClock(std::string connInfo,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    std::uint32_t Read(std::int32_t& seconds) override;
    // Host, port, database and user, for traces and reports.
    const std::string& Target() const { return m_session.Target(); }

private:
    std::mutex m_mutex;
    PgSession m_session;             // guarded by m_mutex
    std::uint32_t m_lastStatus = 0;  // guarded by m_mutex; traces only changes
};

}  // namespace FrameUtil
