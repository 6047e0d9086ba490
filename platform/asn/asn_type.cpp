/*
 * Turns a whole message into a value and back, leaving the encoding itself to the value's own BDec
 * and BEnc.
 */
#include "platform/asn/AsnType.h"

#include <string>

#include "platform/asn/detail/Ber.h"

AsnType::~AsnType() = default;

void AsnDecodeMessage(AsnType& value, const std::uint8_t* pData, std::size_t nLen) {
    AsnBuf b(pData, nLen);
    AsnLen nDecoded = 0;
    value.BDec(b, nDecoded);
    // A message must be exactly one value. The value already holds the decoded content when this
    // check throws.
    if (b.Remaining() != 0) {
        throw AsnDecodeError(asn_ber::Bytes(b.Remaining()) + " trailing after " + value.typeName() +
                             " at offset " + std::to_string(b.ReadPosition()));
    }
}

std::vector<std::uint8_t> AsnEncodeMessage(const AsnType& value) {
    AsnBuf b;
    value.BEnc(b);
    return b.Data();
}
