// Fuzz target: the BER decoder of the ASN.1 runtime and the backup command
// messages, as the control channel feeds them bytes from another process.
//
// Every input is decoded as each message type, both as a whole message and
// as the first value of a longer buffer. Decoding may only fail with
// AsnDecodeError (any other exception ends the run as a crash). A value that
// decodes must encode back to exactly the bytes it was decoded from: the
// decoder accepts only the encodings the encoder produces (minimal lengths
// and integers, no indefinite lengths), so anything else is a decoder bug.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/asn/AsnBuf.h"
#include "platform/asn/AsnInt.h"
#include "platform/asn/AsnNull.h"
#include "platform/asn/AsnOctetString.h"
#include "platform/asn/AsnType.h"
#include "platform/asn/asn_frame_dbbackup.h"
#include "platform/asn/asn_frame_listing.h"

namespace {

// A broken invariant: abort, so that the fuzzer keeps the input.
void Check(bool holds) {
    if (!holds) std::abort();
}

std::vector<std::unique_ptr<AsnType>> AllTypes() {
    std::vector<std::unique_ptr<AsnType>> types;
    types.emplace_back(new AsnInt);
    types.emplace_back(new AsnNull);
    types.emplace_back(new asn_frame_dbbackup::AsnCleanEnvReq);
    types.emplace_back(new asn_frame_dbbackup::AsnCleanEnvRes);
    types.emplace_back(new asn_frame_dbbackup::AsnCancelCleanEnvReq);
    types.emplace_back(new AsnOctetString);
    types.emplace_back(new asn_frame_dbbackup::AsnFuncListingReq);
    types.emplace_back(new asn_frame_dbbackup::AsnFuncListingRes);
    return types;
}

// The input as one whole message of the type.
void DecodeWhole(AsnType& value, const std::uint8_t* data, std::size_t size) {
    try {
        AsnDecodeMessage(value, data, size);
    } catch (const AsnDecodeError&) {
        return;
    }
    const std::vector<std::uint8_t> encoded = AsnEncodeMessage(value);
    Check(encoded.size() == size && std::memcmp(encoded.data(), data, size) == 0);

    // A copy encodes the same; printing works on any decoded value.
    std::unique_ptr<AsnType> copy(value.Clone());
    Check(AsnEncodeMessage(*copy) == encoded);
    std::ostringstream printed;
    copy->Print(printed);
    Check(!printed.str().empty());
}

// The first value of the input, with whatever follows left unread.
void DecodeFirst(AsnType& value, const std::uint8_t* data, std::size_t size) {
    if (size > AsnBuf::kDefaultCapacity) return;
    AsnBuf b(data, size);
    AsnLen decoded = 0;
    try {
        value.BDec(b, decoded);
    } catch (const AsnDecodeError&) {
        Check(b.ReadPosition() <= size);
        return;
    }
    Check(decoded == b.ReadPosition());
    Check(b.Remaining() == size - decoded);
    AsnBuf again;
    Check(value.BEnc(again) == decoded);
    Check(std::memcmp(again.Data().data(), data, decoded) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const std::unique_ptr<AsnType>& value : AllTypes()) DecodeWhole(*value, data, size);
    for (const std::unique_ptr<AsnType>& value : AllTypes()) DecodeFirst(*value, data, size);
    return 0;
}
