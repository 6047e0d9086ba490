/*
 * Fills the JSON report with the backup clock, the announcement and the per-host row counts of a
 * PostgreSQL database. The two functions share only the report and the exit code: a failure adds
 * an error key and sets code, while success leaves code as the caller set it.
 */
#include "tools/ctl/commands/StatusDatabase.h"

#include <libpq-fe.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "platform/frameutil/PgBackupClock.h"
#include "platform/frameutil/PgSession.h"
#include "tools/ctl/ExitCodes.h"
#include "tools/common/PgAnnouncement.h"

namespace cli {

void PgClockStatus(const std::string& dsn, nlohmann::json& report, int& code) {
    FrameUtil::PgBackupClock clock(dsn);
    std::int32_t seconds = -1;
    const std::uint32_t rc = clock.Read(seconds);
    std::optional<tools::PgAnnouncementRow> row;
    std::string error;
    try {
        row = tools::PgReadAnnouncement(dsn);
    } catch (const tools::PgError& e) {
        error = e.what();
    }
    // The exception's text wins over the status: with rc 7 and no exception the message is "status
    // 7 from" and the clock's target. After a failure neither backup_clock nor announcement is
    // written.
    if (rc != 0 || !error.empty()) {
        report["clock_error"] = error.empty() ? "status " + std::to_string(rc) + " from " + clock.Target() : error;
        code = ctl::kExitFailed;
        return;
    }
    // -1 tells that no announcement row exists, whatever the clock read.
    report["backup_clock"] = row ? seconds : -1;
    if (row) report["announcement"] = {{"backup_id", row->backupId}, {"age_s", seconds}, {"announced_at", nullptr}};
}

void PgRowsStatus(const std::string& dsn, nlohmann::json& report, int& code) {
    FrameUtil::PgSession session(dsn);
    FrameUtil::PgResult result = session.Exec(
        "SELECT host, count(*), count(DISTINCT worker), coalesce(max(written_at), 0) FROM work_rows "
        "GROUP BY host ORDER BY host");
    if (!result) {
        report["rows_error"] = session.Error();
        code = ctl::kExitFailed;
        return;
    }
    // Starts as an object, so an empty table reports {} and not null.
    nlohmann::json rows = nlohmann::json::object();
    for (int i = 0; i < PQntuples(result.get()); ++i) {
        rows[PQgetvalue(result.get(), i, 0)] = {{"rows", std::atoll(PQgetvalue(result.get(), i, 1))},
                                                {"workers", std::atoll(PQgetvalue(result.get(), i, 2))},
                                                {"last_written_at_ms", std::atoll(PQgetvalue(result.get(), i, 3))}};
    }
    report["rows"] = rows;
}

}  // namespace cli
