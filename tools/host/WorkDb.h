#pragma once
// The example host's application database: one table of rows that the
// application functions write, one unit of work (one transaction) at a time.
//
//   work_rows(id INTEGER PRIMARY KEY, host TEXT, worker INTEGER,
//             seq INTEGER, written_at INTEGER)
//
// seq counts the rows of one (host, worker) from 0; unit k of a worker that
// writes n rows per unit holds seq k*n .. k*n+n-1, so a copy of the database
// shows at a glance whether a unit is incomplete. written_at is the Unix
// time in milliseconds when the row was inserted, inside the unit's
// transaction.
//
// The database runs in WAL mode: readers (the backup clock polls, the
// controller's status and its online backup) never wait for a unit that is
// being written, and writers wait for each other through the busy timeout.
// Checkpoints are SQLite's automatic, passive ones only: the backup's copy
// holds its read transaction while the hosts write, and a blocking
// checkpoint (FULL, RESTART, TRUNCATE) would wait out its busy timeout on
// that reader while it keeps every other writer waiting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "tools/common/Sqlite.h"
#include "tools/host/UnitSink.h"

namespace host {

// How long a connection waits for another writer before a statement fails.
constexpr int kWriterBusyTimeoutMs = 10000;

// Creates the file, the work table and the backup announcement table if
// missing, and switches the file to WAL mode. Throws tools::SqliteError.
void PrepareWorkDb(const std::string& path);

// Writes the units of one worker over a connection of its own. Used by one
// thread at a time.
class UnitWriter : public UnitSink {
public:
    // Opens the database and continues the worker's sequence after the rows
    // it already holds. Throws tools::SqliteError.
    UnitWriter(const std::string& path, std::string hostName, int worker, int rowsPerUnit,
               std::chrono::milliseconds pausePerRow);

    // Does one unit of work: the pause once per row, then rowsPerUnit rows
    // inserted in one transaction. Either the whole unit is committed or
    // nothing is; on failure throws tools::SqliteError with the transaction
    // rolled back.
    void WriteUnit() override;

    std::int64_t RowsWritten() const override { return m_rowsWritten; }

private:
    tools::SqliteDb m_db;
    std::string m_hostName;
    int m_worker;
    int m_rowsPerUnit;
    std::chrono::milliseconds m_pause;
    std::int64_t m_nextSeq = 0;
    std::int64_t m_rowsWritten = 0;
};

// Milliseconds since the Unix epoch.
std::int64_t UnixMillis();

}  // namespace host
