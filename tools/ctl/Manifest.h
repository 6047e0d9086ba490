#pragma once
// The manifest beside a backup, and the check of a backup against it.
//
// A successful backup gets "<backup>.manifest.json":
//   {
//     "manifest_version": 1,
//     "tool":   { "name": "dbbackupctl", "version": "1.0.0", "library": "libdbbackupframe.so.1" },
//     "backup": { "file": "backup.db", "size": 73728, "sha256": "<64 hex digits>",
//                 "tables": { "work_rows": 1234, ... } },
//     "report": { ... the --json report of the backup ... }
//   }
// "file" is the backup's name without its directory, for the reader; the
// manifest belongs to the backup it sits beside.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ctl {

constexpr int kManifestVersion = 1;

// A manifest that cannot be written, or a file that cannot be hashed; the
// text names the path and the system's reason.
class ManifestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "<backupPath>.manifest.json".
std::string ManifestPath(const std::string& backupPath);

// text as a manifest holds it: bytes that are not UTF-8 replaced, as
// DumpJson writes them. A name read back from a manifest is compared with
// AsWritten of the name on disk.
std::string AsWritten(const std::string& text);

// Reads the manifest at path into manifest: a version-1 object with a
// "backup" object, or false with the problem in words. The manifest is
// opened as a file an operator names: a FIFO or a device is refused, never
// waited on, a symbolic link is not followed, and its size is bounded.
bool ReadManifest(const std::string& path, nlohmann::json& manifest, std::string& problem);

// A directory that holds a PostgreSQL base backup (pg_basebackup writes
// PG_VERSION and backup_manifest into it).
bool IsPgBackupDirectory(const std::string& path);

// The SHA-256 of the file's bytes in lower-case hexadecimal. Throws
// ManifestError.
std::string Sha256OfFile(const std::string& path);

// Rows of every table of an SQLite database other than SQLite's own, opened
// read-only. Throws tools::SqliteError.
std::map<std::string, std::int64_t> CountTableRows(const std::string& dbPath);

// Writes the manifest of the backup at backupPath: hashes the file, then
// writes the manifest into a new temporary file beside it (created
// exclusively), fsyncs it, moves it into place without replacing anything,
// and fsyncs the directory. rowCounts are the rows per table that the
// backup's checks counted; report is stored as it is. Returns the
// manifest's path. Throws ManifestError, also when a manifest exists
// already (which stays as it was); no temporary file is left behind.
std::string WriteManifest(const std::string& backupPath, const nlohmann::json& report,
                          const std::map<std::string, std::int64_t>& rowCounts);

// The manifest of a backup that is a directory (a PostgreSQL base backup),
// written as WriteManifest writes one: "backup" is backup (its tables, its
// restore point, ...) with "directory" set to the directory's name. Checks
// of the directory itself are the database's own (pg_verifybackup), so
// nothing is hashed. Throws ManifestError.
std::string WriteDirectoryManifest(const std::string& backupDir, const nlohmann::json& backup,
                                   const nlohmann::json& report);

// What verify found.
struct VerifyOutcome {
    bool ok = false;                    // every check ran and agreed with the manifest
    std::vector<std::string> passed;    // checks that agreed, in words
    std::vector<std::string> problems;  // what disagreed or could not be checked, in words
};

// Checks the backup at backupPath against its manifest: the size and the
// SHA-256 of the file, SQLite's integrity check, and the rows of every
// table. A missing, unreadable or malformed manifest, a manifest whose
// "file" is not the backup's name (as the manifest writes it), a backup or
// manifest that is not a regular file or is a symbolic link (neither is
// followed or waited on), a backup that cannot be opened, and any
// difference are problems. A PostgreSQL backup directory is one problem
// that says to use pg_verifybackup. Runs every check it can, so
// that one report says all that is wrong. Never throws for a bad backup or
// manifest.
VerifyOutcome VerifyBackup(const std::string& backupPath);

}  // namespace ctl
