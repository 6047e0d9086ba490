// Connection strings as errors and reports show them: the host, port,
// database and user only (never a password), each value quoted the way
// libpq reads it back, so that a value never reads as two keys. And the
// strings that are refused because they carry a secret. No server needed.
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/frameutil/PgSession.h"

namespace {

struct Case {
    const char* name;
    std::string connInfo;
    std::string shown;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const Case kCases[] = {
    {"plain", "host=/tmp port=5432 dbname=app user=backup", "host=/tmp port=5432 dbname=app user=backup"},
    {"value_with_a_blank", "dbname='postgres password=x'", "dbname='postgres password=x'"},
    {"value_with_a_quote", "user='o\\'brien'", "user='o\\'brien'"},
    {"value_with_a_backslash", "dbname='a\\\\b'", "dbname='a\\\\b'"},
    {"value_with_a_tab", "dbname='a\tb'", "dbname='a\tb'"},
    {"uri", "postgresql://backup@db.example:6432/app", "host=db.example port=6432 dbname=app user=backup"},
    {"uri_with_an_escaped_blank", "postgresql:///my%20db", "dbname='my db'"},
    {"other_keys_left_out", "dbname=app sslmode=require application_name=x options='-c a=b'", "dbname=app"},
    {"nothing_given", "", "(libpq defaults)"},
    {"unparsable", "dbname='open", "(unparsable connection string)"},
};

class DescribeConnInfo : public ::testing::TestWithParam<Case> {};

TEST_P(DescribeConnInfo, QuotesEachValueAndShowsNoOtherKey) {
    const Case& c = GetParam();
    EXPECT_EQ(FrameUtil::DescribePgConnInfo(c.connInfo), c.shown);
    // What is shown parses back to the same values.
    if (c.shown[0] == '(') return;
    char* error = nullptr;
    PQconninfoOption* shown = PQconninfoParse(c.shown.c_str(), &error);
    PQconninfoOption* given = PQconninfoParse(c.connInfo.c_str(), &error);
    ASSERT_NE(shown, nullptr) << c.shown;
    ASSERT_NE(given, nullptr);
    for (PQconninfoOption* o = shown; o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        for (PQconninfoOption* g = given; g->keyword != nullptr; ++g) {
            if (std::string(g->keyword) == o->keyword) {
                EXPECT_STREQ(o->val, g->val) << o->keyword;
            }
        }
    }
    PQconninfoFree(shown);
    PQconninfoFree(given);
}

INSTANTIATE_TEST_SUITE_P(Strings, DescribeConnInfo, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(CheckConnInfo, RefusesEveryPasswordAndNeverRepeatsIt) {
    for (const char* connInfo : {"dbname=app password=s3cret", "dbname=app sslpassword=s3cret",
                                 "postgresql://u:s3cret@h/app"}) {
        std::string error;
        EXPECT_FALSE(FrameUtil::CheckPgConnInfo(connInfo, error)) << connInfo;
        EXPECT_NE(error.find("carries a password"), std::string::npos) << error;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
        EXPECT_EQ(FrameUtil::DescribePgConnInfo(connInfo).find("s3cret"), std::string::npos);
    }
    std::string error;
    EXPECT_TRUE(FrameUtil::CheckPgConnInfo("dbname='postgres password=x'", error)) << error;
}

}  // namespace
