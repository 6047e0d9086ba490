#include "tools/common/HostsFile.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

#include "channel/ControlAddress.h"
#include "channel/detail/RegularFile.h"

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

std::string AddressKey(const std::string& address) {
    // An address that does not parse is refused where it is used; as a key
    // it stands for itself.
    dbbackup::Result<ovexctl::ControlAddress> read = ovexctl::ParseControlAddress(address);
    if (!read.ok()) return address;
    ovexctl::ControlAddress parsed = std::move(read).value();
    if (parsed.kind == ovexctl::ControlAddress::Kind::Tls) {
        for (char& c : parsed.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return parsed.Text();
    }
    // A socket path, spelt without repeated slashes and "." components; ".."
    // stays, since it may cross a symbolic link.
    const std::string& path = parsed.path;
    std::string key = path[0] == '/' ? "/" : "";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!key.empty() && key.back() != '/') key += '/';
            key += part;
        }
        start = end + 1;
    }
    return key.empty() ? "." : key;
}

std::vector<HostsEntry> ParseHostsText(const std::string& text, const std::string& origin) {
    std::vector<HostsEntry> entries;
    std::set<std::string> names;
    std::map<std::string, HostsEntry> byAddress;  // AddressKey to the first entry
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
        // Two names for one host would send it every command twice.
        const auto first = byAddress.emplace(AddressKey(entry.address), entry);
        if (!first.second) {
            const HostsEntry& other = first.first->second;
            fail("the address of " + entry.name + " (" + entry.address + ") is the one of " + other.name +
                 " on line " + std::to_string(other.line) + " (" + other.address + "); a host may be named once");
        }
        entries.push_back(entry);
    }
    return entries;
}

std::vector<HostsEntry> ReadHostsFile(const std::string& path) {
    // Opened without blocking (a FIFO), a regular file only, and bounded
    // (a device such as /dev/zero never ends).
    const dbbackup::Result<std::string> text =
        ovexctl::files::ReadRegularFile(path, ovexctl::files::kMaxOperatorFileBytes);
    if (!text.ok()) throw HostsFileError("cannot read the hosts file " + text.status().message());
    return ParseHostsText(*text, path);
}

std::string DefaultHostsFile() {
    const char* value = std::getenv(kHostsFileVariable);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace tools
