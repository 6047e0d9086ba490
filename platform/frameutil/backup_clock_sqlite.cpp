// The backup clock read from SQLite, and the announcement it reads.
#include <sqlite3.h>

#include <limits>
#include <thread>
#include <utility>

#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/FrameTrace.h"

namespace FrameUtil {

namespace {

// Keeps a single announcement row in a SQLite file and derives the backup clock from it as the
// seconds between the stored time and SQLite's current time. Read is the polling side: it opens
// the file read-only on each call and shares only its last status and error text, under m_mutex.
// The operations that change the row first go through OpenPrepared, which brings file, table and
// column into being, and those that decide by the row's contents do so inside InWriteTransaction.
// Outcome turns their SQLite codes into return values and messages. No connection outlives the
// call that opened it.
constexpr char kReadClock[] =
    "SELECT CAST(strftime('%s','now') AS INTEGER) - announced_at "
    "FROM dbbackup_announcement WHERE id = 1";
// The CHECK on the primary key limits the table to one row. IF NOT EXISTS leaves an older table as
// it is, without backup_id, which is why EnsureBackupIdColumn runs after this statement.
constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS dbbackup_announcement("
    "id INTEGER PRIMARY KEY CHECK (id = 1), announced_at INTEGER NOT NULL, backup_id TEXT)";
constexpr char kHasBackupId[] =
    "SELECT COUNT(*) FROM pragma_table_info('dbbackup_announcement') WHERE name = 'backup_id'";
constexpr char kAddBackupId[] = "ALTER TABLE dbbackup_announcement ADD COLUMN backup_id TEXT";
// OR REPLACE makes a second announcement overwrite row 1 instead of failing on the key. The
// placeholders stand in the order Run binds them: integer first, then text.
constexpr char kAnnounce[] =
    "INSERT OR REPLACE INTO dbbackup_announcement(id, announced_at, backup_id) VALUES (1, ?, ?)";
// The clock as kReadClock computes it, with the rest of the row.
constexpr char kReadAnnouncement[] =
    "SELECT announced_at, COALESCE(backup_id, ''), "
    "CAST(strftime('%s','now') AS INTEGER) - announced_at "
    "FROM dbbackup_announcement WHERE id = 1";
// For a table that has no backup_id column yet (read-only, so no upgrade).
constexpr char kReadOldAnnouncement[] =
    "SELECT announced_at, '', CAST(strftime('%s','now') AS INTEGER) - announced_at "
    "FROM dbbackup_announcement WHERE id = 1";
constexpr char kClear[] = "DELETE FROM dbbackup_announcement";
constexpr char kClearOwn[] = "DELETE FROM dbbackup_announcement WHERE id = 1 AND backup_id = ?";

// How long the controller-side operations wait for readers to let go.
constexpr int kWriterBusyTimeoutMs = 2000;

// Keeps the low byte, which holds the primary result code: the extended code 517
// (SQLITE_BUSY_SNAPSHOT) becomes 5 (SQLITE_BUSY). Results therefore stay below 0x100, apart from
// statuses such as kClockNotConfigured.
std::uint32_t PrimaryCode(int rc) {
    return static_cast<std::uint32_t>(rc & 0xff);
}

// One connection, closed on every path.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Closing a null handle is a no-op, so an object that was never opened is fine. Callers
    // declare a Statement after its Connection, so the statement is finalized first.
    ~Connection() { sqlite3_close_v2(m_db); }

    // Returns the SQLite result code of the open.
    int Open(const std::string& path, int flags, int busyTimeoutMs) {
        // SQLite usually hands out a handle even when the open fails; keeping it in m_db lets
        // Message read the reason and the destructor release it. NOMUTEX drops SQLite's own
        // locking, so one connection must not be used by two threads at once. Call this once per
        // object, as a second open would overwrite the handle.
        const int rc = sqlite3_open_v2(path.c_str(), &m_db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc == SQLITE_OK) sqlite3_busy_timeout(m_db, busyTimeoutMs);
        return rc;
    }
    sqlite3* Get() const { return m_db; }
    // The message of the last failure, or the generic text of rc when the
    // open did not even produce a handle.
    std::string Message(int rc) const {
        // The text is copied into the string because SQLite's buffer may change with the next call
        // on the connection and goes away with it.
        return m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
    }

private:
    sqlite3* m_db = nullptr;
};

// One prepared statement, finalized on every path.
class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(m_stmt); }

    int Prepare(sqlite3* db, const char* sql) {
        return sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
    }
    sqlite3_stmt* Get() const { return m_stmt; }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

// Runs one statement to completion, with an optional bound integer and an
// optional bound text after it.
int Run(sqlite3* db, const char* sql, const std::int64_t* parameter = nullptr,
        const std::string* text = nullptr) {
    Statement statement;
    int rc = statement.Prepare(db, sql);
    if (rc != SQLITE_OK) return rc;
    // Placeholders are numbered from 1. With both values the integer takes 1 and the text 2
    // (kAnnounce); with the text alone it takes 1 (kClearOwn).
    int index = 1;
    if (parameter != nullptr) {
        rc = sqlite3_bind_int64(statement.Get(), index++, *parameter);
        if (rc != SQLITE_OK) return rc;
    }
    if (text != nullptr) {
        rc = sqlite3_bind_text(statement.Get(), index, text->c_str(), static_cast<int>(text->size()),
                               SQLITE_TRANSIENT);
        if (rc != SQLITE_OK) return rc;
    }
    rc = sqlite3_step(statement.Get());
    // Only SQLITE_DONE counts as success, so a statement that returns rows would come back as
    // SQLITE_ROW, a failure to the callers.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Runs a query of one integer; the value is 0 when there is no row.
int QueryInt(sqlite3* db, const char* sql, std::int64_t& value) {
    Statement statement;
    int rc = statement.Prepare(db, sql);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(statement.Get());
    value = rc == SQLITE_ROW ? sqlite3_column_int64(statement.Get(), 0) : 0;
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Adds backup_id to a table made before the column existed. Two controllers
// may race to add it: the loser's ALTER fails, and the column is there.
int EnsureBackupIdColumn(sqlite3* db) {
    std::int64_t has = 0;
    int rc = QueryInt(db, kHasBackupId, has);
    if (rc != SQLITE_OK || has != 0) return rc;
    rc = Run(db, kAddBackupId);
    if (rc == SQLITE_OK) return rc;
    // If the column is still missing, the ALTER's own code is returned, not that of this second
    // look.
    const int again = QueryInt(db, kHasBackupId, has);
    return again == SQLITE_OK && has != 0 ? SQLITE_OK : rc;
}

// Opens the database for writing, creating the file and the table if missing.
int OpenPrepared(Connection& connection, const std::string& path) {
    int rc = connection.Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             kWriterBusyTimeoutMs);
    if (rc != SQLITE_OK) return rc;
    rc = Run(connection.Get(), kCreateTable);
    if (rc != SQLITE_OK) return rc;
    return EnsureBackupIdColumn(connection.Get());
}

// Reads the announcement row over an open connection.
int ReadRow(sqlite3* db, const char* sql, SqliteBackupClock::Announcement& announcement) {
    // Resetting first means an empty table yields SQLITE_OK with present false; callers must test
    // present to tell it from a row. Both queries passed in must deliver time, id and clock as
    // columns 0, 1 and 2.
    announcement = SqliteBackupClock::Announcement();
    Statement statement;
    int rc = statement.Prepare(db, sql);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(statement.Get());
    if (rc == SQLITE_DONE) return SQLITE_OK;
    if (rc != SQLITE_ROW) return rc;
    announcement.present = true;
    announcement.announcedAt = sqlite3_column_int64(statement.Get(), 0);
    const unsigned char* id = sqlite3_column_text(statement.Get(), 1);
    announcement.backupId = id != nullptr ? reinterpret_cast<const char*>(id) : "";
    const std::int64_t diff = sqlite3_column_int64(statement.Get(), 2);
    constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
    announcement.clock = static_cast<std::int32_t>(diff < lowest ? lowest : diff > highest ? highest : diff);
    return SQLITE_OK;
}

// Runs body inside BEGIN IMMEDIATE ... COMMIT (rolled back when body fails),
// so that what body reads still holds when it writes.
template <class Body>
int InWriteTransaction(sqlite3* db, Body body) {
    // IMMEDIATE takes the write lock before body reads, so a second controller waits here, up to
    // the busy timeout, instead of deciding on a row about to change. If this fails, body does not
    // run.
    int rc = Run(db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return rc;
    rc = body();
    if (rc == SQLITE_OK) rc = Run(db, "COMMIT");
    // A COMMIT that fails, for example with SQLITE_BUSY, can leave the transaction open, so it is
    // rolled back too. The rollback's result is dropped and the first failure's code is returned.
    if (rc != SQLITE_OK) Run(db, "ROLLBACK");
    return rc;
}

// The return value of a controller-side operation; on failure, error (when
// given) gets the operation, the path, SQLite's message and the code.
std::uint32_t Outcome(const Connection& connection, int rc, const char* what, const std::string& path,
                      std::string* error) {
    if (rc == SQLITE_OK) {
        if (error != nullptr) error->clear();
        return 0;
    }
    if (error != nullptr) {
        *error = std::string(what) + " " + path + ": " + connection.Message(rc) + " (SQLite error " +
                 std::to_string(PrimaryCode(rc)) + ")";
    }
    return PrimaryCode(rc);
}

}  // namespace

SqliteBackupClock::SqliteBackupClock(std::string path, int busyTimeoutMs)
    : m_path(std::move(path)), m_busyTimeoutMs(busyTimeoutMs) {}

std::uint32_t SqliteBackupClock::Read(std::int32_t& seconds) {
    std::string message;
    // Stands when the query finds no row: the read succeeds and the clock is -1.
    std::int32_t value = -1;
    std::uint32_t status = 0;
    {
        // The inner scope closes the connection before the lock is taken and anything is traced;
        // message is copied out beforehand. No lock is held during SQLite work, so a slow read in
        // one thread does not hold up another.
        Connection connection;
        int rc = connection.Open(m_path, SQLITE_OPEN_READONLY, m_busyTimeoutMs);
        Statement statement;
        if (rc == SQLITE_OK) rc = statement.Prepare(connection.Get(), kReadClock);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(statement.Get());
            if (rc == SQLITE_ROW) {
                // An announcement at 1000 read at 1060 gives 60; one stamped 60 seconds ahead
                // gives -60. Values outside 32 bits are clamped to the nearest limit, so
                // 3000000000 becomes 2147483647 instead of wrapping.
                const std::int64_t diff = sqlite3_column_int64(statement.Get(), 0);
                constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
                constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
                value = static_cast<std::int32_t>(diff < lowest    ? lowest
                                                  : diff > highest ? highest
                                                                   : diff);
                rc = SQLITE_OK;
            } else if (rc == SQLITE_DONE) {
                rc = SQLITE_OK;
            }
        }
        if (rc != SQLITE_OK) {
            status = PrimaryCode(rc);
            message = connection.Message(rc);
        }
    }

    std::uint32_t previous = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Exchanging under the lock lets just one thread see each change of status. After a
        // previous 0, the statuses 14, 14, 0 trace two lines: the failure and the recovery.
        previous = std::exchange(m_lastStatus, status);
        m_lastError = status != 0 ? "cannot read the backup clock from " + m_path + ": " + message +
                                        " (SQLite error " + std::to_string(status) + ")"
                                  : std::string();
    }
    if (status != previous) {
        if (status != 0) {
            Trace("[CFrameStoreProc::GetTimeDiffForDbBackup] clock database %s: %s",
                  m_path.c_str(), message.c_str());
        } else {
            Trace("[CFrameStoreProc::GetTimeDiffForDbBackup] clock database %s readable again",
                  m_path.c_str());
        }
    }
    // On failure the caller's variable keeps its old value, so the status must be checked first.
    if (status == 0) seconds = value;
    return status;
}

std::uint32_t SqliteBackupClock::Prepare(const std::string& path, std::string* error) {
    Connection connection;
    return Outcome(connection, OpenPrepared(connection, path), "cannot prepare the clock database", path, error);
}

// Replaces whatever row is there, live or not; AnnounceExclusive is the variant that respects a
// running backup.
std::uint32_t SqliteBackupClock::Announce(const std::string& path, std::int64_t unixSeconds,
                                          const std::string& backupId, std::string* error) {
    Connection connection;
    int rc = OpenPrepared(connection, path);
    if (rc == SQLITE_OK) rc = Run(connection.Get(), kAnnounce, &unixSeconds, &backupId);
    return Outcome(connection, rc, "cannot announce the backup in", path, error);
}

std::uint32_t SqliteBackupClock::AnnounceExclusive(const std::string& path, std::int64_t unixSeconds,
                                                   const std::string& backupId, std::int32_t liveBelow,
                                                   bool& announced, Announcement& existing, std::string* error) {
    announced = false;
    existing = Announcement();
    Connection connection;
    int rc = OpenPrepared(connection, path);
    if (rc != SQLITE_OK) return Outcome(connection, rc, "cannot announce the backup in", path, error);
    sqlite3* db = connection.Get();
    rc = InWriteTransaction(db, [&] {
        int step = ReadRow(db, kReadAnnouncement, existing);
        if (step != SQLITE_OK) return step;
        // With liveBelow 3600, a clock of 120 keeps the existing row and returns 0 with announced
        // false, while 4000 lets the new row replace it. A negative clock, from a time ahead of
        // now, also counts as live when liveBelow is positive. Either way existing holds the row
        // found.
        if (existing.present && existing.clock < liveBelow) return SQLITE_OK;
        step = Run(db, kAnnounce, &unixSeconds, &backupId);
        if (step == SQLITE_OK) announced = true;
        return step;
    });
    // The insert may have succeeded and the COMMIT failed, in which case nothing was announced.
    if (rc != SQLITE_OK) announced = false;
    return Outcome(connection, rc, "cannot announce the backup in", path, error);
}

std::uint32_t SqliteBackupClock::ReadAnnouncement(const std::string& path, Announcement& announcement,
                                                  std::string* error) {
    announcement = Announcement();
    Connection connection;
    // Read-only, so a missing file is an error and is not created, and an old table cannot be
    // upgraded; the query is chosen by whether backup_id exists.
    int rc = connection.Open(path, SQLITE_OPEN_READONLY, kWriterBusyTimeoutMs);
    if (rc != SQLITE_OK) return Outcome(connection, rc, "cannot read the announcement in", path, error);
    std::int64_t has = 0;
    rc = QueryInt(connection.Get(), kHasBackupId, has);
    if (rc == SQLITE_OK) {
        rc = ReadRow(connection.Get(), has != 0 ? kReadAnnouncement : kReadOldAnnouncement, announcement);
    }
    return Outcome(connection, rc, "cannot read the announcement in", path, error);
}

std::uint32_t SqliteBackupClock::ClearOwn(const std::string& path, const std::string& backupId, bool& cleared,
                                          Announcement& found, std::string* error) {
    cleared = false;
    found = Announcement();
    Connection connection;
    int rc = OpenPrepared(connection, path);
    if (rc != SQLITE_OK) return Outcome(connection, rc, "cannot clear the announcement in", path, error);
    sqlite3* db = connection.Get();
    rc = InWriteTransaction(db, [&] {
        int step = ReadRow(db, kReadAnnouncement, found);
        // No row, or one with another id, ends in success with cleared false; found tells the
        // caller which case it was.
        if (step != SQLITE_OK || !found.present || found.backupId != backupId) return step;
        step = Run(db, kClearOwn, nullptr, &backupId);
        // The count of deleted rows decides, because ReadRow shows a NULL backup_id as empty text,
        // which the DELETE's comparison does not match.
        if (step == SQLITE_OK) cleared = sqlite3_changes(db) > 0;
        return step;
    });
    if (rc != SQLITE_OK) cleared = false;
    return Outcome(connection, rc, "cannot clear the announcement in", path, error);
}

std::uint32_t SqliteBackupClock::Clear(const std::string& path, Announcement& cleared, std::string* error) {
    cleared = Announcement();
    Connection connection;
    int rc = OpenPrepared(connection, path);
    if (rc != SQLITE_OK) return Outcome(connection, rc, "cannot clear the announcement in", path, error);
    sqlite3* db = connection.Get();
    rc = InWriteTransaction(db, [&] {
        // Read before the delete in the same transaction, so the caller learns exactly which row
        // was removed, whoever announced it.
        const int step = ReadRow(db, kReadAnnouncement, cleared);
        return step == SQLITE_OK ? Run(db, kClear) : step;
    });
    return Outcome(connection, rc, "cannot clear the announcement in", path, error);
}

std::uint32_t SqliteBackupClock::Clear(const std::string& path, std::string* error) {
    Announcement cleared;
    return Clear(path, cleared, error);
}

// Returns a copy made under the lock, since a Read in another thread may replace the text at any
// moment.
std::string SqliteBackupClock::LastError() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastError;
}

}  // namespace FrameUtil
