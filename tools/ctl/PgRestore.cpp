/*
 * Turns a PostgreSQL backup directory into a new data directory and, when asked, proves it by
 * running a server on it. RestorePgBackup checks the destination, the backup's files, its manifest
 * and its recovery settings first, then copies through CopyTree and CopyFile into a temporary
 * directory that one rename puts in place. StartRestored works on the final path, with the tables
 * and counts read from the manifest. The helpers hand back failures as a problem text, which
 * RestorePgBackup puts in the outcome before it removes its work, unless a server that cannot be
 * stopped still uses it.
 */
#include "tools/ctl/PgRestore.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "tools/common/FilePaths.h"
#include "tools/ctl/OwnedTemp.h"
#include "tools/ctl/PgBaseBackup.h"
#include "tools/ctl/PgRestoredServer.h"

namespace ctl {

using tools::BaseName;
using tools::DirectoryOf;
using tools::SystemError;

namespace {

constexpr char kServerUser[] = "postgres";

bool ReadText(const std::string& path, std::string& text) {
    std::ifstream in(path);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Works for files and, with O_DIRECTORY in flags, for directories, where the fsync makes the
// entries durable. A symbolic link as the last part of path is refused by O_NOFOLLOW. The problem
// text is built before close, which could change errno.
bool Fsync(const std::string& path, int flags, std::string& problem) {
    const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || ::fsync(fd) != 0) {
        problem = SystemError("cannot fsync", path, errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

// Copies one regular file into a target that must not exist yet (O_EXCL). A failure leaves the
// partial target behind: RestorePgBackup removes the whole temporary directory in that case.
bool CopyFile(const std::string& from, const std::string& to, std::string& problem) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        problem = SystemError("cannot open", from, errno);
        return false;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        problem = SystemError("cannot create", to, errno);
        ::close(in);
        return false;
    }
    bool ok = true;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = SystemError("cannot read", from, errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        // write may take less than it was given. With n = 65536 and a first write of 40960, done
        // becomes 40960 and the next round asks for the remaining 24576 bytes from that offset.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                problem = SystemError("cannot write", to, errno);
                ok = false;
                break;
            }
            done += w;
        }
        // The break after a failed write leaves the inner loop only; this one ends the reading
        // too.
        if (!ok) break;
    }
    if (ok && ::fsync(out) != 0) {
        problem = SystemError("cannot fsync", to, errno);
        ok = false;
    }
    ::close(in);
    // close runs whatever ok says, because it stands first in the condition; its error is reported
    // only when no earlier problem would be overwritten.
    if (::close(out) != 0 && ok) {
        problem = SystemError("cannot close", to, errno);
        ok = false;
    }
    return ok;
}

// Copies the directory from into the existing directory to, depth first;
// each directory is fsynced after what it holds. Links and other special
// files are refused (a tablespace's link would point outside the copy).
bool CopyTree(const std::string& from, const std::string& to, uid_t uid, gid_t gid, bool chown,
              const std::atomic<bool>* interrupt, std::string& problem) {
    DIR* dir = ::opendir(from.c_str());
    if (dir == nullptr) {
        problem = SystemError("cannot read the directory", from, errno);
        return false;
    }
    bool ok = true;
    while (ok) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it must be zero before each call.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                problem = SystemError("cannot read the directory", from, errno);
                ok = false;
            }
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The flag is looked at once per entry, so a file whose copy has begun is copied to its
        // end before an interruption takes effect.
        if (interrupt != nullptr && interrupt->load()) {
            problem = "interrupted";
            ok = false;
            break;
        }
        const std::string source = from + "/" + name;
        const std::string target = to + "/" + name;
        struct stat st;
        // lstat examines the entry itself: a link to a file or directory must reach the refusal
        // below and not be copied as what it points to.
        if (::lstat(source.c_str(), &st) != 0) {
            problem = SystemError("cannot examine", source, errno);
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            if (::mkdir(target.c_str(), 0700) != 0) {
                problem = SystemError("cannot create", target, errno);
                ok = false;
            } else {
                ok = CopyTree(source, target, uid, gid, chown, interrupt, problem);
            }
        } else if (S_ISREG(st.st_mode)) {
            ok = CopyFile(source, target, problem);
        } else {
            problem = source + " is neither a file nor a directory (a tablespace link?): restore copies a backup "
                      "without tablespaces only";
            ok = false;
        }
        // A directory changes owner only after its whole subtree is copied. The top directory to
        // is not covered here; the caller gives that one away itself.
        if (ok && chown && ::lchown(target.c_str(), uid, gid) != 0) {
            problem = SystemError(std::string("cannot give to ") + kServerUser, target, errno);
            ok = false;
        }
    }
    ::closedir(dir);
    // After a failure the fsync is skipped, as the caller throws the copy away.
    return ok && Fsync(to, O_DIRECTORY, problem);
}

// Starts a server on the restored directory dataDir, awaits its recovery
// and checks its rows; leaves it running or stops it as start says.
// Returns why it failed, or "" (the server then in outcome); serverGone
// false: a server that failed could not be stopped.
std::string StartRestored(const std::string& dataDir, const std::string& binDir, const PgStartOptions& start,
                          const std::vector<std::string>& tables, const PgRowCounts& expected,
                          PgRestoreOutcome& outcome, bool& serverGone) {
    // Stays true when no server was ever started, so that the caller may remove the directory;
    // only a failed Stop clears it.
    serverGone = true;
    PgRestoredServerOptions options;
    options.dataDir = dataDir;
    // The access files go into the data directory itself, so a server that is left running keeps
    // them beside its data.
    options.configDir = dataDir;
    options.binDir = binDir;
    options.port = start.port;
    // A server that is to be left running must not be a child of the controller; one that is only
    // checked stays a child.
    options.detached = !start.checkOnly;
    options.interrupt = start.interrupt;
    options.limit = start.limit;
    PgRestoredServer server(options);
    // Each step runs only while problem is empty, so the first failure is the one reported and the
    // later steps are skipped.
    std::string problem = server.Prepare();
    if (problem.empty()) problem = server.Start();
    if (problem.empty()) {
        const PgRecoveryCheck check = server.Check(start.dbConnInfo, outcome.restorePoint, tables, expected);
        problem = check.error;
        // Every difference is listed before the summary. Two differing tables end as four
        // problems: both differences, the "started server" text that names the first of them, and
        // "nothing was restored".
        for (const std::string& difference : check.differences) outcome.problems.push_back(difference);
        outcome.server.rows = check.counts;
    }
    // Check does not look at the flag, so an interruption during the counting is noticed here,
    // before the server could be released and left running.
    if (problem.empty() && start.interrupt != nullptr && start.interrupt->load()) problem = "interrupted";
    // Port and socket directory are taken from the server, since Prepare settles them, and before
    // Stop, whose RemoveFiles clears m_socket.
    outcome.server.port = server.Port();
    outcome.server.socketDir = server.SocketDir();
    outcome.server.dataDir = dataDir;
    if (!problem.empty() || start.checkOnly) {
        // After a failed Stop the destructor tries once more on return, but serverGone stays false
        // and the directory is kept.
        if (!server.Stop()) {
            serverGone = false;
            return problem.empty() ? "the server on " + dataDir + " could not be stopped"
                                   : problem + "; and the server on " + dataDir + " could not be stopped";
        }
        if (!problem.empty()) return "the started server: " + problem;
        outcome.passed.push_back("started, recovered to the restore point " + outcome.restorePoint +
                                 ", rows equal the manifest's, stopped again");
        return std::string();
    }
    // Without this the destructor would stop the server as soon as the function returns.
    server.Release();
    outcome.server.running = true;
    outcome.server.pid = server.Pid();
    outcome.server.logFile = server.LogFile();
    outcome.server.stopCommand = server.StopCommand();
    outcome.passed.push_back("started, recovered to the restore point " + outcome.restorePoint +
                             ", rows equal the manifest's");
    return std::string();
}

}  // namespace

// The checks run from cheap to expensive, and all that concern the backup come before the first
// write. Up to the rename a failure removes the temporary directory; after it, takeBack removes
// target.
PgRestoreOutcome RestorePgBackup(const std::string& backupPath, const std::string& to, const std::string& binDir,
                                 const PgStartOptions& start) {
    PgRestoreOutcome outcome;
    // The manifest's path is made by appending to this name: "/b/x/" would give
    // "/b/x/.manifest.json" instead of "/b/x.manifest.json". A trailing slash would also make
    // lstat follow a link. A lone "/" is kept.
    std::string backupDir = backupPath;
    while (backupDir.size() > 1 && backupDir.back() == '/') backupDir.pop_back();
    // Ends a run that restored nothing. The checks already listed in passed stay in the outcome,
    // which is returned as a copy.
    auto fail = [&outcome, &start](const std::string& text) {
        outcome.interrupted = start.interrupt != nullptr && start.interrupt->load();
        outcome.problems.push_back(text);
        outcome.problems.push_back("nothing was restored");
        return outcome;
    };
    std::string target = to;
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    struct stat st;
    if (target.empty()) return fail("--to is empty");
    // lstat makes even a dangling link count as existing. This early look saves the verification
    // and the copy; the rename below makes the binding decision.
    if (::lstat(target.c_str(), &st) == 0) return fail(target + " exists already; restore never replaces anything");

    if (::lstat(backupDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail(backupDir + " is not a directory (a symbolic link is not followed)");
    }
    for (const char* name : {"PG_VERSION", "backup_manifest", "recovery.signal"}) {
        if (::lstat((backupDir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return fail(backupDir + " has no " + name + ": not a PostgreSQL backup of dbbackupctl");
        }
    }
    std::string text;
    const std::string manifestPath = backupDir + ".manifest.json";
    std::vector<std::string> tables;
    PgRowCounts expected;
    // A syntax error, a missing key and a value of the wrong type all throw types derived from
    // json::exception, so one handler covers them.
    try {
        if (!ReadText(manifestPath, text)) return fail("cannot read the manifest " + manifestPath);
        const nlohmann::json manifest = nlohmann::json::parse(text);
        outcome.restorePoint = manifest.at("backup").at("restore_point").at("name").get<std::string>();
        // Row counts are required only when a server will be checked against them; a manifest
        // without them can still be restored without start.
        if (start.start) {
            for (const auto& table : manifest.at("backup").at("tables").items()) {
                tables.push_back(table.key());
                expected[table.key()] = table.value().get<std::int64_t>();
            }
        }
    } catch (const nlohmann::json::exception& e) {
        return fail("the manifest " + manifestPath + " names no restore point" +
                    (start.start ? " or no row counts" : "") + ": " + e.what());
    }
    std::string conf;
    if (!ReadText(backupDir + "/postgresql.auto.conf", conf) ||
        conf.find("recovery_target_name = '" + outcome.restorePoint + "'") == std::string::npos) {
        return fail(backupDir + "/postgresql.auto.conf does not recover to the restore point " + outcome.restorePoint);
    }
    outcome.passed.push_back("recovers to the restore point " + outcome.restorePoint);
    // Runs on the backup itself, so a damaged one is refused before any room is spent on a copy.
    const PgRunResult verified = RunPgVerifyBackup(backupDir, binDir, start.interrupt);
    if (!verified.ok) return fail("pg_verifybackup refused " + backupDir + ": " + verified.error);
    outcome.passed.push_back("pg_verifybackup ok");

    uid_t uid = 0;
    gid_t gid = 0;
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        // Looked up before anything is created, so a missing user leaves nothing to clean up. The
        // ids are copied out because pw points to storage that a later lookup may overwrite.
        const passwd* pw = ::getpwnam(kServerUser);
        if (pw == nullptr) return fail(std::string("as root the copy is given to ") + kServerUser + ", who does not exist");
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }

    std::vector<std::string> leftoverProblems;  // left for the next restore to try again
    RemoveLeftovers(target, leftoverProblems);
    // The temporary directory lies beside target because a rename cannot cross file systems.
    std::string notCreated;
    const std::unique_ptr<OwnedTemp> locked =
        OwnedTemp::Create(target, TempKind::Directory, notCreated, TempUse::Restore);
    if (!locked) return fail("cannot create a directory beside " + target + ": " + notCreated);
    std::string temporary = locked->Path();
    std::string problem;
    bool ok = CopyTree(backupDir, temporary, uid, gid, asRoot, start.interrupt, problem);
    if (ok && asRoot && ::lchown(temporary.c_str(), uid, gid) != 0) {
        problem = SystemError(std::string("cannot give to ") + kServerUser, temporary, errno);
        ok = false;
    }
    // The copy appears under its final name complete or not at all. RENAME_NOREPLACE also catches
    // a target created since the check at the top.
    if (ok && ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        problem = errno == EEXIST ? target + " exists already; restore never replaces anything"
                                  : SystemError("cannot rename the copy to", target, errno);
        ok = false;
    }
    if (!ok) {
        // With an error_code the removal does not throw, and the problem reported remains the one
        // that stopped the copy.
        std::error_code ignored;
        std::filesystem::remove_all(temporary, ignored);
        return fail(problem);
    }
    // From here on target is this run's: a failure removes it again.
    auto takeBack = [&](const std::string& why) {
        std::error_code ignored;
        std::filesystem::remove_all(target, ignored);
        return fail(why);
    };
    // The rename is an entry in the parent directory, so the parent must be fsynced for the new
    // name to survive a crash.
    if (!Fsync(DirectoryOf(target), O_DIRECTORY, problem)) return takeBack(problem);
    if (start.start) {
        std::error_code error;
        // The path goes into the server's settings and the stop command, which must hold from any
        // working directory. From /srv, "../pg/r" becomes "/srv/../pg/r" and then "/pg/r".
        const std::string dataDir = std::filesystem::absolute(target, error).lexically_normal().string();
        if (error) return takeBack(SystemError("cannot name", target, error.value()));
        bool serverGone = true;
        problem = StartRestored(dataDir, binDir, start, tables, expected, outcome, serverGone);
        if (!problem.empty()) {
            // A server that could not be stopped still uses the directory.
            if (!serverGone) {
                // Does not go through fail, whose "nothing was restored" would be untrue here:
                // target stays in place.
                outcome.problems.push_back(problem);
                outcome.problems.push_back(target + " is left for the server that could not be stopped");
                return outcome;
            }
            return takeBack(problem);
        }
        // Also set with checkOnly, where the server is stopped again; outcome.server.running tells
        // the two apart.
        outcome.started = true;
    }
    outcome.ok = true;
    return outcome;
}

}  // namespace ctl
