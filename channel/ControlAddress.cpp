#include "channel/ControlAddress.h"

#include <cctype>

namespace ovexctl {

namespace {

using dbbackup::Status;

constexpr char kTlsScheme[] = "tls://";

// Length of a leading "scheme://", or 0 when text has none.
std::size_t SchemeLength(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.')) {
        ++i;
    }
    if (i == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
    return text.compare(i, 3, "://") == 0 ? i + 3 : 0;
}

// HOST and PORT of the rest of tls://HOST:PORT (text, for messages), an
// IPv6 address in brackets.
Status SplitHostPort(const std::string& text, const std::string& rest, std::string& host, std::string& port) {
    if (!rest.empty() && rest[0] == '[') {
        // In [fd00::5]:7411 the bracket closes at 8, so the host is the 7 characters from 1 and
        // the port starts at 10. An empty host or port passes here; CheckHost and PortNumber
        // refuse it.
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) return Status::InvalidArgument("unclosed '[' in '" + text + "'");
        host = rest.substr(1, close - 1);
        if (close + 1 >= rest.size() || rest[close + 1] != ':') {
            return Status::InvalidArgument("no port in '" + text + "': use tls://[ADDRESS]:PORT");
        }
        port = rest.substr(close + 2);
        return Status::Ok();
    }
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return Status::InvalidArgument("no port in '" + text + "': use tls://HOST:PORT");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    // fd00::5:7411 splits at its last colon but could also be one whole address, so a colon left
    // in the host is refused.
    if (host.find(':') != std::string::npos) {
        return Status::InvalidArgument("IPv6 address without brackets in '" + text + "': use tls://[ADDRESS]:PORT");
    }
    return Status::Ok();
}

Status CheckHost(const std::string& text, const std::string& host) {
    if (host.empty()) return Status::InvalidArgument("no host in '" + text + "'");
    for (char c : host) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '[' || c == ']' || c == '@') {
            return Status::InvalidArgument("bad character in the host of '" + text + "'");
        }
    }
    return Status::Ok();
}

// 1..65535, or 0 as well with allowAnyPort.
dbbackup::Result<std::uint16_t> PortNumber(const std::string& text, const std::string& port, bool allowAnyPort) {
    unsigned long value = 0;
    // At most five digits keep the value within 99999, so stoul cannot overflow; 65536 and above
    // fail the range check.
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
    }
    if (digits) value = std::stoul(port);
    if (!digits || value > 65535 || (value == 0 && !allowAnyPort)) {
        return Status::InvalidArgument("port of '" + text + "' must be a number from 1 to 65535");
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string ControlAddress::Text() const {
    if (kind == Kind::Unix) return path;
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(kTlsScheme) + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool IsTlsAddress(const std::string& text) {
    return text.compare(0, sizeof kTlsScheme - 1, kTlsScheme) == 0;
}

dbbackup::Result<ControlAddress> ParseControlAddress(const std::string& text, bool allowAnyPort) {
    if (text.empty()) return Status::InvalidArgument("empty address");
    if (text.find('\0') != std::string::npos) return Status::InvalidArgument("address contains a NUL byte");
    const std::size_t scheme = SchemeLength(text);
    if (scheme == 0) {
        ControlAddress address;
        address.path = text;
        return address;
    }
    if (!IsTlsAddress(text)) {
        return Status::InvalidArgument("unknown address scheme in '" + text + "': use tls://HOST:PORT or a socket path");
    }
    std::string host;
    std::string port;
    if (Status split = SplitHostPort(text, text.substr(scheme), host, port); !split.ok()) return split;
    if (Status checked = CheckHost(text, host); !checked.ok()) return checked;
    const dbbackup::Result<std::uint16_t> number = PortNumber(text, port, allowAnyPort);
    if (!number.ok()) return number.status();
    ControlAddress address;
    address.kind = ControlAddress::Kind::Tls;
    address.host = host;
    address.port = *number;
    return address;
}

}  // namespace ovexctl
