// dbbackupctl: the backup controller.
//
//   dbbackupctl backup --db PATH --out PATH --socket [NAME=]PATH ... [--clock-db PATH] [--ago SECONDS]
//   dbbackupctl announce --db PATH [--ago SECONDS]
//   dbbackupctl clear --db PATH
//   dbbackupctl clean-env --socket PATH
//   dbbackupctl cancel --socket PATH
//   dbbackupctl status [--socket [NAME=]PATH ...] [--db PATH]
//
// backup runs the whole road (see BackupRun.h); the others are its single
// steps, for trying things out by hand.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/frameutil/BackupClockSource.h"
#include "tools/common/Args.h"
#include "tools/common/Sqlite.h"
#include "tools/ctl/BackupRun.h"
#include "tools/ctl/HostCalls.h"

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  dbbackupctl backup --db PATH --out PATH --socket [NAME=]PATH [--socket ...]\n"
    "                     [--clock-db PATH] [--ago SECONDS]\n"
    "      announce, ask every host for a clean environment, copy and verify the\n"
    "      database when all are clean, clear the announcement, cancel everywhere\n"
    "  dbbackupctl announce --db PATH [--ago SECONDS]   announce a backup (dated SECONDS ago)\n"
    "  dbbackupctl clear --db PATH                      clear the announcement\n"
    "  dbbackupctl clean-env --socket PATH              ask one host for a clean environment\n"
    "  dbbackupctl cancel --socket PATH                 end the backup on one host\n"
    "  dbbackupctl status [--socket [NAME=]PATH ...] [--db PATH]\n"
    "      whether hosts are reachable and serve the backup commands; the backup\n"
    "      clock and the rows of the database\n";

// Largest --ago: the clock is a signed 32-bit number of seconds.
constexpr std::int64_t kMaxAgo = 2000000000;

std::atomic<bool> g_interrupted{false};

extern "C" void OnStopSignal(int) {
    g_interrupted.store(true);
}

// "NAME=PATH", or "PATH" named after its file.
ctl::HostTarget ParseTarget(const std::string& text) {
    const std::size_t eq = text.find('=');
    if (eq != std::string::npos && eq > 0 && text.find('/') > eq) {
        return ctl::HostTarget{text.substr(0, eq), text.substr(eq + 1)};
    }
    std::string name = text.substr(text.find_last_of('/') + 1);
    const std::size_t dot = name.rfind(".sock");
    if (dot != std::string::npos && dot > 0 && dot + 5 == name.size()) name.resize(dot);
    return ctl::HostTarget{name.empty() ? text : name, text};
}

std::vector<ctl::HostTarget> Targets(const tools::Args& args) {
    std::vector<ctl::HostTarget> targets;
    for (const std::string& text : args.All("socket")) targets.push_back(ParseTarget(text));
    return targets;
}

int Backup(const tools::Args& args) {
    ctl::BackupSettings settings;
    settings.dbPath = args.Required("db");
    settings.clockDbPath = args.Value("clock-db", settings.dbPath);
    settings.outPath = args.Required("out");
    settings.agoSeconds = args.Int("ago", 0, 0, kMaxAgo);
    settings.hosts = Targets(args);
    if (settings.hosts.empty()) throw tools::UsageError("backup needs at least one --socket");
    struct stat st;
    if (::stat(settings.outPath.c_str(), &st) == 0) {
        std::fprintf(stderr, "dbbackupctl: %s exists already; the backup never overwrites a file\n",
                     settings.outPath.c_str());
        return 2;
    }
    if (::stat(settings.dbPath.c_str(), &st) != 0) {
        std::fprintf(stderr, "dbbackupctl: no database at %s\n", settings.dbPath.c_str());
        return 2;
    }

    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::size_t abandoned = 0;
    const int code = ctl::RunBackup(settings, g_interrupted, stdout, stderr, abandoned);
    std::fflush(stdout);
    std::fflush(stderr);
    // A host that never answered still has a call thread waiting on its
    // socket; ending the process closes those sockets.
    if (abandoned > 0) std::_Exit(code);
    return code;
}

int Announce(const tools::Args& args) {
    const std::string db = args.Required("db");
    const std::int64_t ago = args.Int("ago", 0, 0, kMaxAgo);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::uint32_t rc = FrameUtil::SqliteBackupClock::Announce(db, now - ago);
    if (rc != 0) {
        std::fprintf(stderr, "dbbackupctl: cannot announce in %s: SQLite error %u\n", db.c_str(), rc);
        return 1;
    }
    std::printf("backup announced in %s at unix %lld\n", db.c_str(), static_cast<long long>(now - ago));
    return 0;
}

int Clear(const tools::Args& args) {
    const std::string db = args.Required("db");
    const std::uint32_t rc = FrameUtil::SqliteBackupClock::Clear(db);
    if (rc != 0) {
        std::fprintf(stderr, "dbbackupctl: cannot clear the announcement in %s: SQLite error %u\n", db.c_str(), rc);
        return 1;
    }
    std::printf("announcement cleared in %s\n", db.c_str());
    return 0;
}

int CleanEnv(const tools::Args& args) {
    const std::string socket = args.Required("socket");
    ovexctl::OvexControlClient client;
    ctl::CleanEnvAnswer answer;
    std::string error;
    if (!client.Connect(socket, ctl::kQuickCallTimeout, error) || !ctl::CallCleanEnv(client, answer, error)) {
        std::fprintf(stderr, "dbbackupctl: clean-environment on %s failed: %s\n", socket.c_str(), error.c_str());
        return 1;
    }
    std::printf("proc id %lld, proc handle %lld, result %s\n", static_cast<long long>(answer.procId),
                static_cast<long long>(answer.procHandle), ctl::DescribeResult(answer.result).c_str());
    return answer.result == ctl::kResultClean ? 0 : 1;
}

int Cancel(const tools::Args& args) {
    const std::string socket = args.Required("socket");
    std::string error;
    if (!ctl::CallCancel(socket, error)) {
        std::fprintf(stderr, "dbbackupctl: cancel on %s failed: %s\n", socket.c_str(), error.c_str());
        return 1;
    }
    std::printf("cancel sent to %s\n", socket.c_str());
    return 0;
}

const char* ProbeText(ctl::Probe probe) {
    switch (probe) {
        case ctl::Probe::Registered:
            return "served";
        case ctl::Probe::NotRegistered:
            return "NOT registered";
        case ctl::Probe::Unreachable:
            return "unreachable";
        case ctl::Probe::Unexpected:
            break;
    }
    return "unexpected answer";
}

int Status(const tools::Args& args) {
    const std::vector<ctl::HostTarget> targets = Targets(args);
    if (targets.empty() && !args.Has("db")) throw tools::UsageError("status needs --socket or --db");
    int code = 0;
    for (const ctl::HostTarget& target : targets) {
        std::string detail;
        const ctl::Probe cleanEnv = ctl::ProbeCommand(target.socketPath, ctl::kCleanEnvCode, detail);
        if (cleanEnv == ctl::Probe::Unreachable) {
            std::printf("%s (%s): unreachable: %s\n", target.label.c_str(), target.socketPath.c_str(),
                        detail.c_str());
            code = 1;
            continue;
        }
        const ctl::Probe cancel = ctl::ProbeCommand(target.socketPath, ctl::kCancelCleanEnvCode, detail);
        std::printf("%s (%s): reachable; clean-environment %s, cancel %s\n", target.label.c_str(),
                    target.socketPath.c_str(), ProbeText(cleanEnv), ProbeText(cancel));
        if (cleanEnv != ctl::Probe::Registered || cancel != ctl::Probe::Registered) code = 1;
    }
    if (args.Has("db")) {
        const std::string db = args.Required("db");
        FrameUtil::SqliteBackupClock clock(db, 2000);
        std::int32_t seconds = -1;
        const std::uint32_t rc = clock.Read(seconds);
        if (rc != 0) {
            std::printf("backup clock: unreadable (SQLite error %u)\n", rc);
            code = 1;
        } else if (seconds < 0) {
            std::printf("backup clock: -1 (no backup announced)\n");
        } else {
            std::printf("backup clock: %d s since the announcement\n", seconds);
        }
        try {
            tools::SqliteDb database(db, SQLITE_OPEN_READONLY, 2000);
            tools::SqliteStmt rows(database,
                                   "SELECT host, COUNT(*), COUNT(DISTINCT worker), MAX(written_at) FROM work_rows "
                                   "GROUP BY host ORDER BY host");
            while (rows.Step()) {
                std::printf("rows of %s: %lld from %lld worker(s), last written at unix ms %lld\n",
                            rows.ColumnText(0).c_str(), static_cast<long long>(rows.ColumnInt(1)),
                            static_cast<long long>(rows.ColumnInt(2)), static_cast<long long>(rows.ColumnInt(3)));
            }
        } catch (const std::exception& e) {
            std::printf("rows: %s\n", e.what());
            code = 1;
        }
    }
    return code;
}

// --help or -h after a command: for now every command's help is the usage.
bool AsksForHelp(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--help") != args.end() ||
           std::find(args.begin(), args.end(), "-h") != args.end();
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    const std::string command = argv[1];
    const std::vector<std::string> rest(argv + 2, argv + argc);
    if (command == "--help" || command == "-h" || command == "help" || AsksForHelp(rest)) {
        std::printf("%s", kUsage);
        return 0;
    }
    try {
        if (command == "backup") return Backup(tools::Args(rest, {"db", "clock-db", "out", "socket", "ago"}, {}));
        if (command == "announce") return Announce(tools::Args(rest, {"db", "ago"}, {}));
        if (command == "clear") return Clear(tools::Args(rest, {"db"}, {}));
        if (command == "clean-env") return CleanEnv(tools::Args(rest, {"socket"}, {}));
        if (command == "cancel") return Cancel(tools::Args(rest, {"socket"}, {}));
        if (command == "status") return Status(tools::Args(rest, {"socket", "db"}, {}));
        throw tools::UsageError("unknown command: " + command);
    } catch (const tools::UsageError& e) {
        std::fprintf(stderr, "dbbackupctl: %s\n%s", e.what(), kUsage);
        return 2;
    }
}
