/*
 * Translates the clean-environment messages to and from BER SEQUENCEs. Decoding reads the header,
 * opens a scope over the stated length, reads the members and finishes the scope under the type's
 * name. Members are recognised by position alone, so BDec and BEnc must keep the same order.
 */
#include "platform/asn/asn_frame_dbbackup.h"

#include <string>

#include "platform/asn/detail/Ber.h"

namespace asn_frame_dbbackup {

namespace {

// Decodes one member; errors name the member. Values beyond 32 bits are
// refused.
void DecodeInt32Member(AsnInt& member, AsnBuf& b, AsnLen& bytesDecoded, const char* pszPath) {
    try {
        member.BDec(b, bytesDecoded);
    } catch (const AsnDecodeError& e) {
        // Rethrowing keeps the inner text behind the member path, so the message still carries the
        // cause.
        throw AsnDecodeError(std::string(pszPath) + ": " + e.what());
    }
    // AsnInt accepts up to 64 bits, so 2147483648 decodes without error and is refused only here,
    // after its bytes were consumed and the member was changed.
    if (!member.FitsInt32()) {
        throw AsnDecodeError(std::string(pszPath) + ": value " + std::to_string(member.Value()) +
                             " does not fit in 32 bits");
    }
}

}  // namespace

void AsnEmptyRequest::BDec(AsnBuf& b, AsnLen& bytesDecoded) {
    const AsnLen nLength = asn_ber::DecodeHeader(b, asn_ber::kTagSequence, bytesDecoded);
    asn_ber::ContentScope content(b, nLength);
    content.Finish(typeName());
}

AsnLen AsnEmptyRequest::BEnc(AsnBuf& b) const {
    // No content pointer is needed for length 0; the encoding is just the SEQUENCE header.
    return asn_ber::EncodeValue(b, asn_ber::kTagSequence, nullptr, 0);
}

void AsnEmptyRequest::Print(std::ostream& os) const {
    os << "{}";
}

AsnType* AsnCleanEnvReq::Clone() const {
    return new AsnCleanEnvReq(*this);
}

const char* AsnCleanEnvReq::typeName() const {
    return "AsnCleanEnvReq";
}

AsnType* AsnCleanEnvRes::Clone() const {
    return new AsnCleanEnvRes(*this);
}

void AsnCleanEnvRes::BDec(AsnBuf& b, AsnLen& bytesDecoded) {
    const AsnLen nLength = asn_ber::DecodeHeader(b, asn_ber::kTagSequence, bytesDecoded);
    asn_ber::ContentScope content(b, nLength);
    // A failure in a later member leaves the earlier ones already overwritten, so a caller must
    // not use the object after an exception.
    DecodeInt32Member(procId, b, bytesDecoded, "AsnCleanEnvRes.procId");
    DecodeInt32Member(procHandle, b, bytesDecoded, "AsnCleanEnvRes.procHandle");
    DecodeInt32Member(result, b, bytesDecoded, "AsnCleanEnvRes.result");
    content.Finish(typeName());
}

// The members are encoded first, into a buffer of the same capacity, so
// that the length of the content is known for the header.
AsnLen AsnCleanEnvRes::BEnc(AsnBuf& b) const {
    // If a member fails to encode, the exception leaves before the caller's buffer has been
    // touched.
    AsnBuf members(b.Capacity());
    procId.BEnc(members);
    procHandle.BEnc(members);
    result.BEnc(members);
    // Values 5, 0 and 0 give nine content bytes, 02 01 05 02 01 00 02 01 00, so the header states
    // length 9.
    return asn_ber::EncodeValue(b, asn_ber::kTagSequence, members.Data().data(), members.Data().size());
}

void AsnCleanEnvRes::Print(std::ostream& os) const {
    os << "{ procId ";
    procId.Print(os);
    os << ", procHandle ";
    procHandle.Print(os);
    os << ", result ";
    result.Print(os);
    os << " }";
}

const char* AsnCleanEnvRes::typeName() const {
    return "AsnCleanEnvRes";
}

AsnType* AsnCancelCleanEnvReq::Clone() const {
    return new AsnCancelCleanEnvReq(*this);
}

const char* AsnCancelCleanEnvReq::typeName() const {
    return "AsnCancelCleanEnvReq";
}

}  // namespace asn_frame_dbbackup
