/*
 * Writes a JSON manifest beside a finished backup and later checks the backup against it. Both
 * writers end in InstallManifest, which puts the text into a temporary file, syncs it, moves it to
 * its final name and syncs the directory, in that order, so that a crash cannot leave a
 * half-written manifest under the final name. VerifyBackup reads the manifest back and hands its
 * "backup" object to one check after another; they share a VerifyOutcome and add to it instead of
 * stopping at the first difference. Writing reports failure by throwing ManifestError, verifying
 * by sentences in the outcome.
 */
#include "tools/ctl/Manifest.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "tools/common/FilePaths.h"
#include "channel/detail/RegularFile.h"
#include "tools/common/Json.h"
#include "tools/common/Sqlite.h"
#include "tools/common/Version.h"

namespace ctl {

using tools::BaseName;
using tools::DirectoryOf;
using tools::Fd;
using tools::SystemError;

namespace {

// One write may take less than it was given, so the loop moves on by what was accepted: of 10
// bytes with 4 written, p advances by 4 and left becomes 6. Empty data writes nothing.
void WriteAll(int fd, const std::string& data, const std::string& path) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        // A signal before the first byte was written is no failure; the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ManifestError(SystemError("cannot write", path, errno));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Renames from to to unless to exists. File systems without RENAME_NOREPLACE
// get a hard link and the removal of the old name, which refuses an existing
// target too.
void MoveWithoutReplacing(const std::string& from, const std::string& to) {
    // The kernel checks for the target and renames in one step. A separate test for existence
    // would leave a gap in which another process could create the manifest and lose it to this
    // rename.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    int err = errno;
    // These two mean that the file system or the kernel does not know the flag. Other errors,
    // EEXIST among them, are final and skip the fallback.
    if (err == EINVAL || err == ENOSYS) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return;
        }
        // The error of the link replaces the one of the rename, so a target that link found
        // existing is reported as EEXIST below and not as an unsupported flag.
        err = errno;
    }
    if (err == EEXIST) throw ManifestError("a manifest exists already at " + to + "; it is left as it is");
    throw ManifestError(SystemError("cannot move the manifest into place at", to, err));
}

// Syncing a file does not make its name durable; the directory entry that the rename made needs an
// fsync of its own, or a crash could lose the manifest.
void SyncDirectory(const std::string& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) throw ManifestError(SystemError("cannot open the directory", dir, errno));
    if (::fsync(fd.Get()) != 0) throw ManifestError(SystemError("cannot fsync the directory", dir, errno));
}

// Upper-case digits are refused because the digest is compared as text with the output of
// Sha256OfDescriptor, which is lower-case. The length is 64 because SHA-256 has 32 bytes, at two
// digits each.
bool IsHexDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The map is sorted by table name, so equal counts give equal text. With a at 3 and b at 0 the
// result is "a 3, b 0".
std::string Describe(const std::map<std::string, std::int64_t>& counts) {
    std::string text;
    for (const auto& entry : counts) {
        text += (text.empty() ? "" : ", ") + entry.first + " " + std::to_string(entry.second);
    }
    return text.empty() ? "no tables" : text;
}

// What a manifest may weigh at most: it holds the report, a few hundred
// bytes per host.
constexpr std::size_t kMaxManifestBytes = 64u * 1024u * 1024u;

}  // namespace

// On false, problem holds the reason, and manifest may hold whatever was parsed so far, so callers
// must not use it then. On true, manifest["backup"] is known to be an object, which the checks
// rely on when they call value() on it.
bool ReadManifest(const std::string& path, nlohmann::json& manifest, std::string& problem) {
    struct stat st;
    // Looked up first only to give a missing manifest a plain message of its own. Any other lstat
    // failure falls through to the read below, which reports it.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        problem = "no manifest at " + path;
        return false;
    }
    const dbbackup::Result<std::string> text =
        ovexctl::files::ReadRegularFile(path, kMaxManifestBytes, ovexctl::files::Symlinks::Refuse);
    if (!text.ok()) {
        problem = "cannot read the manifest " + text.status().message();
        return false;
    }
    // With exceptions turned off, a syntax error yields a discarded value, which the next test
    // catches.
    manifest = nlohmann::json::parse(*text, nullptr, false);
    if (manifest.is_discarded()) {
        problem = "the manifest " + path + " is not valid JSON";
        return false;
    }
    // Looked up by type, never converted: a field of the wrong type is a
    // problem to report, not an exception.
    const bool versionOne = manifest.is_object() && manifest.contains("manifest_version") &&
                            manifest["manifest_version"].is_number_integer() &&
                            manifest["manifest_version"].get<std::int64_t>() == kManifestVersion;
    // The number must be stored as an integer: 1 passes, while 1.0 and "1" are refused along with
    // other versions.
    if (!versionOne) {
        problem = "the manifest " + path + " is not a version " + std::to_string(kManifestVersion) + " manifest";
        return false;
    }
    if (!manifest.contains("backup") || !manifest["backup"].is_object()) {
        problem = "the manifest " + path + " does not describe the backup (no \"backup\" object)";
        return false;
    }
    return true;
}

std::string ManifestPath(const std::string& backupPath) {
    return backupPath + ".manifest.json";
}

namespace {

// The SHA-256 of what fd reads from its current offset on; path names it in
// errors.
std::string Sha256OfDescriptor(int fd, const std::string& path) {
    // The smart pointer frees the context on each way out, the throws below included.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw ManifestError("cannot start a SHA-256 digest for " + path);
    }
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[1 << 16]);
    // The file goes through a 64 KiB buffer, so its size does not matter for memory. A read may
    // return fewer bytes than asked for; only 0 means the end.
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), 1 << 16);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ManifestError(SystemError("cannot read", path, errno));
        if (n == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(n)) != 1) {
            throw ManifestError("SHA-256 digest of " + path + " failed");
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        throw ManifestError("SHA-256 digest of " + path + " failed");
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    // The high four bits come first: byte 0xA7 becomes "a7". The 32 bytes of the digest thus give
    // the 64 digits that IsHexDigest expects.
    for (unsigned int i = 0; i < length; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0x0F];
    }
    return hex;
}

}  // namespace

std::string Sha256OfFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) throw ManifestError(SystemError("cannot open", path, errno));
    return Sha256OfDescriptor(fd.Get(), path);
}

// NOFOLLOW makes SQLite refuse a symbolic link, and READONLY keeps the count from changing the
// backup whose hash is on record.
std::map<std::string, std::int64_t> CountTableRows(const std::string& dbPath) {
    tools::SqliteDb db(dbPath, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, 5000);
    return tools::CountRowsPerTable(db);
}

namespace {

// Writes the manifest of backupPath with its "backup" object.
std::string InstallManifest(const std::string& backupPath, const nlohmann::json& backup, const nlohmann::json& report) {
    const nlohmann::json manifest = {
        {"manifest_version", kManifestVersion},
        {"tool", {{"name", "dbbackupctl"}, {"version", tools::ProjectVersion()}, {"library", tools::LibrarySoname()}}},
        {"backup", backup},
        {"report", report},
    };
    // Bytes that are not UTF-8 (a path, say) are replaced instead of failing
    // the manifest of a good backup.
    const std::string text = tools::DumpJson(manifest) + "\n";

    const std::string finalPath = ManifestPath(backupPath);
    // The temporary file sits in the directory of the final name because neither rename nor link
    // can cross file systems. mkstemp writes the name it chose over the X's, so temporary holds
    // the real path from then on.
    std::string temporary = finalPath + ".XXXXXX";
    Fd fd(::mkstemp(&temporary[0]));
    if (fd.Get() < 0) throw ManifestError(SystemError("cannot create a temporary file beside", finalPath, errno));
    try {
        WriteAll(fd.Get(), text, temporary);
        // The contents must reach the disk before the final name points at them; with the move
        // first, a crash could leave a manifest that is empty or cut short.
        if (::fsync(fd.Get()) != 0) throw ManifestError(SystemError("cannot fsync", temporary, errno));
        // Closed by hand, since a late write error may show up only here and a destructor could
        // not report it.
        if (!fd.Close()) throw ManifestError(SystemError("cannot close", temporary, errno));
        MoveWithoutReplacing(temporary, finalPath);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Outside the try block: by now the temporary name is gone and the manifest is in place. If
    // this sync fails, the caller gets an exception although the manifest exists, and a second
    // attempt would be refused by MoveWithoutReplacing.
    SyncDirectory(DirectoryOf(finalPath));
    return finalPath;
}

}  // namespace

// The keys written here are the ones the checks below look up, so the two must change together. An
// empty rowCounts becomes an empty object, which CheckRowCounts accepts as a valid statement of no
// tables.
std::string WriteManifest(const std::string& backupPath, const nlohmann::json& report,
                          const std::map<std::string, std::int64_t>& rowCounts) {
    struct stat st;
    if (::stat(backupPath.c_str(), &st) != 0) throw ManifestError(SystemError("cannot examine", backupPath, errno));
    return InstallManifest(backupPath,
                           {{"file", BaseName(backupPath)},
                            {"size", static_cast<std::int64_t>(st.st_size)},
                            {"sha256", Sha256OfFile(backupPath)},
                            {"tables", rowCounts}},
                           report);
}

std::string WriteDirectoryManifest(const std::string& backupDir, const nlohmann::json& backup,
                                   const nlohmann::json& report) {
    // Works on a copy because backup is const; a "directory" entry the caller had set is
    // overwritten.
    nlohmann::json described = backup;
    described["directory"] = BaseName(backupDir);
    return InstallManifest(backupDir, described, report);
}

// Either file is enough. For a path that is not a directory both lookups fail, so the answer is
// false.
bool IsPgBackupDirectory(const std::string& path) {
    struct stat st;
    return ::stat((path + "/PG_VERSION").c_str(), &st) == 0 || ::stat((path + "/backup_manifest").c_str(), &st) == 0;
}

// Writes the text as JSON and parses it again, so it goes through the same replacement as a name
// in a manifest. Valid UTF-8 comes back unchanged. Without this, a backup whose name has a stray
// byte would never match its own manifest.
std::string AsWritten(const std::string& text) {
    return nlohmann::json::parse(tools::DumpJson(nlohmann::json(text))).get<std::string>();
}

namespace {

// Each check below puts what passed into outcome.passed, what did not into
// outcome.problems.

// The manifest found beside a backup must be the one written for it.
void CheckManifestNamesBackup(const std::string& backupPath, const std::string& manifestPath,
                              const nlohmann::json& backup, VerifyOutcome& outcome) {
    // The null default lets a missing field and one of the wrong type take the same branch.
    const nlohmann::json file = backup.value("file", nlohmann::json());
    if (!file.is_string()) {
        outcome.problems.push_back("the manifest " + manifestPath + " does not name its backup (no \"file\")");
    } else if (file.get<std::string>() != AsWritten(BaseName(backupPath))) {
        outcome.problems.push_back("the manifest " + manifestPath + " was written for " + file.get<std::string>() +
                                   ", not for " + BaseName(backupPath));
    }
}

// The backup's size and SHA-256 (read from fd) against the manifest's.
void CheckSizeAndHash(const std::string& backupPath, int fd, const struct stat& st, const nlohmann::json& backup,
                      VerifyOutcome& outcome) {
    // A wrong or missing size does not end the check; the hash is still compared, so both results
    // reach the report.
    auto problem = [&outcome](const std::string& text) { outcome.problems.push_back(text); };
    const nlohmann::json size = backup.value("size", nlohmann::json());
    if (!size.is_number_integer()) {
        problem("the manifest gives no size of the backup");
    } else if (size.get<std::int64_t>() != static_cast<std::int64_t>(st.st_size)) {
        problem("size differs: the manifest says " + std::to_string(size.get<std::int64_t>()) + " bytes, " +
                backupPath + " has " + std::to_string(st.st_size));
    } else {
        outcome.passed.push_back("size " + std::to_string(st.st_size) + " bytes");
    }
    const nlohmann::json hash = backup.value("sha256", nlohmann::json());
    // Checked before the file is read, so a manifest without a usable digest does not cost a pass
    // over the whole backup.
    if (!hash.is_string() || !IsHexDigest(hash.get<std::string>())) {
        problem("the manifest gives no SHA-256 of the backup (64 lower-case hex digits)");
        return;
    }
    try {
        // Hashing starts at the descriptor's current offset, so fd must not have been read before
        // this call. It is the descriptor that st came from, which ties size and hash to the same
        // file even if the path is replaced meanwhile.
        const std::string actual = Sha256OfDescriptor(fd, backupPath);
        if (actual != hash.get<std::string>()) {
            problem("SHA-256 differs: the manifest says " + hash.get<std::string>() + ", " + backupPath + " has " +
                    actual);
        } else {
            outcome.passed.push_back("SHA-256 " + actual);
        }
    } catch (const ManifestError& e) {
        problem(e.what());
    }
}

// SQLite's integrity check of the backup.
void CheckIntegrity(const std::string& backupPath, VerifyOutcome& outcome) {
    try {
        tools::SqliteDb db(backupPath, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, 5000);
        tools::SqliteStmt check(db, "PRAGMA integrity_check");
        // SQLite answers with the single row "ok" or with one row per fault; the rows are joined
        // with "; ". No row at all leaves the text empty, which counts as failed too.
        std::string result;
        while (check.Step()) result += (result.empty() ? "" : "; ") + check.ColumnText(0);
        if (result == "ok") {
            outcome.passed.push_back("integrity check ok");
        } else {
            outcome.problems.push_back("integrity check of " + backupPath + " failed: " + result);
        }
    } catch (const tools::SqliteError& e) {
        outcome.problems.push_back(std::string("integrity check failed: ") + e.what());
    }
}

// The rows of every table of the backup against the manifest's counts.
void CheckRowCounts(const std::string& backupPath, const nlohmann::json& backup, VerifyOutcome& outcome) {
    const nlohmann::json tables = backup.value("tables", nlohmann::json());
    std::map<std::string, std::int64_t> expected;
    // One count that is not an integer spoils the whole table list; comparing the rest would
    // report differences that come from the manifest and not from the backup.
    bool wellFormed = tables.is_object();
    if (wellFormed) {
        for (auto it = tables.begin(); it != tables.end(); ++it) {
            if (!it.value().is_number_integer()) {
                wellFormed = false;
                break;
            }
            expected[it.key()] = it.value().get<std::int64_t>();
        }
    }
    if (!wellFormed) {
        outcome.problems.push_back("the manifest gives no row counts (backup.tables: table name to a whole number)");
        return;
    }
    try {
        const std::map<std::string, std::int64_t> actual = CountTableRows(backupPath);
        // Equal means the same tables with the same counts: a table missing on either side is a
        // difference even if it has 0 rows.
        if (actual == expected) {
            outcome.passed.push_back("row counts " + Describe(actual));
        } else {
            outcome.problems.push_back("row counts differ: the manifest says " + Describe(expected) + "; " +
                                       backupPath + " has " + Describe(actual));
        }
    } catch (const tools::SqliteError& e) {
        outcome.problems.push_back(std::string("cannot count the rows: ") + e.what());
    }
}

}  // namespace

VerifyOutcome VerifyBackup(const std::string& backupPath) {
    VerifyOutcome outcome;
    auto problem = [&outcome](const std::string& text) { outcome.problems.push_back(text); };

    struct stat link;
    // lstat does not follow links, so a symbolic link to such a directory is not caught here but
    // refused by OpenRegularFile below.
    if (::lstat(backupPath.c_str(), &link) == 0 && S_ISDIR(link.st_mode) && IsPgBackupDirectory(backupPath)) {
        problem(backupPath + " is a PostgreSQL backup (a directory with PG_VERSION or backup_manifest); verify it "
                "with pg_verifybackup: dbbackupctl verify checks SQLite backups");
        return outcome;
    }

    nlohmann::json manifest;
    std::string why;
    const std::string manifestPath = ManifestPath(backupPath);
    const bool haveManifest = ReadManifest(manifestPath, manifest, why);
    // Verification goes on without a manifest, since the integrity check does not need one.
    if (!haveManifest) problem(why);
    const nlohmann::json backup = haveManifest ? manifest["backup"] : nlohmann::json::object();
    if (haveManifest) CheckManifestNamesBackup(backupPath, manifestPath, backup, outcome);

    // The backup too is opened as a file an operator names, before SQLite
    // sees it: a regular file, not through a symbolic link.
    struct stat st;
    const dbbackup::Result<int> opened = ovexctl::files::OpenRegularFile(backupPath, ovexctl::files::Symlinks::Refuse);
    // Takes over the descriptor and holds it until the function returns; -1 stands for none.
    Fd backupFd(opened.ok() ? *opened : -1);
    bool exists = opened.ok();
    if (!exists) {
        problem("cannot examine the backup " + opened.status().message());
    } else if (::fstat(backupFd.Get(), &st) != 0) {
        exists = false;
        problem(SystemError("cannot examine the backup", backupPath, errno));
    } else if (haveManifest) {
        CheckSizeAndHash(backupPath, backupFd.Get(), st, backup, outcome);
    }
    // Runs without a manifest as well, while the row counts need both the file and the manifest's
    // numbers.
    if (exists) CheckIntegrity(backupPath, outcome);
    if (exists && haveManifest) CheckRowCounts(backupPath, backup, outcome);
    // Must come after the last check, since each of them may still add a problem.
    outcome.ok = outcome.problems.empty();
    return outcome;
}

}  // namespace ctl
