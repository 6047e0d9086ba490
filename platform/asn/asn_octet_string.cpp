/*
 * Carries a string of arbitrary bytes as a BER OCTET STRING and prints it in hexadecimal.
 */
#include "platform/asn/AsnOctetString.h"

#include "platform/asn/detail/Ber.h"

AsnType* AsnOctetString::Clone() const {
    return new AsnOctetString(*this);
}

void AsnOctetString::BDec(AsnBuf& b, AsnLen& bytesDecoded) {
    const AsnLen nLength = asn_ber::DecodeHeader(b, asn_ber::kTagOctetString, bytesDecoded);
    std::string value;
    // DecodeHeader has checked the length against the remaining input, so the reservation cannot
    // exceed what the buffer still holds.
    value.reserve(nLength);
    for (AsnLen i = 0; i < nLength; ++i) value.push_back(static_cast<char>(b.GetByte("content")));
    m_value.swap(value);
    bytesDecoded += nLength;
}

AsnLen AsnOctetString::BEnc(AsnBuf& b) const {
    return asn_ber::EncodeValue(b, asn_ber::kTagOctetString, reinterpret_cast<const std::uint8_t*>(m_value.data()),
                                m_value.size());
}

void AsnOctetString::Print(std::ostream& os) const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    os << '\'';
    // The unsigned type keeps bytes from 0x80 up from giving a negative index; the bytes 0A FF
    // print as '0AFF'H.
    for (unsigned char c : m_value) os << kDigits[c >> 4] << kDigits[c & 0x0F];
    os << "'H";
}

const char* AsnOctetString::typeName() const {
    return "AsnOctetString";
}
