// The snapshot for the row counts and the restore point with its WAL switch.
#include "tools/ctl/PgCleanPoint.h"

#include <libpq-fe.h>

#include <cstdlib>

namespace ctl {

bool PgMarkRestorePoint(FrameUtil::PgSession& session, const std::string& name, PgRestorePoint& point,
                        std::string& error) {
    // OFFSET 0 keeps each step in a subquery of its own, computed before the
    // one around it: first the restore point, then the switch. The switch's
    // end names the segment that holds both (an end on a segment boundary
    // names the segment before it).
    FrameUtil::PgResult result = session.Exec(
        "SELECT rp::text, sw::text, pg_walfile_name(sw) FROM "
        "(SELECT rp, pg_switch_wal() AS sw FROM (SELECT pg_create_restore_point($1) AS rp OFFSET 0) p OFFSET 0) w",
        {name});
    if (!result) {
        error = "cannot write the restore point " + name + ": " + session.Error();
        return false;
    }
    point.name = name;
    point.lsn = PQgetvalue(result.get(), 0, 0);
    point.endLsn = PQgetvalue(result.get(), 0, 1);
    point.lastSegment = PQgetvalue(result.get(), 0, 2);
    return true;
}

bool PgCountRows(FrameUtil::PgSession& session, const std::vector<std::string>& tables, PgRowCounts& counts,
                 std::string& error) {
    for (const std::string& table : tables) {
        // The names come quoted by the server (format %I).
        const std::string sql = "SELECT count(*) FROM ONLY " + table;
        FrameUtil::PgResult result = session.Exec(sql.c_str());
        if (!result) {
            error = "cannot count the rows of " + table + ": " + session.Error();
            return false;
        }
        counts[table] = std::strtoll(PQgetvalue(result.get(), 0, 0), nullptr, 10);
    }
    return true;
}

PgSnapshotCounts::PgSnapshotCounts(std::unique_ptr<FrameUtil::PgSession> session) : m_session(std::move(session)) {}

std::unique_ptr<PgSnapshotCounts> PgSnapshotCounts::Connect(const std::string& connInfo,
                                                            std::chrono::milliseconds countTimeout,
                                                            std::string& error) {
    auto session = std::make_unique<FrameUtil::PgSession>(connInfo, countTimeout);
    if (!session->Connect()) {
        error = "cannot connect for the row counts: " + session->Error();
        return nullptr;
    }
    return std::unique_ptr<PgSnapshotCounts>(new PgSnapshotCounts(std::move(session)));
}

bool PgSnapshotCounts::Fix(std::string& error) {
    if (!m_session->Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")) {
        error = "cannot open the transaction for the row counts: " + m_session->Error();
        return false;
    }
    // The first statement of the transaction takes its snapshot.
    FrameUtil::PgResult result = m_session->Exec(
        "SELECT format('%I.%I', n.nspname, c.relname) FROM pg_class c "
        "JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE c.relkind = 'r' AND c.relpersistence = 'p' "
        "AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
        "AND has_table_privilege(c.oid, 'SELECT') ORDER BY 1");
    if (!result) {
        error = "cannot list the tables to count: " + m_session->Error();
        return false;
    }
    m_tables.clear();
    for (int row = 0; row < PQntuples(result.get()); ++row) m_tables.push_back(PQgetvalue(result.get(), row, 0));
    return true;
}

std::unique_ptr<PgSnapshotCounts> PgSnapshotCounts::Open(const std::string& connInfo,
                                                         std::chrono::milliseconds countTimeout, std::string& error) {
    std::unique_ptr<PgSnapshotCounts> snapshot = Connect(connInfo, countTimeout, error);
    if (snapshot && !snapshot->Fix(error)) snapshot.reset();
    return snapshot;
}

bool PgSnapshotCounts::Count(PgRowCounts& counts, std::string& error) {
    const bool ok = PgCountRows(*m_session, m_tables, counts, error);
    m_session->Exec("ROLLBACK");
    m_session->Close();
    return ok;
}

}  // namespace ctl
