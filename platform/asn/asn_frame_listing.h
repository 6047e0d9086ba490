#pragma once
// Messages of the function-listing command, which a host serves beside the
// module's backup commands: the lines in which the module lists both of its
// function registries (CDBBackupFrameProxy::TraceAppFuncHandle), taken from
// one consistent picture.
//
//   AsnFuncListingReq ::= SEQUENCE { }                    -- content is refused
//   AsnFuncListingRes ::= SEQUENCE {
//       lines    SEQUENCE OF OCTET STRING,  -- the listing's trace lines, in order
//       omitted  INTEGER                    -- lines left out so that the answer fits
//   }                                       -- one frame; 0 to 2^31-1
#include <vector>

#include "AsnInt.h"
#include "AsnOctetString.h"
#include "AsnType.h"
#include "asn_frame_dbbackup.h"

namespace asn_frame_dbbackup {

// Request of the function listing.
class PLATFORM_EXPORT AsnFuncListingReq : public AsnEmptyRequest {
public:
    AsnType* Clone() const override;
    const char* typeName() const override;
};

// Response of the function listing.
class PLATFORM_EXPORT AsnFuncListingRes : public AsnType {
public:
    std::vector<AsnOctetString> lines;
    AsnInt omitted;

    // The encoded size of a line as a member of lines, for a host that
    // fills the answer up to a bound.
    static AsnLen EncodedLineSize(std::size_t nLineBytes);

    AsnType* Clone() const override;
    // Refuses an omitted count outside 0 to 2^31-1.
    void BDec(AsnBuf& b, AsnLen& bytesDecoded) override;
    AsnLen BEnc(AsnBuf& b) const override;
    void Print(std::ostream& os) const override;
    const char* typeName() const override;
};

}  // namespace asn_frame_dbbackup
