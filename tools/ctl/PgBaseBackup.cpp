// Running pg_basebackup and pg_verifybackup as bounded, interruptible child
// processes.
#include "tools/ctl/PgBaseBackup.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/frameutil/PgSession.h"

extern char** environ;

namespace ctl {

namespace {

using Clock = std::chrono::steady_clock;

// Lines of the program's output kept for the error text.
constexpr std::size_t kKeptLines = 12;
// How long a stopped program and its helpers get after SIGTERM.
constexpr std::chrono::seconds kTermGrace(5);

std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool Executable(const std::string& path) {
    return !path.empty() && access(path.c_str(), X_OK) == 0;
}

std::string NewestVersionDir(const std::string& name) {
    std::string best;
    long bestVersion = -1;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ignored)) {
        const std::string version = entry.path().filename().string();
        char* end = nullptr;
        const long number = std::strtol(version.c_str(), &end, 10);
        if (end == version.c_str() || *end != '\0') continue;
        const std::string path = entry.path().string() + "/bin/" + name;
        if (number > bestVersion && Executable(path)) {
            best = path;
            bestVersion = number;
        }
    }
    return best;
}

std::string Program(const std::string& binDir, const std::string& name, int serverMajor) {
    if (!binDir.empty()) {
        const std::string path = binDir + "/" + name;
        return Executable(path) ? path : std::string();
    }
    return FindPgProgram(name, serverMajor);
}

// Stops the child's whole process group: SIGTERM, then SIGKILL after the
// grace time; returns when the leader is reaped and the group is empty.
int StopGroup(pid_t pid) {
    kill(-pid, SIGTERM);
    const auto killAt = Clock::now() + kTermGrace;
    int status = 0;
    bool reaped = false;
    bool killed = false;
    while (true) {
        if (!reaped && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
        if (reaped && kill(-pid, 0) != 0 && errno == ESRCH) break;
        if (!killed && Clock::now() >= killAt) {
            kill(-pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs program; every line of its stdout and stderr (ended by '\n' or '\r')
// goes to onLine. Stops it on the flag or at the limit.
PgRunResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv, const std::function<void(const std::string&)>& onLine,
                     const std::atomic<bool>* interrupt, std::chrono::milliseconds limit) {
    PgRunResult result;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        for (const std::string& extra : extraEnv) {
            const std::string::size_type eq = extra.find('=');
            if (std::strncmp(*e, extra.c_str(), eq + 1) == 0) replaced = true;
        }
        if (!replaced) envp.push_back(*e);
    }
    for (const std::string& extra : extraEnv) envp.push_back(const_cast<char*>(extra.c_str()));
    envp.push_back(nullptr);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return result;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        result.error = std::string("cannot start ") + program + ": " + std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        setpgid(0, 0);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // Both sides set the group, so that a stop right after fork reaches it.
    setpgid(pid, pid);
    close(pipeFds[1]);

    const auto deadline = Clock::now() + limit;
    std::string pending;
    std::deque<std::string> kept;
    auto emit = [&](const std::string& line) {
        if (line.empty()) return;
        if (onLine) onLine(line);
        kept.push_back(line);
        if (kept.size() > kKeptLines) kept.pop_front();
    };
    bool stopped = false;
    bool reading = true;
    while (reading) {
        if ((interrupt != nullptr && interrupt->load()) || Clock::now() >= deadline) {
            stopped = true;
            break;
        }
        pollfd fd{pipeFds[0], POLLIN, 0};
        const int n = poll(&fd, 1, 100);
        if (n <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(pipeFds[0], buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            reading = false;
            break;
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n' || buffer[i] == '\r') {
                emit(pending);
                pending.clear();
            } else {
                pending += buffer[i];
            }
        }
    }
    close(pipeFds[0]);
    emit(pending);

    int status = 0;
    if (stopped) {
        result.exitCode = StopGroup(pid);
        result.interrupted = true;
    } else {
        // The output closed: the program is ending. Its helpers share the
        // pipe, so they have ended or closed it too.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    result.ok = !stopped && result.exitCode == 0;
    if (!result.ok) {
        const std::string name = std::filesystem::path(program).filename().string();
        result.error = stopped ? name + " was stopped (" +
                                     (interrupt != nullptr && interrupt->load() ? "interrupted" : "time limit") + ")"
                               : name + " failed with exit code " + std::to_string(result.exitCode);
        for (const std::string& line : kept) result.error += "\n  " + line;
    }
    return result;
}

}  // namespace

PgRunResult RunPgChild(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& extraEnv, const std::function<void(const std::string&)>& onLine,
                       const std::atomic<bool>* interrupt, std::chrono::milliseconds limit) {
    return RunChild(program, args, extraEnv, onLine, interrupt, limit);
}

bool ParsePgProgressLine(const std::string& line, PgBackupProgress& progress) {
    const char* text = line.c_str();
    while (*text == ' ') ++text;
    char* end = nullptr;
    errno = 0;
    const long long done = std::strtoll(text, &end, 10);
    if (end == text || *end != '/' || errno != 0) return false;
    const char* totalText = end + 1;
    const long long total = std::strtoll(totalText, &end, 10);
    if (end == totalText || errno != 0 || std::strncmp(end, " kB", 3) != 0 || done < 0 || total < 0) return false;
    progress.doneKb = done;
    progress.totalKb = total;
    return true;
}

std::string FindPgProgram(const std::string& name, int serverMajor) {
    if (serverMajor > 0) {
        const std::string path = "/usr/lib/postgresql/" + std::to_string(serverMajor) + "/bin/" + name;
        if (Executable(path)) return path;
    }
    const char* pathEnv = std::getenv("PATH");
    const std::string dirs = pathEnv != nullptr ? pathEnv : "";
    std::string::size_type start = 0;
    while (start <= dirs.size()) {
        const std::string::size_type colon = dirs.find(':', start);
        const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty entry would mean the current directory: not searched.
        if (!dir.empty() && Executable(dir + "/" + name)) return dir + "/" + name;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return NewestVersionDir(name);
}

int PgServerMajor(const std::string& connInfo) {
    FrameUtil::PgSession session(connInfo);
    if (!session.Connect()) return 0;
    FrameUtil::PgResult result = session.Exec("SELECT current_setting('server_version_num')::int / 10000");
    return result ? std::atoi(PQgetvalue(result.get(), 0, 0)) : 0;
}

PgRunResult RunPgBaseBackup(const PgBaseBackupOptions& options) {
    PgRunResult result;
    std::string error;
    if (!FrameUtil::CheckPgConnInfo(options.connInfo, error)) {
        result.error = error;
        return result;
    }
    const std::string program =
        Program(options.binDir, "pg_basebackup", options.binDir.empty() ? PgServerMajor(options.connInfo) : 0);
    if (program.empty()) {
        result.error = "pg_basebackup not found (server version directory, PATH)";
        return result;
    }
    if (options.outDir.empty() || mkdir(options.outDir.c_str(), 0700) != 0) {
        result.error = "cannot create " + options.outDir + ": " +
                       (options.outDir.empty() ? std::string("no path given") : std::strerror(errno));
        return result;
    }
    auto onLine = [&options](const std::string& line) {
        PgBackupProgress progress;
        if (options.onProgress && ParsePgProgressLine(line, progress)) options.onProgress(progress);
    };
    // -w: never prompt; a missing password is a failure, not a hang.
    std::vector<std::string> args{"-d",     options.connInfo, "-D", options.outDir, "-F",         "p",
                                  "-X",     "stream",         "-c", "fast",         "--progress", "-w"};
    if (options.walKeptBySlot) args.push_back("--no-slot");
    result = RunChild(program, args, FrameUtil::PgChildPasswordEnv(options.connInfo), onLine, options.interrupt,
                      options.limit);
    if (!result.ok) {
        // The directory is this run's own: nothing of a broken backup stays.
        std::error_code removeError;
        std::filesystem::remove_all(options.outDir, removeError);
        if (removeError) result.error += "\ncannot remove " + options.outDir + ": " + removeError.message();
    }
    return result;
}

PgRunResult RunPgVerifyBackup(const std::string& backupDir, const std::string& binDir,
                              const std::atomic<bool>* interrupt, std::chrono::milliseconds limit) {
    // A plain backup names its server version in PG_VERSION: the matching
    // pg_verifybackup (and its pg_waldump) is preferred.
    const int major = std::atoi(ReadFirstLine(backupDir + "/PG_VERSION").c_str());
    const std::string program = Program(binDir, "pg_verifybackup", major);
    if (program.empty()) {
        PgRunResult result;
        result.error = "pg_verifybackup not found (server version directory, PATH)";
        return result;
    }
    return RunChild(program, {backupDir}, {}, nullptr, interrupt, limit);
}

}  // namespace ctl
