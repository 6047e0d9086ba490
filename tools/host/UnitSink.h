#pragma once
// Where a worker's units of work go, and where the backup clock is read:
// the SQLite file of WorkDb.h or a PostgreSQL database (PgWorkDb.h), chosen
// by the form of the name (a postgresql:// URI or a file path).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/frameutil/BackupClockSource.h"

namespace host {

class UnitSink {
public:
    virtual ~UnitSink() = default;
    // One unit of work: the pause once per row, then the rows committed in
    // one transaction, or nothing; throws std::exception on failure.
    virtual void WriteUnit() = 0;
    virtual std::int64_t RowsWritten() const = 0;
};

// True for a libpq URI (postgresql://... or postgres://...).
bool IsPgDatabase(const std::string& db);

// A writer of its own connection for one worker, on the database db names.
std::unique_ptr<UnitSink> MakeUnitSink(const std::string& db, const std::string& hostName, int worker,
                                       int rowsPerUnit, std::chrono::milliseconds pausePerRow);

// Creates the work table and the announcement table if missing, on either
// kind of database. Throws std::exception.
void PrepareAnyWorkDb(const std::string& db);

// The backup clock read from db (a PostgreSQL URI or an SQLite file), and
// the preparation of its announcement table; PrepareClockDb throws
// std::exception.
std::shared_ptr<FrameUtil::BackupClockSource> MakeClockSource(const std::string& db);
void PrepareClockDb(const std::string& db);

}  // namespace host
