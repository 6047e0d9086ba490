#pragma once
// What verify checks: one backup of either kind, or the entries of a
// repository (Repository.h).
//
// A PostgreSQL backup is the directory OUT with OUT.manifest.json beside
// it. Its files are checked by pg_verifybackup against pg_basebackup's own
// manifest (OUT/backup_manifest); with the restore check, a copy of it is
// recovered on a scratch server to the restore point of OUT.manifest.json
// and its row counts must equal the manifest's (PgRestoreCheck.h).
#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/ctl/Manifest.h"

namespace ctl {

struct VerifyOptions {
    std::string binDir;              // where the PostgreSQL programs are; empty: searched for
    bool restoreCheck = false;       // PostgreSQL: also the restore check
    std::string dbConnInfo;          // PostgreSQL restore check: the database's name and login on the copy
    const std::atomic<bool>* interrupt = nullptr;
};

// Verifies the PostgreSQL backup directory dir against dir.manifest.json:
// the manifest must name the directory and carry its tables and restore
// point; then pg_verifybackup, and with restoreCheck the restore check.
// Never throws.
VerifyOutcome VerifyPgBackup(const std::string& dir, const VerifyOptions& options);

// A PostgreSQL backup directory with VerifyPgBackup, anything else with
// VerifyBackup (Manifest.h).
VerifyOutcome VerifyAnyBackup(const std::string& path, const VerifyOptions& options);

struct EntryVerification {
    std::string name;     // the entry's name
    std::string backup;   // the backup verified, or the entry's path when it has none
    std::string kind;     // "sqlite", "postgresql", or empty
    VerifyOutcome outcome;
};

// Every entry of the repository dir (or only the newest with latest) that
// is named as an entry: a whole one is verified, a damaged one fails with
// its problems. Names that are not entries, and entries being built or
// removed, are not backups and are left out. Throws RepositoryError when
// dir cannot be read.
std::vector<EntryVerification> VerifyRepository(const std::string& dir, bool latest, const VerifyOptions& options);

// One entry's result for verify --repo --json.
nlohmann::json EntryVerificationJson(const EntryVerification& entry);

}  // namespace ctl
