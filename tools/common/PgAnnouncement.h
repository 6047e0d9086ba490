#pragma once
// The backup announcement on a PostgreSQL database, for the controller: the
// table that the hosts' clock source reads (PgBackupClock.h), and the lock
// that keeps two controllers apart.
//
// Every call opens its own bounded connection (PgSession) from a libpq
// connection string without a password, and throws PgError on failure.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/frameutil/PgSession.h"

namespace tools {

// A failed database step; the text never holds a password.
class PgError : public std::runtime_error {
public:
    PgError(const std::string& what, FrameUtil::PgFailure failure)
        : std::runtime_error(what), m_failure(failure) {}
    FrameUtil::PgFailure Failure() const { return m_failure; }

private:
    FrameUtil::PgFailure m_failure;
};

// The announcement as the server sees it now.
struct PgAnnouncementRow {
    std::string backupId;
    std::int64_t ageSeconds = 0;  // the clock the hosts read: server time - announced_at
};

// Announce refused: a live announcement of another backup exists.
class PgAnnouncementConflict : public std::runtime_error {
public:
    explicit PgAnnouncementConflict(PgAnnouncementRow other);
    const PgAnnouncementRow& Other() const { return m_other; }

private:
    PgAnnouncementRow m_other;
};

// Runs a CREATE ... IF NOT EXISTS on session. Creators that start together
// can collide in the catalog even so (a unique violation, or "relation" or
// "type already exists" for the table's row type or sequence): the loser
// runs the statement once more, and then finds the object made. Throws
// PgError, its text starting with what.
void PgCreateIfMissing(FrameUtil::PgSession& session, const char* sql, const std::string& what);

// Creates the announcement table if it is missing.
void PgPrepareAnnouncement(const std::string& connInfo);

// Announces backupId as made secondsAgo seconds before the server's now
// (0 for a real backup), creating the table if missing. An announcement of
// the same id is renewed; one of another id is replaced only when it is
// older than liveForSeconds (a controller that died and left it), else
// PgAnnouncementConflict names it. Atomic: of two controllers announcing at
// once, exactly one wins. A statement whose answer is lost (a time-out, a
// broken connection) may have committed all the same: its server process is
// ended and the announcement withdrawn by backupId before PgError is thrown.
void PgAnnounce(const std::string& connInfo, const std::string& backupId, std::int64_t secondsAgo,
                std::int64_t liveForSeconds);

// Removes the announcement if it is backupId's; true when it was.
bool PgClearOwn(const std::string& connInfo, const std::string& backupId);

// Removes whatever announcement there is and says whose it was.
std::optional<PgAnnouncementRow> PgClearAny(const std::string& connInfo);

// The current announcement, if any. A missing table reads as none.
std::optional<PgAnnouncementRow> PgReadAnnouncement(const std::string& connInfo);

// The database-side exclusivity of a backup: a session advisory lock, held
// on a dedicated connection of its own for as long as the object lives.
// When the controller dies, the server drops the connection and the lock
// with it.
class PgBackupLock {
public:
    // Takes the lock without waiting. Returns null when another session
    // holds it; throws PgError when the database cannot be reached.
    static std::unique_ptr<PgBackupLock> TryAcquire(const std::string& connInfo);
    // Releases the lock (closes the connection).
    ~PgBackupLock();
    PgBackupLock(const PgBackupLock&) = delete;
    PgBackupLock& operator=(const PgBackupLock&) = delete;

    // Asks the server whether this session still holds the lock (false
    // when the connection broke: the lock is gone with it). A controller
    // checks it before it declares a backup clean.
    bool StillHeld();

    // The advisory lock key, the same for every controller on a database.
    static constexpr std::int64_t kKey = 0x6462626b75700001;

private:
    explicit PgBackupLock(std::unique_ptr<FrameUtil::PgSession> session);
    std::unique_ptr<FrameUtil::PgSession> m_session;
};

}  // namespace tools
