#pragma once
// Entries of a backup repository made directly, as a backup into it makes
// them (tools/ctl/Repository.h), for the tests of list and forget.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ScratchDir.h"
#include "tools/ctl/Repository.h"

namespace testsupport {

struct EntrySpec {
    std::int64_t time = 0;
    std::string backupId;
    std::string kind = "sqlite";  // or "postgresql"
    bool verified = true;
    std::vector<std::string> hosts = {"host1", "host2"};
};

// The report a backup writes, reduced to what list reads.
inline nlohmann::json EntryReport(const EntrySpec& want) {
    nlohmann::json hosts = nlohmann::json::array();
    for (const std::string& host : want.hosts) hosts.push_back({{"name", host}});
    const std::int64_t clean = want.time * 1000;
    return nlohmann::json{
        {"result", want.verified ? "ok" : "copy_failed"},
        {"backup_id", want.backupId},
        {"clean_at_ms", clean},
        {"released_at_ms", clean + 7},
        {"verified", want.verified ? nlohmann::json{{"integrity_check", "ok"}} : nlohmann::json(nullptr)},
        {"hosts", hosts},
    };
}

// Builds the entry under the lock and renames it into place; returns its
// name.
inline std::string MakeEntry(const ctl::RepositoryLock& lock, const EntrySpec& want) {
    ctl::NewEntry entry(lock, want.time, want.backupId);
    if (want.kind == "postgresql") {
        const std::string dir = entry.Path() + "/" + ctl::kPgBackupName;
        ::mkdir(dir.c_str(), 0700);
        WriteWholeFile(dir + "/backup_manifest", "{}");
        WriteWholeFile(dir + "/PG_VERSION", "16\n");
        WriteWholeFile(dir + ".manifest.json", "{}");
    } else {
        const std::string file = entry.Path() + "/" + ctl::kSqliteBackupName;
        WriteWholeFile(file, std::string(4096, 'x'));
        WriteWholeFile(file + ".manifest.json", "{}");
    }
    WriteWholeFile(entry.Path() + "/" + ctl::kReportName, EntryReport(want).dump(2));
    entry.Commit();
    return entry.Name();
}

}  // namespace testsupport
