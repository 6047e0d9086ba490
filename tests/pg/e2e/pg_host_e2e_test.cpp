// The example host on a PostgreSQL database, as a separate process: its
// workers write whole units over connections of their own, and a password
// in the database URI is refused without being shown.
#include <libpq-fe.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "e2e/Process.h"
#include "pgfixture/PgServerTest.h"
#include "platform/frameutil/PgSession.h"

namespace {

using pgfixture::PgServerTest;

// Runs the example host as child processes against the fixture's PostgreSQL server and judges them
// by exit status, by the rows in work_rows and by their stderr and trace files. The fixture class
// builds the URI, environment and command line, while the tests look at the table through sessions
// of their own. A host's socket, output and trace paths all derive from its name, so names must
// differ within a test.
constexpr int kRowsPerUnit = 5;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PgHostTest : public PgServerTest {
protected:
    std::string Uri() const {
        return "postgresql://" + m_pg.User() + "@127.0.0.1:" + std::to_string(m_pg.Port()) + "/postgres";
    }
    std::map<std::string, std::string> Env() const {
        return {{"PGPASSFILE", m_pg.PassFile()}, {"HOME", m_pg.Dir()}, {"DBBACKUP_CREDENTIALS_FILE", ""}};
    }
    std::unique_ptr<e2e::Process> StartHost(const std::string& name, const std::string& db) {
        return std::make_unique<e2e::Process>(
            DBBACKUP_HOST_BIN,
            std::vector<std::string>{"--socket", m_pg.Dir() + "/" + name + ".sock", "--db", db, "--name", name,
                                     "--workers", "3", "--pause-ms", "2", "--rows-per-function",
                                     std::to_string(kRowsPerUnit), "--trace-file", m_pg.Dir() + "/" + name + ".trace"},
            m_pg.Dir() + "/" + name + ".out", m_pg.Dir() + "/" + name + ".err", Env());
    }
    // Opens a new session on each call and reads the first column of the first row. A failed query
    // gives -1, which no caller accepts: polling goes on, and a comparison with 0 fails.
    std::int64_t Count(const char* sql) {
        FrameUtil::PgSession session(m_pg.SocketConnInfo());
        FrameUtil::PgResult result = session.Exec(sql);
        return result ? std::atoll(PQgetvalue(result.get(), 0, 0)) : -1;
    }
};

TEST_F(PgHostTest, WorkersOfTwoHostsWriteWholeUnits) {
    auto first = StartHost("pg-host1", Uri());
    auto second = StartHost("pg-host2", Uri());
    // Two hosts with three workers each make 6 pairs, and 300 rows are 60 units of five. The
    // outcome is kept and asserted later, so that both hosts are stopped first.
    const bool enough = e2e::Eventually(std::chrono::seconds(30), [&] {
        return Count("SELECT count(DISTINCT (host, worker)) FROM work_rows") == 6 &&
               Count("SELECT count(*) FROM work_rows") >= 300;
    });
    first->Signal(SIGTERM);
    second->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(std::chrono::seconds(20)), 0) << ReadAll(first->StderrPath());
    EXPECT_EQ(second->Wait(std::chrono::seconds(20)), 0) << ReadAll(second->StderrPath());
    ASSERT_TRUE(enough) << ReadAll(first->StderrPath()) << ReadAll(m_pg.Dir() + "/pg-host1.trace");

    // Every worker's rows are whole units, numbered without gaps or twins.
    EXPECT_EQ(Count("SELECT count(*) FROM (SELECT host, worker FROM work_rows GROUP BY host, worker "
                    "HAVING count(*) % 5 <> 0 OR max(seq) + 1 <> count(*) "
                    "OR count(DISTINCT seq) <> count(*)) AS bad"),
              0);
}

TEST_F(PgHostTest, PasswordInTheUriIsRefusedUnseen) {
    const std::string uri =
        "postgresql://" + m_pg.User() + ":" + m_pg.Password() + "@127.0.0.1:" + std::to_string(m_pg.Port()) + "/postgres";
    auto host = StartHost("pg-host3", uri);
    EXPECT_NE(host->Wait(std::chrono::seconds(20)), 0);
    const std::string err = ReadAll(host->StderrPath());
    // Requiring this text shows that the password caused the refusal, since a failed connection
    // would also exit non-zero.
    EXPECT_NE(err.find("carries a password"), std::string::npos) << err;
    EXPECT_EQ(err.find(m_pg.Password()), std::string::npos) << err;
    EXPECT_EQ(ReadAll(m_pg.Dir() + "/pg-host3.trace").find(m_pg.Password()), std::string::npos);
}

}  // namespace
