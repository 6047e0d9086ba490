/*
 * Translates between frames and raw bytes and does no socket work itself. On the way in,
 * ParseFrameHeader decodes the header and decides whether its body may follow; on the way out,
 * EncodeFrame checks the body, has EncodeFrameHeader write the header and appends the body. No
 * state is kept between calls.
 */
#include <cstdio>

#include "channel/ControlFrame.h"

namespace ovexctl {

namespace {

std::uint32_t ReadBigEndian32(const std::uint8_t* p) {
    // Each byte is widened before the shift; a plain uint8_t would promote to int, where 0x80 <<
    // 24 does not fit. Bytes 00 01 00 00 give 65536.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void WriteBigEndian32(std::uint32_t value, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

}  // namespace

std::uint32_t ParseFrameHeader(const std::uint8_t* data, std::size_t size, FrameHeader& header,
                               std::string& error) {
    char text[128];
    if (data == nullptr || size < kFrameHeaderSize) {
        std::snprintf(text, sizeof text, "frame header needs %zu bytes, got %zu", kFrameHeaderSize,
                      data == nullptr ? std::size_t{0} : size);
        error = text;
        return kChannelTruncated;
    }
    header.magic = ReadBigEndian32(data);
    header.code = ReadBigEndian32(data + 4);
    header.length = ReadBigEndian32(data + 8);
    // Tested before the length, which means nothing when the stream is out of step.
    if (header.magic != kFrameMagic) {
        std::snprintf(text, sizeof text, "frame starts with 0x%08x instead of the magic 0x%08x",
                      static_cast<unsigned>(header.magic), static_cast<unsigned>(kFrameMagic));
        error = text;
        return kChannelBadMagic;
    }
    // The limit itself passes: 65536 is accepted, 65537 refused.
    if (header.length > kMaxFrameBody) {
        std::snprintf(text, sizeof text, "frame announces a body of %u bytes, the limit is %u",
                      static_cast<unsigned>(header.length), static_cast<unsigned>(kMaxFrameBody));
        error = text;
        return kChannelTooLarge;
    }
    error.clear();
    return 0;
}

// Does not check length; the caller keeps it within kMaxFrameBody.
void EncodeFrameHeader(std::uint32_t code, std::uint32_t length, std::uint8_t (&out)[kFrameHeaderSize]) {
    WriteBigEndian32(kFrameMagic, out);
    WriteBigEndian32(code, out + 4);
    WriteBigEndian32(length, out + 8);
}

dbbackup::Status EncodeFrame(std::uint32_t code, const std::uint8_t* body, std::size_t length,
                             std::vector<std::uint8_t>& frame) {
    // Compared as size_t, so the cast to 32 bits below cannot drop high bits.
    if (length > kMaxFrameBody) {
        char text[128];
        std::snprintf(text, sizeof text, "a body of %zu bytes exceeds the frame limit of %u", length,
                      static_cast<unsigned>(kMaxFrameBody));
        return dbbackup::Status::InvalidArgument(text);
    }
    // Null with length 0 is valid and yields a 12-byte frame.
    if (body == nullptr && length > 0) return dbbackup::Status::InvalidArgument("frame body is missing");
    std::uint8_t header[kFrameHeaderSize];
    EncodeFrameHeader(code, static_cast<std::uint32_t>(length), header);
    // body must not point into frame, whose old contents are overwritten here before body is
    // copied.
    frame.assign(header, header + kFrameHeaderSize);
    if (length > 0) frame.insert(frame.end(), body, body + length);
    return dbbackup::Status::Ok();
}

}  // namespace ovexctl
