#include "channel/detail/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ovexctl {
namespace files {

namespace {

std::string Why(const std::string& path, const std::string& reason) { return path + ": " + reason; }

std::string ErrnoWords(int err) {
    char buffer[256];
    // GNU strerror_r returns the text, which need not be in buffer.
    return ::strerror_r(err, buffer, sizeof buffer);
}

}  // namespace

int OpenRegularFile(const std::string& path, Symlinks symlinks, std::string& error) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (symlinks == Symlinks::Refuse) {
        flags |= O_NOFOLLOW;
    }
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        const int err = errno;
        error = Why(path, err == ELOOP && symlinks == Symlinks::Refuse ? "is a symbolic link, refused"
                                                                        : ErrnoWords(err));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        ::close(fd);
        error = Why(path, S_ISREG(st.st_mode) ? ErrnoWords(err) : "not a regular file");
        return -1;
    }
    // Regular files ignore O_NONBLOCK for reads, but whoever reads the
    // descriptor next should see an ordinary one.
    const int fileFlags = ::fcntl(fd, F_GETFL);
    if (fileFlags >= 0) {
        (void)::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
    }
    return fd;
}

bool ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& contents, std::string& error,
                     Symlinks symlinks) {
    const int fd = OpenRegularFile(path, symlinks, error);
    if (fd < 0) {
        return false;
    }
    std::string data;
    char buffer[64 * 1024];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = Why(path, ErrnoWords(errno));
            ::close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        if (data.size() + static_cast<std::size_t>(got) > maxBytes) {
            error = Why(path, "larger than " + std::to_string(maxBytes) + " bytes, refused");
            ::close(fd);
            return false;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    contents = std::move(data);
    return true;
}

}  // namespace files
}  // namespace ovexctl
