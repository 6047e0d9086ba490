// Fuzz target: the control channel's frame parser and, behind it, the BER
// decoding of the request a frame carries, as the server meets bytes from a
// peer. The input is a stream of frames, read one after the other the way a
// connection carries them.
//
// For each header the parser's verdict must follow from the wire format
// (ControlFrame.h): too short, wrong magic, body over the limit, or
// good; the fields must be the big-endian words, and a good header with its
// body must encode back to the same bytes. A good frame's body is decoded as
// the requests of both backup commands; only AsnDecodeError may come out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/asn/AsnType.h"
#include "platform/asn/asn_frame_dbbackup.h"
#include "channel/ControlFrame.h"

namespace {

void Check(bool holds) {
    if (!holds) std::abort();
}

std::uint32_t Word(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void DecodeRequest(AsnType& request, const std::uint8_t* body, std::size_t length) {
    try {
        AsnDecodeMessage(request, body, length);
    } catch (const AsnDecodeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ovexctl;
    std::size_t at = 0;
    for (;;) {
        const std::size_t left = size - at;
        FrameHeader header;
        std::string error;
        const std::uint32_t verdict = ParseFrameHeader(data + at, left, header, error);
        Check((verdict == 0) == error.empty());
        if (left < kFrameHeaderSize) {
            Check(verdict == kChannelTruncated);
            return 0;
        }
        Check(header.magic == Word(data + at) && header.code == Word(data + at + 4) &&
              header.length == Word(data + at + 8));
        if (header.magic != kFrameMagic) {
            Check(verdict == kChannelBadMagic);
            return 0;
        }
        if (header.length > kMaxFrameBody) {
            Check(verdict == kChannelTooLarge);
            return 0;
        }
        Check(verdict == 0);

        std::uint8_t encoded[kFrameHeaderSize];
        EncodeFrameHeader(header.code, header.length, encoded);
        Check(std::memcmp(encoded, data + at, kFrameHeaderSize) == 0);
        if (left - kFrameHeaderSize < header.length) return 0;  // the connection ends inside the body

        const std::uint8_t* body = data + at + kFrameHeaderSize;
        std::vector<std::uint8_t> frame;
        Check(EncodeFrame(header.code, body, header.length, frame).ok());
        Check(frame.size() == kFrameHeaderSize + header.length &&
              std::memcmp(frame.data(), data + at, frame.size()) == 0);

        asn_frame_dbbackup::AsnCleanEnvReq cleanEnv;
        asn_frame_dbbackup::AsnCancelCleanEnvReq cancel;
        DecodeRequest(cleanEnv, body, header.length);
        DecodeRequest(cancel, body, header.length);
        at += frame.size();
    }
}
