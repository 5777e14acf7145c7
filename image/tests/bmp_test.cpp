// BMP wrapping: exact bytes, padding, bottom-up rows, refused buffers.

#include <gtest/gtest.h>

#include "image/util.hpp"

namespace tavo::image {
namespace {

// Little-endian read; the caller makes sure at + 3 lies inside the buffer. The top byte is widened
// before its shift, since a promoted int shifted by 24 would reach the sign bit for values from
// 128 up.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

TEST(BmpTest, TwoByTwoIsSeventyBytesBottomUpBgrWithPadding) {
    // top row: red, green; bottom row: blue, white
    const std::vector<std::uint8_t> px = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    auto bmp = convert_buffer_to_bmp(px, 2, 2);
    ASSERT_TRUE(bmp.ok());
    // Each row is 2 * 3 = 6 bytes padded to 8, so the pixel data takes 16 bytes and the file 54 +
    // 16 = 70.
    const std::vector<std::uint8_t> expected_header = {
        'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,  // file header
        40,  0,   0,  0, 2, 0, 0, 0, 2, 0, 0,  0, 1, 0, 24, 0, 0, 0, 0, 0,
        16,  0,   0,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0, 0};
    ASSERT_EQ(bmp->size(), 70u);
    EXPECT_EQ(std::vector<std::uint8_t>(bmp->begin(), bmp->begin() + 54), expected_header);
    const std::vector<std::uint8_t> rows = {255, 0, 0,   255, 255, 255, 0, 0,  // bottom row first
                                            0,   0, 255, 0,   255, 0,   0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(bmp->begin() + 54, bmp->end()), rows);
}

TEST(BmpTest, SizesAndPadding) {
    // A row of 12 bytes is already a multiple of four, so no padding is added: 54 + 12 = 66.
    auto four = convert_buffer_to_bmp(std::vector<std::uint8_t>(12, 7), 4, 1);
    ASSERT_TRUE(four.ok());
    EXPECT_EQ(four->size(), 66u);
    EXPECT_EQ(u32_at(*four, 34), 12u);

    auto red = convert_buffer_to_bmp(std::vector<std::uint8_t>{255, 0, 0}, 1, 1);
    ASSERT_TRUE(red.ok());
    EXPECT_EQ(std::vector<std::uint8_t>(red->begin() + 54, red->end()),
              (std::vector<std::uint8_t>{0, 0, 255, 0}));

    // An empty image is not an error: the result is the header alone.
    auto none = convert_buffer_to_bmp({}, 0, 0);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->size(), 54u);
    EXPECT_EQ(u32_at(*none, 34), 0u);
}

TEST(BmpTest, WrongLengthOrHugeDimensionsAreRefused) {
    auto short_one = convert_buffer_to_bmp(std::vector<std::uint8_t>(57'599), 160, 120);
    ASSERT_FALSE(short_one.ok());
    EXPECT_EQ(short_one.error().message(),
              "Invalid buffer length: expected 57600 got 57599 for 160x120 image");
    // 2 * 2 * 3 = 12, so one surplus byte is refused too, not ignored.
    auto long_one = convert_buffer_to_bmp(std::vector<std::uint8_t>(13), 2, 2);
    EXPECT_FALSE(long_one.ok());
    // A header claiming more than 4 GiB of rows cannot match any buffer we hold.
    auto huge = convert_buffer_to_bmp({}, 70'000, 70'000);
    // 70000 * 70000 * 3 does not fit in 32 bits, so the message shows the true product only if the
    // size is computed in a wider type.
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().message(),
              "Invalid buffer length: expected 14700000000 got 0 for 70000x70000 image");
}

}  // namespace
}  // namespace tavo::image
