// Database logins from the credentials file or the environment, and the
// framework's part of s_DBUserInfo.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "frameutil/detail/SecureWipe.h"
#include "frameutil/s_DBUserInfo.h"
#include "platform/frameutil/FrameTrace.h"
#include "platform/frameutil/FrameUserInfo.h"

namespace FrameUtil {

s_DBUserInfo::~s_DBUserInfo() {
    // Bytes past the current length may still hold an earlier, longer
    // password: widen to the whole capacity (no reallocation) and wipe it all.
    strPassword.resize(strPassword.capacity());
    detail::WipeText(strPassword);
}

namespace {

// Growable storage for file contents that is wiped whenever it is given
// back, including when it is replaced by a larger block.
class SecretBuffer {
public:
    SecretBuffer() = default;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { Release(); }

    // Makes room for at least capacity bytes; false when out of memory.
    bool Reserve(std::size_t capacity) {
        if (capacity <= m_capacity) return true;
        std::unique_ptr<char[]> larger(new (std::nothrow) char[capacity]);
        if (!larger) return false;
        if (m_size > 0) std::memcpy(larger.get(), m_data.get(), m_size);
        Release();
        m_data = std::move(larger);
        m_capacity = capacity;
        return true;
    }
    char* Data() { return m_data.get(); }
    std::size_t Size() const { return m_size; }
    std::size_t Capacity() const { return m_capacity; }
    void Grow(std::size_t added) { m_size += added; }

private:
    // Wipes and frees the storage; the size is the caller's to keep or reset.
    void Release() {
        if (m_data) detail::WipeBytes(m_data.get(), m_capacity);
        m_data.reset();
        m_capacity = 0;
    }

    std::unique_ptr<char[]> m_data;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

// Clears the text after wiping what it held.
void WipeAndClear(std::string& text) {
    detail::WipeText(text);
    text.clear();
}

std::string ErrorText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

// Reads the whole credentials file after checking what it is; false (with a
// trace line) when it is refused or unreadable. Opened without waiting (a
// FIFO in its place would block the open until a writer came) and without
// following a symbolic link; then only a regular file is read, and only one
// that no one but its owner can read or write, owned by the process's user
// or root: whoever can write the file can change the login.
bool ReadCredentialsFile(const char* path, SecretBuffer& contents) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        Trace("[FrameUtil::FrameGetUserInfo] credentials file %s cannot be opened: %s", path,
              ErrorText(error).c_str());
        return false;
    }
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    if (!ok) {
        const int error = errno;
        Trace("[FrameUtil::FrameGetUserInfo] credentials file %s cannot be opened: %s", path,
              ErrorText(error).c_str());
    } else if (!S_ISREG(info.st_mode)) {
        Trace("[FrameUtil::FrameGetUserInfo] credentials file %s is not a regular file; refused.",
              path);
        ok = false;
    } else if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        Trace("[FrameUtil::FrameGetUserInfo] credentials file %s is readable by group or "
              "others; refused.",
              path);
        ok = false;
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Trace("[FrameUtil::FrameGetUserInfo] credentials file %s is writable by group or "
              "others; refused.",
              path);
        ok = false;
    } else if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        Trace("[FrameUtil::FrameGetUserInfo] credentials file %s belongs to user %d, neither "
              "this process's user nor root; refused.",
              path, static_cast<int>(info.st_uid));
        ok = false;
    }

    if (ok) ok = contents.Reserve(static_cast<std::size_t>(info.st_size) + 1);
    while (ok) {
        if (contents.Size() == contents.Capacity() && !contents.Reserve(contents.Capacity() * 2)) {
            ok = false;
            break;
        }
        const ssize_t n = ::read(fd, contents.Data() + contents.Size(),
                                 contents.Capacity() - contents.Size());
        if (n > 0) {
            contents.Grow(static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int error = errno;
            Trace("[FrameUtil::FrameGetUserInfo] credentials file %s cannot be read: %s", path,
                  ErrorText(error).c_str());
            ok = false;
        }
    }
    ::close(fd);
    return ok;
}

bool IsBlank(const char* begin, const char* end) {
    for (const char* p = begin; p != end; ++p) {
        if (*p != ' ' && *p != '\t') return false;
    }
    return true;
}

// Looks the database up in "database:user:password" lines; the first match
// wins. Malformed lines are reported by number only, never by content.
bool FindInCredentials(const char* path, const char* data, std::size_t size,
                       const std::string& strDbName, std::string& strUser,
                       std::string& strPassword) {
    const char* const end = data + size;
    std::size_t lineNumber = 0;
    for (const char* line = data; line < end;) {
        ++lineNumber;
        const char* newline = static_cast<const char*>(std::memchr(line, '\n', end - line));
        const char* next = newline != nullptr ? newline + 1 : end;
        const char* lineEnd = newline != nullptr ? newline : end;
        if (lineEnd > line && lineEnd[-1] == '\r') --lineEnd;

        if (!IsBlank(line, lineEnd) && *line != '#') {
            const char* first = static_cast<const char*>(std::memchr(line, ':', lineEnd - line));
            const char* second =
                first == nullptr
                    ? nullptr
                    : static_cast<const char*>(std::memchr(first + 1, ':', lineEnd - first - 1));
            if (second == nullptr) {
                Trace("[FrameUtil::FrameGetUserInfo] credentials file %s line %zu is not "
                      "database:user:password; skipped.",
                      path, lineNumber);
            } else if (static_cast<std::size_t>(first - line) == strDbName.size() &&
                       std::memcmp(line, strDbName.data(), strDbName.size()) == 0) {
                strUser.assign(first + 1, second);
                strPassword.assign(second + 1, lineEnd);
                return true;
            }
        }
        line = next;
    }
    return false;
}

bool IsEnvironmentName(const std::string& name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool FindInEnvironment(const std::string& strDbName, std::string& strUser,
                       std::string& strPassword) {
    if (!IsEnvironmentName(strDbName)) return false;
    // Either variable makes the database known; the other one then stays empty.
    const char* user = std::getenv(("DBBACKUP_DB_USER_" + strDbName).c_str());
    const char* password = std::getenv(("DBBACKUP_DB_PASSWORD_" + strDbName).c_str());
    if (user == nullptr && password == nullptr) return false;
    if (user != nullptr) strUser.assign(user);
    if (password != nullptr) strPassword.assign(password);
    return true;
}

}  // namespace

bool LookupUserInfo(const std::string& strDbName, std::string& strUser,
                    std::string& strPassword) {
    strUser.clear();
    WipeAndClear(strPassword);

    const char* path = std::getenv("DBBACKUP_CREDENTIALS_FILE");
    if (path != nullptr && *path != '\0') {
        SecretBuffer contents;
        if (ReadCredentialsFile(path, contents) &&
            FindInCredentials(path, contents.Data(), contents.Size(), strDbName, strUser,
                              strPassword)) {
            return true;
        }
    }
    return FindInEnvironment(strDbName, strUser, strPassword);
}

}  // namespace FrameUtil
