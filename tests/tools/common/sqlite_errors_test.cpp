// SQLite failures as the tools report them: SQLite's own words, the code
// and the path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "support/ScratchDir.h"
#include "tools/common/Sqlite.h"

namespace {

using ::testing::HasSubstr;

// Provokes failures in tools::SqliteDb and tools::SqliteStmt and compares the whole text of the
// tools::SqliteError they throw. A case pairs a function that causes the failure with one that
// builds the expected message; both get the same scratch directory, whose path is part of the
// text. The last test checks tools::CountRowsPerTable against tables named much like SQLite's
// internal ones.
struct Case {
    const char* name;
    // Has to throw tools::SqliteError; a normal return fails the test.
    std::function<void(const std::string& dir)> fail;
    std::function<std::string(const std::string& dir)> message;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const Case kCases[] = {
    {"open_missing",
     [](const std::string& dir) { tools::SqliteDb db(dir + "/none.db", SQLITE_OPEN_READONLY, 100); },
     [](const std::string& dir) {
         return "cannot open " + dir + "/none.db: unable to open database file (SQLite error 14)";
     }},
    {"not_a_database",
     [](const std::string& dir) {
         testsupport::WriteWholeFile(dir + "/junk.db", std::string(4096, 'j'));
         tools::SqliteDb db(dir + "/junk.db", SQLITE_OPEN_READONLY, 100);
         // SQLite does not read the header when it opens a file, so the junk goes unnoticed until
         // this query, and the message names the query instead of the open.
         db.QueryInt("SELECT COUNT(*) FROM sqlite_schema");
     },
     [](const std::string& dir) {
         return "SELECT COUNT(*) FROM sqlite_schema on " + dir + "/junk.db: file is not a database (SQLite error 26)";
     }},
    {"syntax",
     [](const std::string& dir) {
         tools::SqliteDb db(dir + "/a.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 100);
         db.Exec("SELEC 1");
     },
     [](const std::string& dir) {
         return "SELEC 1 on " + dir + "/a.db: near \"SELEC\": syntax error (SQLite error 1)";
     }},
    {"constraint",
     [](const std::string& dir) {
         tools::SqliteDb db(dir + "/b.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 100);
         db.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY)");
         tools::SqliteStmt insert(db, "INSERT INTO t VALUES (1)");
         insert.Step();
         // Makes the statement ready to run again, so the second Step meets the key the first one
         // stored. 1555 is SQLite's extended code for a primary key conflict, 19 + 6 * 256; the
         // plain constraint code would be 19.
         insert.Reset();
         insert.Step();
     },
     [](const std::string& dir) {
         return "INSERT INTO t VALUES (1) on " + dir + "/b.db: UNIQUE constraint failed: t.id (SQLite error 1555)";
     }},
    {"no_row",
     [](const std::string& dir) {
         tools::SqliteDb db(dir + "/c.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 100);
         // A query without rows is no error to SQLite, so this message has neither SQLite's words
         // nor a code.
         db.QueryInt("SELECT 1 WHERE 0");
     },
     [](const std::string& dir) { return "no row from SELECT 1 WHERE 0 on " + dir + "/c.db"; }},
};

class SqliteErrors : public ::testing::TestWithParam<Case> {};

TEST_P(SqliteErrors, SayWhatWhereAndSqlitesWords) {
    testsupport::ScratchDir dir;
    try {
        GetParam().fail(dir.Path());
        FAIL() << "no error";
    } catch (const tools::SqliteError& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message(dir.Path()));
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, SqliteErrors, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Every user table is counted, also those whose names look like SQLite's
// own ("sqlitelog": LIKE 'sqlite_%' would have matched it); SQLite's own
// tables are not. SQLite itself refuses a user table whose name begins with
// "sqlite_" in any case, which is why the exclusion ignores case.
TEST(CountRowsPerTable, CountsEveryUserTableAndNoneOfSqlitesOwn) {
    testsupport::ScratchDir dir;
    tools::SqliteDb db(dir.File("app.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
    // SQLITE-x fits that LIKE pattern too, as _ stands for one arbitrary character and LIKE
    // ignores ASCII case. The table named sqlite does not fit, having nothing after the six
    // letters.
    db.Exec("CREATE TABLE sqlitelog(x); INSERT INTO sqlitelog VALUES (1), (2);"
            "CREATE TABLE \"SQLITE-x\"(x); INSERT INTO \"SQLITE-x\" VALUES (1);"
            "CREATE TABLE sqlite(x);"
            "CREATE TABLE Sqlite1(x); INSERT INTO Sqlite1 VALUES (1), (2), (3);"
            "CREATE TABLE work(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"  // makes sqlite_sequence
            "INSERT INTO work(v) VALUES (1); CREATE INDEX work_v ON work(v); ANALYZE;");  // makes sqlite_stat1
    // Without these two tables, their absence from the counts below would show nothing.
    EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('sqlite_sequence', 'sqlite_stat1')"), 2);
    // The empty table has to be listed with 0, not left out. An internal table that slipped in
    // would make the maps differ.
    const std::map<std::string, std::int64_t> expected = {
        {"SQLITE-x", 1}, {"Sqlite1", 3}, {"sqlite", 0}, {"sqlitelog", 2}, {"work", 1}};
    EXPECT_EQ(tools::CountRowsPerTable(db), expected);

    for (const char* reserved : {"sqlite_x", "SQLITE_x", "Sqlite_Log"}) {
        const std::string sql = std::string("CREATE TABLE \"") + reserved + "\"(x)";
        try {
            db.Exec(sql.c_str());
            // Does not end the test, so the other spellings are still tried.
            ADD_FAILURE() << "SQLite let a user table be named " << reserved;
        } catch (const tools::SqliteError& e) {
            EXPECT_THAT(e.what(), HasSubstr("reserved for internal use")) << reserved;
        }
    }
}

}  // namespace
