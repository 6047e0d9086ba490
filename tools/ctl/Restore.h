#pragma once
// Restoring an SQLite backup: the backup is verified against its manifest,
// then copied to a new file that no one else can have created.
//
// The copy is written into a temporary file beside the destination (in its
// directory, so that it stays on one file system), hashed as it is written,
// fsynced, compared with the manifest's size and SHA-256, and only then
// linked to the destination: link() never replaces an existing file. The
// directory is fsynced after. On any failure nothing is at the destination
// (a destination that existed before is never touched) and the temporary
// file is removed.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/ctl/Manifest.h"

namespace ctl {

struct RestoreOutcome {
    bool ok = false;
    VerifyOutcome verify;               // the backup's check against its manifest
    std::vector<std::string> problems;  // why the restore did not happen (verify's problems too)
    std::int64_t bytes = 0;             // the restored file's size
    std::string sha256;                 // and its SHA-256, equal to the manifest's
};

// Restores the SQLite backup at backupPath to the new file at to (mode
// 0600). The copy stops when interrupt turns true (nothing is restored
// then). Never throws for a bad backup, manifest or destination.
RestoreOutcome RestoreSqliteBackup(const std::string& backupPath, const std::string& to,
                                   const std::atomic<bool>* interrupt = nullptr);

}  // namespace ctl
