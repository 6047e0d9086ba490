#pragma once
// Files that an operator names (a hosts file, a certificate, a CA bundle, a
// backup or its manifest), opened so that a wrong name can neither hang nor
// exhaust the process: with O_NONBLOCK (a FIFO never blocks the open) and
// O_CLOEXEC, refused unless it is a regular file, and read only up to a
// bound. Internal to the channel library and the tools.
#include <cstddef>
#include <string>

#include "../ChannelExport.h"

namespace ovexctl {
namespace files {

// What a hosts file or a certificate bundle may weigh at most.
constexpr std::size_t kMaxOperatorFileBytes = 4u * 1024u * 1024u;

enum class Symlinks { Follow, Refuse };

// Opens path read-only as described above and returns the descriptor
// (O_CLOEXEC, blocking mode restored), or -1 with error set to
// "PATH: REASON". With Symlinks::Refuse a symbolic link as the last
// component is refused. The caller closes the descriptor.
CHANNEL_EXPORT int OpenRegularFile(const std::string& path, Symlinks symlinks, std::string& error);

// Reads the whole of the regular file path into contents. Refused (false,
// error "PATH: REASON", contents untouched) when it cannot be opened, is not
// a regular file or holds more than maxBytes.
CHANNEL_EXPORT bool ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& contents, std::string& error,
                                    Symlinks symlinks = Symlinks::Follow);

}  // namespace files
}  // namespace ovexctl
