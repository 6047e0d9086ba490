#pragma once
// Base type of the ASN.1 runtime: every value and every generated message
// derives from AsnType and is encoded and decoded with BER.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "../PlatformExport.h"
#include "AsnBuf.h"

class PLATFORM_EXPORT AsnType {
public:
    // The virtual operations keep this order; modules built against the
    // runtime depend on it.
    virtual ~AsnType();
    // A new copy of the value; the caller owns it.
    virtual AsnType* Clone() const = 0;
    // Decodes one complete value (tag, length, content) at the cursor of
    // the buffer, advances the cursor past it and adds the number of bytes
    // read to bytesDecoded. Throws AsnDecodeError on malformed input; the
    // value is then unspecified but valid.
    virtual void BDec(AsnBuf& b, AsnLen& bytesDecoded) = 0;
    // Appends the BER encoding to the buffer and returns its length.
    // Throws AsnEncodeError when the buffer's capacity is too small; the
    // buffer is then unchanged.
    virtual AsnLen BEnc(AsnBuf& b) const = 0;
    // Writes the value in ASN.1 value notation.
    virtual void Print(std::ostream& os) const = 0;
    // The name of the ASN.1 type.
    virtual const char* typeName() const = 0;

protected:
    AsnType() = default;
    AsnType(const AsnType&) = default;
    AsnType& operator=(const AsnType&) = default;
};

// Decodes a whole message: the input must hold exactly one value of the
// type, nothing after it, and at most AsnBuf::kDefaultCapacity bytes.
// Throws AsnDecodeError.
PLATFORM_EXPORT void AsnDecodeMessage(AsnType& value, const std::uint8_t* pData, std::size_t nLen);

// The BER encoding of a whole message. Throws AsnEncodeError when it
// exceeds AsnBuf::kDefaultCapacity bytes.
PLATFORM_EXPORT std::vector<std::uint8_t> AsnEncodeMessage(const AsnType& value);
