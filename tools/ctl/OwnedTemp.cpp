#include "tools/ctl/OwnedTemp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>

#include "tools/common/FilePaths.h"

namespace ctl {

using tools::DirectoryOf;

namespace {

constexpr char kFileTag[] = "copy-";
constexpr char kDirectoryTag[] = "partial-";
constexpr char kRestoreTag[] = "restore-";
// What SQLite may create beside a database file.
constexpr const char* kSqliteCompanions[] = {"-wal", "-shm", "-journal"};

bool AllDigits(const std::string& text) {
    if (text.empty() || text.size() > 18) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool AllHex(const std::string& text) {
    if (text.size() < 6 || text.size() > 32) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

const char* TagOf(TempKind kind, TempUse use) {
    if (use == TempUse::Restore) return kRestoreTag;
    return kind == TempKind::File ? kFileTag : kDirectoryTag;
}

// What a name beside the out path is, by its name alone.
struct Parsed {
    bool ours = false;
    // The kind its tag stands for; a restore's may be either.
    std::optional<TempKind> kind;
    TempUse use = TempUse::Backup;
    long pid = 0;
    std::size_t companionLength = 0;  // for SQLite's files beside a copy: the length of "-wal" and so on
};

// name after ".NAME.": "copy-PID-HEX[-wal|-shm|-journal]",
// "partial-PID-HEX" or "restore-PID-HEX".
Parsed Parse(const std::string& rest) {
    Parsed parsed;
    std::string body;
    if (rest.rfind(kFileTag, 0) == 0) {
        parsed.kind = TempKind::File;
        body = rest.substr(std::strlen(kFileTag));
    } else if (rest.rfind(kDirectoryTag, 0) == 0) {
        parsed.kind = TempKind::Directory;
        body = rest.substr(std::strlen(kDirectoryTag));
    } else if (rest.rfind(kRestoreTag, 0) == 0) {
        parsed.use = TempUse::Restore;
        body = rest.substr(std::strlen(kRestoreTag));
    } else {
        return parsed;
    }
    const std::string::size_type dash = body.find('-');
    if (dash == std::string::npos || !AllDigits(body.substr(0, dash))) return parsed;
    std::string random = body.substr(dash + 1);
    if (parsed.kind == TempKind::File) {
        for (const char* suffix : kSqliteCompanions) {
            const std::size_t length = std::strlen(suffix);
            if (random.size() > length && random.compare(random.size() - length, length, suffix) == 0) {
                parsed.companionLength = length;
                random.resize(random.size() - length);
                break;
            }
        }
    }
    if (!AllHex(random)) return parsed;
    parsed.pid = std::stol(body.substr(0, dash));
    parsed.ours = true;
    return parsed;
}

// Removes a file and SQLite's files beside it, or a directory with its
// contents. False with error set on failure (a missing name is no failure).
bool RemovePath(const std::string& path, TempKind kind, std::string& error) {
    std::error_code failed;
    if (kind == TempKind::Directory) {
        std::filesystem::remove_all(path, failed);
    } else {
        for (const char* suffix : kSqliteCompanions) {
            if (::unlink((path + suffix).c_str()) != 0 && errno != ENOENT && !failed) {
                failed = std::error_code(errno, std::generic_category());
            }
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && !failed) {
            failed = std::error_code(errno, std::generic_category());
        }
    }
    if (!failed) return true;
    error = "cannot remove " + path + ": " + failed.message();
    return false;
}

bool SameObject(const std::string& path, dev_t device, ino_t inode) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// Opens what path names without following a link or waiting, and checks
// that it is of the kind its name says (either, when its name allows both;
// kind then tells which) and, with mineOnly, that it belongs to this user.
// -1 when it is not ours to touch.
int OpenIfOurs(const std::string& path, std::optional<TempKind>& kind, struct stat& st, bool mineOnly = true) {
    const int flags =
        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (kind == TempKind::Directory ? O_DIRECTORY : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return -1;
    bool kindOk = ::fstat(fd, &st) == 0;
    if (kindOk && !kind) {
        if (S_ISDIR(st.st_mode)) kind = TempKind::Directory;
        if (S_ISREG(st.st_mode)) kind = TempKind::File;
    }
    kindOk = kindOk && kind && (*kind == TempKind::Directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
    if (!kindOk || (mineOnly && st.st_uid != ::geteuid())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Removes the leftovers among names in dir whose creator has ended; each
// name's ".NAME." is its first lead characters.
struct Candidate {
    std::string name;
    std::size_t lead;
};

std::vector<std::string> RemoveCandidates(const std::string& dir, const std::vector<Candidate>& names,
                                          std::vector<std::string>& problems) {
    std::vector<std::string> removed;
    std::vector<std::string> companions;
    for (const Candidate& candidate : names) {
        Parsed parsed = Parse(candidate.name.substr(candidate.lead));
        if (!parsed.ours) continue;
        const std::string path = dir + "/" + candidate.name;
        if (parsed.companionLength > 0) {
            companions.push_back(candidate.name.substr(0, candidate.name.size() - parsed.companionLength));
            companions.push_back(candidate.name);
            continue;
        }
        struct stat st {};
        const int fd = OpenIfOurs(path, parsed.kind, st);
        if (fd < 0) continue;
        // Taken: its owner still runs. Free: its owner has ended; holding the
        // lock keeps another clean-up from doing the same meanwhile.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && SameObject(path, st.st_dev, st.st_ino)) {
            std::string error;
            if (RemovePath(path, *parsed.kind, error)) {
                removed.push_back(path);
            } else {
                problems.push_back(error);
            }
        }
        ::close(fd);
    }
    // SQLite's files of a copy that is gone: nobody can be using them.
    for (std::size_t i = 0; i + 1 < companions.size(); i += 2) {
        struct stat st {};
        if (::lstat((dir + "/" + companions[i]).c_str(), &st) == 0 || errno != ENOENT) continue;
        const std::string path = dir + "/" + companions[i + 1];
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::unlink(path.c_str()) == 0) {
            removed.push_back(path);
        } else if (errno != ENOENT) {
            problems.push_back("cannot remove " + path + ": " + std::strerror(errno));
        }
    }
    return removed;
}

// Every name in dir, "." and ".." aside.
std::vector<std::string> NamesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

// Where ".NAME." of a name made by Create ends; 0 when it is no such name.
std::size_t LeadOf(const std::string& name) {
    if (name.size() < 4 || name[0] != '.') return 0;
    const std::string::size_type dot = name.rfind('.');
    if (dot == std::string::npos || dot < 2) return 0;
    return dot + 1;
}

}  // namespace

OwnedTemp::OwnedTemp(std::string path, TempKind kind, int fd, dev_t device, ino_t inode)
    : m_path(std::move(path)), m_kind(kind), m_fd(fd), m_device(device), m_inode(inode) {}

OwnedTemp::~OwnedTemp() {
    ::close(m_fd);
}

std::unique_ptr<OwnedTemp> OwnedTemp::Create(const std::string& outPath, TempKind kind, std::string& error,
                                             TempUse use) {
    const std::string prefix = DirectoryOf(outPath) + "/." + tools::BaseName(outPath) + "." + TagOf(kind, use) +
                               std::to_string(static_cast<long>(::getpid())) + "-";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%06x%06x", random() & 0xffffff, random() & 0xffffff);
        const std::string path = prefix + suffix;
        int fd = -1;
        if (kind == TempKind::File) {
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } else if (::mkdir(path.c_str(), 0700) == 0) {
            fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                ::rmdir(path.c_str());
                errno = err;
            }
        }
        if (fd < 0) {
            if (errno == EEXIST) continue;
            error = "cannot create " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        // Between the creation and the lock another controller's clean-up
        // may hold it (taking it for a leftover), or a list may ask whether
        // it is held: both hold it only for a moment, so the lock is waited
        // for. Once it is taken, a clean-up may have removed it meanwhile:
        // then another name is tried.
        struct stat st {};
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0 || ::fstat(fd, &st) != 0) {
            error = "cannot lock " + path + ": " + std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        if (!SameObject(path, st.st_dev, st.st_ino)) {
            ::close(fd);
            continue;
        }
        return std::unique_ptr<OwnedTemp>(new OwnedTemp(path, kind, fd, st.st_dev, st.st_ino));
    }
    error = "cannot find a free temporary name beside " + outPath;
    return nullptr;
}

bool OwnedTemp::Remove(std::string& error) {
    if (!SameObject(m_path, m_device, m_inode)) return true;
    return RemovePath(m_path, m_kind, error);
}

std::vector<std::string> RemoveLeftovers(const std::string& outPath, std::vector<std::string>& problems) {
    const std::string lead = "." + tools::BaseName(outPath) + ".";
    std::vector<Candidate> candidates;
    for (const std::string& name : NamesIn(DirectoryOf(outPath))) {
        if (name.size() > lead.size() && name.compare(0, lead.size(), lead) == 0) {
            candidates.push_back({name, lead.size()});
        }
    }
    return RemoveCandidates(DirectoryOf(outPath), candidates, problems);
}

std::vector<std::string> RemoveLeftoversIn(const std::string& dir, std::vector<std::string>& problems) {
    std::vector<Candidate> candidates;
    for (const std::string& name : NamesIn(dir)) {
        const std::size_t lead = LeadOf(name);
        if (lead > 0) candidates.push_back({name, lead});
    }
    return RemoveCandidates(dir, candidates, problems);
}

std::optional<TempName> ParseTempName(const std::string& name) {
    const std::size_t lead = LeadOf(name);
    if (lead == 0) return std::nullopt;
    const Parsed parsed = Parse(name.substr(lead));
    if (!parsed.ours || parsed.companionLength > 0) return std::nullopt;
    return TempName{name.substr(1, lead - 2), parsed.pid, parsed.use};
}

TempOwner OwnerOf(const std::string& path) {
    const std::string name = tools::BaseName(path);
    const std::size_t lead = LeadOf(name);
    Parsed parsed = lead > 0 ? Parse(name.substr(lead)) : Parsed{};
    if (!parsed.ours || parsed.companionLength > 0) return TempOwner::Unknown;
    struct stat st {};
    const int fd = OpenIfOurs(path, parsed.kind, st, false);
    if (fd < 0) return TempOwner::Unknown;
    TempOwner owner = TempOwner::Unknown;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        owner = TempOwner::Ended;
    } else if (errno == EWOULDBLOCK) {
        owner = TempOwner::Running;
    }
    ::close(fd);
    return owner;
}

}  // namespace ctl
