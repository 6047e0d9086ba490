// BER encoding and decoding of the ASN.1 runtime and the backup messages.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/asn/AsnInt.h"
#include "platform/asn/AsnNull.h"
#include "platform/asn/asn_frame_dbbackup.h"
#include "support/CaseName.h"
#include "support/VtableSlot.h"

namespace {

using asn_frame_dbbackup::AsnCancelCleanEnvReq;
using asn_frame_dbbackup::AsnCleanEnvReq;
using asn_frame_dbbackup::AsnCleanEnvRes;
using Bytes = std::vector<std::uint8_t>;

AsnCleanEnvRes MakeRes(std::int64_t procId, std::int64_t procHandle, std::int64_t result) {
    AsnCleanEnvRes res;
    res.procId = procId;
    res.procHandle = procHandle;
    res.result = result;
    return res;
}

// Turns the outcome into text that a test can compare: the error's message, or "(decoded)" on
// success. Any other exception passes through and fails the test.
std::string DecodeError(AsnType& value, const Bytes& input) {
    try {
        AsnDecodeMessage(value, input.data(), input.size());
    } catch (const AsnDecodeError& e) {
        return e.what();
    }
    return "(decoded)";
}

// The encoding is the whole message: tag 0x02, a length byte and the value, highest byte first.
struct IntCase {
    const char* name;
    std::int64_t value;
    Bytes encoding;
};

// GoogleTest finds this by argument type and prints the name in place of the raw members.
void PrintTo(const IntCase& c, std::ostream* os) {
    *os << c.name;
}

class AsnIntEncoding : public ::testing::TestWithParam<IntCase> {};

TEST_P(AsnIntEncoding, EncodesMinimalTwosComplementAndDecodesBack) {
    const IntCase& c = GetParam();
    EXPECT_EQ(AsnEncodeMessage(AsnInt(c.value)), c.encoding);

    // The start value 12345 is in none of the cases, so a decoder that leaves its target untouched
    // is noticed.
    AsnInt decoded(12345);
    AsnDecodeMessage(decoded, c.encoding.data(), c.encoding.size());
    EXPECT_EQ(decoded.Value(), c.value);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Values, AsnIntEncoding,
    ::testing::Values(
        IntCase{"Zero", 0, {0x02, 0x01, 0x00}},
        IntCase{"Max1Byte", 127, {0x02, 0x01, 0x7F}},
        IntCase{"Min2BytePositive", 128, {0x02, 0x02, 0x00, 0x80}},
        IntCase{"MinusOne", -1, {0x02, 0x01, 0xFF}},
        IntCase{"Min1Byte", -128, {0x02, 0x01, 0x80}},
        IntCase{"Max2ByteNegative", -129, {0x02, 0x02, 0xFF, 0x7F}},
        IntCase{"ProcessId65535", 65535, {0x02, 0x03, 0x00, 0xFF, 0xFF}},
        IntCase{"AppTimeoutResult", 1207888202, {0x02, 0x04, 0x47, 0xFE, 0xE9, 0x4A}},
        IntCase{"Int32Min", std::numeric_limits<std::int32_t>::min(), {0x02, 0x04, 0x80, 0x00, 0x00, 0x00}},
        IntCase{"Int64Max", std::numeric_limits<std::int64_t>::max(),
                {0x02, 0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        IntCase{"Int64Min", std::numeric_limits<std::int64_t>::min(),
                {0x02, 0x08, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}),
    test_support::CaseName<IntCase>);
// clang-format on

const Bytes kFullResponse = {0x30, 0x10, 0x02, 0x03, 0x00, 0xFF, 0xFF, 0x02, 0x03,
                             0x00, 0xFF, 0xFF, 0x02, 0x04, 0x47, 0xFE, 0xE9, 0x4A};

TEST(AsnCleanEnvRes, RoundTripsItsMembersInOrder) {
    // The content length 0x10 is 5 + 5 + 6 bytes. 65535 takes three value bytes, because 0xFF 0xFF
    // alone would read as -1; 1207888202 fits in four, as its top bit is clear.
    EXPECT_EQ(AsnEncodeMessage(MakeRes(65535, 65535, 1207888202)), kFullResponse);

    AsnCleanEnvRes decoded;
    AsnDecodeMessage(decoded, kFullResponse.data(), kFullResponse.size());
    EXPECT_EQ(decoded.procId.Value(), 65535);
    EXPECT_EQ(decoded.procHandle.Value(), 65535);
    EXPECT_EQ(decoded.result.Value(), 1207888202);

    // Different values in the three members show a swapped order, which the equal first two above
    // cannot. Each takes three bytes, hence the length 9, and -3 is the single byte 0xFD.
    const Bytes mixed = AsnEncodeMessage(MakeRes(1, 2, -3));
    EXPECT_EQ(mixed, (Bytes{0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0xFD}));
    // Decodes into the object used before, so the old values have to be replaced.
    AsnDecodeMessage(decoded, mixed.data(), mixed.size());
    EXPECT_EQ(decoded.procId.Value(), 1);
    EXPECT_EQ(decoded.procHandle.Value(), 2);
    EXPECT_EQ(decoded.result.Value(), -3);
}

// Without content, a message is its tag and a zero length. Both requests encode to the same two
// bytes, so the bytes alone do not tell which one was sent.
TEST(AsnMessages, RequestsAndNullHaveNoContent) {
    EXPECT_EQ(AsnEncodeMessage(AsnCleanEnvReq()), (Bytes{0x30, 0x00}));
    EXPECT_EQ(AsnEncodeMessage(AsnCancelCleanEnvReq()), (Bytes{0x30, 0x00}));
    EXPECT_EQ(AsnEncodeMessage(AsnNull()), (Bytes{0x05, 0x00}));

    AsnCleanEnvReq req;
    AsnCancelCleanEnvReq cancel;
    AsnNull null;
    EXPECT_EQ(DecodeError(req, {0x30, 0x00}), "(decoded)");
    EXPECT_EQ(DecodeError(cancel, {0x30, 0x00}), "(decoded)");
    EXPECT_EQ(DecodeError(null, {0x05, 0x00}), "(decoded)");
}

TEST(AsnBDec, CountsBytesAndStopsAfterOneValue) {
    Bytes input = kFullResponse;
    // A second message, an empty request, follows directly behind the response.
    input.insert(input.end(), {0x30, 0x00});
    AsnBuf b(input.data(), input.size());

    AsnCleanEnvRes res;
    // Starting at 5 shows that BDec adds to the count instead of setting it: 5 + 18 gives 23 after
    // the response, and the request's two bytes make it 25.
    AsnLen nDecoded = 5;
    res.BDec(b, nDecoded);
    // BDec leaves the following bytes for the next call, whereas AsnDecodeMessage refuses input
    // that goes on after its value.
    EXPECT_EQ(nDecoded, 5u + kFullResponse.size());
    EXPECT_EQ(b.ReadPosition(), kFullResponse.size());

    AsnCleanEnvReq req;
    req.BDec(b, nDecoded);
    EXPECT_EQ(nDecoded, 5u + kFullResponse.size() + 2u);
    EXPECT_EQ(b.Remaining(), 0u);
}

struct MalformedCase {
    const char* name;
    // A function rather than an object: test parameters are copied, which a unique_ptr does not
    // allow, and each run gets a fresh target.
    std::function<std::unique_ptr<AsnType>()> makeTarget;
    Bytes input;
    // The complete message, compared exactly, including the path to the member and the byte
    // offset.
    std::string error;
};

// Returns the base type, so that the function's name can stand in the case table as makeTarget.
// The three below do the same for their types.
std::unique_ptr<AsnType> Res() {
    return std::make_unique<AsnCleanEnvRes>();
}
std::unique_ptr<AsnType> Req() {
    return std::make_unique<AsnCleanEnvReq>();
}
std::unique_ptr<AsnType> Cancel() {
    return std::make_unique<AsnCancelCleanEnvReq>();
}
std::unique_ptr<AsnType> Null() {
    return std::make_unique<AsnNull>();
}

// Adds as many zero bytes as the length claims. For 0x30 0x81 0x05 that is five, so the input is
// refused for the form of its length and not for being too short.
Bytes WithPadding(Bytes head, std::size_t nPadding) {
    head.insert(head.end(), nPadding, 0x00);
    return head;
}

void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.name;
}

class AsnMalformedInput : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(AsnMalformedInput, IsRefusedWithItsError) {
    const MalformedCase& c = GetParam();
    std::unique_ptr<AsnType> target = c.makeTarget();
    // The target is passed as AsnType, so decoding goes through the virtual functions of the type
    // under test.
    EXPECT_EQ(DecodeError(*target, c.input), c.error);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, AsnMalformedInput,
    ::testing::Values(
        MalformedCase{"EmptyInput", Res, {},
                      "truncated input: tag missing at offset 0"},
        MalformedCase{"TruncatedLength", Res, {0x30},
                      "truncated input: length missing at offset 1"},
        MalformedCase{"TruncatedLongFormLength", Res, {0x30, 0x82, 0x01},
                      "truncated input: length missing at offset 3"},
        MalformedCase{"WrongTag", Res, {0x31, 0x00},
                      "wrong tag at offset 0: expected 0x30, found 0x31"},
        MalformedCase{"WrongRequestTag", Cancel, {0x05, 0x00},
                      "wrong tag at offset 0: expected 0x30, found 0x05"},
        MalformedCase{"WrongMemberTag", Res, {0x30, 0x03, 0x04, 0x01, 0x00},
                      "AsnCleanEnvRes.procId: wrong tag at offset 2: expected 0x02, found 0x04"},
        MalformedCase{"OverlongInteger", Res,
                      {0x30, 0x0B, 0x02, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                      "AsnCleanEnvRes.procId: INTEGER of 9 bytes at offset 4 exceeds 8 bytes"},
        MalformedCase{"IntegerBeyond32Bits", Res, {0x30, 0x07, 0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00},
                      "AsnCleanEnvRes.procId: value 4294967296 does not fit in 32 bits"},
        MalformedCase{"NonMinimalPositiveInteger", Res, {0x30, 0x04, 0x02, 0x02, 0x00, 0x7F},
                      "AsnCleanEnvRes.procId: non-minimal INTEGER encoding at offset 4"},
        MalformedCase{"NonMinimalNegativeInteger", Res, {0x30, 0x04, 0x02, 0x02, 0xFF, 0x80},
                      "AsnCleanEnvRes.procId: non-minimal INTEGER encoding at offset 4"},
        MalformedCase{"EmptyInteger", Res, {0x30, 0x02, 0x02, 0x00},
                      "AsnCleanEnvRes.procId: empty INTEGER at offset 4"},
        MalformedCase{"LengthBeyondBuffer", Res, {0x30, 0x05, 0x02, 0x01, 0x00},
                      "length 5 at offset 1 exceeds the remaining input of 3 bytes"},
        MalformedCase{"HugeLength", Res, {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF},
                      "length 4294967295 at offset 1 exceeds the remaining input of 0 bytes"},
        MalformedCase{"MemberLengthBeyondSequence", Res, {0x30, 0x03, 0x02, 0x05, 0x00},
                      "AsnCleanEnvRes.procId: length 5 at offset 3 exceeds the remaining input of 1 byte"},
        MalformedCase{"MissingMember", Res, {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02},
                      "AsnCleanEnvRes.result: truncated input: tag missing at offset 8"},
        MalformedCase{"IndefiniteLength", Res, {0x30, 0x80, 0x00, 0x00},
                      "indefinite length at offset 1 is not supported"},
        MalformedCase{"FiveLengthBytes", Res, {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01},
                      "length of 5 bytes at offset 1 exceeds 4 bytes"},
        MalformedCase{"LongFormForShortLength", Res, WithPadding({0x30, 0x81, 0x05}, 5),
                      "non-minimal length encoding at offset 1"},
        MalformedCase{"LongFormWithLeadingZero", Res, WithPadding({0x30, 0x82, 0x00, 0x80}, 128),
                      "non-minimal length encoding at offset 1"},
        MalformedCase{"ExtraContentBehindLongForm", Res,
                      WithPadding({0x30, 0x81, 0x80, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03}, 119),
                      "AsnCleanEnvRes: 119 bytes of unexpected content at offset 12"},
        MalformedCase{"RequestWithContent", Req, {0x30, 0x02, 0x05, 0x00},
                      "AsnCleanEnvReq: 2 bytes of unexpected content at offset 2"},
        MalformedCase{"TrailingByteAfterRequest", Req, {0x30, 0x00, 0x00},
                      "1 byte trailing after AsnCleanEnvReq at offset 2"},
        MalformedCase{"TrailingBytesAfterResponse", Res,
                      {0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03, 0x30, 0x00},
                      "2 bytes trailing after AsnCleanEnvRes at offset 11"},
        MalformedCase{"NullWithContent", Null, {0x05, 0x01, 0x00},
                      "NULL with 1 byte of content at offset 0"},
        MalformedCase{"OversizedInput", Req, Bytes(AsnBuf::kDefaultCapacity + 1, 0x30),
                      "input of 65537 bytes exceeds the limit of 65536 bytes"}),
    test_support::CaseName<MalformedCase>);
// clang-format on

TEST(AsnMalformedInput, EveryTruncationIsRefused) {
    // Covers the prefixes of 0 to 17 bytes; the full 18 are left out because they decode. From two
    // bytes on, the outer length of 16 is more than what remains.
    for (std::size_t n = 0; n < kFullResponse.size(); ++n) {
        AsnCleanEnvRes res;
        EXPECT_THROW(AsnDecodeMessage(res, kFullResponse.data(), n), AsnDecodeError) << "prefix of " << n;
    }
}

// Any byte of a valid message replaced by any value either decodes or is
// refused with AsnDecodeError; under AddressSanitizer this also shows that
// no read leaves the input.
TEST(AsnMalformedInput, EverySingleByteCorruptionDecodesOrIsRefused) {
    // 18 positions with 256 values each make 4608 inputs, among them the unchanged message once
    // per position.
    for (std::size_t i = 0; i < kFullResponse.size(); ++i) {
        for (int v = 0; v < 256; ++v) {
            // A fresh copy each time, so that exactly one position is replaced.
            Bytes input = kFullResponse;
            input[i] = static_cast<std::uint8_t>(v);
            AsnCleanEnvRes res;
            try {
                // Nothing is checked about the decoded values. An exception of another type is not
                // caught here and fails the test.
                AsnDecodeMessage(res, input.data(), input.size());
            } catch (const AsnDecodeError&) {
            }
        }
    }
}

TEST(AsnBEnc, RefusesToExceedTheCapacityAndAppendsNothing) {
    const AsnCleanEnvRes res = MakeRes(65535, 65535, 1207888202);

    // A capacity of exactly 18 bytes has to be enough, and one byte less has to fail, which pins
    // the limit from both sides.
    AsnBuf exact(kFullResponse.size());
    EXPECT_EQ(res.BEnc(exact), kFullResponse.size());
    EXPECT_EQ(exact.Data(), kFullResponse);

    AsnBuf tooSmall(kFullResponse.size() - 1);
    EXPECT_THROW(res.BEnc(tooSmall), AsnEncodeError);
    // A failed encoding must leave no partial message behind, even though the first members would
    // have fitted into the 17 bytes.
    EXPECT_TRUE(tooSmall.Data().empty());

    // The same for a single integer: 65535 needs five bytes, tag and length included, and the
    // buffer takes two.
    AsnBuf tiny(2);
    EXPECT_THROW(AsnInt(65535).BEnc(tiny), AsnEncodeError);
    EXPECT_TRUE(tiny.Data().empty());
}

// One type to build, with the name and the printed text that its clone must give.
struct DescribeCase {
    std::function<std::unique_ptr<AsnType>()> make;
    std::string typeName;
    std::string printed;
};

TEST(AsnType, NamesPrintsAndClonesEachType) {
    const std::vector<DescribeCase> cases = {
        {[] { return std::unique_ptr<AsnType>(new AsnInt(-5)); }, "AsnInt", "-5"},
        {Null, "AsnNull", "NULL"},
        {Req, "AsnCleanEnvReq", "{}"},
        {Cancel, "AsnCancelCleanEnvReq", "{}"},
        {[] { return std::unique_ptr<AsnType>(new AsnCleanEnvRes(MakeRes(1, 2, 0))); }, "AsnCleanEnvRes",
         "{ procId 1, procHandle 2, result 0 }"},
    };
    for (const DescribeCase& c : cases) {
        std::unique_ptr<AsnType> original = c.make();
        // Clone returns a raw pointer that the caller owns, so it goes straight into a unique_ptr.
        std::unique_ptr<AsnType> copy(original->Clone());
        // The original is destroyed before the copy is used, so the copy has to stand on its own
        // and not refer to members of the original.
        original.reset();
        EXPECT_STREQ(copy->typeName(), c.typeName.c_str());
        std::ostringstream os;
        copy->Print(os);
        EXPECT_EQ(os.str(), c.printed) << c.typeName;
    }
}

// Pins the position of each virtual function in the table. Slots follow the order of declaration,
// so a virtual function added or moved ahead of these shifts the numbers and fails the test.
TEST(AsnType, VirtualOperationsKeepTheirSlots) {
    // Slots 0 and 1 hold the destructor.
    EXPECT_EQ(test_support::VtableSlot(&AsnType::Clone), 2u);
    EXPECT_EQ(test_support::VtableSlot(&AsnType::BDec), 3u);
    EXPECT_EQ(test_support::VtableSlot(&AsnType::BEnc), 4u);
    EXPECT_EQ(test_support::VtableSlot(&AsnType::Print), 5u);
    EXPECT_EQ(test_support::VtableSlot(&AsnType::typeName), 6u);
    // The messages override in place and add no slot before them.
    EXPECT_EQ(test_support::VtableSlot(&AsnCleanEnvRes::BDec), 3u);
    // The last slot of the base is checked on the derived types too, since an extra entry anywhere
    // before it would move it from 6.
    EXPECT_EQ(test_support::VtableSlot(&AsnCleanEnvRes::typeName), 6u);
    EXPECT_EQ(test_support::VtableSlot(&AsnCancelCleanEnvReq::BEnc), 4u);
    EXPECT_EQ(test_support::VtableSlot(&AsnCancelCleanEnvReq::typeName), 6u);
}

}  // namespace
