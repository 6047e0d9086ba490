#pragma once
// The backup itself: a copy of the application database taken with
// SQLite's online backup API, and its verification.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace ctl {

struct CopyReport {
    bool ok = false;
    std::string error;                         // why, when not ok
    std::string integrity;                     // what PRAGMA integrity_check said about the copy
    std::map<std::string, std::int64_t> rows;  // rows per table in the copy
};

// Copies source into a new file at outPath and verifies it:
//  - the copy is written to outPath + ".partial" and renamed into place only
//    once verified, so outPath never holds a half-made or unverified copy;
//  - the copy is a self-contained file (rollback journal), without the
//    backup announcement, so that a restored database announces nothing;
//  - PRAGMA integrity_check of the copy must answer "ok", and every table
//    must hold as many rows in the copy as in the source (which nobody may
//    write while the copy is taken).
// Stops, removing the partial file, when interrupted becomes true. outPath
// must not exist.
CopyReport CopyAndVerify(const std::string& sourcePath, const std::string& outPath,
                         const std::atomic<bool>& interrupted);

}  // namespace ctl
