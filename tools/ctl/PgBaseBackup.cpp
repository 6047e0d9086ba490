// Running pg_basebackup and pg_verifybackup as bounded, interruptible child
// processes (ChildProcess.h).
#include "tools/ctl/PgBaseBackup.h"

#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/frameutil/PgSession.h"

namespace ctl {

namespace {

// A file that is missing or cannot be read gives an empty string, which RunPgVerifyBackup turns
// into version 0, meaning unknown.
std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool Executable(const std::string& path) {
    return !path.empty() && access(path.c_str(), X_OK) == 0;
}

// Compares the directory names as numbers, since as text "9" would sort after "15". When
// /usr/lib/postgresql cannot be opened, the error lands in ignored, the loop sees no entries and
// the result is empty.
std::string NewestVersionDir(const std::string& name) {
    std::string best;
    long bestVersion = -1;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ignored)) {
        const std::string version = entry.path().filename().string();
        char* end = nullptr;
        const long number = std::strtol(version.c_str(), &end, 10);
        // The whole name must be a number: "15" passes, while "9.6" stops at the dot and is
        // skipped.
        if (end == version.c_str() || *end != '\0') continue;
        const std::string path = entry.path().string() + "/bin/" + name;
        // A newer version that lacks the program does not displace an older one that has it.
        if (number > bestVersion && Executable(path)) {
            best = path;
            bestVersion = number;
        }
    }
    return best;
}

// A given binDir is binding: when the program is not executable there, the result is empty and no
// other place is searched.
std::string Program(const std::string& binDir, const std::string& name, int serverMajor) {
    if (!binDir.empty()) {
        const std::string path = binDir + "/" + name;
        return Executable(path) ? path : std::string();
    }
    return FindPgProgram(name, serverMajor);
}

}  // namespace

// For "  123/456 kB (26%)" the blanks are skipped, 123 must end at the slash and 456 must be
// followed by " kB". progress is written only after every check has passed, so a false return
// leaves it as it was.
bool ParsePgProgressLine(const std::string& line, PgBackupProgress& progress) {
    const char* text = line.c_str();
    while (*text == ' ') ++text;
    char* end = nullptr;
    // strtoll reports overflow only through errno and never clears it, so a stale value would
    // reject a good line. One reset serves both calls, because the first check returns when errno
    // is set.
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
    // With "/a:/b" the first pass takes "/a" and moves start to 3, and the second finds no colon,
    // takes "/b" and ends the loop.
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

// The division drops the minor version: 150004 / 10000 is 15. A result of 0 makes FindPgProgram
// skip the version directory and go on to PATH.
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
    // The server is asked for its version only when binDir is empty, as Program does not use the
    // version otherwise.
    const std::string program =
        Program(options.binDir, "pg_basebackup", options.binDir.empty() ? PgServerMajor(options.connInfo) : 0);
    if (program.empty()) {
        result.error = "pg_basebackup not found (server version directory, PATH)";
        return result;
    }
    // mkdir fails on a path that already exists, and the return here comes before the clean-up
    // below. So remove_all only ever runs on a directory that this call created.
    if (options.outDir.empty() || (!options.outDirMade && mkdir(options.outDir.c_str(), 0700) != 0)) {
        result.error = "cannot create " + options.outDir + ": " +
                       (options.outDir.empty() ? std::string("no path given") : std::strerror(errno));
        return result;
    }
    auto onLine = [&options](const std::string& line) {
        PgBackupProgress progress;
        if (options.onProgress && ParsePgProgressLine(line, progress)) options.onProgress(progress);
    };
    // -w: never prompt; a missing password is a failure, not a hang.
    ChildOptions child;
    child.program = program;
    // The login of the controller's own sessions (PgChildLoginOf).
    const FrameUtil::PgChildLogin login = FrameUtil::PgChildLoginOf(options.connInfo);
    child.args = {"-d", options.connInfo, "-D", options.outDir, "-F", "p", "-X", "stream", "-c", "fast", "--progress",
                  "-w"};
    // Without its own slot, pg_basebackup relies on the caller's slot to keep the WAL, so that
    // slot must last until the run ends.
    if (options.walKeptBySlot) child.args.push_back("--no-slot");
    child.args.insert(child.args.end(), login.args.begin(), login.args.end());
    child.extraEnv = login.env;
    child.onLine = onLine;
    child.interrupt = options.interrupt;
    child.limit = options.limit;
    result = RunChild(child);
    // A caller that made the directory also removes it. A failed removal is appended to the run's
    // error, so the first cause stays readable.
    if (!result.ok && !options.outDirMade) {
        // The directory is this run's own: nothing of a broken backup stays.
        std::error_code removeError;
        std::filesystem::remove_all(options.outDir, removeError);
        if (removeError) result.error += "\ncannot remove " + options.outDir + ": " + removeError.message();
    }
    return result;
}

// A PG_VERSION of "15" selects the version 15 directory first; with 0, the search starts at PATH.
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
    ChildOptions child;
    child.program = program;
    child.args = {backupDir};
    child.interrupt = interrupt;
    child.limit = limit;
    return RunChild(child);
}

}  // namespace ctl
