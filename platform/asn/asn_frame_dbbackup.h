#pragma once
// Messages of the database backup commands.
//
// Each is a SEQUENCE. The requests carry no members: their encoding is an
// empty SEQUENCE (0x30 0x00), and a request with content is refused. The
// response carries three INTEGERs in this order, each of which must fit in
// signed 32 bits.
#include "AsnInt.h"
#include "AsnType.h"

namespace asn_frame_dbbackup {

// Base of the requests without members: an empty SEQUENCE. Adds no
// virtual operation of its own.
class PLATFORM_EXPORT AsnEmptyRequest : public AsnType {
public:
    // Refuses a SEQUENCE with content, naming the request type.
    void BDec(AsnBuf& b, AsnLen& bytesDecoded) override;
    AsnLen BEnc(AsnBuf& b) const override;
    void Print(std::ostream& os) const override;

protected:
    AsnEmptyRequest() = default;
};

// Request of clean-environment.
class PLATFORM_EXPORT AsnCleanEnvReq : public AsnEmptyRequest {
public:
    AsnType* Clone() const override;
    const char* typeName() const override;
};

// Response of clean-environment: who answers and the outcome.
class PLATFORM_EXPORT AsnCleanEnvRes : public AsnType {
public:
    AsnInt procId;
    AsnInt procHandle;
    AsnInt result;

    AsnType* Clone() const override;
    void BDec(AsnBuf& b, AsnLen& bytesDecoded) override;
    AsnLen BEnc(AsnBuf& b) const override;
    void Print(std::ostream& os) const override;
    const char* typeName() const override;
};

// Request of cancel-clean-environment.
class PLATFORM_EXPORT AsnCancelCleanEnvReq : public AsnEmptyRequest {
public:
    AsnType* Clone() const override;
    const char* typeName() const override;
};

}  // namespace asn_frame_dbbackup
