// The wipe that the descriptors' destructors and password replacements use,
// on storage the test owns.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "frameutil/detail/SecureWipe.h"

namespace {

using FrameUtil::detail::WipeBytes;
using FrameUtil::detail::WipeText;

TEST(SecureWipe, TextBecomesAll0xCCOfTheSameLength) {
    // Lengths 1, 8 and 100 cover texts that common string implementations keep inside the object
    // as well as one on the heap.
    for (const std::string& original : {std::string("p"), std::string("short-pw"),
                                       std::string(100, 'k')}) {
        std::string text = original;
        WipeText(text);
        EXPECT_EQ(text, std::string(original.size(), '\xCC')) << original;
        // The terminating null must survive, so the wipe may write size() bytes and not one more.
        EXPECT_EQ(text.c_str()[text.size()], '\0') << original;
    }
}

TEST(SecureWipe, EmptyTextTouchesNothing) {
    std::string text;
    WipeText(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.c_str()[0], '\0');
}

TEST(SecureWipe, BytesOnlyInsideTheGivenRange) {
    struct Range {
        std::size_t offset;
        std::size_t length;
    };
    // The ranges cover no bytes at the start and in the middle, an inner part, the whole buffer
    // and its last byte. With offset 2 and length 3, bytes 2, 3 and 4 turn to 0xCC and the other
    // five stay 'a'.
    for (const Range r : {Range{0, 0}, Range{3, 0}, Range{2, 3}, Range{0, 8}, Range{7, 1}}) {
        char buffer[8];
        for (char& c : buffer) c = 'a';
        WipeBytes(buffer + r.offset, r.length);
        for (std::size_t i = 0; i < sizeof buffer; ++i) {
            const bool inside = i >= r.offset && i < r.offset + r.length;
            EXPECT_EQ(buffer[i], inside ? '\xCC' : 'a')
                << "offset " << r.offset << " length " << r.length << " byte " << i;
        }
    }
}

}  // namespace
