// The scratch server of the restore check: copy, start, recover, count,
// stop, remove.
#include "tools/ctl/PgRestoreCheck.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/frameutil/PgSession.h"
#include "tools/ctl/ChildProcess.h"
#include "tools/ctl/PgBaseBackup.h"

namespace ctl {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The scratch server runs as this user when the controller is root.
constexpr char kServerUser[] = "postgres";
constexpr char kSetpriv[] = "/usr/bin/setpriv";
// Lines of the scratch server's log kept for an error.
constexpr std::size_t kLogLines = 8;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string LastLines(const std::string& text) {
    std::deque<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
        if (lines.size() > kLogLines) lines.pop_front();
    }
    std::string out;
    for (const std::string& kept : lines) out += "\n  " + kept;
    return out;
}

// A port the kernel hands out on 127.0.0.1 now. The scratch server does
// not listen on TCP: the port only names its socket in its own directory.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// A value in a libpq keyword/value string.
std::string ConnValue(const std::string& text) {
    std::string value = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') value += '\\';
        value += c;
    }
    return value + "'";
}

// The database and the login named by connInfo ("" when it leaves one open).
void DbAndUser(const std::string& connInfo, std::string& dbname, std::string& user) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(connInfo.c_str(), &error);
    if (error != nullptr) PQfreemem(error);
    if (options == nullptr) return;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        if (std::strcmp(o->keyword, "dbname") == 0) dbname = o->val;
        if (std::strcmp(o->keyword, "user") == 0) user = o->val;
    }
    PQconninfoFree(options);
}

// The scratch server's files and its life; removes what it made when it
// goes, and stops the server first.
class Scratch {
public:
    explicit Scratch(const PgRestoreCheckOptions& options) : m_options(options) {}
    ~Scratch() {
        Stop();
        std::error_code ignored;
        if (!m_data.empty()) fs::remove_all(m_data, ignored);
        for (const char* name : {"pg_hba.conf", "pg_ident.conf"}) fs::remove(m_options.scratchDir + "/" + name, ignored);
        if (!m_socket.empty()) fs::remove_all(m_socket, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::string Prepare() {
        const int major = std::atoi(ReadFile(m_options.backupDir + "/PG_VERSION").c_str());
        for (auto* program : {&m_postgres, &m_pgCtl}) {
            const std::string name = program == &m_postgres ? "postgres" : "pg_ctl";
            *program = m_options.binDir.empty() ? FindPgProgram(name, major) : m_options.binDir + "/" + name;
            if (program->empty() || ::access(program->c_str(), X_OK) != 0) {
                return name + " not found (server version directory, PATH)";
            }
        }
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam(kServerUser);
            if (pw == nullptr) {
                return std::string("as root the scratch server runs as ") + kServerUser + ", which does not exist";
            }
            m_uid = pw->pw_uid;
            m_gid = pw->pw_gid;
            m_switchUser = true;
            // The server's user passes through to what it owns inside.
            if (::chmod(m_options.scratchDir.c_str(), 0711) != 0) return "cannot open " + m_options.scratchDir;
        }
        // Socket paths are short: the directory goes under /tmp.
        std::string socket = "/tmp/dbbackupctl-sock-XXXXXX";
        if (::mkdtemp(&socket[0]) == nullptr) {
            return std::string("cannot create a socket directory: ") + std::strerror(errno);
        }
        m_socket = socket;
        m_data = m_options.scratchDir + "/data";
        std::string problem = CopyBackup();
        if (!problem.empty()) return problem;
        const std::string hba = m_options.scratchDir + "/pg_hba.conf";
        const std::string ident = m_options.scratchDir + "/pg_ident.conf";
        if (!Write(hba, "local all all trust\n") || !Write(ident, "")) {
            return "cannot write the scratch server's files in " + m_options.scratchDir;
        }
        if (m_switchUser) {
            for (const std::string& path : {m_socket, hba, ident}) {
                if (::lchown(path.c_str(), m_uid, m_gid) != 0) return "cannot give " + path + " to " + kServerUser;
            }
        }
        return std::string();
    }

    // Starts the server and waits until it takes connections: with
    // hot_standby off that is once it has recovered to the restore point
    // and promoted. A recovery that fails ends the server.
    std::string Start() {
        m_port = FreePort();
        if (m_port == 0) return "no free port for the scratch server";
        const std::vector<std::pair<std::string, std::string>> settings = {
            {"data_directory", m_data},
            {"port", std::to_string(m_port)},
            {"listen_addresses", ""},
            {"unix_socket_directories", m_socket},
            {"hba_file", m_options.scratchDir + "/pg_hba.conf"},
            {"ident_file", m_options.scratchDir + "/pg_ident.conf"},
            {"hot_standby", "off"},
            {"archive_mode", "off"},
            {"ssl", "off"},
            {"logging_collector", "off"},
            {"log_destination", "stderr"},
            {"lc_messages", "C"},
            {"shared_buffers", "128MB"},
            {"synchronous_standby_names", ""},
            {"max_wal_senders", "0"},
        };
        ChildOptions child;
        child.program = m_postgres;
        child.args = {"-D", m_data};
        for (const auto& setting : settings) {
            child.args.push_back("-c");
            child.args.push_back(setting.first + "=" + setting.second);
        }
        if (m_switchUser) {
            child.args.insert(child.args.begin(), {"--reuid=" + std::to_string(m_uid),
                                                   "--regid=" + std::to_string(m_gid), "--clear-groups", "--",
                                                   m_postgres});
            child.program = kSetpriv;
        }
        child.onLine = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_logMutex);
            m_log += line + "\n";
        };
        child.interrupt = &m_serverStop;
        child.limit = m_options.limit + std::chrono::minutes(10);
        // The stop signals of the controller stay on its own thread.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        m_server = std::thread([this, child] {
            m_serverResult = RunChild(child);
            m_serverEnded = true;
        });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);

        const Clock::time_point giveUp = Clock::now() + m_options.limit;
        while (true) {
            FrameUtil::PgSession probe(ConnInfo(), std::chrono::seconds(10));
            if (probe.Connect()) return std::string();
            if (m_serverEnded.load()) return "the scratch server ended during its recovery; its log:" + LastLines(Log());
            if (m_options.interrupt != nullptr && m_options.interrupt->load()) return "interrupted during the recovery";
            if (Clock::now() >= giveUp) return "the scratch server did not finish its recovery in time";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::string ConnInfo() const {
        std::string dbname;
        std::string user;
        DbAndUser(m_options.dbConnInfo, dbname, user);
        std::string connInfo = "host=" + ConnValue(m_socket) + " port=" + std::to_string(m_port);
        if (!dbname.empty()) connInfo += " dbname=" + ConnValue(dbname);
        if (!user.empty()) connInfo += " user=" + ConnValue(user);
        return connInfo;
    }

    std::string Log() const {
        std::lock_guard<std::mutex> lock(m_logMutex);
        return m_log;
    }

    // A fast shutdown through pg_ctl; when that fails, the runner stops the
    // server's whole group.
    void Stop() {
        if (!m_server.joinable()) return;
        if (!m_serverEnded.load()) {
            ChildOptions child;
            child.program = m_pgCtl;
            child.args = {"-D", m_data, "-m", "fast", "-w", "-t", "60", "stop"};
            if (m_switchUser) {
                child.args.insert(child.args.begin(), {"--reuid=" + std::to_string(m_uid),
                                                       "--regid=" + std::to_string(m_gid), "--clear-groups", "--",
                                                       m_pgCtl});
                child.program = kSetpriv;
            }
            child.limit = std::chrono::seconds(70);
            if (!RunChild(child).ok) m_serverStop = true;
        }
        m_server.join();
    }

private:
    static bool Write(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::trunc);
        out << text;
        return static_cast<bool>(out.flush()) && ::chmod(path.c_str(), 0600) == 0;
    }

    // Copies the backup entry by entry, so that an interruption stops it.
    std::string CopyBackup() {
        std::error_code error;
        if (!fs::create_directory(m_data, error) || ::chmod(m_data.c_str(), 0700) != 0) {
            return "cannot create " + m_data;
        }
        if (m_switchUser && ::lchown(m_data.c_str(), m_uid, m_gid) != 0) {
            return "cannot give " + m_data + " to " + kServerUser;
        }
        fs::recursive_directory_iterator it(m_options.backupDir, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (m_options.interrupt != nullptr && m_options.interrupt->load()) {
                return "interrupted while copying the backup";
            }
            const fs::path to = fs::path(m_data) / fs::relative(it->path(), m_options.backupDir);
            const fs::file_status status = it->symlink_status();
            if (fs::is_directory(status)) {
                fs::create_directory(to, error);
                if (!error) fs::permissions(to, fs::perms::owner_all, error);
            } else if (fs::is_symlink(status)) {
                fs::copy_symlink(it->path(), to, error);
            } else if (fs::is_regular_file(status)) {
                fs::copy_file(it->path(), to, error);
            }
            if (error) return "cannot copy " + it->path().string() + ": " + error.message();
            if (m_switchUser && ::lchown(to.c_str(), m_uid, m_gid) != 0) {
                return "cannot give " + to.string() + " to " + kServerUser;
            }
        }
        if (error) return "cannot copy " + m_options.backupDir + ": " + error.message();
        return std::string();
    }

    const PgRestoreCheckOptions& m_options;
    std::string m_postgres;
    std::string m_pgCtl;
    bool m_switchUser = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::string m_socket;
    std::string m_data;
    int m_port = 0;
    std::thread m_server;                  // runs the server until it ends
    std::atomic<bool> m_serverStop{false};  // makes the runner stop the server's group
    std::atomic<bool> m_serverEnded{false};
    ChildResult m_serverResult;  // written by m_server, read after it is joined
    mutable std::mutex m_logMutex;
    std::string m_log;  // the server's output; guarded by m_logMutex
};

}  // namespace

nlohmann::json PgRestoreCheckResult::Json() const {
    nlohmann::json json;
    json["result"] = ok ? "ok" : "failed";
    json["recovered_to_restore_point"] = recovered;
    json["rows_equal"] = ok;
    json["tables"] = counts;
    json["differences"] = differences;
    json["error"] = ok ? nlohmann::json(nullptr) : nlohmann::json(error);
    json["ms"] = static_cast<std::int64_t>(seconds * 1000);
    return json;
}

PgRestoreCheckResult RunPgRestoreCheck(const PgRestoreCheckOptions& options) {
    const Clock::time_point start = Clock::now();
    PgRestoreCheckResult result;
    {
        Scratch scratch(options);
        result.error = scratch.Prepare();
        if (result.error.empty()) result.error = scratch.Start();
        if (result.error.empty()) {
            FrameUtil::PgSession session(scratch.ConnInfo(), std::chrono::minutes(10));
            FrameUtil::PgResult recovery = session.Exec("SELECT pg_is_in_recovery()");
            const std::string stopped = "recovery stopping at restore point \"" + options.restorePoint + "\"";
            if (!recovery) {
                result.error = "cannot ask the scratch server: " + session.Error();
            } else if (std::strcmp(PQgetvalue(recovery.get(), 0, 0), "f") != 0) {
                result.error = "the scratch server is still in recovery";
            } else if (scratch.Log().find(stopped) == std::string::npos) {
                result.error = "the scratch server did not stop at the restore point " + options.restorePoint +
                               "; its log:" + LastLines(scratch.Log());
            } else {
                result.recovered = true;
                if (!PgCountRows(session, options.tables, result.counts, result.error)) {
                    result.error = "on the scratch server: " + result.error;
                }
            }
            session.Close();
        }
    }
    if (result.recovered && result.error.empty()) {
        for (const std::string& table : options.tables) {
            const auto expected = options.expected.find(table);
            const std::int64_t want = expected == options.expected.end() ? -1 : expected->second;
            const std::int64_t got = result.counts[table];
            if (want != got) {
                result.differences.push_back(table + ": " + std::to_string(want) + " at the clean point, " +
                                             std::to_string(got) + " restored");
            }
        }
        if (!result.differences.empty()) result.error = "the restored rows differ: " + result.differences.front();
    }
    result.ok = result.error.empty();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

}  // namespace ctl
