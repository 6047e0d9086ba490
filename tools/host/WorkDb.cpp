#include "tools/host/WorkDb.h"

#include <thread>
#include <utility>

#include "platform/frameutil/BackupClockSource.h"

namespace host {

namespace {

constexpr char kCreateWorkRows[] =
    "CREATE TABLE IF NOT EXISTS work_rows("
    "id INTEGER PRIMARY KEY, host TEXT NOT NULL, worker INTEGER NOT NULL, "
    "seq INTEGER NOT NULL, written_at INTEGER NOT NULL)";
constexpr char kNextSeq[] = "SELECT COALESCE(MAX(seq) + 1, 0) FROM work_rows WHERE host = ? AND worker = ?";
constexpr char kInsertRow[] = "INSERT INTO work_rows(host, worker, seq, written_at) VALUES (?, ?, ?, ?)";

// A write transaction that rolls back unless committed.
class Transaction {
public:
    explicit Transaction(tools::SqliteDb& db) : m_db(db) {
        // IMMEDIATE takes the write lock at once, so a busy database makes
        // the unit wait for the lock instead of failing halfway.
        m_db.Exec("BEGIN IMMEDIATE");
    }
    ~Transaction() {
        if (!m_committed) sqlite3_exec(m_db.Get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void Commit() {
        m_db.Exec("COMMIT");
        m_committed = true;
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

private:
    tools::SqliteDb& m_db;
    bool m_committed = false;
};

}  // namespace

std::int64_t UnixMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void PrepareWorkDb(const std::string& path) {
    tools::SqliteDb db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kWriterBusyTimeoutMs);
    // Switching to WAL needs the database to itself, and SQLite does not wait
    // for that through the busy timeout: hosts that start together take turns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriterBusyTimeoutMs);
    while (true) {
        const int rc = sqlite3_exec(db.Get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
            db.Check(rc, "PRAGMA journal_mode=WAL");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    db.Exec(kCreateWorkRows);
    // The announcement table is the controller's, but a host that finds it
    // missing would see every clock read fail until the first announcement.
    const std::uint32_t rc = FrameUtil::SqliteBackupClock::Prepare(path);
    if (rc != 0) throw tools::SqliteError("cannot prepare the announcement table in " + path, static_cast<int>(rc));
}

UnitWriter::UnitWriter(const std::string& path, std::string hostName, int worker, int rowsPerUnit,
                       std::chrono::milliseconds pausePerRow)
    : m_db(path, SQLITE_OPEN_READWRITE, kWriterBusyTimeoutMs),
      m_hostName(std::move(hostName)),
      m_worker(worker),
      m_rowsPerUnit(rowsPerUnit),
      m_pause(pausePerRow) {
    tools::SqliteStmt next(m_db, kNextSeq);
    next.Bind(1, m_hostName);
    next.Bind(2, static_cast<std::int64_t>(m_worker));
    if (next.Step()) m_nextSeq = next.ColumnInt(0);
}

void UnitWriter::WriteUnit() {
    // The function's own work comes first, one pause per row; only then does
    // it take the write lock, for as long as the inserts take, so that the
    // writers of all hosts take turns instead of starving each other.
    if (m_pause.count() > 0) std::this_thread::sleep_for(m_pause * m_rowsPerUnit);
    Transaction transaction(m_db);
    tools::SqliteStmt insert(m_db, kInsertRow);
    for (int i = 0; i < m_rowsPerUnit; ++i) {
        insert.Reset();
        insert.Bind(1, m_hostName);
        insert.Bind(2, static_cast<std::int64_t>(m_worker));
        insert.Bind(3, m_nextSeq + i);
        insert.Bind(4, UnixMillis());
        insert.Step();
    }
    transaction.Commit();
    m_nextSeq += m_rowsPerUnit;
    m_rowsWritten += m_rowsPerUnit;
}

}  // namespace host
