// The announcement table and the backup lock on PostgreSQL.
#include "tools/common/PgAnnouncement.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/frameutil/PgBackupClock.h"

namespace tools {

namespace {

// The SQLSTATE of a missing table.
constexpr char kUndefinedTable[] = "42P01";

FrameUtil::PgResult Run(FrameUtil::PgSession& session, const char* sql, const std::vector<std::string>& params,
                        const char* what) {
    FrameUtil::PgResult result = session.Exec(sql, params);
    if (!result) throw PgError(std::string(what) + ": " + session.Error(), session.Failure());
    return result;
}

std::optional<PgAnnouncementRow> RowOf(const FrameUtil::PgResult& result) {
    if (PQntuples(result.get()) == 0) return std::nullopt;
    PgAnnouncementRow row;
    row.backupId = PQgetvalue(result.get(), 0, 0);
    row.ageSeconds = std::strtoll(PQgetvalue(result.get(), 0, 1), nullptr, 10);
    return row;
}

constexpr char kAge[] = "floor(extract(epoch FROM clock_timestamp() - announced_at))::bigint";

// How long the withdrawal of an announcement whose answer was lost waits
// for the server process that ran it to end.
constexpr std::chrono::seconds kWithdrawWait(10);

// The announcement's statement ran in server process pid, but its answer
// never came (a time-out, a lost connection): the server may still run it,
// or have committed it. The process is ended (which settles the statement:
// committed or rolled back) and, once it is gone, the announcement is
// removed if it is backupId's, so that no announcement nobody owns holds
// the hosts. Best effort: a failure here leaves the first error standing.
void WithdrawLostAnnouncement(const std::string& connInfo, const std::string& backupId, const std::string& pid) {
    FrameUtil::PgSession session(connInfo);
    const auto until = std::chrono::steady_clock::now() + kWithdrawWait;
    while (true) {
        FrameUtil::PgResult alive = session.Exec(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid = $1::int AND usename = current_user",
            {pid});
        if (!alive) return;
        if (PQntuples(alive.get()) == 0) break;
        if (std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    session.Exec("DELETE FROM dbbackup_announcement WHERE slot = 1 AND backup_id = $1", {backupId});
}

}  // namespace

PgAnnouncementConflict::PgAnnouncementConflict(PgAnnouncementRow other)
    : std::runtime_error("backup " + other.backupId + " was announced " + std::to_string(other.ageSeconds) +
                         " s ago and is still live"),
      m_other(std::move(other)) {}

void PgCreateIfMissing(FrameUtil::PgSession& session, const char* sql, const std::string& what) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (session.Exec(sql)) return;
        const std::string& state = session.SqlState();
        const bool collided = session.Failure() == FrameUtil::PgFailure::kQuery &&
                              (state == "23505" || state == "42P07" || state == "42710");
        if (!collided) break;
    }
    throw PgError(what + ": " + session.Error(), session.Failure());
}

void PgPrepareAnnouncement(const std::string& connInfo) {
    FrameUtil::PgSession session(connInfo);
    PgCreateIfMissing(session, FrameUtil::PgCreateAnnouncementTable(), "cannot create the announcement table");
}

void PgAnnounce(const std::string& connInfo, const std::string& backupId, std::int64_t secondsAgo,
                std::int64_t liveForSeconds) {
    PgPrepareAnnouncement(connInfo);
    FrameUtil::PgSession session(connInfo);
    // One statement, so the check and the write are one atomic step: the
    // row is written when there is none, when it is this backup's own, or
    // when it has outlived liveForSeconds.
    const std::string sql =
        std::string("INSERT INTO dbbackup_announcement AS a (slot, backup_id, announced_at) "
                    "VALUES (1, $1, clock_timestamp() - make_interval(secs => $2::bigint)) "
                    "ON CONFLICT (slot) DO UPDATE SET backup_id = EXCLUDED.backup_id, "
                    "announced_at = EXCLUDED.announced_at "
                    "WHERE a.backup_id = EXCLUDED.backup_id "
                    "OR a.announced_at < clock_timestamp() - make_interval(secs => $3::bigint) "
                    "RETURNING backup_id");
    // The session's server process, should its answer be lost.
    FrameUtil::PgResult self = Run(session, "SELECT pg_backend_pid()", {}, "cannot announce the backup");
    const std::string pid = PQgetvalue(self.get(), 0, 0);
    FrameUtil::PgResult result =
        session.Exec(sql.c_str(), {backupId, std::to_string(secondsAgo), std::to_string(liveForSeconds)});
    if (!result) {
        const PgError failed("cannot announce the backup: " + session.Error(), session.Failure());
        session.Close();
        if (failed.Failure() == FrameUtil::PgFailure::kTimeout || failed.Failure() == FrameUtil::PgFailure::kLost) {
            WithdrawLostAnnouncement(connInfo, backupId, pid);
        }
        throw failed;
    }
    if (PQntuples(result.get()) == 1) return;
    const std::string read = std::string("SELECT backup_id, ") + kAge + " FROM dbbackup_announcement WHERE slot = 1";
    std::optional<PgAnnouncementRow> other = RowOf(Run(session, read.c_str(), {}, "cannot read the announcement"));
    // The other one can vanish between the two statements: say so rather
    // than retry without bound.
    throw PgAnnouncementConflict(other ? *other : PgAnnouncementRow{"(cleared meanwhile)", 0});
}

bool PgClearOwn(const std::string& connInfo, const std::string& backupId) {
    FrameUtil::PgSession session(connInfo);
    FrameUtil::PgResult result = session.Exec(
        "DELETE FROM dbbackup_announcement WHERE slot = 1 AND backup_id = $1 RETURNING backup_id", {backupId});
    if (!result) {
        if (session.SqlState() == kUndefinedTable) return false;
        throw PgError("cannot clear the announcement: " + session.Error(), session.Failure());
    }
    return PQntuples(result.get()) == 1;
}

std::optional<PgAnnouncementRow> PgClearAny(const std::string& connInfo) {
    FrameUtil::PgSession session(connInfo);
    const std::string sql = std::string("DELETE FROM dbbackup_announcement WHERE slot = 1 RETURNING backup_id, ") + kAge;
    FrameUtil::PgResult result = session.Exec(sql.c_str());
    if (!result) {
        if (session.SqlState() == kUndefinedTable) return std::nullopt;
        throw PgError("cannot clear the announcement: " + session.Error(), session.Failure());
    }
    return RowOf(result);
}

std::optional<PgAnnouncementRow> PgReadAnnouncement(const std::string& connInfo) {
    FrameUtil::PgSession session(connInfo);
    const std::string sql = std::string("SELECT backup_id, ") + kAge + " FROM dbbackup_announcement WHERE slot = 1";
    FrameUtil::PgResult result = session.Exec(sql.c_str());
    if (!result) {
        if (session.SqlState() == kUndefinedTable) return std::nullopt;
        throw PgError("cannot read the announcement: " + session.Error(), session.Failure());
    }
    return RowOf(result);
}

PgBackupLock::PgBackupLock(std::unique_ptr<FrameUtil::PgSession> session) : m_session(std::move(session)) {}

PgBackupLock::~PgBackupLock() = default;

std::unique_ptr<PgBackupLock> PgBackupLock::TryAcquire(const std::string& connInfo) {
    auto session = std::make_unique<FrameUtil::PgSession>(connInfo);
    FrameUtil::PgResult result =
        Run(*session, "SELECT pg_try_advisory_lock($1::bigint)", {std::to_string(kKey)}, "cannot take the backup lock");
    if (std::string(PQgetvalue(result.get(), 0, 0)) != "t") return nullptr;
    return std::unique_ptr<PgBackupLock>(new PgBackupLock(std::move(session)));
}

bool PgBackupLock::StillHeld() {
    // pg_locks shows this session's advisory lock by its two 32-bit halves.
    FrameUtil::PgResult result = m_session->Exec(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid() AND granted "
        "AND classid = (($1::bigint >> 32) & 4294967295)::oid AND objid = ($1::bigint & 4294967295)::oid "
        "AND objsubid = 1",
        {std::to_string(kKey)});
    // A session that reconnected has lost the lock: only the first
    // connection counts.
    return result && std::string(PQgetvalue(result.get(), 0, 0)) == "1";
}

}  // namespace tools
