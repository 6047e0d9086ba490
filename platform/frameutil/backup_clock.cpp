// The backup clock behind CFrameStoreProc::GetTimeDiffForDbBackup: the
// installed source, the SQLite source and the scripted source.
#include <sqlite3.h>

#include <cstdlib>
#include <limits>
#include <thread>
#include <utility>

#include "frameutil/CFrameStoreProc.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/FrameTrace.h"
#include "platform/frameutil/PgBackupClock.h"

namespace FrameUtil {

namespace {

constexpr char kReadClock[] =
    "SELECT CAST(strftime('%s','now') AS INTEGER) - announced_at "
    "FROM dbbackup_announcement WHERE id = 1";
constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS dbbackup_announcement("
    "id INTEGER PRIMARY KEY CHECK (id = 1), announced_at INTEGER NOT NULL)";
constexpr char kAnnounce[] =
    "INSERT OR REPLACE INTO dbbackup_announcement(id, announced_at) VALUES (1, ?)";
constexpr char kClear[] = "DELETE FROM dbbackup_announcement";

// How long the controller-side operations wait for readers to let go.
constexpr int kWriterBusyTimeoutMs = 2000;

std::uint32_t PrimaryCode(int rc) {
    return static_cast<std::uint32_t>(rc & 0xff);
}

// One connection, closed on every path.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { sqlite3_close_v2(m_db); }

    // Returns the SQLite result code of the open.
    int Open(const std::string& path, int flags, int busyTimeoutMs) {
        const int rc = sqlite3_open_v2(path.c_str(), &m_db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc == SQLITE_OK) sqlite3_busy_timeout(m_db, busyTimeoutMs);
        return rc;
    }
    sqlite3* Get() const { return m_db; }
    // The message of the last failure, or the generic text of rc when the
    // open did not even produce a handle.
    std::string Message(int rc) const {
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

// Runs one statement to completion, with an optional bound integer.
int Run(sqlite3* db, const char* sql, const std::int64_t* parameter = nullptr) {
    Statement statement;
    int rc = statement.Prepare(db, sql);
    if (rc != SQLITE_OK) return rc;
    if (parameter != nullptr) {
        rc = sqlite3_bind_int64(statement.Get(), 1, *parameter);
        if (rc != SQLITE_OK) return rc;
    }
    rc = sqlite3_step(statement.Get());
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Opens the database for writing, creating the file and the table if missing.
int OpenPrepared(Connection& connection, const std::string& path) {
    const int rc = connection.Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                   kWriterBusyTimeoutMs);
    if (rc != SQLITE_OK) return rc;
    return Run(connection.Get(), kCreateTable);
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

// The source used while no database is configured.
class UnconfiguredBackupClock final : public BackupClockSource {
public:
    std::uint32_t Read(std::int32_t&) override { return kClockNotConfigured; }
};

struct SourceState {
    std::mutex mutex;
    std::shared_ptr<BackupClockSource> installed;  // guarded by mutex
    std::shared_ptr<BackupClockSource> fallback;   // guarded by mutex; made once
};

// Allocated once and never destroyed, so the clock can be read while static
// objects are destroyed at exit.
SourceState& Sources() {
    static SourceState* state = new SourceState;
    return *state;
}

}  // namespace

BackupClockSource::~BackupClockSource() = default;

// ---- installed source -----------------------------------------------------

void SetBackupClockSource(std::shared_ptr<BackupClockSource> source) {
    SourceState& state = Sources();
    std::shared_ptr<BackupClockSource> replaced;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        replaced = std::exchange(state.installed, std::move(source));
    }
    // The replaced source, if this was its last owner, is destroyed here,
    // outside the lock.
}

std::shared_ptr<BackupClockSource> GetBackupClockSource() {
    SourceState& state = Sources();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.installed) return state.installed;
    if (!state.fallback) {
        // DBBACKUP_CLOCK_DSN (PostgreSQL) or else DBBACKUP_CLOCK_DB (SQLite)
        // is read once, when the default source is first needed; the same
        // source then keeps its connection and its failure history.
        const char* dsn = std::getenv("DBBACKUP_CLOCK_DSN");
        const char* path = std::getenv("DBBACKUP_CLOCK_DB");
        if (dsn != nullptr && *dsn != '\0') {
            state.fallback = std::make_shared<PgBackupClock>(dsn);
        } else if (path != nullptr && *path != '\0') {
            state.fallback = std::make_shared<SqliteBackupClock>(path);
        } else {
            state.fallback = std::make_shared<UnconfiguredBackupClock>();
        }
    }
    return state.fallback;
}

// ---- SQLite source --------------------------------------------------------

SqliteBackupClock::SqliteBackupClock(std::string path, int busyTimeoutMs)
    : m_path(std::move(path)), m_busyTimeoutMs(busyTimeoutMs) {}

std::uint32_t SqliteBackupClock::Read(std::int32_t& seconds) {
    std::string message;
    std::int32_t value = -1;
    std::uint32_t status = 0;
    {
        Connection connection;
        int rc = connection.Open(m_path, SQLITE_OPEN_READONLY, m_busyTimeoutMs);
        Statement statement;
        if (rc == SQLITE_OK) rc = statement.Prepare(connection.Get(), kReadClock);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(statement.Get());
            if (rc == SQLITE_ROW) {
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
    if (status == 0) seconds = value;
    return status;
}

std::uint32_t SqliteBackupClock::Prepare(const std::string& path, std::string* error) {
    Connection connection;
    return Outcome(connection, OpenPrepared(connection, path), "cannot prepare the clock database", path, error);
}

std::uint32_t SqliteBackupClock::Announce(const std::string& path, std::int64_t unixSeconds, std::string* error) {
    Connection connection;
    int rc = OpenPrepared(connection, path);
    if (rc == SQLITE_OK) rc = Run(connection.Get(), kAnnounce, &unixSeconds);
    return Outcome(connection, rc, "cannot announce the backup in", path, error);
}

std::uint32_t SqliteBackupClock::Clear(const std::string& path, std::string* error) {
    Connection connection;
    int rc = OpenPrepared(connection, path);
    if (rc == SQLITE_OK) rc = Run(connection.Get(), kClear);
    return Outcome(connection, rc, "cannot clear the announcement in", path, error);
}

std::string SqliteBackupClock::LastError() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastError;
}

// ---- scripted source ------------------------------------------------------

std::uint32_t ScriptedBackupClock::Read(std::int32_t& seconds) {
    Step step{};
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_steps.empty()) {
            m_last = m_steps.front();
            m_steps.pop_front();
        }
        step = m_last;
        delay = m_delay;
        ++m_calls;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (step.writes) seconds = step.value;
    return step.status;
}

void ScriptedBackupClock::Push(Step step) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps.push_back(step);
}

void ScriptedBackupClock::Set(Step step) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps.clear();
    m_last = step;
}

void ScriptedBackupClock::SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delay = delay;
}

int ScriptedBackupClock::Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

}  // namespace FrameUtil

std::uint32_t CFrameStoreProc::GetTimeDiffForDbBackup(std::int32_t& nTimeDiff) {
    // Nothing may escape into the module; running out of memory is reported
    // like SQLite reports it.
    try {
        return FrameUtil::GetBackupClockSource()->Read(nTimeDiff);
    } catch (...) {
        return SQLITE_NOMEM;
    }
}
