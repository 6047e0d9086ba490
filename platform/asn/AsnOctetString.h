#pragma once
// ASN.1 OCTET STRING: any bytes, primitive encoding only (a constructed
// OCTET STRING is refused, as the encoder never writes one).
#include <string>
#include <utility>

#include "AsnType.h"

class PLATFORM_EXPORT AsnOctetString : public AsnType {
public:
    AsnOctetString() = default;
    explicit AsnOctetString(std::string value) : m_value(std::move(value)) {}

    const std::string& Value() const { return m_value; }

    AsnType* Clone() const override;
    void BDec(AsnBuf& b, AsnLen& bytesDecoded) override;
    AsnLen BEnc(AsnBuf& b) const override;
    // Value notation: the bytes in hexadecimal, '48690A'H.
    void Print(std::ostream& os) const override;
    const char* typeName() const override;

private:
    std::string m_value;
};
