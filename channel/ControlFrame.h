#pragma once
// The control channel: backup commands from another process over a Unix
// domain socket or TCP with mutual TLS.
//
// Wire format, both directions, integers big-endian:
//
//   offset 0  uint32  magic    0x4442464D ("DBFM")
//   offset 4  uint32  code     request: command code
//                              reply:   0 for success, otherwise an error code
//   offset 8  uint32  length   of the body that follows, at most kMaxFrameBody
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

#include "../base/Status.h"
#include "ChannelExport.h"

namespace ovexctl {

constexpr std::uint32_t kFrameMagic = 0x4442464Du;
constexpr std::size_t kFrameHeaderSize = 12;
constexpr std::uint32_t kMaxFrameBody = 64u * 1024u;

// Error codes of a reply beyond the task framework's OvexErrorCode values.
enum ChannelError : std::uint32_t {
    kChannelBadMagic = 0x100,     // the frame does not start with the magic
    kChannelTooLarge = 0x101,     // the announced body exceeds kMaxFrameBody
    kChannelTruncated = 0x102,    // the connection ended inside a frame
    kChannelTimeout = 0x103,      // the rest of a frame did not arrive in time
    kChannelRefusedPeer = 0x104,  // the peer's user may not send commands
    kChannelBusy = 0x105,         // too many connections
};

// The fixed part of a frame, as read from the wire.
struct FrameHeader {
    std::uint32_t magic = 0;
    std::uint32_t code = 0;
    std::uint32_t length = 0;
};

// Reads a frame header from the first kFrameHeaderSize bytes of data (later
// bytes are not looked at). Returns 0 for a header that may be followed by
// its body, otherwise the reason as a channel error: kChannelTruncated when
// fewer than kFrameHeaderSize bytes are given, kChannelBadMagic, or
// kChannelTooLarge when the length exceeds kMaxFrameBody; error then says
// why. header is filled whenever kFrameHeaderSize bytes were given, so that a
// caller can report what arrived. Allocates nothing but the error text, and
// never more than the header it was given implies.
CHANNEL_EXPORT std::uint32_t ParseFrameHeader(const std::uint8_t* data, std::size_t size,
                                              FrameHeader& header, std::string& error);

// Writes the header of a frame with this code and body length.
CHANNEL_EXPORT void EncodeFrameHeader(std::uint32_t code, std::uint32_t length,
                                      std::uint8_t (&out)[kFrameHeaderSize]);

// Header and body of one frame in one buffer, replacing frame's contents.
// InvalidArgument, with frame left untouched, when the body exceeds
// kMaxFrameBody (so a frame never takes more than
// kFrameHeaderSize + kMaxFrameBody bytes) or is missing.
CHANNEL_EXPORT dbbackup::Status EncodeFrame(std::uint32_t code, const std::uint8_t* body, std::size_t length,
                                            std::vector<std::uint8_t>& frame);

}  // namespace ovexctl
