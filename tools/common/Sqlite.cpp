#include "tools/common/Sqlite.h"

#include <vector>

namespace tools {

namespace {

// SQLite's own words for a failure, then its code: "database is locked
// (SQLite error 5)". The connection's message is the specific one; without a
// connection only the generic text of the code is there.
std::string Describe(sqlite3* db, int rc) {
    const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return std::string(text != nullptr ? text : sqlite3_errstr(rc)) + " (SQLite error " + std::to_string(rc) + ")";
}

}  // namespace

SqliteDb::SqliteDb(const std::string& path, int flags, int busyTimeoutMs) : m_path(path) {
    const int rc = sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = Describe(m_db, rc);
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw SqliteError("cannot open " + path + ": " + message, rc);
    }
    sqlite3_busy_timeout(m_db, busyTimeoutMs);
    sqlite3_extended_result_codes(m_db, 1);
}

SqliteDb::~SqliteDb() {
    sqlite3_close_v2(m_db);
}

void SqliteDb::Check(int rc, const char* what) const {
    if (rc == SQLITE_OK) return;
    throw SqliteError(std::string(what) + " on " + m_path + ": " + Describe(m_db, rc), rc);
}

void SqliteDb::Exec(const char* sql) {
    Check(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr), sql);
}

std::int64_t SqliteDb::QueryInt(const char* sql) {
    SqliteStmt statement(*this, sql);
    if (!statement.Step()) throw SqliteError(std::string("no row from ") + sql + " on " + m_path, SQLITE_DONE);
    return statement.ColumnInt(0);
}

SqliteStmt::SqliteStmt(SqliteDb& db, const char* sql) : m_db(db) {
    m_db.Check(sqlite3_prepare_v2(db.Get(), sql, -1, &m_stmt, nullptr), sql);
}

SqliteStmt::~SqliteStmt() {
    sqlite3_finalize(m_stmt);
}

void SqliteStmt::Bind(int index, std::int64_t value) {
    m_db.Check(sqlite3_bind_int64(m_stmt, index, value), "bind");
}

void SqliteStmt::Bind(int index, const std::string& value) {
    m_db.Check(sqlite3_bind_text(m_stmt, index, value.data(), static_cast<int>(value.size()),
                                 SQLITE_TRANSIENT),
               "bind");
}

bool SqliteStmt::Step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    m_db.Check(rc, sqlite3_sql(m_stmt));
    return false;
}

void SqliteStmt::Reset() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

std::int64_t SqliteStmt::ColumnInt(int index) const {
    return sqlite3_column_int64(m_stmt, index);
}

std::string SqliteStmt::ColumnText(int index) const {
    const unsigned char* text = sqlite3_column_text(m_stmt, index);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

std::string QuoteIdentifier(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) {
        quoted += c;
        if (c == '"') quoted += '"';
    }
    quoted += '"';
    return quoted;
}

std::map<std::string, std::int64_t> CountRowsPerTable(SqliteDb& db) {
    std::vector<std::string> tables;
    {
        // SQLite reserves the names that begin with "sqlite_", in any case,
        // for its own tables (sqlite_sequence, sqlite_stat1, ...): no user
        // table has one. Compared as a plain prefix: LIKE would take '_' as
        // a wildcard and skip user tables such as "sqlitelog".
        SqliteStmt list(db,
                        "SELECT name FROM sqlite_schema WHERE type = 'table' AND "
                        "lower(substr(name, 1, 7)) <> 'sqlite_'");
        while (list.Step()) tables.push_back(list.ColumnText(0));
    }
    std::map<std::string, std::int64_t> rows;
    for (const std::string& table : tables) {
        const std::string sql = "SELECT COUNT(*) FROM " + QuoteIdentifier(table);
        rows[table] = db.QueryInt(sql.c_str());
    }
    return rows;
}

}  // namespace tools
