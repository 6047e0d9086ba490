#include "tools/common/HostsFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace tools {

namespace {

// Blanks: spaces, tabs and the carriage return of a file written on Windows.
std::string Trim(const std::string& text) {
    const char* const kBlanks = " \t\r";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return std::string();
    const std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

std::vector<HostsEntry> ParseHostsText(const std::string& text, const std::string& origin) {
    std::vector<HostsEntry> entries;
    std::set<std::string> names;
    int number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;

        auto fail = [&](const std::string& what) {
            throw HostsFileError(origin + ":" + std::to_string(number) + ": " + what);
        };
        const std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        if (line.find('\0') != std::string::npos) fail("a NUL byte in the line");
        const std::size_t eq = trimmed.find('=');
        if (eq == std::string::npos) fail("no '=' between name and address in '" + trimmed + "'");
        HostsEntry entry{Trim(trimmed.substr(0, eq)), Trim(trimmed.substr(eq + 1)), number};
        if (entry.name.empty()) fail("no name before '='");
        for (char c : entry.name) {
            if (!IsNameChar(c)) {
                fail("the name '" + entry.name + "' may hold only letters, digits, '.', '_' and '-'");
            }
        }
        if (entry.address.empty()) fail("no address after '=' for " + entry.name);
        if (!names.insert(entry.name).second) fail("the name " + entry.name + " is given twice");
        entries.push_back(entry);
    }
    return entries;
}

std::vector<HostsEntry> ReadHostsFile(const std::string& path) {
    auto fail = [&path](int err) {
        return HostsFileError("cannot read the hosts file " + path + ": " + std::strerror(err));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fail(errno);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw fail(err);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ParseHostsText(text, path);
}

std::string DefaultHostsFile() {
    const char* value = std::getenv(kHostsFileVariable);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace tools
