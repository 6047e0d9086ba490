#pragma once
// Small owning wrappers over the SQLite C API for the example host and the
// controller. Every statement takes its values through bound parameters.
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace tools {

// An SQLite failure, with the message of the connection.
class SqliteError : public std::runtime_error {
public:
    SqliteError(const std::string& what, int code) : std::runtime_error(what), m_code(code) {}
    int Code() const { return m_code; }

private:
    int m_code;
};

// One connection, closed when the object goes. Used by one thread at a time.
class SqliteDb {
public:
    // Opens the file with the given flags (SQLITE_OPEN_*) and sets the busy
    // timeout. Throws SqliteError.
    SqliteDb(const std::string& path, int flags, int busyTimeoutMs);
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    sqlite3* Get() const { return m_db; }
    const std::string& Path() const { return m_path; }

    // Runs SQL without parameters and without result rows. Throws SqliteError.
    void Exec(const char* sql);
    // The first column of the first row of a query without parameters, as an
    // integer. Throws SqliteError when there is no row.
    std::int64_t QueryInt(const char* sql);

    // Throws SqliteError for rc that is not SQLITE_OK, naming what failed.
    void Check(int rc, const char* what) const;

private:
    sqlite3* m_db = nullptr;
    std::string m_path;
};

// One prepared statement, finalized when the object goes.
class SqliteStmt {
public:
    SqliteStmt(SqliteDb& db, const char* sql);
    ~SqliteStmt();
    SqliteStmt(const SqliteStmt&) = delete;
    SqliteStmt& operator=(const SqliteStmt&) = delete;

    // Parameters are numbered from 1.
    void Bind(int index, std::int64_t value);
    void Bind(int index, const std::string& value);
    // Steps once: true for a row, false when done. Throws SqliteError.
    bool Step();
    // Resets the statement so that it can run again with new bindings.
    void Reset();
    std::int64_t ColumnInt(int index) const;
    std::string ColumnText(int index) const;

private:
    SqliteDb& m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

// Quotes an SQL identifier ("name", with inner quotes doubled), for the
// table names that the controller reads from sqlite_schema; identifiers
// cannot be bound as parameters.
std::string QuoteIdentifier(const std::string& name);

// Rows per table of the database, SQLite's own tables (the names it reserves:
// "sqlite_" and anything, in any case) excepted, counted on
// db (inside its open transaction, if any). Throws SqliteError.
std::map<std::string, std::int64_t> CountRowsPerTable(SqliteDb& db);

}  // namespace tools
