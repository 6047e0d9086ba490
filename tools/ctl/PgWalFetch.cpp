// Fetching the backup's WAL up to its restore point, and its recovery
// settings.
#include "tools/ctl/PgWalFetch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/frameutil/PgSession.h"

namespace ctl {

namespace {

const std::string kPartial = ".partial";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool SyncPath(const std::string& path, int flags, std::string& error) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        error = Errno("cannot sync " + path);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

bool IsRegular(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// After pg_receivewal: lastSegment complete, nothing partial left.
std::string CompleteLastSegment(const std::string& walDir, const std::string& lastSegment) {
    const std::string last = walDir + "/" + lastSegment;
    std::string error;
    if (!IsRegular(last)) {
        // The switch filled the segment to its end, so what was received of
        // it is all of it: only its name is missing.
        if (!IsRegular(last + kPartial)) return "the WAL file " + lastSegment + " was not received";
        if (!SyncPath(last + kPartial, O_RDONLY, error)) return error;
        if (::rename((last + kPartial).c_str(), last.c_str()) != 0) return Errno("cannot rename " + last + kPartial);
    }
    for (const std::string& name : Names(walDir)) {
        const bool partial = name.size() > kPartial.size() &&
                             name.compare(name.size() - kPartial.size(), kPartial.size(), kPartial) == 0;
        // WAL names sort in their order: what is partial is past the
        // restore point (the segment after the switch), never needed.
        if (partial && ::unlink((walDir + "/" + name).c_str()) != 0) return Errno("cannot remove " + name);
    }
    if (!SyncPath(walDir, O_RDONLY | O_DIRECTORY, error)) return error;
    return std::string();
}

std::string Quoted(const std::string& value) {
    std::string text = "'";
    for (const char c : value) {
        if (c == '\'') text += '\'';
        text += c;
    }
    return text + "'";
}

}  // namespace

PgRunResult RunPgWalFetch(const PgWalFetchOptions& options) {
    PgRunResult result;
    std::string error;
    if (!FrameUtil::CheckPgConnInfo(options.connInfo, error)) {
        result.error = error;
        return result;
    }
    const std::string program = options.binDir.empty()
                                    ? FindPgProgram("pg_receivewal", PgServerMajor(options.connInfo))
                                    : options.binDir + "/pg_receivewal";
    if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
        result.error = "pg_receivewal not found (server version directory, PATH)";
        return result;
    }
    const std::string walDir = options.backupDir + "/" + kPgBackupWalDir;
    if (::mkdir(walDir.c_str(), 0700) != 0 && errno != EEXIST) {
        result.error = Errno("cannot create " + walDir);
        return result;
    }
    // --no-loop: a lost connection is a failure, not a retry without end;
    // -w: never prompt. pg_receivewal starts at the slot's reserved WAL and
    // syncs every file it completes.
    ChildOptions child;
    child.program = program;
    child.args = {"-d", options.connInfo, "-D", walDir, "-S", options.slot, "-E", options.endLsn, "--no-loop", "-w"};
    // The login of the controller's own sessions.
    const FrameUtil::PgChildLogin login = FrameUtil::PgChildLoginOf(options.connInfo);
    child.args.insert(child.args.end(), login.args.begin(), login.args.end());
    child.extraEnv = login.env;
    child.interrupt = options.interrupt;
    child.limit = options.limit;
    result = RunChild(child);
    if (!result.ok) return result;
    result.error = CompleteLastSegment(walDir, options.lastSegment);
    result.ok = result.error.empty();
    return result;
}

std::string PgWriteRecoverySettings(const std::string& backupDir, const std::string& restorePoint) {
    const std::string conf = backupDir + "/postgresql.auto.conf";
    {
        std::ofstream out(conf, std::ios::app);
        out << "\n# Written by dbbackupctl: a server started on this backup recovers to its clean point.\n"
            << "restore_command = " << Quoted(std::string("cp ") + kPgBackupWalDir + "/%f \"%p\"") << "\n"
            << "recovery_target_name = " << Quoted(restorePoint) << "\n"
            << "recovery_target_action = 'promote'\n";
        if (!out.flush()) return "cannot write " + conf;
    }
    const std::string signal = backupDir + "/recovery.signal";
    const int fd = ::open(signal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Errno("cannot create " + signal);
    ::close(fd);
    std::string error;
    if (!SyncPath(conf, O_RDONLY, error) || !SyncPath(signal, O_RDONLY, error) ||
        !SyncPath(backupDir, O_RDONLY | O_DIRECTORY, error)) {
        return error;
    }
    return std::string();
}

}  // namespace ctl
