#pragma once
// Addresses of the control channel: a Unix domain socket path, or
// tls://HOST:PORT for TCP with mutual TLS (there is no plaintext TCP).
//
//   /run/dbbackup/host1.sock      Unix socket (any text without a scheme)
//   tls://backup-host1:7411       TLS over TCP, host by name
//   tls://10.0.0.5:7411           ... by IPv4 address
//   tls://[fd00::5]:7411          ... by IPv6 address, in brackets
//
// Text that starts with a scheme ("letters://") other than tls:// is
// refused rather than taken as a path, so that tcp://... never silently
// becomes a file name; write ./tcp://x for such a path.
#include <cstdint>
#include <string>

#include "../base/Status.h"
#include "ChannelExport.h"

namespace ovexctl {

struct ControlAddress {
    enum class Kind { Unix, Tls };
    Kind kind = Kind::Unix;
    std::string path;        // Unix: the socket path
    std::string host;        // Tls: name or address, without brackets
    std::uint16_t port = 0;  // Tls

    // The address as text again (tls://HOST:PORT with brackets for IPv6).
    CHANNEL_EXPORT std::string Text() const;
};

// Parses text into an address. allowAnyPort lets port 0 through (a server
// that asks the system for a free port); a client needs a real port.
// InvalidArgument, saying what is wrong, for an empty text, an unknown
// scheme, a TLS address without host or port, a port that is not a number
// in 1..65535, or a bracketed host that is not closed.
CHANNEL_EXPORT dbbackup::Result<ControlAddress> ParseControlAddress(const std::string& text,
                                                                    bool allowAnyPort = false);

// True for text that names a TLS address (starts with tls://), whether or
// not the rest is well formed.
CHANNEL_EXPORT bool IsTlsAddress(const std::string& text);

}  // namespace ovexctl
