/*
 * Reads and writes the tag and length in front of each BER value and bounds reading to the content
 * of a constructed one. DecodeHeader leaves the buffer at the content, which the caller reads and
 * counts itself. For a SEQUENCE the caller opens a ContentScope with the returned length, decodes
 * the members and calls Finish to refuse leftovers.
 */
#include "platform/asn/detail/Ber.h"

#include <cstdio>
#include <string>
#include <vector>

namespace asn_ber {

namespace {

constexpr std::size_t kMaxLengthBytes = 4;

std::string Hex(std::uint8_t byte) {
    // Room for 0x, two digits and the terminating zero.
    char text[5];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

std::string At(std::size_t offset) {
    return " at offset " + std::to_string(offset);
}

}  // namespace

AsnLen DecodeHeader(AsnBuf& b, std::uint8_t expectedTag, AsnLen& bytesDecoded) {
    const std::size_t nStart = b.ReadPosition();
    const std::uint8_t tag = b.GetByte("tag");
    if (tag != expectedTag) {
        throw AsnDecodeError("wrong tag" + At(nStart) + ": expected " + Hex(expectedTag) + ", found " +
                             Hex(tag));
    }

    const std::size_t nLengthAt = b.ReadPosition();
    const std::uint8_t first = b.GetByte("length");
    AsnLen nLength = first;
    // 0x80 announces content closed by an end marker instead of a counted length.
    if (first == 0x80) {
        throw AsnDecodeError("indefinite length" + At(nLengthAt) + " is not supported");
    }
    if (first > 0x80) {
        const std::size_t nBytes = first & 0x7Fu;
        if (nBytes > kMaxLengthBytes) {
            throw AsnDecodeError("length of " + Bytes(nBytes) + At(nLengthAt) + " exceeds " +
                                 Bytes(kMaxLengthBytes));
        }
        nLength = 0;
        // The bytes are big-endian: 0x82 0x01 0x2C gives 300. 0x82 0x00 0x80 gives 128 but is
        // refused below, since its first length byte is zero.
        for (std::size_t i = 0; i < nBytes; ++i) {
            nLength = (nLength << 8) | b.GetByte("length");
        }
        // The long form is minimal only without leading zero bytes and for
        // lengths the short form cannot carry.
        if (nLength < 0x80 || (nLength >> (8 * (nBytes - 1))) == 0) {
            throw AsnDecodeError("non-minimal length encoding" + At(nLengthAt));
        }
    }
    // Remaining() respects the current read limit, so a member cannot reach past the SEQUENCE
    // around it.
    if (nLength > b.Remaining()) {
        throw AsnDecodeError("length " + std::to_string(nLength) + At(nLengthAt) +
                             " exceeds the remaining input of " + Bytes(b.Remaining()));
    }
    bytesDecoded += b.ReadPosition() - nStart;
    return nLength;
}

AsnLen EncodeValue(AsnBuf& b, std::uint8_t tag, const std::uint8_t* pContent, AsnLen nContentLength) {
    std::vector<std::uint8_t> vecValue;
    vecValue.reserve(2 + kMaxLengthBytes + nContentLength);
    vecValue.push_back(tag);
    if (nContentLength < 0x80) {
        vecValue.push_back(static_cast<std::uint8_t>(nContentLength));
    } else {
        std::size_t nBytes = 0;
        // Counts one length byte per significant byte: 300 takes two and is written as 0x82 0x01
        // 0x2C.
        for (AsnLen rest = nContentLength; rest != 0; rest >>= 8) ++nBytes;
        if (nBytes > kMaxLengthBytes) {
            throw AsnEncodeError("content of " + Bytes(nContentLength) + " needs a length of more than " +
                                 Bytes(kMaxLengthBytes));
        }
        vecValue.push_back(static_cast<std::uint8_t>(0x80u | nBytes));
        for (std::size_t i = nBytes; i > 0; --i) {
            vecValue.push_back(static_cast<std::uint8_t>(nContentLength >> (8 * (i - 1))));
        }
    }
    // Empty content may come with a null pointer, as it does from AsnNull.
    if (nContentLength != 0) vecValue.insert(vecValue.end(), pContent, pContent + nContentLength);
    b.PutBytes(vecValue.data(), vecValue.size());
    return vecValue.size();
}

std::string Bytes(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

ContentScope::ContentScope(AsnBuf& b, AsnLen contentLength)
    : m_buf(b), m_nOuterLimit(b.NarrowReadLimit(contentLength)) {}

// Runs when an exception unwinds too, so the enclosing value's limit comes back; nested scopes
// restore innermost first.
ContentScope::~ContentScope() {
    m_buf.RestoreReadLimit(m_nOuterLimit);
}

void ContentScope::Finish(const char* pszTypeName) {
    if (m_buf.Remaining() != 0) {
        throw AsnDecodeError(std::string(pszTypeName) + ": " + Bytes(m_buf.Remaining()) +
                             " of unexpected content" + At(m_buf.ReadPosition()));
    }
}

}  // namespace asn_ber
