/*
 * Plugs closed standard descriptors with /dev/null and, once the work is done, turns a failed
 * flush or an earlier write error into the exit code.
 */
#include "tools/common/Output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tools {

void GuardStandardStreams() {
    // Ascending order matters: open returns the lowest free descriptor, so it normally lands on fd
    // itself.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDONLY);
        if (opened < 0) continue;
        if (opened != fd) {
            (void)::dup2(opened, fd);
            ::close(opened);
        }
    }
}

int SettleOutput(int code, std::FILE* out, std::FILE* err, const std::string& program, const std::string& what) {
    errno = 0;
    const bool flushed = std::fflush(out) == 0;
    // An earlier write error may leave only the stream's flag, so the message then gives no
    // reason.
    const int flushErrno = flushed ? 0 : errno;
    if (flushed && std::ferror(out) == 0) return code;
    std::clearerr(out);
    const std::string reason = flushErrno != 0 ? std::string(": ") + std::strerror(flushErrno) : std::string();
    const int settled = code == 0 ? kOutputNotWrittenExitCode : code;
    std::fprintf(err, "%s: %s could not be written to stdout%s; what was done stands (exit %d)\n", program.c_str(),
                 what.c_str(), reason.c_str(), settled);
    std::fflush(err);
    return settled;
}

}  // namespace tools
