// The bounded session under the clock source and the tools.
#include <libpq-fe.h>

#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "pgfixture/PgServerTest.h"
#include "platform/frameutil/PgSession.h"
#include "support/ScratchDir.h"

namespace {

using FrameUtil::PgFailure;
using FrameUtil::PgSession;
using pgfixture::PgServerTest;

// The session sends its own time limit to the server as statement_timeout, and the string already
// carries an options value. Both have to reach the server, so one query reads back one setting
// from each source.
TEST_F(PgServerTest, ServerBoundsStatementsAsTheSessionDoes) {
    PgSession session(m_pg.SocketConnInfo() + " options='-c work_mem=8MB'", std::chrono::milliseconds(1500));
    FrameUtil::PgResult result = session.Exec("SELECT current_setting('statement_timeout'), "
                                              "current_setting('work_mem')");
    ASSERT_TRUE(result) << session.Error();
    // PostgreSQL prints a time in the largest unit that divides it evenly: 1500 ms stays 1500ms,
    // where a limit of 2000 would read 2s.
    EXPECT_STREQ(PQgetvalue(result.get(), 0, 0), "1500ms");
    EXPECT_STREQ(PQgetvalue(result.get(), 0, 1), "8MB") << "options of the string are kept";
}

TEST_F(PgServerTest, SlowStatementEndsInTimeAndTheSessionGoesOn) {
    PgSession session(m_pg.SocketConnInfo(), std::chrono::milliseconds(500));
    // Connecting first keeps the login out of the time measured below.
    ASSERT_TRUE(session.Connect()) << session.Error();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.Exec("SELECT pg_sleep(10)"));
    // Two seconds leaves slack over the 500 ms limit and is still far below the ten seconds of the
    // sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The server cancels it at its statement_timeout, or the client gives
    // up at its deadline first: both are a failure in time.
    EXPECT_TRUE(session.Failure() == PgFailure::kQuery || session.Failure() == PgFailure::kTimeout)
        << session.Error();
    // The same session object has to run the next statement, whichever of the two ways the slow
    // one ended.
    EXPECT_TRUE(session.Exec("SELECT 1")) << session.Error();
}

TEST_F(PgServerTest, RefusedStatementKeepsItsSqlState) {
    PgSession session(m_pg.SocketConnInfo());
    EXPECT_FALSE(session.Exec("SELECT * FROM no_such_table"));
    EXPECT_EQ(session.Failure(), PgFailure::kQuery);
    // 42P01 is PostgreSQL's code for an undefined table.
    EXPECT_EQ(session.SqlState(), "42P01");
    EXPECT_TRUE(session.Connected()) << "a refused statement keeps the connection";
}

}  // namespace

namespace {

// A child program logs in as the session would: the credentials file's
// user where the string names none, its password only in the environment.
TEST(PgChildLogin, FollowsTheSessionsRuleForUserAndPassword) {
    testsupport::ScratchDir dir;
    const std::string file = dir.File("credentials");
    // A line reads database:user:password. The second has an empty password, so it supplies a user
    // and no PGPASSWORD.
    testsupport::WriteWholeFile(file, "appdb:file_user:file secret\nnopass:only_user:\n", 0600);
    setenv("DBBACKUP_CREDENTIALS_FILE", file.c_str(), 1);
    struct Case {
        const char* connInfo;
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    // A user named in the string, as a key or in the URI, drops the -U argument but still gets the
    // password filed for the database. A database without a line in the file yields neither.
    const std::vector<Case> cases = {
        {"host=db dbname=appdb", {"-U", "file_user"}, {"PGPASSWORD=file secret"}},
        {"postgresql://db:5432/appdb", {"-U", "file_user"}, {"PGPASSWORD=file secret"}},
        {"host=db dbname=appdb user=named", {}, {"PGPASSWORD=file secret"}},
        {"postgresql://named@db/appdb", {}, {"PGPASSWORD=file secret"}},
        {"host=db dbname=nopass", {"-U", "only_user"}, {}},
        {"host=db dbname=unknown", {}, {}},
    };
    for (const Case& c : cases) {
        const FrameUtil::PgChildLogin login = FrameUtil::PgChildLoginOf(c.connInfo);
        EXPECT_EQ(login.args, c.args) << c.connInfo;
        EXPECT_EQ(login.env, c.env) << c.connInfo;
    }
    unsetenv("DBBACKUP_CREDENTIALS_FILE");
}

}  // namespace
