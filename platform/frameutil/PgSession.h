#pragma once
// One PostgreSQL connection whose every step is bounded in time, for the
// backup clock source on PostgreSQL and for the tools that share its
// database.
//
// The connection string (libpq keyword/value form or URI) must not carry a
// password: a password on a command line or in the environment of a
// configuration shows in process listings and traces. Passwords come from
// libpq's own mechanisms (password file, service file, PGPASSWORD) or from
// the stand-ins' credentials file (FrameUserInfo.h), looked up by the
// database name of the connection string.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../PlatformExport.h"

struct pg_conn;
struct pg_result;

namespace FrameUtil {

// Owns one result of libpq; PQclear when it goes.
struct PLATFORM_EXPORT PgResultDeleter {
    void operator()(pg_result* result) const;
};
using PgResult = std::unique_ptr<pg_result, PgResultDeleter>;

// Why a step failed.
enum class PgFailure {
    kNone,
    kConfig,   // the connection string is unusable or carries a password
    kConnect,  // no connection (refused, unknown host, login refused)
    kTimeout,  // the step did not finish within the time limit
    kLost,     // the connection broke during the step
    kQuery,    // the server refused the statement
};

class PLATFORM_EXPORT PgSession {
public:
    // Nothing is connected yet. timeout bounds each connect, and each
    // statement together with the connect it may need first; it is also
    // the server's statement_timeout for the session.
    explicit PgSession(std::string connInfo,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    ~PgSession();
    PgSession(const PgSession&) = delete;
    PgSession& operator=(const PgSession&) = delete;

    // Connects unless connected. Returns false with Failure() and Error()
    // set. Not thread-safe: one thread at a time uses a session.
    bool Connect();
    // Runs one statement with text parameters ($1, $2, ...), connecting
    // first if needed. Returns the result of a statement that succeeded, or
    // null with Failure() and Error() set. A timeout or a lost connection
    // closes the connection, so the next call connects again.
    PgResult Exec(const char* sql, const std::vector<std::string>& params = {});
    void Close();
    bool Connected() const { return m_conn != nullptr; }

    PgFailure Failure() const { return m_failure; }
    // The text of the last failure; never holds a password.
    const std::string& Error() const { return m_error; }
    // SQLSTATE of the last statement the server refused, else empty.
    const std::string& SqlState() const { return m_sqlState; }
    // Host, port, database and user of the connection string, for traces.
    const std::string& Target() const { return m_target; }

private:
    bool ConnectBy(std::chrono::steady_clock::time_point deadline);
    bool Fail(PgFailure failure, const std::string& text);
    bool WaitSocket(bool forWrite, std::chrono::steady_clock::time_point deadline);

    std::string m_connInfo;
    std::chrono::milliseconds m_timeout;
    std::string m_target;
    pg_conn* m_conn = nullptr;
    PgFailure m_failure = PgFailure::kNone;
    std::string m_error;
    std::string m_sqlState;
};

// Checks a connection string without connecting: false with the reason in
// error when libpq cannot parse it or when it carries a password (password
// or sslpassword). The reason never repeats the string itself.
PLATFORM_EXPORT bool CheckPgConnInfo(const std::string& connInfo, std::string& error);

// Host, port, database and user named by a connection string (what traces
// and reports may show), or "(unparsable connection string)". No other
// keyword is shown (never a password); each value is written the way libpq
// reads it back: quoted in '...' with \' and \\ when it is empty or holds a
// blank, a quote or a backslash ("dbname='postgres password=x'").
PLATFORM_EXPORT std::string DescribePgConnInfo(const std::string& connInfo);

// value as a connection string value: as it is when libpq would read it
// back unchanged, else quoted as above.
PLATFORM_EXPORT std::string QuotePgConnValue(const std::string& value);

// How a child libpq program (pg_basebackup, pg_receivewal) given the
// connection string with -d logs in exactly as a PgSession on it does: the
// user and password of the credentials file when it knows the database (the
// user only where the string names none, as the session does), else
// libpq's own mechanisms, as this process uses them.
struct PgChildLogin {
    std::vector<std::string> args;  // {"-U", user}, or none
    std::vector<std::string> env;   // {"PGPASSWORD=..."}, or none: a password never goes into args
};
PLATFORM_EXPORT PgChildLogin PgChildLoginOf(const std::string& connInfo);

}  // namespace FrameUtil
