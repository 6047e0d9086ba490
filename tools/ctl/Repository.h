#pragma once
// A repository of backups: a directory with one entry per backup.
//
//   DIR/.lock                                  flock'ed by the one writer at work
//   DIR/20261225T153000Z-<backup id>/          an entry (UTC time of the backup)
//       backup.db, backup.db.manifest.json     an SQLite backup and its manifest
//       backup/  (backup/backup_manifest)      or a PostgreSQL base backup
//       backup.manifest.json                   and its manifest
//       report.json                            the backup's --json report
//   DIR/.NAME.partial-PID-RANDOM               an entry being built (OwnedTemp.h)
//   DIR/.tmp-forget-NAME                       an entry being removed
//
// Entry names sort by time. The backup id is carried in the name with every
// character other than a letter, a digit, '.' or '-' written '_' (ids read
// "host/pid/random"); report.json has it as it was.
//
// Writers (a backup into the repository, forget) hold DIR/.lock with flock
// for as long as they change anything; a second writer is refused at once
// (RepositoryBusy), never queued. An entry is built under a temporary
// directory of its builder's own, locked with flock for as long as the
// builder runs (OwnedTemp.h), renamed to NAME and the directory fsynced, so a
// reader sees a whole entry or none; an entry is removed by renaming it to
// DIR/.tmp-forget-NAME first. Readers take no lock.
//
// What a writer that was killed left (an entry half built, one half
// removed) is never taken for an entry: list shows it as a leftover, and
// the next writer removes it under the lock (RemoveLeftovers) when its
// builder has ended, which the builder's own lock tells whatever became of
// its process id.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ctl {

class OwnedTemp;

// The repository or an entry cannot be read or changed; the text names the
// path and the system's reason.
class RepositoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Another writer holds the repository's lock.
class RepositoryBusy : public RepositoryError {
public:
    using RepositoryError::RepositoryError;
};

constexpr char kLockName[] = ".lock";
constexpr char kTempPrefix[] = ".tmp-";
constexpr char kSqliteBackupName[] = "backup.db";
constexpr char kPgBackupName[] = "backup";
constexpr char kReportName[] = "report.json";

// "20261225T153000Z" for the Unix time, UTC.
std::string CompactUtc(std::int64_t unixSeconds);
// "2026-12-25T15:30:00Z".
std::string IsoUtc(std::int64_t unixSeconds);
// Reads either form above; nothing for any other text.
std::optional<std::int64_t> ParseUtc(const std::string& text);

// The backup id as the entry name carries it.
std::string NameSafeId(const std::string& backupId);
// "20261225T153000Z-<NameSafeId(backupId)>".
std::string EntryName(std::int64_t unixSeconds, const std::string& backupId);

// The one writer's hold on a repository: flock on DIR/.lock (created when
// missing), taken without waiting. Throws RepositoryBusy when another writer
// holds it, RepositoryError when DIR is not a directory or the lock file
// cannot be opened. The lock goes with the object (or the process).
class RepositoryLock {
public:
    explicit RepositoryLock(std::string dir);
    ~RepositoryLock();
    RepositoryLock(const RepositoryLock&) = delete;
    RepositoryLock& operator=(const RepositoryLock&) = delete;

    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
    int m_fd = -1;
};

// An entry being built: DIR/.NAME.partial-PID-RANDOM, created exclusively
// under the lock and locked as its builder's (OwnedTemp.h).
// Commit renames it into place (never over an existing entry) and fsyncs the
// repository; without a Commit the destructor removes what was built.
class NewEntry {
public:
    NewEntry(const RepositoryLock& lock, std::int64_t unixSeconds, const std::string& backupId);
    ~NewEntry();
    NewEntry(const NewEntry&) = delete;
    NewEntry& operator=(const NewEntry&) = delete;

    const std::string& Name() const { return m_name; }
    // The temporary directory to fill.
    const std::string& Path() const;
    // Returns the entry's path. Throws RepositoryError (the temporary stays
    // for the destructor to remove).
    std::string Commit();

private:
    std::string m_dir;
    std::string m_name;
    std::unique_ptr<OwnedTemp> m_temp;
    bool m_committed = false;
};

enum class EntryState {
    Ok,          // a whole entry: the backup, its manifest and its report
    Damaged,     // named as an entry, but something in it is missing or unreadable
    Foreign,     // not named as an entry, or not a directory
    Unfinished,  // an entry being built by a controller that runs, or DIR/.tmp-...: being removed
    Leftover,    // an entry half built by a controller that has ended: the next writer removes it
};
// "ok", "damaged", "foreign", "unfinished", "leftover".
const char* EntryStateWord(EntryState state);

struct EntryInfo {
    std::string name;
    std::string path;
    EntryState state = EntryState::Foreign;
    std::vector<std::string> problems;  // why it is not Ok, in words
    std::optional<std::int64_t> time;   // from the name
    std::string backupId;               // from the report
    std::string kind;                   // "sqlite", "postgresql", or empty when unknown
    std::uint64_t sizeBytes = 0;        // the backup's bytes (regular files, links not followed)
    std::vector<std::string> hosts;     // the hosts' names, from the report
    std::optional<std::int64_t> holdMs; // released_at_ms - clean_at_ms, from the report
    bool verified = false;              // the report says ok and carries the verification
};

// The name NAME in DIR as ReadEntries reads it (one that does not exist is
// Foreign, "not a directory").
EntryInfo ReadEntry(const std::string& dir, const std::string& name);

// Every name in DIR but the lock file, in name order (so entries by time).
// Throws RepositoryError when DIR cannot be read.
std::vector<EntryInfo> ReadEntries(const std::string& dir);

// One entry for list --json: name, path, state, problems, time (ISO UTC or
// null), backup_id, kind, size_bytes, hosts, hold_ms, verified.
nlohmann::json EntryJson(const EntryInfo& entry);

// Removes under the lock what writers that have ended left: entries half
// built whose builder has ended (OwnedTemp.h), entries half removed
// (DIR/.tmp-..., which only a holder of the lock makes), and inside entries
// the scratch copies of restore checks (verify) that were killed. Returns the paths
// removed; problems gets what could not be removed (the next writer tries
// again).
std::vector<std::string> RemoveLeftovers(const RepositoryLock& lock, std::vector<std::string>& problems);

// Removes the entry NAME under the lock: renamed to DIR/.tmp-forget-NAME,
// the directory fsynced, then everything in it removed. Throws
// RepositoryError.
void RemoveEntry(const RepositoryLock& lock, const std::string& name);

}  // namespace ctl
