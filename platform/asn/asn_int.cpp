#include "platform/asn/AsnInt.h"

#include <string>

#include "platform/asn/detail/Ber.h"

namespace {

constexpr AsnLen kMaxContentBytes = 8;

}  // namespace

AsnType* AsnInt::Clone() const {
    return new AsnInt(*this);
}

void AsnInt::BDec(AsnBuf& b, AsnLen& bytesDecoded) {
    const AsnLen nLength = asn_ber::DecodeHeader(b, asn_ber::kTagInteger, bytesDecoded);
    const std::size_t nContentAt = b.ReadPosition();
    if (nLength == 0) {
        throw AsnDecodeError("empty INTEGER at offset " + std::to_string(nContentAt));
    }
    if (nLength > kMaxContentBytes) {
        throw AsnDecodeError("INTEGER of " + asn_ber::Bytes(nLength) + " at offset " +
                             std::to_string(nContentAt) + " exceeds " + asn_ber::Bytes(kMaxContentBytes));
    }
    const std::uint8_t first = b.GetByte("content");
    // Start from the sign so that shifting in the bytes sign-extends.
    std::uint64_t nBits = (first & 0x80u) != 0 ? ~std::uint64_t{0} : 0;
    nBits = (nBits << 8) | first;
    for (AsnLen i = 1; i < nLength; ++i) {
        const std::uint8_t byte = b.GetByte("content");
        // A leading 0x00 before a clear top bit, or 0xff before a set one,
        // only repeats the sign.
        if (i == 1 && ((first == 0x00 && (byte & 0x80u) == 0) || (first == 0xFF && (byte & 0x80u) != 0))) {
            throw AsnDecodeError("non-minimal INTEGER encoding at offset " + std::to_string(nContentAt));
        }
        nBits = (nBits << 8) | byte;
    }
    m_nValue = static_cast<std::int64_t>(nBits);
    bytesDecoded += nLength;
}

AsnLen AsnInt::BEnc(AsnBuf& b) const {
    std::uint8_t content[kMaxContentBytes];
    const std::uint64_t nBits = static_cast<std::uint64_t>(m_nValue);
    for (AsnLen i = 0; i < kMaxContentBytes; ++i) {
        content[i] = static_cast<std::uint8_t>(nBits >> (8 * (kMaxContentBytes - 1 - i)));
    }
    // Drop leading bytes that only repeat the sign bit of the next one.
    AsnLen nSkip = 0;
    while (nSkip + 1 < kMaxContentBytes && ((content[nSkip] == 0x00 && (content[nSkip + 1] & 0x80u) == 0) ||
                                            (content[nSkip] == 0xFF && (content[nSkip + 1] & 0x80u) != 0))) {
        ++nSkip;
    }
    return asn_ber::EncodeValue(b, asn_ber::kTagInteger, content + nSkip, kMaxContentBytes - nSkip);
}

void AsnInt::Print(std::ostream& os) const {
    os << m_nValue;
}

const char* AsnInt::typeName() const {
    return "AsnInt";
}
