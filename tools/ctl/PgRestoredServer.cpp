// A server on a restored copy: start (as a child, or detached), await the
// recovery, check, stop.
#include "tools/ctl/PgRestoredServer.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/frameutil/PgSession.h"
#include "tools/ctl/ChildProcess.h"
#include "tools/ctl/PgBaseBackup.h"

extern char** environ;

namespace ctl {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The server runs as this user when the controller is root.
constexpr char kServerUser[] = "postgres";
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kHbaName[] = "dbbackupctl-hba.conf";
constexpr char kIdentName[] = "dbbackupctl-ident.conf";
constexpr char kLogName[] = "dbbackupctl-server.log";
// Lines of the server's log kept for an error.
constexpr std::size_t kLogLines = 8;
// How often the start is looked at while the server recovers.
constexpr std::chrono::milliseconds kPollStep(100);
// How long a detached server gets for each way of stopping it.
constexpr std::chrono::seconds kStopWait(60);

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A port the kernel hands out on 127.0.0.1 now. The server does not listen
// on TCP: the port only names its socket in its own directory.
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

// A word for a POSIX shell, quoted when it needs to be.
std::string ShellWord(const std::string& word) {
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                "/._-+=:@,") == std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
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

// A new file of the caller's only (created exclusively, mode 0600) with text.
bool WriteNewFile(const std::string& path, const std::string& text, std::string& problem) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        problem = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            problem = "cannot write " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        problem = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// A process that runs: it exists and is no zombie waiting for a parent that
// does not reap it.
bool Alive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::string::size_type end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'Z';
}

// Writes all of value into fd; in a forked child.
void WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Reads exactly size bytes from fd; false at an earlier end.
bool ReadAll(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Starts program in a session of its own whose parent is not this process
// (a first child starts it and ends at once): stdin /dev/null, stdout and
// stderr logFd, no other descriptor, every signal at its default
// disposition. Returns its process id, or 0 with problem set (also when the
// program could not be executed). Between fork and exec only
// async-signal-safe calls: the controller has other threads.
pid_t SpawnDetached(const std::string& program, const std::vector<std::string>& args, int logFd,
                    std::string& problem) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The server never uses the controller's login.
    const std::vector<std::string> environment = ChildEnvironment(environ, ControllerLoginVariables(), {});
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int pidPipe[2];
    int execPipe[2];
    if (devNull < 0 || ::pipe2(pidPipe, O_CLOEXEC) != 0) {
        problem = std::string("cannot prepare the server's start: ") + std::strerror(errno);
        if (devNull >= 0) ::close(devNull);
        return 0;
    }
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        problem = std::string("cannot prepare the server's start: ") + std::strerror(errno);
        ::close(devNull);
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        return 0;
    }
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t first = ::fork();
    if (first == 0) {
        ::setsid();
        const pid_t server = ::fork();
        if (server == 0) {
            // Descriptors 0-2 and the exec report as 3; nothing else.
            ::dup2(devNull, 0);
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
            ::dup2(execPipe[1], 3);
            ::fcntl(3, F_SETFD, FD_CLOEXEC);
            if (::close_range(4, ~0u, 0) != 0) {
                for (int fd = 4; fd < 65536; ++fd) ::close(fd);
            }
            ResetSignalsForExec();
            ::execve(program.c_str(), argv.data(), envp.data());
            const int error = errno;
            WriteAll(3, &error, sizeof error);
            ::_exit(127);
        }
        WriteAll(pidPipe[1], &server, sizeof server);
        ::_exit(server > 0 ? 0 : 1);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(devNull);
    ::close(pidPipe[1]);
    ::close(execPipe[1]);
    pid_t server = 0;
    if (first > 0) {
        if (!ReadAll(pidPipe[0], &server, sizeof server)) server = 0;
        int status = 0;
        while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(pidPipe[0]);
    int execError = 0;
    // The report closes at the exec (close-on-exec) or carries its errno.
    const bool failed = server > 0 && ReadAll(execPipe[0], &execError, sizeof execError);
    ::close(execPipe[0]);
    if (first < 0) {
        problem = std::string("cannot start ") + program + ": " + std::strerror(forkError);
        return 0;
    }
    if (server <= 0) {
        problem = "cannot start " + program;
        return 0;
    }
    if (failed) {
        problem = "cannot execute " + program + ": " + std::strerror(execError);
        return 0;
    }
    return server;
}

}  // namespace

std::string LastLogLines(const std::string& log) {
    std::deque<std::string> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
        if (lines.size() > kLogLines) lines.pop_front();
    }
    std::string out;
    for (const std::string& kept : lines) out += "\n  " + kept;
    return out;
}

// The child's way: the runner's thread, the flag that makes the runner stop
// the server's group, and the output it collects.
struct PgRestoredServer::Child {
    std::thread runner;                // runs the server until it ends
    std::atomic<bool> stop{false};     // makes the runner stop the server's group
    std::atomic<bool> ended{false};
    mutable std::mutex logMutex;
    std::string log;                   // the server's output; guarded by logMutex
};

PgRestoredServer::PgRestoredServer(PgRestoredServerOptions options) : m_options(std::move(options)) {}

PgRestoredServer::~PgRestoredServer() {
    if (m_released) return;
    Stop();
}

std::vector<std::string> PgRestoredServer::AsServerUser(const std::string& program, std::vector<std::string> args,
                                                        std::string& runProgram) const {
    if (!m_switchUser) {
        runProgram = program;
        return args;
    }
    runProgram = kSetpriv;
    args.insert(args.begin(), {"--reuid=" + std::to_string(m_uid), "--regid=" + std::to_string(m_gid),
                               "--clear-groups", "--", program});
    return args;
}

std::string PgRestoredServer::Prepare() {
    const int major = std::atoi(ReadFile(m_options.dataDir + "/PG_VERSION").c_str());
    for (auto* program : {&m_postgres, &m_pgCtl}) {
        const std::string name = program == &m_postgres ? "postgres" : "pg_ctl";
        *program = m_options.binDir.empty() ? FindPgProgram(name, major) : m_options.binDir + "/" + name;
        if (program->empty() || ::access(program->c_str(), X_OK) != 0) {
            return name + " not found (server version directory, PATH)";
        }
    }
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam(kServerUser);
        if (pw == nullptr) return std::string("as root the server runs as ") + kServerUser + ", who does not exist";
        m_uid = pw->pw_uid;
        m_gid = pw->pw_gid;
        m_switchUser = true;
        if (::access(kSetpriv, X_OK) != 0) return std::string("as root the server is started with ") + kSetpriv;
    }
    m_port = m_options.port != 0 ? m_options.port : FreePort();
    if (m_port == 0) return "no free port for the server";
    // Socket paths are short: the directory goes under /tmp.
    std::string socket = "/tmp/dbbackupctl-sock-XXXXXX";
    if (::mkdtemp(&socket[0]) == nullptr) return std::string("cannot create a socket directory: ") + std::strerror(errno);
    m_socket = socket;
    std::string problem;
    if (!WriteNewFile(m_options.configDir + "/" + kHbaName, "local all all trust\n", problem)) return problem;
    m_hba = m_options.configDir + "/" + kHbaName;
    if (!WriteNewFile(m_options.configDir + "/" + kIdentName, "", problem)) return problem;
    m_ident = m_options.configDir + "/" + kIdentName;
    std::vector<std::string> owned = {m_socket, m_hba, m_ident};
    if (m_options.detached) {
        if (!WriteNewFile(m_options.dataDir + "/" + kLogName, "", problem)) return problem;
        m_logFile = m_options.dataDir + "/" + kLogName;
        owned.push_back(m_logFile);
    }
    if (m_switchUser) {
        for (const std::string& path : owned) {
            if (::lchown(path.c_str(), m_uid, m_gid) != 0) return "cannot give " + path + " to " + kServerUser;
        }
    }
    return std::string();
}

std::string PgRestoredServer::Start() {
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"data_directory", m_options.dataDir},
        {"port", std::to_string(m_port)},
        {"listen_addresses", ""},
        {"unix_socket_directories", m_socket},
        {"unix_socket_permissions", "0700"},
        {"hba_file", m_hba},
        {"ident_file", m_ident},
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
    std::vector<std::string> args = {"-D", m_options.dataDir};
    for (const auto& setting : settings) {
        args.push_back("-c");
        args.push_back(setting.first + "=" + setting.second);
    }
    std::string program;
    args = AsServerUser(m_postgres, std::move(args), program);

    if (m_options.detached) {
        const int log = ::open(m_logFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (log < 0) return "cannot open " + m_logFile + ": " + std::strerror(errno);
        std::string problem;
        m_pid = SpawnDetached(program, args, log, problem);
        ::close(log);
        if (m_pid == 0) return problem;
    } else {
        m_child = std::make_unique<Child>();
        ChildOptions child;
        child.program = program;
        child.args = args;
        // The server never uses the controller's login.
        child.dropEnv = ControllerLoginVariables();
        Child* shared = m_child.get();
        child.onLine = [shared](const std::string& line) {
            std::lock_guard<std::mutex> lock(shared->logMutex);
            shared->log += line + "\n";
        };
        child.interrupt = &shared->stop;
        child.limit = m_options.limit + std::chrono::minutes(10);
        // The stop signals of the controller stay on its own thread.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        shared->runner = std::thread([shared, child] {
            RunChild(child);
            shared->ended = true;
        });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    m_started = true;

    // With hot_standby off the server answers a ping with "accepting
    // connections" only once it has recovered and promoted; before, it
    // rejects them or is not there yet.
    const std::string ping = "host=" + ConnValue(m_socket) + " port=" + std::to_string(m_port) +
                             " dbname=postgres connect_timeout=10";
    const Clock::time_point giveUp = Clock::now() + m_options.limit;
    while (true) {
        if (PQping(ping.c_str()) == PQPING_OK) return std::string();
        if (Ended()) return "the server ended during its recovery; its log:" + LastLogLines(Log());
        if (m_options.interrupt != nullptr && m_options.interrupt->load()) return "interrupted during the recovery";
        if (Clock::now() >= giveUp) return "the server did not finish its recovery in time";
        std::this_thread::sleep_for(kPollStep);
    }
}

PgRecoveryCheck PgRestoredServer::Check(const std::string& dbConnInfo, const std::string& restorePoint,
                                        const std::vector<std::string>& tables, const PgRowCounts& expected) {
    PgRecoveryCheck result;
    {
        FrameUtil::PgSession session(ConnInfo(dbConnInfo), std::chrono::minutes(10));
        FrameUtil::PgResult recovery = session.Exec("SELECT pg_is_in_recovery()");
        const std::string stopped = "recovery stopping at restore point \"" + restorePoint + "\"";
        if (!recovery) {
            result.error = "cannot ask the restored server: " + session.Error();
        } else if (std::strcmp(PQgetvalue(recovery.get(), 0, 0), "f") != 0) {
            result.error = "the restored server is still in recovery";
        } else if (Log().find(stopped) == std::string::npos) {
            result.error = "the restored server did not stop at the restore point " + restorePoint +
                           "; its log:" + LastLogLines(Log());
        } else {
            result.recovered = true;
            if (!PgCountRows(session, tables, result.counts, result.error)) {
                result.error = "on the restored server: " + result.error;
            }
        }
        session.Close();
    }
    if (result.recovered && result.error.empty()) {
        for (const std::string& table : tables) {
            const auto want = expected.find(table);
            const std::int64_t wanted = want == expected.end() ? -1 : want->second;
            const std::int64_t got = result.counts[table];
            if (wanted != got) {
                result.differences.push_back(table + ": " + std::to_string(wanted) + " at the clean point, " +
                                             std::to_string(got) + " restored");
            }
        }
        if (!result.differences.empty()) result.error = "the restored rows differ: " + result.differences.front();
    }
    result.ok = result.error.empty();
    return result;
}

bool PgRestoredServer::Ended() const {
    if (m_child) return m_child->ended.load();
    return !Alive(m_pid);
}

std::string PgRestoredServer::Log() const {
    if (m_child) {
        std::lock_guard<std::mutex> lock(m_child->logMutex);
        return m_child->log;
    }
    return m_logFile.empty() ? std::string() : ReadFile(m_logFile);
}

std::string PgRestoredServer::ConnInfo(const std::string& dbConnInfo) const {
    std::string dbname;
    std::string user;
    DbAndUser(dbConnInfo, dbname, user);
    std::string connInfo = "host=" + ConnValue(m_socket) + " port=" + std::to_string(m_port);
    if (!dbname.empty()) connInfo += " dbname=" + ConnValue(dbname);
    if (!user.empty()) connInfo += " user=" + ConnValue(user);
    return connInfo;
}

std::string PgRestoredServer::StopCommand() const {
    std::string command;
    if (m_switchUser) command = std::string("runuser -u ") + kServerUser + " -- ";
    return command + ShellWord(m_pgCtl) + " -D " + ShellWord(m_options.dataDir) + " stop";
}

bool PgRestoredServer::Stop() {
    bool stopped = true;
    if (m_started) stopped = m_child ? StopChild() : StopDetached();
    if (stopped) {
        m_started = false;
        RemoveFiles();
    }
    return stopped;
}

// A fast shutdown through pg_ctl; when that fails, the runner stops the
// server's whole group.
bool PgRestoredServer::StopChild() {
    if (!m_child->ended.load()) {
        ChildOptions child;
        child.args = AsServerUser(m_pgCtl, {"-D", m_options.dataDir, "-m", "fast", "-w", "-t", "60", "stop"},
                                  child.program);
        child.limit = std::chrono::seconds(70);
        child.dropEnv = ControllerLoginVariables();
        if (!RunChild(child).ok) m_child->stop = true;
    }
    m_child->runner.join();
    return true;
}

bool PgRestoredServer::StopDetached() {
    auto gone = [this](std::chrono::seconds wait) {
        const Clock::time_point until = Clock::now() + wait;
        while (Alive(m_pid)) {
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(kPollStep);
        }
        return true;
    };
    if (!Alive(m_pid)) return true;
    ChildOptions child;
    child.args = AsServerUser(m_pgCtl, {"-D", m_options.dataDir, "-m", "fast", "-w", "-t", "60", "stop"},
                              child.program);
    child.limit = std::chrono::seconds(70);
    child.dropEnv = ControllerLoginVariables();
    RunChild(child);
    if (gone(std::chrono::seconds(5))) return true;
    // An immediate shutdown, then the end.
    ::kill(m_pid, SIGQUIT);
    if (gone(kStopWait)) return true;
    ::kill(m_pid, SIGKILL);
    return gone(kStopWait);
}

void PgRestoredServer::RemoveFiles() {
    std::error_code ignored;
    if (!m_socket.empty()) fs::remove_all(m_socket, ignored);
    if (!m_hba.empty()) fs::remove(m_hba, ignored);
    if (!m_ident.empty()) fs::remove(m_ident, ignored);
    m_socket.clear();
    m_hba.clear();
    m_ident.clear();
}

}  // namespace ctl
