// BER of the OCTET STRING type and the function-listing messages.
#include <cstdint>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/asn/AsnOctetString.h"
#include "platform/asn/asn_frame_listing.h"

namespace {

using asn_frame_dbbackup::AsnFuncListingReq;
using asn_frame_dbbackup::AsnFuncListingRes;
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

// Gives the exception text of a refused decode, or the literal "(decoded)" when nothing was
// thrown, so a single HasSubstr check can expect either a refusal or an acceptance. An exception
// other than AsnDecodeError is not caught here and fails the test.
std::string DecodeError(AsnType& value, const Bytes& input) {
    try {
        AsnDecodeMessage(value, input.data(), input.size());
    } catch (const AsnDecodeError& e) {
        return e.what();
    }
    return "(decoded)";
}

TEST(AsnOctetString, EncodesShortAndLongForms) {
    EXPECT_EQ(AsnEncodeMessage(AsnOctetString("hi")), (Bytes{0x04, 0x02, 'h', 'i'}));
    EXPECT_EQ(AsnEncodeMessage(AsnOctetString("")), (Bytes{0x04, 0x00}));
    const Bytes longForm = AsnEncodeMessage(AsnOctetString(std::string(200, 'x')));
    // 200 content bytes need the long length form: the tag, 0x81 for one length byte to follow,
    // and that byte, so 3 + 200 = 203. The ASSERT guards the three-byte slice taken next.
    ASSERT_EQ(longForm.size(), 203u);
    EXPECT_EQ(Bytes(longForm.begin(), longForm.begin() + 3), (Bytes{0x04, 0x81, 200}));

    AsnOctetString decoded;
    const Bytes withNul = {0x04, 0x03, 'a', 0x00, 0xff};
    AsnDecodeMessage(decoded, withNul.data(), withNul.size());
    // The explicit length keeps the embedded NUL; built from the literal alone, the expected
    // string would end after "a".
    EXPECT_EQ(decoded.Value(), std::string("a\0\xff", 3));
    std::ostringstream printed;
    decoded.Print(printed);
    EXPECT_EQ(printed.str(), "'6100FF'H");
}

TEST(AsnOctetString, RefusesWrongTagAndShortContent) {
    AsnOctetString value;
    // 0x24 is the OCTET STRING tag 0x04 with the constructed bit 0x20 set, so the constructed form
    // counts as a different tag.
    EXPECT_THAT(DecodeError(value, {0x24, 0x00}), HasSubstr("wrong tag"));
    EXPECT_THAT(DecodeError(value, {0x04, 0x03, 'a'}), HasSubstr("exceeds the remaining input"));
}

AsnFuncListingRes Listing(std::vector<std::string> lines, std::int64_t omitted) {
    AsnFuncListingRes res;
    for (std::string& line : lines) res.lines.emplace_back(line);
    res.omitted = omitted;
    return res;
}

TEST(AsnFuncListing, RoundTrip) {
    const AsnFuncListingRes res = Listing({"ab", "c"}, 3);
    const Bytes encoded = AsnEncodeMessage(res);
    // The list holds 4 bytes for "ab" and 3 for "c", hence 0x07. The outer length is 2 + 7 for the
    // list plus 3 for the INTEGER, hence 0x0c.
    EXPECT_EQ(encoded, (Bytes{0x30, 0x0c, 0x30, 0x07, 0x04, 0x02, 'a', 'b', 0x04, 0x01, 'c', 0x02, 0x01, 0x03}));
    AsnFuncListingRes decoded;
    AsnDecodeMessage(decoded, encoded.data(), encoded.size());
    ASSERT_EQ(decoded.lines.size(), 2u);
    EXPECT_EQ(decoded.lines[0].Value(), "ab");
    EXPECT_EQ(decoded.lines[1].Value(), "c");
    EXPECT_EQ(decoded.omitted.Value(), 3);
    std::ostringstream printed;
    decoded.Print(printed);
    EXPECT_EQ(printed.str(), "{ lines { '6162'H, '63'H }, omitted 3 }");

    const Bytes empty = AsnEncodeMessage(Listing({}, 0));
    // Neither an empty list nor a zero count is left out: they still take 30 00 and 02 01 00.
    EXPECT_EQ(empty, (Bytes{0x30, 0x05, 0x30, 0x00, 0x02, 0x01, 0x00}));
}

TEST(AsnFuncListing, EncodedLineSizeMatchesTheEncoder) {
    // The sizes lie on both sides of each change in the length form: 127 bytes encode to 1 + 1 +
    // 127 = 129, 128 to 1 + 2 + 128 = 131, and 256 to 1 + 3 + 256 = 260.
    for (std::size_t n : {0u, 1u, 127u, 128u, 255u, 256u, 65535u}) {
        AsnBuf b(1 << 20);
        const AsnLen written = AsnOctetString(std::string(n, 'x')).BEnc(b);
        EXPECT_EQ(AsnFuncListingRes::EncodedLineSize(n), written) << n;
    }
}

struct BadCase {
    const char* name;
    Bytes input;
    // A part of the expected DecodeError result, not the whole message.
    const char* error;
};

// Test names show the case name only.
void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class AsnFuncListingBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(AsnFuncListingBad, Refused) {
    AsnFuncListingRes res;
    EXPECT_THAT(DecodeError(res, GetParam().input), HasSubstr(GetParam().error));
}

// The count must fit a non-negative 32-bit signed value: 0xff is -1 and refused, 0x7fffffff is
// accepted, and 0x0100000000 is refused. In line_past_its_sequence the list's two bytes hold only
// the header of a line whose content lies outside the list.
const BadCase kBad[] = {
    {"negative_omitted", {0x30, 0x05, 0x30, 0x00, 0x02, 0x01, 0xff}, "not a count"},
    {"huge_omitted", {0x30, 0x08, 0x30, 0x00, 0x02, 0x04, 0x7f, 0xff, 0xff, 0xff}, "(decoded)"},
    {"omitted_beyond_32_bits", {0x30, 0x09, 0x30, 0x00, 0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, "not a count"},
    {"missing_omitted", {0x30, 0x02, 0x30, 0x00}, "AsnFuncListingRes.omitted"},
    {"line_not_octets", {0x30, 0x08, 0x30, 0x03, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00}, "AsnFuncListingRes.lines"},
    {"line_past_its_sequence", {0x30, 0x08, 0x30, 0x02, 0x04, 0x02, 'a', 'b', 0x02, 0x01}, "AsnFuncListingRes.lines"},
    {"trailing_member", {0x30, 0x08, 0x30, 0x00, 0x02, 0x01, 0x00, 0x05, 0x00, 0x00}, "unexpected content"},
};

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Inputs, AsnFuncListingBad, ::testing::ValuesIn(kBad),
                         [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST(AsnFuncListing, RequestIsAnEmptySequence) {
    EXPECT_EQ(AsnEncodeMessage(AsnFuncListingReq()), (Bytes{0x30, 0x00}));
    AsnFuncListingReq req;
    EXPECT_THAT(DecodeError(req, {0x30, 0x02, 0x05, 0x00}), HasSubstr("AsnFuncListingReq"));
}

}  // namespace
