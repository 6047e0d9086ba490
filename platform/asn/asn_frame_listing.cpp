/*
 * Encodes, decodes and prints the answer of the function listing: a SEQUENCE holding an inner
 * SEQUENCE of octet strings and then an INTEGER. Decoding works inward, narrowing the buffer's
 * read limit at each SEQUENCE. Encoding works outward from the finished members.
 */
#include "platform/asn/asn_frame_listing.h"

#include <string>

#include "platform/asn/detail/Ber.h"

namespace asn_frame_dbbackup {

AsnType* AsnFuncListingReq::Clone() const {
    return new AsnFuncListingReq(*this);
}

const char* AsnFuncListingReq::typeName() const {
    return "AsnFuncListingReq";
}

// Counts one tag byte, the length bytes and the content, matching what EncodeValue writes. From
// 0x80 bytes on, the long form adds one byte per significant byte of the length: 300 bytes need 1
// + 3 + 300 = 304.
AsnLen AsnFuncListingRes::EncodedLineSize(std::size_t nLineBytes) {
    AsnLen nLengthBytes = 1;
    if (nLineBytes >= 0x80) {
        for (std::size_t rest = nLineBytes; rest != 0; rest >>= 8) ++nLengthBytes;
    }
    return 1 + nLengthBytes + nLineBytes;
}

AsnType* AsnFuncListingRes::Clone() const {
    return new AsnFuncListingRes(*this);
}

void AsnFuncListingRes::BDec(AsnBuf& b, AsnLen& bytesDecoded) {
    const AsnLen nLength = asn_ber::DecodeHeader(b, asn_ber::kTagSequence, bytesDecoded);
    asn_ber::ContentScope content(b, nLength);
    // The lines collect here and reach the member only by the final swap, so a failed decode
    // leaves the old lines in place.
    std::vector<AsnOctetString> decoded;
    try {
        const AsnLen nLinesLength = asn_ber::DecodeHeader(b, asn_ber::kTagSequence, bytesDecoded);
        asn_ber::ContentScope linesContent(b, nLinesLength);
        // The narrowed limit ends the loop; leaving the try block restores the outer one, so that
        // omitted can be read.
        while (b.Remaining() != 0) {
            decoded.emplace_back();
            decoded.back().BDec(b, bytesDecoded);
        }
    } catch (const AsnDecodeError& e) {
        throw AsnDecodeError(std::string("AsnFuncListingRes.lines: ") + e.what());
    }
    try {
        omitted.BDec(b, bytesDecoded);
    } catch (const AsnDecodeError& e) {
        throw AsnDecodeError(std::string("AsnFuncListingRes.omitted: ") + e.what());
    }
    if (omitted.Value() < 0 || !omitted.FitsInt32()) {
        throw AsnDecodeError("AsnFuncListingRes.omitted: value " + std::to_string(omitted.Value()) +
                             " is not a count from 0 to 2147483647");
    }
    content.Finish(typeName());
    lines.swap(decoded);
}

// Members first, into buffers of the same capacity, so that the lengths are
// known for the headers.
AsnLen AsnFuncListingRes::BEnc(AsnBuf& b) const {
    AsnBuf lineBytes(b.Capacity());
    for (const AsnOctetString& line : lines) line.BEnc(lineBytes);
    AsnBuf members(b.Capacity());
    // An empty list still gets its header: with no lines and omitted 0 the whole message is 30 05
    // 30 00 02 01 00.
    asn_ber::EncodeValue(members, asn_ber::kTagSequence, lineBytes.Data().data(), lineBytes.Data().size());
    omitted.BEnc(members);
    return asn_ber::EncodeValue(b, asn_ber::kTagSequence, members.Data().data(), members.Data().size());
}

void AsnFuncListingRes::Print(std::ostream& os) const {
    os << "{ lines {";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        os << (i == 0 ? " " : ", ");
        lines[i].Print(os);
    }
    os << (lines.empty() ? "}" : " }") << ", omitted ";
    omitted.Print(os);
    os << " }";
}

const char* AsnFuncListingRes::typeName() const {
    return "AsnFuncListingRes";
}

}  // namespace asn_frame_dbbackup
