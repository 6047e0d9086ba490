#pragma once
// Files that an operator names (a hosts file, a certificate, a CA bundle, a
// backup or its manifest), opened so that a wrong name can neither hang nor
// exhaust the process: with O_NONBLOCK (a FIFO never blocks the open) and
// O_CLOEXEC, refused unless it is a regular file, and read only up to a
// bound. Internal to the channel library and the tools.
#include <cstddef>
#include <string>

#include "../../base/Status.h"
#include "../ChannelExport.h"

namespace ovexctl {
namespace files {

// What a hosts file or a certificate bundle may weigh at most.
constexpr std::size_t kMaxOperatorFileBytes = 4u * 1024u * 1024u;

enum class Symlinks { Follow, Refuse };

// Opens path read-only as described above: the descriptor (O_CLOEXEC,
// blocking mode restored), which the caller closes. With Symlinks::Refuse a
// symbolic link as the last component is refused. Otherwise a status
// "PATH: REASON": NotFound when nothing is there, PermissionDenied when it
// may not be read or is a refused symbolic link, InvalidArgument when it is
// not a regular file, Failed for the rest.
CHANNEL_EXPORT dbbackup::Result<int> OpenRegularFile(const std::string& path, Symlinks symlinks);

// The whole of the regular file path. Refused as OpenRegularFile says, and
// (InvalidArgument) when it holds more than maxBytes, or (Failed) when a
// read fails; the message is "PATH: REASON".
CHANNEL_EXPORT dbbackup::Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes,
                                                             Symlinks symlinks = Symlinks::Follow);

}  // namespace files
}  // namespace ovexctl
