/*
 * Chooses between PostgreSQL and SQLite from the text of the database string alone, so callers
 * never name a backend. The unit sink, the work database and the backup clock all go through the
 * same prefix test, which keeps one string on one backend throughout. Anything without a
 * PostgreSQL prefix takes the other branch, an empty string included.
 */
#include "tools/host/UnitSink.h"

#include <stdexcept>

#include "platform/frameutil/PgBackupClock.h"
#include "tools/common/PgAnnouncement.h"
#include "tools/host/PgWorkDb.h"
#include "tools/host/WorkDb.h"

namespace host {

bool IsPgDatabase(const std::string& db) {
    return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

std::unique_ptr<UnitSink> MakeUnitSink(const std::string& db, const std::string& hostName, int worker,
                                       int rowsPerUnit, std::chrono::milliseconds pausePerRow) {
    if (IsPgDatabase(db)) return std::make_unique<PgUnitWriter>(db, hostName, worker, rowsPerUnit, pausePerRow);
    return std::make_unique<UnitWriter>(db, hostName, worker, rowsPerUnit, pausePerRow);
}

void PrepareAnyWorkDb(const std::string& db) {
    if (IsPgDatabase(db)) {
        PreparePgWorkDb(db);
    } else {
        PrepareWorkDb(db);
    }
}

std::shared_ptr<FrameUtil::BackupClockSource> MakeClockSource(const std::string& db) {
    if (IsPgDatabase(db)) return std::make_shared<FrameUtil::PgBackupClock>(db);
    return std::make_shared<FrameUtil::SqliteBackupClock>(db);
}

void PrepareClockDb(const std::string& db) {
    if (IsPgDatabase(db)) {
        tools::PgPrepareAnnouncement(db);
    } else if (FrameUtil::SqliteBackupClock::Prepare(db) != 0) {
        throw std::runtime_error("cannot prepare the clock database " + db);
    }
}

}  // namespace host
