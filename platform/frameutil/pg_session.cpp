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

    ConnInfoOptions options(m_connInfo);
    std::string user;
    std::string password;
    const bool known = LookupUserInfo(DatabaseOf(options), user, password);
    // Later keywords override what the expanded connection string says:
    // only what it leaves open is filled in.
    std::vector<const char*> keys{"dbname"};
    std::vector<const char*> values{m_connInfo.c_str()};
    if (known && !password.empty()) {
        keys.push_back("password");
        values.push_back(password.c_str());
    }
    if (known && !user.empty() && options.Get("user").empty()) {
        keys.push_back("user");
        values.push_back(user.c_str());
    }
    // The server bounds statements too, so that a statement cut off by the
    // client's deadline does not keep running there. Given at login, it
    // costs no round trip; options the string sets are kept.
    std::string serverOptions = options.Get("options");
    if (!serverOptions.empty()) serverOptions += ' ';
    serverOptions += "-c statement_timeout=" + std::to_string(m_timeout.count());
    // Notices ("relation already exists, skipping") would go to stderr of
    // every host and tool; warnings and errors still come back.
    serverOptions += " -c client_min_messages=warning";
    keys.push_back("options");
    values.push_back(serverOptions.c_str());
    keys.push_back(nullptr);
    values.push_back(nullptr);

    m_conn = PQconnectStartParams(keys.data(), values.data(), 1);
    if (m_conn == nullptr) return Fail(PgFailure::kConnect, "out of memory");
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (PQstatus(m_conn) != CONNECTION_BAD && state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
        if (!WaitSocket(state == PGRES_POLLING_WRITING, deadline)) {
            Close();
            return Fail(PgFailure::kTimeout, "no connection to " + m_target + " within " +
                                                 std::to_string(m_timeout.count()) + " ms");
        }
        state = PQconnectPoll(m_conn);
    }
    if (PQstatus(m_conn) != CONNECTION_OK) {
        const std::string text = Scrubbed(PQerrorMessage(m_conn), password);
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
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string& p : params) values.push_back(p.c_str());
    auto lost = [this](PgFailure failure, const std::string& text) {
        Close();
        Fail(failure, text);
        return nullptr;
    };
    if (PQsendQueryParams(m_conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                          0) == 0) {
        return lost(PgFailure::kLost, std::string("connection to ") + m_target + " lost: " + PQerrorMessage(m_conn));
    }
    int flushed = 0;
    while ((flushed = PQflush(m_conn)) == 1) {
        if (!WaitSocket(true, deadline)) return lost(PgFailure::kTimeout, "statement timed out");
    }
    if (flushed < 0) {
        return lost(PgFailure::kLost, std::string("connection to ") + m_target + " lost: " + PQerrorMessage(m_conn));
    }

    PgResult kept;
    PgResult failed;
    while (true) {
        while (PQisBusy(m_conn) != 0) {
            if (!WaitSocket(false, deadline)) {
                return lost(PgFailure::kTimeout, "no answer from " + m_target + " within " +
                                                     std::to_string(m_timeout.count()) + " ms");
            }
            if (PQconsumeInput(m_conn) == 0) {
                return lost(PgFailure::kLost,
                            std::string("connection to ") + m_target + " lost: " + PQerrorMessage(m_conn));
            }
        }
        PgResult result(PQgetResult(m_conn));
        if (!result) break;
        const ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            if (!kept) kept = std::move(result);
        } else if (!failed) {
            failed = std::move(result);
        }
    }
    if (PQstatus(m_conn) == CONNECTION_BAD) {
        return lost(PgFailure::kLost, std::string("connection to ") + m_target + " lost: " + PQerrorMessage(m_conn));
    }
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
