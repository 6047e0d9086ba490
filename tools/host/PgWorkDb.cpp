#include "tools/host/PgWorkDb.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "tools/common/PgAnnouncement.h"
#include "tools/host/WorkDb.h"

namespace host {

namespace {

constexpr char kCreateWorkRows[] =
    "CREATE TABLE IF NOT EXISTS work_rows("
    "id bigserial PRIMARY KEY, host text NOT NULL, worker integer NOT NULL, "
    "seq bigint NOT NULL, written_at bigint NOT NULL)";
constexpr char kNextSeq[] = "SELECT COALESCE(MAX(seq) + 1, 0) FROM work_rows WHERE host = $1 AND worker = $2";
// One statement is one transaction: all rows of the unit or none.
constexpr char kInsertUnit[] =
    "INSERT INTO work_rows(host, worker, seq, written_at) "
    "SELECT $1, $2::integer, s, $4::bigint FROM generate_series($3::bigint, $3::bigint + $5::bigint - 1) AS s";

// Writers wait for each other's row and catalog locks up to this long.
constexpr std::chrono::milliseconds kWriterTimeout(kWriterBusyTimeoutMs);

FrameUtil::PgResult Run(FrameUtil::PgSession& session, const char* sql, const std::vector<std::string>& params,
                        const std::string& what) {
    FrameUtil::PgResult result = session.Exec(sql, params);
    if (!result) throw tools::PgError(what + ": " + session.Error(), session.Failure());
    return result;
}

}  // namespace

void PreparePgWorkDb(const std::string& connInfo) {
    FrameUtil::PgSession session(connInfo, kWriterTimeout);
    // Hosts starting together may collide in the catalog.
    tools::PgCreateIfMissing(session, kCreateWorkRows, "cannot create the work table");
    // The announcement table is the controller's, but a host that finds it
    // missing would see every clock read fail until the first announcement.
    tools::PgPrepareAnnouncement(connInfo);
}

PgUnitWriter::PgUnitWriter(const std::string& connInfo, std::string hostName, int worker, int rowsPerUnit,
                           std::chrono::milliseconds pausePerRow)
    : m_session(connInfo, kWriterTimeout),
      m_hostName(std::move(hostName)),
      m_worker(worker),
      m_rowsPerUnit(rowsPerUnit),
      m_pause(pausePerRow) {
    ReadNextSeq();
}

void PgUnitWriter::ReadNextSeq() {
    FrameUtil::PgResult result =
        Run(m_session, kNextSeq, {m_hostName, std::to_string(m_worker)}, "cannot read the work sequence");
    m_nextSeq = std::strtoll(PQgetvalue(result.get(), 0, 0), nullptr, 10);
    m_seqKnown = true;
}

void PgUnitWriter::WriteUnit() {
    if (m_pause.count() > 0) std::this_thread::sleep_for(m_pause * m_rowsPerUnit);
    if (!m_seqKnown) ReadNextSeq();
    FrameUtil::PgResult result = m_session.Exec(
        kInsertUnit, {m_hostName, std::to_string(m_worker), std::to_string(m_nextSeq), std::to_string(UnixMillis()),
                      std::to_string(m_rowsPerUnit)});
    if (!result) {
        // Refused by the server: nothing was written. Lost or timed out: the
        // commit may have happened; the database knows.
        if (m_session.Failure() != FrameUtil::PgFailure::kQuery) m_seqKnown = false;
        throw tools::PgError("cannot write a unit: " + m_session.Error(), m_session.Failure());
    }
    m_nextSeq += m_rowsPerUnit;
    m_rowsWritten += m_rowsPerUnit;
}

}  // namespace host
