#pragma once
// What the controller's commands share: the program's name, the options
// that read the same everywhere, the failure as text and as JSON, the
// metrics of a run, the hosts of a command line and its call options.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/common/Args.h"
#include "tools/common/Output.h"
#include "tools/ctl/BackupRun.h"
#include "tools/ctl/ExitCodes.h"
#include "tools/ctl/HostCalls.h"
#include "tools/ctl/MetricsFile.h"
#include "tools/ctl/Repository.h"

namespace cli {

constexpr char kProgram[] = "dbbackupctl";

// Largest --ago: the clock is a signed 32-bit number of seconds.
constexpr std::int64_t kMaxAgo = 2000000000;

// Set by the stop signals (SIGINT, SIGTERM) for the commands that end
// themselves on an interrupt.
extern std::atomic<bool> g_interrupted;

// ---------------------------------------------------------------------------
// Options shared by several commands, so that they read the same everywhere.

inline const tools::OptionDef kSocketOption{"socket", 0, "[NAME=]ADDRESS",
                                     "a host: socket path or tls://HOST:PORT; repeat"};
inline const tools::OptionDef kHostsOption{"hosts", 0, "FILE",
                                    "a file of hosts, one NAME=ADDRESS a line"};
inline const tools::OptionDef kHostUidOption{"host-uid", 0, "UID", "the hosts run as UID or root (default: own uid)"};
// The controller's own certificate for tls:// hosts (ControllerTls.h).
inline const tools::OptionDef kTlsCertOption{"tls-cert", 0, "PATH", "own certificate (default: DBBACKUPCTL_TLS_CERT)"};
inline const tools::OptionDef kTlsKeyOption{"tls-key", 0, "PATH", "its key, mode 0600 (default: DBBACKUPCTL_TLS_KEY)"};
inline const tools::OptionDef kTlsCaOption{"tls-ca", 0, "PATH", "CA of the hosts (default: DBBACKUPCTL_TLS_CA)"};
// A host's address, for the commands that take one host.
inline const tools::OptionDef kOneSocketOption{"socket", 0, "ADDRESS",
                                        "socket path or tls://HOST:PORT (required)"};

// The text every command that reaches hosts adds to its summary.
constexpr char kAddressHelp[] =
    "A host's address is the path of its Unix socket or tls://HOST:PORT (TCP\n"
    "with mutual TLS: the controller presents --tls-cert, checks the host's\n"
    "certificate against --tls-ca and that it names HOST).";
inline const tools::OptionDef kJsonOption{"json", 'j', "", "print one JSON object instead of the text"};

// With --json every command prints one JSON object on stdout, also when it
// fails: then {"ok": false, "exit_code": N, "error": "..."}, the error also
// on stderr as without --json.
void PrintJson(const nlohmann::json& object);

nlohmann::json FailureJson(int code, const std::string& message);

// Tells the failure on stderr and, with --json, as one object on stdout;
// returns code.
int Fail(const tools::Args& args, int code, const std::string& message);

inline const tools::OptionDef kMetricsFileOption{"metrics-file", 0, "PATH",
                                          "write the run's metrics there (Prometheus text)"};

// What --metrics-file needs of a run, measured around it.
class MetricsRecorder {
public:
    MetricsRecorder(const tools::Args& args, std::string command)
        : m_path(args.Value("metrics-file", "")), m_command(std::move(command)) {}

    bool Wanted() const { return !m_path.empty(); }

    // Writes the file (MetricsFile.h) for a run that ended with code and
    // returns the exit code: code, or, when the file could not be written
    // and code was 0, the code of output that was not written.
    int Finish(int code, const std::string& result, const nlohmann::json& report,
               const std::string& backupPath) const {
        if (!Wanted()) return code;
        ctl::MetricsRun run;
        run.command = m_command;
        run.exitCode = code;
        run.result = result;
        run.startSeconds = m_startSeconds;
        run.endSeconds = UnixSeconds();
        run.durationSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_steadyStart).count();
        run.report = report;
        if (!backupPath.empty()) run.sizeBytes = ctl::BackupSize(backupPath);
        const std::string error = ctl::WriteMetricsFile(m_path, run);
        if (error.empty()) return code;
        std::fprintf(stderr, "dbbackupctl: the metrics file was not written: %s\n", error.c_str());
        return code == ctl::kExitOk ? ctl::kExitOutputNotWritten : code;
    }

private:
    static double UnixSeconds() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    std::string m_path;
    std::string m_command;
    double m_startSeconds = UnixSeconds();
    std::chrono::steady_clock::time_point m_steadyStart = std::chrono::steady_clock::now();
};

inline const tools::OptionDef kClockOption{"clock", 0, "DSN",
                                    "PostgreSQL clock database (default: --db)"};

// Every command's output may fail to be written (tools/common/Output.h):
// its exit code goes into the command's list, in order.
void AddOutputExitCode(tools::CommandDef& def);

tools::OptionDef WaitLimitOption(const std::string& fallback);

// "NAME=PATH", or "PATH" named after its file.
ctl::HostTarget ParseTarget(const std::string& text);

// The hosts of --socket and --hosts, in that order; the hosts file named by
// DBBACKUPCTL_HOSTS when neither is given.
std::vector<ctl::HostTarget> Targets(const tools::Args& args);

// A backup report names each host once: two hosts of one name would make it
// ambiguous, a usage error. (status shows one host under two addresses.)
// One address under two names would send that host every command twice.
void CheckUniqueNames(const std::vector<ctl::HostTarget>& targets);

ctl::CallOptions CallOptionsOf(const tools::Args& args);

// --wait-limit, or the given default.
std::chrono::milliseconds WaitLimit(const tools::Args& args, std::chrono::milliseconds fallback);

// "host/pid/random": unique enough that two controllers never share one,
// and tells an operator whose announcement it is.
std::string NewBackupId();

// The PostgreSQL clock address of a command: --clock, else a --db that is
// one; empty when the command is on SQLite. A password in it is a usage
// error that never repeats the string.
std::string PgClockOf(const tools::Args& args);

// Removes what controllers that have ended left beside out (OwnedTemp.h)
// and says so on stderr.
void RemoveLeftoversBeside(const std::string& out);

// Removes what killed writers left in the repository (Repository.h) and
// says so on stderr.
void RemoveRepositoryLeftovers(const ctl::RepositoryLock& lock);

}  // namespace cli
