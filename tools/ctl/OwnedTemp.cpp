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
#include <random>

#include "tools/common/FilePaths.h"

namespace ctl {

using tools::DirectoryOf;

namespace {

constexpr char kFileTag[] = "copy-";
constexpr char kDirectoryTag[] = "partial-";
// What SQLite may create beside a database file.
constexpr const char* kSqliteCompanions[] = {"-wal", "-shm", "-journal"};

bool AllDigits(const std::string& text) {
    if (text.empty()) return false;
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

// What a name beside the out path is, by its name alone.
struct Parsed {
    bool ours = false;
    TempKind kind = TempKind::File;
    std::string companionOf;  // for SQLite's files: the copy's name; else empty
};

// name after ".NAME.": "copy-PID-HEX[-wal|-shm|-journal]" or
// "partial-PID-HEX".
Parsed Parse(const std::string& rest) {
    Parsed parsed;
    std::string body;
    if (rest.rfind(kFileTag, 0) == 0) {
        parsed.kind = TempKind::File;
        body = rest.substr(std::strlen(kFileTag));
    } else if (rest.rfind(kDirectoryTag, 0) == 0) {
        parsed.kind = TempKind::Directory;
        body = rest.substr(std::strlen(kDirectoryTag));
    } else {
        return parsed;
    }
    const std::string::size_type dash = body.find('-');
    if (dash == std::string::npos || !AllDigits(body.substr(0, dash))) return parsed;
    std::string random = body.substr(dash + 1);
    std::string companion;
    if (parsed.kind == TempKind::File) {
        for (const char* suffix : kSqliteCompanions) {
            const std::size_t length = std::strlen(suffix);
            if (random.size() > length && random.compare(random.size() - length, length, suffix) == 0) {
                companion = suffix;
                random.resize(random.size() - length);
                break;
            }
        }
    }
    if (!AllHex(random)) return parsed;
    parsed.ours = true;
    if (!companion.empty()) parsed.companionOf = rest.substr(0, rest.size() - companion.size());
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
// that it is of the kind its name says and belongs to this user. -1 when
// it is not ours to touch.
int OpenIfOurs(const std::string& path, TempKind kind, struct stat& st) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (kind == TempKind::Directory ? O_DIRECTORY : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return -1;
    const bool kindOk = ::fstat(fd, &st) == 0 &&
                        (kind == TempKind::Directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
    if (!kindOk || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

OwnedTemp::OwnedTemp(std::string path, TempKind kind, int fd, dev_t device, ino_t inode)
    : m_path(std::move(path)), m_kind(kind), m_fd(fd), m_device(device), m_inode(inode) {}

OwnedTemp::~OwnedTemp() {
    ::close(m_fd);
}

std::unique_ptr<OwnedTemp> OwnedTemp::Create(const std::string& outPath, TempKind kind, std::string& error) {
    const std::string prefix = DirectoryOf(outPath) + "/." + tools::BaseName(outPath) + "." +
                               (kind == TempKind::File ? kFileTag : kDirectoryTag) +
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
        struct stat st {};
        // Another controller's clean-up may have taken it for a leftover in
        // the moment between the creation and the lock: then it is gone.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0) {
            error = "cannot lock " + path + ": " + std::strerror(errno);
            ::close(fd);
            return nullptr;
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
    std::vector<std::string> removed;
    const std::string dir = DirectoryOf(outPath);
    const std::string lead = "." + tools::BaseName(outPath) + ".";
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            if (name.size() > lead.size() && name.compare(0, lead.size(), lead) == 0) names.push_back(name);
        }
        ::closedir(d);
    }
    std::vector<std::string> companions;
    for (const std::string& name : names) {
        const Parsed parsed = Parse(name.substr(lead.size()));
        if (!parsed.ours) continue;
        const std::string path = dir + "/" + name;
        if (!parsed.companionOf.empty()) {
            companions.push_back(name);
            continue;
        }
        struct stat st {};
        const int fd = OpenIfOurs(path, parsed.kind, st);
        if (fd < 0) continue;
        // Taken: its owner still runs. Free: its owner has ended; holding the
        // lock keeps another clean-up from doing the same meanwhile.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && SameObject(path, st.st_dev, st.st_ino)) {
            std::string error;
            if (RemovePath(path, parsed.kind, error)) {
                removed.push_back(path);
            } else {
                problems.push_back(error);
            }
        }
        ::close(fd);
    }
    // SQLite's files of a copy that is gone: nobody can be using them.
    for (const std::string& name : companions) {
        const Parsed parsed = Parse(name.substr(lead.size()));
        struct stat st {};
        if (::lstat((dir + "/" + lead + parsed.companionOf).c_str(), &st) == 0 || errno != ENOENT) continue;
        const std::string path = dir + "/" + name;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::unlink(path.c_str()) == 0) {
            removed.push_back(path);
        } else if (errno != ENOENT) {
            problems.push_back("cannot remove " + path + ": " + std::strerror(errno));
        }
    }
    return removed;
}

}  // namespace ctl
