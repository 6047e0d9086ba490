#pragma once
// ASN.1 NULL: no content. As the message type of a command it means that
// the command has no such message.
#include "AsnType.h"

class PLATFORM_EXPORT AsnNull : public AsnType {
public:
    AsnType* Clone() const override;
    // Refuses a NULL with content.
    void BDec(AsnBuf& b, AsnLen& bytesDecoded) override;
    AsnLen BEnc(AsnBuf& b) const override;
    void Print(std::ostream& os) const override;
    const char* typeName() const override;
};
