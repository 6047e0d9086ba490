#pragma once
// A real PostgreSQL server for tests and benchmarks: initdb and pg_ctl from
// the installed server into a new temporary directory, a Unix socket
// directory of its own (trust, for the test's own setup), a free local TCP
// port with scram-sha-256 password authentication, and replication entries
// for pg_basebackup on both. initdb refuses root, so as root the server runs
// as the unprivileged `postgres` user. The server is stopped and its
// directory removed when the object goes, whatever the test did.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace pgfixture {

// The server programs' directory: DBBACKUP_PG_BINDIR, else the newest
// /usr/lib/postgresql/<version>/bin with initdb in it, else empty.
std::string ServerBinDir();

// Runs program with args (no shell) and waits at most timeout; output goes
// to logPath (appended). As root with runAs non-empty, the child runs as
// that user. Returns the exit code, 128 + signal, or -1 when it could not
// start or ran past the timeout (then it is killed).
int RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& logPath,
               const std::string& runAs, std::chrono::milliseconds timeout);

class PgServer {
public:
    PgServer();
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // Lines for postgresql.conf, appended after the fixture's own (later
    // settings win); call before Start.
    void AddSettings(const std::string& lines) { m_extraSettings += lines; }
    // Creates the cluster and starts it. Returns false with Error() saying
    // what failed, followed by the server's log.
    bool Start();
    // Starts a server on a copy of a plain backup of original (as
    // pg_basebackup writes it), with original's login, on a port and socket
    // of its own: the restored database. A backup that recovers to a target
    // (recovery.signal) has reached it when this returns. Same failure
    // report as Start.
    bool StartFromBackup(const PgServer& original, const std::string& backupDir);
    // Stops the server (fast, then immediate); true when it is down.
    bool Stop();
    // Starts the stopped server again on the same port.
    bool Restart();
    const std::string& Error() const { return m_error; }
    std::string Log() const;

    const std::string& Dir() const { return m_dir; }
    const std::string& DataDir() const { return m_data; }
    const std::string& SocketDir() const { return m_socket; }
    int Port() const { return m_port; }
    const std::string& User() const { return m_user; }
    const std::string& Password() const { return m_password; }
    // A libpq password file (0600) for the TCP login, for PGPASSFILE.
    const std::string& PassFile() const { return m_passFile; }
    // The user the server runs as (empty: this process's user).
    const std::string& RunAs() const { return m_runAs; }

    // Connection strings without a password: over the private socket
    // (trust) and over TCP (scram-sha-256; the password from PassFile(), a
    // credentials file or PGPASSWORD).
    std::string SocketConnInfo(const std::string& dbname = "postgres") const;
    std::string TcpConnInfo(const std::string& dbname = "postgres") const;

    // Runs psql over the socket with one command; true on success. For
    // setting up databases and tables in tests.
    bool Psql(const std::string& sql, const std::string& dbname = "postgres");

private:
    bool Fail(const std::string& what);
    bool PrepareDir();
    bool Configure();
    bool StartOnce();

    std::string m_bin;
    std::string m_dir;
    std::string m_data;
    std::string m_socket;
    std::string m_logFile;     // the server's log (pg_ctl -l)
    std::string m_toolLog;     // initdb, pg_ctl and psql output
    std::string m_passFile;
    std::string m_runAs;
    std::string m_user = "dbbackup_admin";
    std::string m_password;
    std::string m_error;
    std::string m_extraSettings;
    int m_port = 0;
    bool m_running = false;
};

}  // namespace pgfixture
