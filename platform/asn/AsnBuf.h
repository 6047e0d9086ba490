#pragma once
// Byte buffer of the ASN.1 runtime and the errors of its codecs.
//
// An AsnBuf is bounded: it never holds more than its capacity. Encoders
// append to its end; decoders read from a cursor and never past the read
// limit, which is the end of the data unless a constructed value (a
// SEQUENCE) has narrowed it to its own content. A buffer is used by one
// thread at a time.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "../PlatformExport.h"

// Byte counts of the codecs.
using AsnLen = std::size_t;

// Malformed, truncated or oversized input. The text says what was wrong and
// at which offset.
class PLATFORM_EXPORT AsnDecodeError : public std::runtime_error {
public:
    explicit AsnDecodeError(const std::string& what);
};

// An encoding that does not fit the capacity of its buffer.
class PLATFORM_EXPORT AsnEncodeError : public std::runtime_error {
public:
    explicit AsnEncodeError(const std::string& what);
};

class PLATFORM_EXPORT AsnBuf {
public:
    // Largest buffer, and so the largest message, unless a caller asks
    // for another bound.
    static constexpr std::size_t kDefaultCapacity = 64 * 1024;

    // An empty buffer to encode into.
    explicit AsnBuf(std::size_t nCapacity = kDefaultCapacity);
    // A buffer holding a copy of the input, to decode from. Throws
    // AsnDecodeError (before copying anything) when the input is larger
    // than the capacity.
    AsnBuf(const std::uint8_t* pData, std::size_t nLen, std::size_t nCapacity = kDefaultCapacity);

    // --- reading ---

    // Offset of the cursor from the start of the data.
    std::size_t ReadPosition() const { return m_nReadPos; }
    // Bytes between the cursor and the read limit.
    std::size_t Remaining() const { return m_nReadLimit - m_nReadPos; }
    // Reads one byte; at the read limit throws AsnDecodeError naming the
    // missing item ("length", "content", ...) and the offset.
    std::uint8_t GetByte(const char* pszItem);
    // Narrows reading to the next nLen bytes and returns the previous limit,
    // to be given back to RestoreReadLimit. nLen must not exceed Remaining().
    std::size_t NarrowReadLimit(std::size_t nLen);
    void RestoreReadLimit(std::size_t nLimit);

    // --- writing ---

    // Appends at the end; throws AsnEncodeError when the capacity would be
    // exceeded (nothing is appended then).
    void PutBytes(const std::uint8_t* pData, std::size_t nLen);

    const std::vector<std::uint8_t>& Data() const { return m_vecData; }
    std::size_t Capacity() const { return m_nCapacity; }

private:
    std::size_t m_nCapacity;
    std::vector<std::uint8_t> m_vecData;
    std::size_t m_nReadPos = 0;
    std::size_t m_nReadLimit = 0;  // == m_vecData.size() unless narrowed
};
