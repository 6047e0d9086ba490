/*
 * Codes the ASN.1 NULL, which is a tag and a zero length without content, so decoding only checks
 * the input and stores nothing.
 */
#include "platform/asn/AsnNull.h"

#include <string>

#include "platform/asn/detail/Ber.h"

AsnType* AsnNull::Clone() const {
    return new AsnNull(*this);
}

void AsnNull::BDec(AsnBuf& b, AsnLen& bytesDecoded) {
    const std::size_t nStart = b.ReadPosition();
    const AsnLen nLength = asn_ber::DecodeHeader(b, asn_ber::kTagNull, bytesDecoded);
    // DecodeHeader has already counted the two header bytes, so nothing is added to bytesDecoded
    // here.
    if (nLength != 0) {
        throw AsnDecodeError("NULL with " + asn_ber::Bytes(nLength) + " of content at offset " +
                             std::to_string(nStart));
    }
}

AsnLen AsnNull::BEnc(AsnBuf& b) const {
    return asn_ber::EncodeValue(b, asn_ber::kTagNull, nullptr, 0);
}

void AsnNull::Print(std::ostream& os) const {
    os << "NULL";
}

const char* AsnNull::typeName() const {
    return "AsnNull";
}
