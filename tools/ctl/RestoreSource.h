#pragma once
// What `restore` restores: a backup named by its path, or an entry of a
// repository of backups (Repository.h) named as list shows it, or the
// newest entry that can be restored.
//
// Like every reader of a repository, finding an entry takes no lock: a
// whole entry is there or not (writers build entries under a temporary
// name). An entry that is not whole (damaged, being built or removed, not
// an entry at all) or whose manifest cannot be read is refused with the
// reason.
#include <string>
#include <vector>

namespace ctl {

struct RestoreSource {
    std::string backup;  // the backup: a file (SQLite) or a directory (PostgreSQL)
    std::string entry;   // the entry's name; empty for a backup named by its path
    std::string repo;    // the entry's repository
    std::string kind;    // the entry's kind: "sqlite" or "postgresql"; empty for a path
    // With latest: the newer entries that were passed over, "NAME: why".
    std::vector<std::string> passedOver;
};

// Finds the backup restore is asked for. repo is the repository (--repo,
// or DBBACKUPCTL_REPO) or empty; repoGiven says it came from --repo.
//  - latest (named empty): the newest entry of repo that is whole and was
//    verified when it was taken (the one forget always keeps); newer
//    entries that are damaged or were not verified are passed over and
//    named; names that are not entries and entries being built (or left
//    half built) are not backups and are left out.
//  - named with repoGiven: the entry of repo with that name.
//  - otherwise a path that exists is that backup, except a directory that
//    is itself an entry of a repository (DIR/NAME, as list --json gives its
//    path), which is that entry; a plain name that is no path is an entry
//    of repo when there is one; anything else is returned as a path, for
//    the restore to say what is wrong with it.
// Throws RepositoryError with the reason when no restorable entry is
// named or found.
RestoreSource FindRestoreSource(const std::string& named, const std::string& repo, bool repoGiven, bool latest);

}  // namespace ctl
