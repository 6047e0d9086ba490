#pragma once
// A PostgreSQL server started on a restored copy of a backup, awaited until
// it has recovered to the backup's restore point and promoted, and checked
// there: the scratch server of the restore check (PgRestoreCheck.h) and the
// server of `restore --start` (PgRestore.h).
//
// The server reaches beyond its copy in nothing. Its port and its socket
// directory are its own (a new directory under /tmp, mode 0700, owned by
// the server's user), it listens on no TCP address, and its client
// authentication is trust on that socket only, from files of its own
// (dbbackupctl-hba.conf and dbbackupctl-ident.conf in a directory the
// caller names), never the copy's pg_hba.conf. WAL archiving, TLS,
// synchronous standbys, WAL senders and the log collector are off. All of
// it is set on the server's command line, over whatever the backup's
// configuration says, so a later plain `pg_ctl start` of the same data
// directory runs with the backup's own settings again. hot_standby is off:
// the server takes connections only once it has recovered and promoted. As
// root it runs as the user postgres (the server refuses root).
//
// It runs in one of two ways:
//  - as a child of the controller through the child runner
//    (ChildProcess.h): it ends with the controller however the controller
//    ends, and its log is kept in memory;
//  - detached: in a session of its own whose parent is not the controller
//    (as pg_ctl start starts a server, but without a shell between), stdin
//    /dev/null, its log in dbbackupctl-server.log in the data directory.
//    Release() leaves it running when the object goes.
// Either way the server, and pg_ctl that stops it, get the controller's
// environment without ControllerLoginVariables() (ChildProcess.h): no
// password of the controller reaches a process of the server's user, who
// can read that process's environment, nor a server left running.
//
// One thread uses an object; the destructor stops a server that was not
// released and removes the socket directory and the authentication files.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/ctl/PgCleanPoint.h"

namespace ctl {

struct PgRestoredServerOptions {
    std::string dataDir;    // the restored copy, mode 0700, owned by the server's user
    std::string configDir;  // an existing directory of the caller's for the authentication files
    std::string binDir;     // where postgres and pg_ctl are; empty: found by the copy's PG_VERSION
    int port = 0;           // 0: one the kernel hands out on 127.0.0.1 now
    bool detached = false;  // see above
    const std::atomic<bool>* interrupt = nullptr;
    std::chrono::milliseconds limit = std::chrono::hours(1);  // for the start and the recovery
};

// What the started server was found to be.
struct PgRecoveryCheck {
    bool ok = false;
    std::string error;                     // why not ok, in words
    bool recovered = false;                // it recovered to the restore point and promoted
    PgRowCounts counts;                    // as counted on it
    std::vector<std::string> differences;  // "schema.table: N at the clean point, M restored"
};

class PgRestoredServer {
public:
    explicit PgRestoredServer(PgRestoredServerOptions options);
    ~PgRestoredServer();
    PgRestoredServer(const PgRestoredServer&) = delete;
    PgRestoredServer& operator=(const PgRestoredServer&) = delete;

    // Finds the programs and the server's user, makes the socket directory
    // and the authentication files (and, detached, the log file). Returns
    // why it cannot, or "".
    std::string Prepare();
    // Starts the server and waits, bounded by the limit and the interrupt,
    // until it takes connections. Returns why it did not (the end of its
    // log when it ended), or "".
    std::string Start();
    // Checks that it is out of recovery, that its log says it stopped at
    // restorePoint, and that the tables have the expected rows. dbConnInfo
    // names the database and the login to count with (its other keywords
    // are not used); the rest comes from the server.
    PgRecoveryCheck Check(const std::string& dbConnInfo, const std::string& restorePoint,
                          const std::vector<std::string>& tables, const PgRowCounts& expected);
    // Stops the server (fast shutdown through pg_ctl; should that fail, an
    // immediate one, then SIGKILL), waits until it is gone, and removes the
    // socket directory and the authentication files. True when no server
    // of this object runs any more.
    bool Stop();
    // Detached only: the server stays running when the object goes, with
    // its socket directory and its files.
    void Release() { m_released = true; }

    // A libpq connection string for the server: host and port, with the
    // database and the login of dbConnInfo.
    std::string ConnInfo(const std::string& dbConnInfo) const;
    int Port() const { return m_port; }
    const std::string& SocketDir() const { return m_socket; }
    // The postmaster's process id (detached; 0 for a child or before Start).
    pid_t Pid() const { return m_pid; }
    // The log file (detached) or empty.
    const std::string& LogFile() const { return m_logFile; }
    // The command line that stops the server, for an operator.
    std::string StopCommand() const;
    // The server's log so far.
    std::string Log() const;

private:
    bool Ended() const;
    bool StopChild();
    bool StopDetached();
    void RemoveFiles();
    std::vector<std::string> AsServerUser(const std::string& program, std::vector<std::string> args,
                                          std::string& runProgram) const;

    PgRestoredServerOptions m_options;
    std::string m_postgres;
    std::string m_pgCtl;
    bool m_switchUser = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::string m_socket;
    std::string m_hba;
    std::string m_ident;
    std::string m_logFile;
    int m_port = 0;
    pid_t m_pid = 0;
    bool m_started = false;
    bool m_released = false;
    // The child's way: its runner's thread and what it shares with it.
    struct Child;
    std::unique_ptr<Child> m_child;
};

// The server's log's last lines, indented, for an error text.
std::string LastLogLines(const std::string& log);

}  // namespace ctl
