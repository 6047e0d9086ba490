/*
 * Opens a path for reading and accepts it only if the opened descriptor turns out to be a regular
 * file, then optionally reads it whole into a string under a size limit. The reader gets its
 * descriptor from the opener, so both apply the same symlink and file type rules. Failures come
 * back as a status whose text starts with the path.
 */
#include "channel/detail/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ovexctl {
namespace files {

namespace {

using dbbackup::Status;

std::string Why(const std::string& path, const std::string& reason) { return path + ": " + reason; }

std::string ErrnoWords(int err) {
    char buffer[256];
    // GNU strerror_r returns the text, which need not be in buffer.
    return ::strerror_r(err, buffer, sizeof buffer);
}

// What a caller may do about a failed open.
dbbackup::StatusCode CodeOf(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return dbbackup::StatusCode::kNotFound;
        case EACCES:
        case EPERM:
            return dbbackup::StatusCode::kPermissionDenied;
        default:
            return dbbackup::StatusCode::kFailed;
    }
}

}  // namespace

dbbackup::Result<int> OpenRegularFile(const std::string& path, Symlinks symlinks) {
    // The type is known only after opening, so the open itself must do no harm: without O_NONBLOCK
    // a FIFO with no writer would block here, and without O_NOCTTY a terminal could become the
    // controlling one.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (symlinks == Symlinks::Refuse) {
        // Covers only the last path component; links among the directories are still followed.
        flags |= O_NOFOLLOW;
    }
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP && symlinks == Symlinks::Refuse) {
            return Status::PermissionDenied(Why(path, "is a symbolic link, refused"));
        }
        return Status(CodeOf(err), Why(path, ErrnoWords(err)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        ::close(fd);
        if (S_ISREG(st.st_mode)) return Status(CodeOf(err), Why(path, ErrnoWords(err)));
        return Status::InvalidArgument(Why(path, "not a regular file"));
    }
    // Regular files ignore O_NONBLOCK for reads, but whoever reads the
    // descriptor next should see an ordinary one.
    const int fileFlags = ::fcntl(fd, F_GETFL);
    if (fileFlags >= 0) {
        (void)::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
    }
    // The caller now owns the descriptor and must close it.
    return fd;
}

dbbackup::Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes, Symlinks symlinks) {
    const dbbackup::Result<int> opened = OpenRegularFile(path, symlinks);
    if (!opened.ok()) return opened.status();
    const int fd = *opened;
    std::string data;
    char buffer[64 * 1024];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The text is built before close, which may change errno.
            const Status failed = Status::Failed(Why(path, ErrnoWords(errno)));
            ::close(fd);
            return failed;
        }
        if (got == 0) {
            break;
        }
        // Checked before appending, so data never exceeds maxBytes. With a limit of 100000, reads
        // of 65536 and 34464 bytes pass; one byte more is refused.
        if (data.size() + static_cast<std::size_t>(got) > maxBytes) {
            ::close(fd);
            return Status::InvalidArgument(Why(path, "larger than " + std::to_string(maxBytes) + " bytes, refused"));
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return data;
}

}  // namespace files
}  // namespace ovexctl
