// PgServer: the test server's life, driven through the installed server
// programs as child processes (arguments as vectors, no shell).
#include "pgfixture/PgServer.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/Eventually.h"

namespace pgfixture {

namespace {

// A file that cannot be opened reads as empty text, so Log can run before the programs have
// written anything.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A port the kernel just handed out on 127.0.0.1; another process may take
// it before the server binds it, so a start that cannot bind tries again.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    // The zeroed address leaves the port at 0, which asks the kernel to choose one; getsockname
    // then tells which it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    // The socket has to be closed before the server can bind the port. A return of 0 means that no
    // port was found, and StartOnce checks for it.
    close(fd);
    return port;
}

// Each byte becomes two digits, high half first: 0xA7 gives "a7", so 16 bytes make a password of
// 32 characters. Hex digits need no escaping in the colon-separated password file.
std::string RandomHex(std::size_t bytes) {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string text;
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes; ++i) {
        const int c = random.get();
        text += digits[(c >> 4) & 0xf];
        text += digits[c & 0xf];
    }
    return text;
}

// An empty user means that the server runs as this process's user, so the owner stays as it is. An
// unknown user or a refused chown returns false.
bool GiveTo(const std::string& path, const std::string& user) {
    if (user.empty()) return true;
    const passwd* pw = getpwnam(user.c_str());
    return pw != nullptr && chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

// Replaces the file, or adds to its end with append. The mode is applied only when replacing; an
// appended file keeps the mode and owner it has, which postgresql.conf relies on.
bool WriteFile(const std::string& path, const std::string& text, mode_t mode, bool append = false) {
    {
        std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
        out << text;
        // The stream buffers what it is given, so a full disk may show only at the flush.
        if (!out.flush()) return false;
    }
    return append || chmod(path.c_str(), mode) == 0;
}

}  // namespace

std::string ServerBinDir() {
    const char* configured = std::getenv("DBBACKUP_PG_BINDIR");
    // A configured directory is taken as it stands, without looking for initdb in it.
    if (configured != nullptr && *configured != '\0') return configured;
    std::string best;
    long bestVersion = -1;
    std::error_code ignored;
    // With the error code, a missing directory gives an empty loop instead of an exception, and
    // the result is the empty string.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ignored)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        const long version = std::strtol(name.c_str(), &end, 10);
        // Only names that are whole numbers count: "16" is taken, while "9.6" stops at the dot and
        // is skipped.
        if (end == name.c_str() || *end != '\0') continue;
        const std::string bin = entry.path().string() + "/bin";
        // Versions compare as numbers, since as text "9" would sort after "16". A directory
        // without an executable initdb does not count, however new it is.
        if (version > bestVersion && access((bin + "/initdb").c_str(), X_OK) == 0) {
            best = bin;
            bestVersion = version;
        }
    }
    return best;
}

int RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& logPath,
               const std::string& runAs, std::chrono::milliseconds timeout) {
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    uid_t uid = 0;
    gid_t gid = 0;
    // Only root can change to another user; for other callers runAs has no effect.
    const bool switchUser = !runAs.empty() && geteuid() == 0;
    if (switchUser) {
        const passwd* pw = getpwnam(runAs.c_str());
        if (pw == nullptr) return -1;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    // The pointers refer into program and args, which outlive the call. execv needs the closing
    // null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The parent opens the log under its own user, so the switched child needs no right to the
    // file. O_CLOEXEC closes this descriptor at exec, while the copies that dup2 makes on 1 and 2
    // stay open.
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) return -1;

    const pid_t pid = fork();
    if (pid < 0) {
        close(log);
        return -1;
    }
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        dup2(log, 1);
        dup2(log, 2);
        if (chdir("/") != 0) _exit(126);
        // The order matters: once setuid has given up root, the calls that change the groups would
        // be refused.
        if (switchUser && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
        execv(program.c_str(), argv.data());
        // execv returns only when it failed. _exit ends the child without running the parent's
        // exit handlers or flushing its copied buffers. As in a shell, 127 means the program could
        // not be run; 126 marks a failed preparation.
        _exit(127);
    }
    close(log);
    int status = 0;
    pid_t done = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, its pid once it has ended and -1 on an
    // error. Either of the last two ends the polling.
    const bool ended = dbftest::Eventually(
        [&] {
            done = waitpid(pid, &status, WNOHANG);
            return done != 0;
        },
        timeout, std::chrono::milliseconds(10));
    if (!ended) {
        // The kill reaches this child alone. A server that pg_ctl has already launched lives on,
        // and the destructor finds it by its pid file. The blocking waitpid then reaps the child
        // so that no zombie remains.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    if (done < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by signal 9 gives 137.
    return 128 + WTERMSIG(status);
}

PgServer::PgServer() = default;

PgServer::~PgServer() {
    // Also a server whose start ran past pg_ctl's wait may be up: its pid
    // file says so.
    if (m_running || (!m_data.empty() && access((m_data + "/postmaster.pid").c_str(), F_OK) == 0)) Stop();
    // The directory goes after the server has been stopped. The error code keeps remove_all from
    // throwing out of the destructor.
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

// Copies the logs into the error text at once, and returns false so that a caller can report and
// return in one statement.
bool PgServer::Fail(const std::string& what) {
    m_error = what + "\n--- server log ---\n" + Log();
    return false;
}

std::string PgServer::Log() const {
    std::string text;
    if (!m_logFile.empty()) text += ReadFile(m_logFile);
    if (!m_toolLog.empty()) text += "--- initdb, pg_ctl and psql output ---\n" + ReadFile(m_toolLog);
    return text;
}

// Sets the paths and creates what must exist before the server programs run. The data directory is
// only named here: initdb or the copy of a backup creates it.
bool PgServer::PrepareDir() {
    m_bin = ServerBinDir();
    if (m_bin.empty()) return Fail("no PostgreSQL server programs under /usr/lib/postgresql (set DBBACKUP_PG_BINDIR)");
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/dbbackup-pg-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer, and
    // creates the directory with mode 0700.
    if (mkdtemp(&pattern[0]) == nullptr) return Fail("cannot create a temporary directory");
    // Set only once the directory exists, so the destructor never removes one that was not created
    // here.
    m_dir = pattern;
    if (geteuid() == 0) m_runAs = "postgres";
    m_data = m_dir + "/data";
    m_socket = m_dir + "/sock";
    m_logFile = m_dir + "/server.log";
    m_toolLog = m_dir + "/tools.log";
    m_passFile = m_dir + "/client.pgpass";
    // The server's user needs the outer directory to reach anything inside it, and the log because
    // pg_ctl opens it as that user. Mode 0700 on the socket directory keeps other users from a
    // socket that asks for no password.
    if (!GiveTo(m_dir, m_runAs) || mkdir(m_socket.c_str(), 0700) != 0 || !GiveTo(m_socket, m_runAs) ||
        !WriteFile(m_logFile, "", 0600) || !GiveTo(m_logFile, m_runAs)) {
        return Fail("cannot prepare " + m_dir + " for user " + (m_runAs.empty() ? "(self)" : m_runAs));
    }
    return true;
}

bool PgServer::Start() {
    if (!PrepareDir()) return false;
    m_password = RandomHex(16);
    const std::string pwFile = m_dir + "/pwfile";
    if (!WriteFile(pwFile, m_password + "\n", 0600) || !GiveTo(pwFile, m_runAs)) {
        return Fail("cannot write the password file for initdb");
    }
    const int rc = RunProgram(m_bin + "/initdb",
                              {"-D", m_data, "-U", m_user, "--pwfile=" + pwFile, "--auth-local=trust",
                               "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync",
                               "--no-instructions"},
                              m_toolLog, m_runAs, std::chrono::seconds(60));
    // initdb has read the password by now; the file goes before the result is checked, so a failed
    // run does not keep it either.
    unlink(pwFile.c_str());
    if (rc != 0) return Fail("initdb failed (exit " + std::to_string(rc) + ")");

    // These lines replace the ones initdb wrote. Replication needs lines of its own, because "all"
    // in the database column does not match replication connections.
    const std::string hba =
        "local all all trust\n"
        "local replication all trust\n"
        "host all all 127.0.0.1/32 scram-sha-256\n"
        "host replication all 127.0.0.1/32 scram-sha-256\n";
    if (!WriteFile(m_data + "/pg_hba.conf", hba, 0600) || !GiveTo(m_data + "/pg_hba.conf", m_runAs)) {
        return Fail("cannot write the server configuration");
    }
    return Configure();
}

bool PgServer::StartFromBackup(const PgServer& original, const std::string& backupDir) {
    if (!PrepareDir()) return false;
    // The copied cluster brings its roles and their passwords along, so the login has to be the
    // original's.
    m_user = original.m_user;
    m_password = original.m_password;
    std::error_code error;
    std::filesystem::copy(backupDir, m_data, std::filesystem::copy_options::recursive, error);
    if (error) return Fail("cannot copy " + backupDir + ": " + error.message());
    // The server insists on owning its data directory, mode 0700.
    if (chmod(m_data.c_str(), 0700) != 0) return Fail("cannot set the mode of " + m_data);
    // The recursive iterator visits what lies below the directory but not the directory itself,
    // which is why m_data is given away separately.
    if (!m_runAs.empty()) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_data)) {
            if (!GiveTo(entry.path().string(), m_runAs)) return Fail("cannot give " + m_data + " to " + m_runAs);
        }
        if (!GiveTo(m_data, m_runAs)) return Fail("cannot give " + m_data + " to " + m_runAs);
    }
    // Looked up before the start, because the server removes recovery.signal when its recovery
    // ends.
    const bool recovers = access((m_data + "/recovery.signal").c_str(), F_OK) == 0;
    if (!Configure()) return false;
    // Without a recovery target, the wait inside pg_ctl is enough. Otherwise psql is polled with a
    // block that raises an error during recovery, since a plain query would succeed there and its
    // exit code would tell nothing.
    if (!recovers) return true;
    // The server takes connections once the copy is consistent, before it
    // has replayed up to the target and promoted: wait for the promotion.
    const bool promoted = dbftest::Eventually(
        [&] { return Psql("DO $$BEGIN IF pg_is_in_recovery() THEN RAISE EXCEPTION 'recovering'; END IF; END$$"); },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    if (!promoted) return Fail("the restored server did not finish its recovery");
    return true;
}

// Appends to the postgresql.conf already in the data directory. The last value of a setting wins,
// so these lines override initdb's defaults or the original server's values in a copied backup,
// and m_extraSettings overrides both.
bool PgServer::Configure() {
    const std::string conf =
        "\n# dbbackup test server\n"
        "listen_addresses = '127.0.0.1'\n"
        "unix_socket_directories = '" + m_socket + "'\n"
        "password_encryption = 'scram-sha-256'\n"
        "wal_level = replica\n"
        "max_wal_senders = 10\n"
        "fsync = off\n"
        "max_connections = 60\n" + m_extraSettings;
    if (!WriteFile(m_data + "/postgresql.conf", conf, 0600, true)) return Fail("cannot write the server configuration");
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (StartOnce()) return true;
        // A new port helps only against a failed bind, so a log without that message ends the
        // attempts early.
        if (Log().find("could not bind") == std::string::npos) break;
    }
    return Fail("the server did not start");
}

bool PgServer::StartOnce() {
    m_port = FreePort();
    if (m_port == 0) return false;
    // Later settings override earlier ones: each attempt appends its port.
    if (!WriteFile(m_data + "/postgresql.conf", "port = " + std::to_string(m_port) + "\n", 0600, true)) return false;
    // libpq compares the host as the connection string spells it, so the address and localhost
    // each need a line. The file is rewritten for each attempt and holds just the current port.
    const std::string pass = "127.0.0.1:" + std::to_string(m_port) + ":*:" + m_user + ":" + m_password + "\n" +
                             "localhost:" + std::to_string(m_port) + ":*:" + m_user + ":" + m_password + "\n";
    if (!WriteFile(m_passFile, pass, 0600)) return false;
    return Restart();
}

bool PgServer::Restart() {
    // pg_ctl gives up after 30 seconds, before the 40 second limit would kill it, so it can still
    // write its own message to the log. The port comes from postgresql.conf, which is why a later
    // restart keeps it.
    const int rc = RunProgram(m_bin + "/pg_ctl", {"-D", m_data, "-l", m_logFile, "-w", "-t", "30", "start"},
                              m_toolLog, m_runAs, std::chrono::seconds(40));
    m_running = rc == 0;
    return m_running;
}

bool PgServer::Stop() {
    int rc = RunProgram(m_bin + "/pg_ctl", {"-D", m_data, "-m", "fast", "-w", "-t", "20", "stop"}, m_toolLog,
                        m_runAs, std::chrono::seconds(30));
    if (rc != 0) {
        // An immediate stop skips the shutdown checkpoint, so the next start has to run crash
        // recovery.
        rc = RunProgram(m_bin + "/pg_ctl", {"-D", m_data, "-m", "immediate", "-w", "-t", "20", "stop"}, m_toolLog,
                        m_runAs, std::chrono::seconds(30));
    }
    // pg_ctl also fails when there is no server to stop. Without a pid file that counts as down,
    // so stopping twice returns true.
    m_running = rc != 0 && access((m_data + "/postmaster.pid").c_str(), F_OK) == 0;
    return !m_running;
}

// A host that begins with a slash is a socket directory to libpq. The port is still needed, as it
// is part of the socket file's name. Values go in unquoted, so dbname must not hold blanks or
// quotes.
std::string PgServer::SocketConnInfo(const std::string& dbname) const {
    return "host=" + m_socket + " port=" + std::to_string(m_port) + " user=" + m_user + " dbname=" + dbname;
}

std::string PgServer::TcpConnInfo(const std::string& dbname) const {
    return "host=127.0.0.1 port=" + std::to_string(m_port) + " user=" + m_user + " dbname=" + dbname;
}

bool PgServer::Psql(const std::string& sql, const std::string& dbname) {
    // psql runs as this process's user, since the socket trusts any login. -X skips the user's
    // psqlrc, and ON_ERROR_STOP is set so that an SQL error shows in the exit code.
    return RunProgram(m_bin + "/psql",
                      {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", m_socket, "-p", std::to_string(m_port), "-U",
                       m_user, "-d", dbname, "-c", sql},
                      m_toolLog, "", std::chrono::seconds(60)) == 0;
}

}  // namespace pgfixture
