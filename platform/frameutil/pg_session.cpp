// PgSession: a libpq connection driven asynchronously, so that connecting
// and every statement end within the session's time limit even when the
// server or the network stops answering.
#include "platform/frameutil/PgSession.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/frameutil/FrameUserInfo.h"

namespace FrameUtil {

namespace {

using Clock = std::chrono::steady_clock;

struct ConnInfoOptions {
    ConnInfoOptions(const ConnInfoOptions&) = delete;
    ConnInfoOptions& operator=(const ConnInfoOptions&) = delete;
    explicit ConnInfoOptions(const std::string& connInfo) {
        // libpq's parse error quotes the part it stumbled on, which may be
        // a piece of a password: it is dropped.
        char* error = nullptr;
        m_options = PQconninfoParse(connInfo.c_str(), &error);
        if (error != nullptr) PQfreemem(error);
    }
    ~ConnInfoOptions() {
        if (m_options != nullptr) PQconninfoFree(m_options);
    }
    bool Ok() const { return m_options != nullptr; }
    // The value given for keyword, or empty.
    std::string Get(const char* keyword) const {
        for (PQconninfoOption* o = m_options; o != nullptr && o->keyword != nullptr; ++o) {
            if (std::string(o->keyword) == keyword && o->val != nullptr) return o->val;
        }
        return std::string();
    }

private:
    PQconninfoOption* m_options = nullptr;
};

// The database name libpq will use: the string's, else PGDATABASE.
std::string DatabaseOf(const ConnInfoOptions& options) {
    std::string db = options.Get("dbname");
    if (db.empty()) {
        const char* env = std::getenv("PGDATABASE");
        if (env != nullptr) db = env;
    }
    return db;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Removes every occurrence of secret from text (libpq does not echo
// passwords, but a message must never be able to carry one).
std::string Scrubbed(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (std::string::size_type at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "***");
    }
    return text;
}

// The keywords and values a connect starts with. Later keywords override
// what the expanded connection string says: only what it leaves open is
// filled in. The arrays point into the object's own strings, so it is
// neither copied nor moved.
class LoginParams {
public:
    LoginParams(const std::string& connInfo, std::chrono::milliseconds timeout) {
        ConnInfoOptions options(connInfo);
        const bool known = LookupUserInfo(DatabaseOf(options), m_user, m_password);
        m_keys.push_back("dbname");
        m_values.push_back(connInfo.c_str());
        if (known && !m_password.empty()) {
            m_keys.push_back("password");
            m_values.push_back(m_password.c_str());
        }
        if (known && !m_user.empty() && options.Get("user").empty()) {
            m_keys.push_back("user");
            m_values.push_back(m_user.c_str());
        }
        // The server bounds statements too, so that a statement cut off by the
        // client's deadline does not keep running there. Given at login, it
        // costs no round trip; options the string sets are kept.
        m_serverOptions = options.Get("options");
        if (!m_serverOptions.empty()) m_serverOptions += ' ';
        m_serverOptions += "-c statement_timeout=" + std::to_string(timeout.count());
        // Notices ("relation already exists, skipping") would go to stderr of
        // every host and tool; warnings and errors still come back.
        m_serverOptions += " -c client_min_messages=warning";
        m_keys.push_back("options");
        m_values.push_back(m_serverOptions.c_str());
        m_keys.push_back(nullptr);
        m_values.push_back(nullptr);
    }
    LoginParams(const LoginParams&) = delete;
    LoginParams& operator=(const LoginParams&) = delete;

    const char* const* Keys() const { return m_keys.data(); }
    const char* const* Values() const { return m_values.data(); }
    // The password from the logins, scrubbed from libpq's messages.
    const std::string& Password() const { return m_password; }

private:
    std::string m_user;
    std::string m_password;
    std::string m_serverOptions;
    std::vector<const char*> m_keys;
    std::vector<const char*> m_values;
};

// The steps below wait for the socket with the session's WaitSocket, given
// as wait(forWrite, deadline).

// Drives a started connect until it is made or has failed; false when the
// deadline passes first.
template <class Wait>
bool PollConnect(PGconn* conn, Clock::time_point deadline, const Wait& wait) {
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (PQstatus(conn) != CONNECTION_BAD && state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
        if (!wait(state == PGRES_POLLING_WRITING, deadline)) return false;
        state = PQconnectPoll(conn);
    }
    return true;
}

// How a step of a statement ended: kNone, or the failure that closes the
// connection, with its text.
struct StepOutcome {
    PgFailure failure = PgFailure::kNone;
    std::string text;
};

StepOutcome Lost(PGconn* conn, const std::string& target) {
    return {PgFailure::kLost, std::string("connection to ") + target + " lost: " + PQerrorMessage(conn)};
}

// Sends the statement with its text parameters and flushes it to the server.
template <class Wait>
StepOutcome SendStatement(PGconn* conn, const char* sql, const std::vector<std::string>& params,
                          const std::string& target, Clock::time_point deadline, const Wait& wait) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string& p : params) values.push_back(p.c_str());
    if (PQsendQueryParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0) ==
        0) {
        return Lost(conn, target);
    }
    int flushed = 0;
    while ((flushed = PQflush(conn)) == 1) {
        if (!wait(true, deadline)) return {PgFailure::kTimeout, "statement timed out"};
    }
    if (flushed < 0) return Lost(conn, target);
    return {};
}

// Reads every result of the statement: kept gets the first that succeeded,
// failed the first the server refused.
template <class Wait>
StepOutcome CollectResults(PGconn* conn, const std::string& target, std::chrono::milliseconds timeout,
                           Clock::time_point deadline, const Wait& wait, PgResult& kept, PgResult& failed) {
    while (true) {
        while (PQisBusy(conn) != 0) {
            if (!wait(false, deadline)) {
                return {PgFailure::kTimeout,
                        "no answer from " + target + " within " + std::to_string(timeout.count()) + " ms"};
            }
            if (PQconsumeInput(conn) == 0) return Lost(conn, target);
        }
        PgResult result(PQgetResult(conn));
        if (!result) break;
        const ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            if (!kept) kept = std::move(result);
        } else if (!failed) {
            failed = std::move(result);
        }
    }
    if (PQstatus(conn) == CONNECTION_BAD) return Lost(conn, target);
    return {};
}

}  // namespace

void PgResultDeleter::operator()(pg_result* result) const {
    PQclear(result);
}

bool CheckPgConnInfo(const std::string& connInfo, std::string& error) {
    ConnInfoOptions options(connInfo);
    if (!options.Ok()) {
        error = "the connection string is not valid (libpq cannot parse it)";
        return false;
    }
    // password, and sslpassword (of the client key): a secret on a command
    // line is visible to every user of the machine.
    if (!options.Get("password").empty() || !options.Get("sslpassword").empty()) {
        error = "the connection string carries a password; give it through a password file, a service "
                "file, PGPASSWORD or the credentials file instead";
        return false;
    }
    return true;
}

std::string QuotePgConnValue(const std::string& value) {
    bool plain = !value.empty();
    for (char c : value) {
        if (c == '\'' || c == '\\' || std::isspace(static_cast<unsigned char>(c))) plain = false;
    }
    if (plain) return value;
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

std::string DescribePgConnInfo(const std::string& connInfo) {
    ConnInfoOptions options(connInfo);
    if (!options.Ok()) return "(unparsable connection string)";
    std::string text;
    // Only these keywords, none of which is a password; each value quoted
    // as libpq reads it back, so that one value never reads as two keys.
    for (const char* keyword : {"host", "hostaddr", "port", "dbname", "user"}) {
        const std::string value = options.Get(keyword);
        if (value.empty()) continue;
        if (!text.empty()) text += ' ';
        text += std::string(keyword) + "=" + QuotePgConnValue(value);
    }
    return text.empty() ? "(libpq defaults)" : text;
}

PgChildLogin PgChildLoginOf(const std::string& connInfo) {
    PgChildLogin login;
    ConnInfoOptions options(connInfo);
    std::string user;
    std::string password;
    if (!options.Ok() || !LookupUserInfo(DatabaseOf(options), user, password)) return login;
    // The same rule as ConnectBy: the string's user stands, the file's
    // fills in; the file's password is given whenever it has one.
    if (!user.empty() && options.Get("user").empty()) login.args = {"-U", user};
    if (!password.empty()) login.env = {"PGPASSWORD=" + password};
    return login;
}

PgSession::PgSession(std::string connInfo, std::chrono::milliseconds timeout)
    : m_connInfo(std::move(connInfo)), m_timeout(timeout), m_target(DescribePgConnInfo(m_connInfo)) {}

PgSession::~PgSession() {
    Close();
}

void PgSession::Close() {
    if (m_conn != nullptr) PQfinish(m_conn);
    m_conn = nullptr;
}

bool PgSession::Fail(PgFailure failure, const std::string& text) {
    m_failure = failure;
    m_error = Trimmed(text);
    return false;
}

bool PgSession::WaitSocket(bool forWrite, Clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{PQsocket(m_conn), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        if (fd.fd < 0) return true;  // libpq reports the broken connection itself
        const int n = poll(&fd, 1, static_cast<int>(left.count()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;
    }
}

bool PgSession::Connect() {
    return ConnectBy(Clock::now() + m_timeout);
}

bool PgSession::ConnectBy(Clock::time_point deadline) {
    if (m_conn != nullptr) return true;
    m_sqlState.clear();
    std::string error;
    if (!CheckPgConnInfo(m_connInfo, error)) return Fail(PgFailure::kConfig, error);

    const LoginParams login(m_connInfo, m_timeout);
    m_conn = PQconnectStartParams(login.Keys(), login.Values(), 1);
    if (m_conn == nullptr) return Fail(PgFailure::kConnect, "out of memory");
    const auto wait = [this](bool forWrite, Clock::time_point until) { return WaitSocket(forWrite, until); };
    if (!PollConnect(m_conn, deadline, wait)) {
        Close();
        return Fail(PgFailure::kTimeout,
                    "no connection to " + m_target + " within " + std::to_string(m_timeout.count()) + " ms");
    }
    if (PQstatus(m_conn) != CONNECTION_OK) {
        const std::string text = Scrubbed(PQerrorMessage(m_conn), login.Password());
        Close();
        return Fail(PgFailure::kConnect, "cannot connect to " + m_target + ": " + text);
    }
    if (PQsetnonblocking(m_conn, 1) != 0) {
        Close();
        return Fail(PgFailure::kConnect, "cannot make the connection non-blocking");
    }
    m_failure = PgFailure::kNone;
    m_error.clear();
    return true;
}

PgResult PgSession::Exec(const char* sql, const std::vector<std::string>& params) {
    // One deadline for the connect, if needed, and the statement: a read is
    // bounded by the time limit as a whole.
    const auto deadline = Clock::now() + m_timeout;
    if (m_conn == nullptr && !ConnectBy(deadline)) return nullptr;
    m_sqlState.clear();
    auto lost = [this](const StepOutcome& step) {
        Close();
        Fail(step.failure, step.text);
        return nullptr;
    };
    const auto wait = [this](bool forWrite, Clock::time_point until) { return WaitSocket(forWrite, until); };
    StepOutcome step = SendStatement(m_conn, sql, params, m_target, deadline, wait);
    if (step.failure != PgFailure::kNone) return lost(step);
    PgResult kept;
    PgResult failed;
    step = CollectResults(m_conn, m_target, m_timeout, deadline, wait, kept, failed);
    if (step.failure != PgFailure::kNone) return lost(step);

    if (failed) {
        const char* state = PQresultErrorField(failed.get(), PG_DIAG_SQLSTATE);
        Fail(PgFailure::kQuery, PQresultErrorMessage(failed.get()));
        m_sqlState = state != nullptr ? state : "";
        return nullptr;
    }
    if (!kept) {
        Fail(PgFailure::kQuery, "the statement gave no result");
        return nullptr;
    }
    m_failure = PgFailure::kNone;
    m_error.clear();
    return kept;
}

}  // namespace FrameUtil
