// The backup clock source on PostgreSQL.
#include <libpq-fe.h>

#include <cstdlib>
#include <limits>

#include "platform/frameutil/FrameTrace.h"
#include "platform/frameutil/PgBackupClock.h"

namespace FrameUtil {

namespace {

std::uint32_t StatusOf(PgFailure failure) {
    switch (failure) {
        case PgFailure::kNone: return 0;
        case PgFailure::kConfig: return kClockPgConfig;
        case PgFailure::kConnect: return kClockPgConnect;
        case PgFailure::kTimeout: return kClockPgTimeout;
        case PgFailure::kLost: return kClockPgLost;
        case PgFailure::kQuery: return kClockPgQuery;
    }
    return kClockPgQuery;
}

}  // namespace

const char* PgClockQuery() {
    return "SELECT floor(extract(epoch FROM clock_timestamp() - announced_at))::bigint "
           "FROM dbbackup_announcement WHERE slot = 1";
}

// Unlogged: a base backup leaves the contents of unlogged tables out, so a
// server restored from the backup announces nothing and its hosts are not
// blocked by the backup that made it. A crash of the server empties the
// table, which ends the backup: the hosts resume and the controller's clock
// check after the copy fails the backup, so nothing is reported clean.
const char* PgCreateAnnouncementTable() {
    return "CREATE UNLOGGED TABLE IF NOT EXISTS dbbackup_announcement("
           "slot smallint PRIMARY KEY DEFAULT 1 CHECK (slot = 1), "
           "backup_id text NOT NULL, "
           "announced_at timestamptz NOT NULL)";
}

PgBackupClock::PgBackupClock(std::string connInfo, std::chrono::milliseconds timeout)
    : m_session(std::move(connInfo), timeout) {}

std::uint32_t PgBackupClock::Read(std::int32_t& seconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::int32_t value = -1;
    std::uint32_t status = 0;
    PgResult result = m_session.Exec(PgClockQuery());
    if (!result) {
        status = StatusOf(m_session.Failure());
    } else if (PQntuples(result.get()) > 0 && PQgetisnull(result.get(), 0, 0) == 0) {
        const long long diff = std::strtoll(PQgetvalue(result.get(), 0, 0), nullptr, 10);
        constexpr long long lowest = std::numeric_limits<std::int32_t>::min();
        constexpr long long highest = std::numeric_limits<std::int32_t>::max();
        value = static_cast<std::int32_t>(diff < lowest ? lowest : diff > highest ? highest : diff);
    }

    if (status != m_lastStatus) {
        if (status != 0) {
            Trace("[CFrameStoreProc::GetTimeDiffForDbBackup] clock database %s: %s", m_session.Target().c_str(),
                  m_session.Error().c_str());
        } else {
            Trace("[CFrameStoreProc::GetTimeDiffForDbBackup] clock database %s readable again",
                  m_session.Target().c_str());
        }
        m_lastStatus = status;
    }
    if (status == 0) seconds = value;
    return status;
}

}  // namespace FrameUtil
