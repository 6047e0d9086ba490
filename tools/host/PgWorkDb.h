#pragma once
// The example host's application database on PostgreSQL: the same table as
// the SQLite one (WorkDb.h),
//
//   work_rows(id bigserial PRIMARY KEY, host text, worker integer,
//             seq bigint, written_at bigint)
//
// written by one connection per worker, each unit one transaction (one
// INSERT of all its rows), so a backup shows whole units only.
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/frameutil/PgSession.h"
#include "tools/host/UnitSink.h"

namespace host {

// Creates the work table and the announcement table if missing. Throws
// tools::PgError.
void PreparePgWorkDb(const std::string& connInfo);

// Writes the units of one worker. Used by one thread at a time.
class PgUnitWriter : public UnitSink {
public:
    // Connects and continues the worker's sequence after the rows it already
    // holds. Throws tools::PgError.
    PgUnitWriter(const std::string& connInfo, std::string hostName, int worker, int rowsPerUnit,
                 std::chrono::milliseconds pausePerRow);
    // Throws tools::PgError; a unit whose commit is in doubt (the connection
    // broke) makes the next unit read the sequence from the database again.
    void WriteUnit() override;
    std::int64_t RowsWritten() const override { return m_rowsWritten; }

private:
    void ReadNextSeq();

    FrameUtil::PgSession m_session;
    std::string m_hostName;
    int m_worker;
    int m_rowsPerUnit;
    std::chrono::milliseconds m_pause;
    std::int64_t m_nextSeq = 0;
    std::int64_t m_rowsWritten = 0;
    bool m_seqKnown = false;
};

}  // namespace host
