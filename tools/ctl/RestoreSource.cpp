/*
 * Turns what the operator named into one RestoreSource or a RepositoryError. FindRestoreSource
 * picks the way: LatestEntry walks the repository, NamedEntry checks a single name, and other
 * input stays a path. Both entry lookups read entries from disk, let Unrestorable look for a
 * reason against them, and build the result with FromEntry; a plain path skips these checks and
 * leaves entry, repo and kind empty.
 */
#include "tools/ctl/RestoreSource.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tools/common/FilePaths.h"
#include "tools/ctl/Manifest.h"
#include "tools/ctl/Repository.h"

namespace ctl {

namespace {

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : "; ") + word;
    return text;
}

// The backup inside a whole entry.
std::string BackupOf(const EntryInfo& entry) {
    // A kind other than "postgresql" gets the SQLite name.
    return entry.path + "/" + (entry.kind == "postgresql" ? kPgBackupName : kSqliteBackupName);
}

// Why the entry cannot be restored, or "".
std::string Unrestorable(const EntryInfo& entry) {
    switch (entry.state) {
        case EntryState::Ok: break;
        case EntryState::Damaged: return "damaged: " + Joined(entry.problems);
        case EntryState::Unfinished:
        case EntryState::Leftover: return "not a whole entry: " + Joined(entry.problems);
        case EntryState::Foreign: return "not an entry: " + Joined(entry.problems);
    }
    nlohmann::json manifest;
    std::string why;
    // The parsed manifest is dropped; only whether it can be read counts here.
    if (!ReadManifest(ManifestPath(BackupOf(entry)), manifest, why)) return "its manifest is damaged: " + why;
    return std::string();
}

RestoreSource FromEntry(const EntryInfo& entry, const std::string& repo) {
    RestoreSource source;
    source.backup = BackupOf(entry);
    source.entry = entry.name;
    source.repo = repo;
    source.kind = entry.kind;
    return source;
}

RestoreSource NamedEntry(const std::string& repo, const std::string& name) {
    struct stat st;
    // The name is joined to repo as a path, so a slash or ".." could lead out of the repository;
    // the lock's name is no entry either.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
        name == kLockName) {
        throw RepositoryError("\"" + name + "\" is not the name of an entry of repository " + repo +
                              " (list shows the names)");
    }
    if (::lstat(repo.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw RepositoryError("repository " + repo + " is not a directory");
    }
    if (::lstat((repo + "/" + name).c_str(), &st) != 0) {
        throw RepositoryError("repository " + repo + " has no entry " + name + " (list shows its entries)");
    }
    const EntryInfo entry = ReadEntry(repo, name);
    const std::string why = Unrestorable(entry);
    if (!why.empty()) throw RepositoryError("entry " + name + " of repository " + repo + " is " + why);
    return FromEntry(entry, repo);
}

RestoreSource LatestEntry(const std::string& repo) {
    const std::vector<EntryInfo> entries = ReadEntries(repo);
    std::vector<std::string> passedOver;
    // Walks from the back, taking the last entry for the newest, and stops at the first that
    // passes.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->state == EntryState::Foreign || it->state == EntryState::Unfinished ||
            it->state == EntryState::Leftover) {
            continue;
        }
        std::string why = Unrestorable(*it);
        // Asked only here: an entry that was not verified can still be restored when it is named.
        if (why.empty() && !it->verified) why = "not verified when it was taken";
        if (!why.empty()) {
            passedOver.push_back(it->name + ": " + why);
            continue;
        }
        RestoreSource source = FromEntry(*it, repo);
        source.passedOver = passedOver;
        return source;
    }
    std::string text = "repository " + repo + " has no whole, verified entry to restore";
    if (!passedOver.empty()) text += " (passed over: " + Joined(passedOver) + ")";
    throw RepositoryError(text);
}

}  // namespace

RestoreSource FindRestoreSource(const std::string& named, const std::string& repo, bool repoGiven, bool latest) {
    if (latest) return LatestEntry(repo);
    if (repoGiven) return NamedEntry(repo, named);
    struct stat st;
    if (::lstat(named.c_str(), &st) == 0) {
        std::string path = named;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        // A PostgreSQL backup directory is itself a backup and stays a path.
        if (S_ISDIR(st.st_mode) && !IsPgBackupDirectory(path)) {
            const EntryInfo entry = ReadEntry(tools::DirectoryOf(path), tools::BaseName(path));
            // A directory without an entry time is no entry and stays a path; otherwise NamedEntry
            // reads it again and may refuse it.
            if (entry.time) return NamedEntry(tools::DirectoryOf(path), tools::BaseName(path));
        }
        RestoreSource source;
        source.backup = named;
        return source;
    }
    // An existing path of that name has been preferred by now; only a name without a slash can
    // mean an entry.
    if (!repo.empty() && named.find('/') == std::string::npos) return NamedEntry(repo, named);
    RestoreSource source;
    source.backup = named;
    return source;
}

}  // namespace ctl
