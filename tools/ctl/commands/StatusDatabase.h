#pragma once
// What status reads of the database: the clock and the announcement, and
// the rows per host; on PostgreSQL (StatusPg.cpp) and on SQLite
// (StatusSqlite.cpp).
#include <string>

#include <nlohmann/json.hpp>

namespace cli {

// The clock and the announcement on PostgreSQL, into report: the clock as
// the hosts read it (the server's clock), and whose backup it is.
void PgClockStatus(const std::string& dsn, nlohmann::json& report, int& code);

// The rows per host of a PostgreSQL database, into report, as DbStatus
// gives them.
void PgRowsStatus(const std::string& dsn, nlohmann::json& report, int& code);

// The clock, the announcement and the rows of the database, into report.
void DbStatus(const std::string& db, nlohmann::json& report, int& code);

}  // namespace cli
