#include "channel/ControlAddress.h"

#include <cctype>

namespace ovexctl {

namespace {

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

}  // namespace

std::string ControlAddress::Text() const {
    if (kind == Kind::Unix) return path;
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(kTlsScheme) + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool IsTlsAddress(const std::string& text) {
    return text.compare(0, sizeof kTlsScheme - 1, kTlsScheme) == 0;
}

bool ParseControlAddress(const std::string& text, ControlAddress& address, std::string& error,
                         bool allowAnyPort) {
    if (text.empty()) {
        error = "empty address";
        return false;
    }
    if (text.find('\0') != std::string::npos) {
        error = "address contains a NUL byte";
        return false;
    }
    const std::size_t scheme = SchemeLength(text);
    if (scheme == 0) {
        address = ControlAddress{};
        address.path = text;
        error.clear();
        return true;
    }
    if (!IsTlsAddress(text)) {
        error = "unknown address scheme in '" + text + "': use tls://HOST:PORT or a socket path";
        return false;
    }
    const std::string rest = text.substr(scheme);
    std::string host;
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            error = "unclosed '[' in '" + text + "'";
            return false;
        }
        host = rest.substr(1, close - 1);
        if (close + 1 >= rest.size() || rest[close + 1] != ':') {
            error = "no port in '" + text + "': use tls://[ADDRESS]:PORT";
            return false;
        }
        port = rest.substr(close + 2);
    } else {
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string::npos) {
            error = "no port in '" + text + "': use tls://HOST:PORT";
            return false;
        }
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string::npos) {
            error = "IPv6 address without brackets in '" + text + "': use tls://[ADDRESS]:PORT";
            return false;
        }
    }
    if (host.empty()) {
        error = "no host in '" + text + "'";
        return false;
    }
    for (char c : host) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '[' || c == ']' || c == '@') {
            error = "bad character in the host of '" + text + "'";
            return false;
        }
    }
    unsigned long value = 0;
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
    }
    if (digits) value = std::stoul(port);
    if (!digits || value > 65535 || (value == 0 && !allowAnyPort)) {
        error = "port of '" + text + "' must be a number from 1 to 65535";
        return false;
    }
    address = ControlAddress{};
    address.kind = ControlAddress::Kind::Tls;
    address.host = host;
    address.port = static_cast<std::uint16_t>(value);
    error.clear();
    return true;
}

}  // namespace ovexctl
