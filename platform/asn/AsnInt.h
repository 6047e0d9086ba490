#pragma once
// ASN.1 INTEGER: a signed value of up to 64 bits, encoded in the fewest
// two's-complement content bytes (one to eight).
#include <cstdint>

#include "AsnType.h"

class PLATFORM_EXPORT AsnInt : public AsnType {
public:
    AsnInt() = default;
    explicit AsnInt(std::int64_t nValue) : m_nValue(nValue) {}
    AsnInt& operator=(std::int64_t nValue) {
        m_nValue = nValue;
        return *this;
    }

    std::int64_t Value() const { return m_nValue; }
    bool FitsInt32() const { return m_nValue >= INT32_MIN && m_nValue <= INT32_MAX; }

    AsnType* Clone() const override;
    // Refuses empty, non-minimal and longer-than-eight-byte contents.
    void BDec(AsnBuf& b, AsnLen& bytesDecoded) override;
    AsnLen BEnc(AsnBuf& b) const override;
    void Print(std::ostream& os) const override;
    const char* typeName() const override;

private:
    std::int64_t m_nValue = 0;
};
