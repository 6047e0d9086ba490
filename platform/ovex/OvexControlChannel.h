#pragma once
// The control channel of the task framework: backup commands from another
// process over a Unix domain socket.
//
// Wire format, both directions, integers big-endian:
//
//   offset 0  uint32  magic    0x4442464D ("DBFM")
//   offset 4  uint32  code     request: command code
//                              reply:   0 for success, otherwise an error code
//   offset 8  uint32  length   of the body that follows, at most kOvexMaxFrameBody
//   offset 12 ...     body     request: BER-encoded request message
//                              reply:   BER-encoded response message on success
//                                       (empty for a command without response
//                                       message), UTF-8 error text otherwise
//
// One connection carries any number of request/reply pairs, one at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovexctl {

constexpr std::uint32_t kFrameMagic = 0x4442464Du;
constexpr std::size_t kFrameHeaderSize = 12;
constexpr std::uint32_t kOvexMaxFrameBody = 64u * 1024u;

// Error codes of a reply beyond the task framework's OvexErrorCode values.
enum ChannelError : std::uint32_t {
    kChannelBadMagic = 0x100,     // the frame does not start with the magic
    kChannelTooLarge = 0x101,     // the announced body exceeds kOvexMaxFrameBody
    kChannelTruncated = 0x102,    // the connection ended inside a frame
    kChannelTimeout = 0x103,      // the rest of a frame did not arrive in time
    kChannelRefusedPeer = 0x104,  // the peer's user may not send commands
    kChannelBusy = 0x105,         // too many connections
};

}  // namespace ovexctl
