// The SQL dialect helpers under the database type of this process: the same
// cases run once with DBTYPE_DIALECT2 configured and once with another type,
// each case giving the expected text for both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "DbTypeQueries.h"
#include "frameutil/SqlDialect.h"
#include "platform/frameutil/FrameDbType.h"

namespace {

using FrameUtil::s_ParaNameType;

// This goes through the counted GetDbType() too, so each call adds one question to
// DbTypeQueries().
bool IsDialect2() { return FrameUtil::GetDbType() == FrameUtil::DBTYPE_DIALECT2; }

std::string Expected(const char* pszDialect2, const char* pszOther) {
    return IsDialect2() ? pszDialect2 : pszOther;
}

// The search resumes one character after each hit, so overlapping occurrences count as well.
std::size_t Occurrences(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// Both registrations of these tests must really run under the type they name.
TEST(SqlDialect, RunsUnderTheConfiguredDatabaseType) {
    // The assertion stops the test when the variable is not set, before atoi() could be given a
    // null pointer.
    const char* pszType = std::getenv("DBBACKUP_DB_TYPE");
    ASSERT_NE(pszType, nullptr);
    EXPECT_EQ(static_cast<int>(FrameUtil::GetDbType()), std::atoi(pszType));
}

// The call is kept as a function so that it runs inside the loop, between the two readings of the
// question counter, and not while the table is being built.
struct NameCase {
    const char* what;
    std::function<std::string()> call;
    const char* dialect2;
    const char* other;
    unsigned asks;  // questions for the database type
};

// Temporary tables and parameters come back with a leading blank, which is part of the expected
// text. An empty database name needs no separator, so the helper answers without asking for the
// type and the expected count is 0.
TEST(SqlDialect, NamesAndLineEnds) {
    const NameCase cases[] = {
        {"qualified name", [] { return FrameUtil::CombineDbNameObject("db", "obj"); }, "db.obj",
         "db..obj", 1},
        {"qualified empty object name", [] { return FrameUtil::CombineDbNameObject("db", ""); },
         "db.", "db..", 1},
        {"empty database name", [] { return FrameUtil::CombineDbNameObject("", "obj"); }, "obj",
         "obj", 0},
        {"both names empty", [] { return FrameUtil::CombineDbNameObject("", ""); }, "", "", 0},
        {"temporary table", [] { return FrameUtil::GetTempTableName("t1"); }, " tmp_t1", " #t1", 1},
        {"temporary table, empty name", [] { return FrameUtil::GetTempTableName(""); }, " tmp_",
         " #", 1},
        {"parameter", [] { return FrameUtil::GetParaName("p"); }, " v_p", " @p", 1},
        {"parameter, empty name", [] { return FrameUtil::GetParaName(""); }, " v_", " @", 1},
        {"line end", [] { return FrameUtil::GetEndLineStr(); }, ";\n", "\n", 1},
    };
    for (const NameCase& c : cases) {
        // Expected() itself asks for the database type, so it has to run before the counter is
        // read; after it, each case would show one question too many.
        const std::string expected = Expected(c.dialect2, c.other);
        const unsigned before = dbftest::DbTypeQueries();
        const std::string got = c.call();
        EXPECT_EQ(dbftest::DbTypeQueries() - before, c.asks) << c.what;
        EXPECT_EQ(got, expected) << c.what;
    }
}

// In the parameter list, type code 0 gives an integer, 1 a float and 2 a text of up to 1024
// characters; the cases with 7 and -1 show that other codes fall back to integer.
struct DeclareCase {
    const char* what;
    std::vector<s_ParaNameType> params;
    const char* dialect2;
    const char* other;
};

// Dialect 2 opens one declare section and lists the parameters in it, while the other type repeats
// the keyword on each line. Without parameters the keyword is left out in both, and just the begin
// line remains.
TEST(SqlDialect, DeclarationBlocks) {
    const DeclareCase cases[] = {
        {"no parameters", {}, "begin \n", "begin \n"},
        {"one integer",
         {{"x", 0}},
         " declare \n"
         "  v_x  integer ;\n"
         "begin \n",
         " declare   @x  integer \n"
         "begin \n"},
        {"integer, float and text in list order",
         {{"x", 0}, {"y", 1}, {"z", 2}},
         " declare \n"
         "  v_x  integer ;\n"
         "  v_y  float ;\n"
         "  v_z  varchar2(1024) ;\n"
         "begin \n",
         " declare   @x  integer \n"
         " declare   @y  float \n"
         " declare   @z  varchar(1024) \n"
         "begin \n"},
        {"unknown type code as integer",
         {{"q", 7}, {"r", -1}},
         " declare \n"
         "  v_q  integer ;\n"
         "  v_r  integer ;\n"
         "begin \n",
         " declare   @q  integer \n"
         " declare   @r  integer \n"
         "begin \n"},
        {"a name given twice is declared twice",
         {{"x", 2}, {"x", 1}},
         " declare \n"
         "  v_x  varchar2(1024) ;\n"
         "  v_x  float ;\n"
         "begin \n",
         " declare   @x  varchar(1024) \n"
         " declare   @x  float \n"
         "begin \n"},
        {"empty parameter name",
         {{"", 0}},
         " declare \n"
         "  v_  integer ;\n"
         "begin \n",
         " declare   @  integer \n"
         "begin \n"},
    };
    for (const DeclareCase& c : cases) {
        const std::string expected = Expected(c.dialect2, c.other);
        // Read after Expected(), whose own question must not count. The list of three parameters
        // then has to give 12 questions, and the empty list none.
        const unsigned before = dbftest::DbTypeQueries();
        const std::string got = FrameUtil::SqlBlockDeclare(c.params);
        // Per parameter: the keyword, the name, the type text and the line end.
        EXPECT_EQ(dbftest::DbTypeQueries() - before, 4 * c.params.size()) << c.what;
        EXPECT_EQ(got, expected) << c.what;
    }
}

// Counts keywords instead of comparing whole texts, so it holds whatever the declarations look
// like in between.
TEST(SqlDialect, DeclareKeywordOnceForDialect2AndPerParameterOtherwise) {
    const std::vector<s_ParaNameType> params = {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 0}, {"e", 1}};
    const std::string block = FrameUtil::SqlBlockDeclare(params);
    if (IsDialect2()) {
        EXPECT_EQ(Occurrences(block, " declare \n"), 1u);
        // The keyword line also contains the shorter piece, so a count of 1 means that no second
        // declare stands anywhere else.
        EXPECT_EQ(Occurrences(block, " declare "), 1u);
        // The keyword line is 10 characters long and must open the block.
        EXPECT_EQ(block.compare(0, 10, " declare \n"), 0);
    } else {
        // Five parameters give five keywords. Each is followed by blanks and the name, never
        // directly by a line end, which is why the next count is 0.
        EXPECT_EQ(Occurrences(block, " declare "), params.size());
        EXPECT_EQ(Occurrences(block, " declare \n"), 0u);
    }
    // Either way the declarations lead into a single begin line.
    EXPECT_EQ(Occurrences(block, "begin \n"), 1u);
}

}  // namespace
