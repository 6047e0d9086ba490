#pragma once
// The clean point of a PostgreSQL backup, fixed on the server while every
// host is clean:
//
//  - a REPEATABLE READ transaction whose snapshot is taken by its first
//    statement, in which the rows are counted later, after the hosts are
//    released;
//  - a restore point named after the backup and a WAL switch, in one short
//    transaction: the point the backup recovers to, and the end of the WAL
//    that the backup needs (its segment complete).
//
// Used by one thread, the controller's.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/frameutil/PgSession.h"

namespace ctl {

// Rows per table, by "schema.table" (as the server quotes identifiers).
using PgRowCounts = std::map<std::string, std::int64_t>;

struct PgRestorePoint {
    std::string name;         // the restore point's name (recovery_target_name)
    std::string lsn;          // where its record is, "0/3000060"
    std::string endLsn;       // the end of the WAL switch: where the WAL the backup needs ends
    std::string lastSegment;  // the WAL file that holds the restore point (complete after the switch)
};

// Writes the restore point name and switches the WAL, in one statement (one
// transaction). false with error set when the server refuses.
bool PgMarkRestorePoint(FrameUtil::PgSession& session, const std::string& name, PgRestorePoint& point,
                        std::string& error);

// Counts the rows of tables on session, each on its own (ONLY: a child
// table has its own count). false with error set on failure.
bool PgCountRows(FrameUtil::PgSession& session, const std::vector<std::string>& tables, PgRowCounts& counts,
                 std::string& error);

// A read-only REPEATABLE READ transaction on a session of its own.
class PgSnapshotCounts {
public:
    // Connects (before the hold, so that the hold pays no login).
    // countTimeout bounds each statement, also each later count. Null with
    // error set on failure.
    static std::unique_ptr<PgSnapshotCounts> Connect(const std::string& connInfo,
                                                     std::chrono::milliseconds countTimeout, std::string& error);
    // Opens the transaction and lists the tables (the snapshot is fixed
    // when it returns): the ordinary, logged tables of the database that
    // the login may read, outside the server's own schemas. Unlogged
    // tables are left out: a restored server has them empty. false with
    // error set on failure.
    bool Fix(std::string& error);
    // Connect and Fix at once.
    static std::unique_ptr<PgSnapshotCounts> Open(const std::string& connInfo, std::chrono::milliseconds countTimeout,
                                                  std::string& error);
    const std::vector<std::string>& Tables() const { return m_tables; }
    // Counts every table in the snapshot, then ends the transaction.
    bool Count(PgRowCounts& counts, std::string& error);

private:
    explicit PgSnapshotCounts(std::unique_ptr<FrameUtil::PgSession> session);
    std::unique_ptr<FrameUtil::PgSession> m_session;
    std::vector<std::string> m_tables;
};

}  // namespace ctl
