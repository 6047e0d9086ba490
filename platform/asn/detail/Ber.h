#pragma once
// BER primitives shared by the runtime's types and the generated messages.
// Internal to the platform library.
//
// Only what the runtime's types need: one-byte tags and definite lengths,
// in the short form or the long form with one to four length bytes. The
// decoder refuses indefinite lengths, non-minimal long forms and lengths
// that reach past the read limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../AsnBuf.h"

namespace asn_ber {

constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagNull = 0x05;
constexpr std::uint8_t kTagSequence = 0x30;

// Reads the tag, which must be the expected one, and the length, which must
// fit in what remains to be read. Returns the content length; adds the
// bytes of tag and length to bytesDecoded.
AsnLen DecodeHeader(AsnBuf& b, std::uint8_t expectedTag, AsnLen& bytesDecoded);

// Appends tag, length and content in one piece (all or nothing); returns
// the number of bytes appended.
AsnLen EncodeValue(AsnBuf& b, std::uint8_t tag, const std::uint8_t* pContent, AsnLen nContentLength);

// "1 byte", "2 bytes": for error texts.
std::string Bytes(std::size_t n);

// Narrows the buffer's read limit to the content of a constructed value for
// the lifetime of the object. Finish() checks that the content was read
// completely.
class ContentScope {
public:
    ContentScope(AsnBuf& b, AsnLen contentLength);
    ~ContentScope();
    // Throws AsnDecodeError naming the type when content bytes are left.
    void Finish(const char* pszTypeName);

    ContentScope(const ContentScope&) = delete;
    ContentScope& operator=(const ContentScope&) = delete;

private:
    AsnBuf& m_buf;
    std::size_t m_nOuterLimit;
};

}  // namespace asn_ber
