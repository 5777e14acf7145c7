// Turning images upright and the JPEG re-encoding bodies.

#include <gtest/gtest.h>

#include "image/rotation.hpp"
#include "image/tests/fixtures.hpp"

namespace tavo::image {
namespace {

using testing::indexed;
using testing::pixel;

// One row of the orientation table. swaps says whether the output's width is the source's height,
// and dest maps a source pixel forward to its place in the output, in the source's own w and h.
// The table's lambdas capture nothing, so they convert to this plain function pointer.
struct Case {
    int orientation;
    bool swaps;
    // Where source (x, y) of a W x H image lands.
    std::pair<std::uint32_t, std::uint32_t> (*dest)(std::uint32_t x, std::uint32_t y,
                                                    std::uint32_t w, std::uint32_t h);
};

// Walks the source and looks each pixel up in the output. For orientation 6 on a 4 x 5 image,
// source (1, 2) must be at (5 - 1 - 2, 1) = (2, 1) of a 5 x 4 output. Destinations never coincide,
// so with equal buffer sizes every output pixel gets checked too.
TEST(CorrectRotationTest, EveryOrientationMovesEveryPixelWhereItBelongs) {
    const std::vector<Case> cases = {
        {1, false, [](auto x, auto y, auto, auto) { return std::pair{x, y}; }},
        {2, false, [](auto x, auto y, auto w, auto) { return std::pair{w - 1 - x, y}; }},
        {3, false, [](auto x, auto y, auto w, auto h) { return std::pair{w - 1 - x, h - 1 - y}; }},
        {4, false, [](auto x, auto y, auto, auto h) { return std::pair{x, h - 1 - y}; }},
        {5, true, [](auto x, auto y, auto, auto) { return std::pair{y, x}; }},
        {6, true, [](auto x, auto y, auto, auto h) { return std::pair{h - 1 - y, x}; }},
        {7, true, [](auto x, auto y, auto w, auto h) { return std::pair{h - 1 - y, w - 1 - x}; }},
        {8, true, [](auto x, auto y, auto w, auto) { return std::pair{y, w - 1 - x}; }},
    };
    // Even and odd sizes: the in-place swaps have a middle row or column to get right.
    for (auto [w, h] : {std::pair{3u, 2u}, std::pair{4u, 5u}, std::pair{5u, 3u}}) {
        const Rgb8Image src = indexed(w, h);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << w << "x" << h << " orientation " << c.orientation);
            const Rgb8Image out = correct_rotation(src, c.orientation);
            EXPECT_EQ(out.width, c.swaps ? h : w);
            EXPECT_EQ(out.height, c.swaps ? w : h);
            // Must stop the test on a mismatch: the loops below read the output at computed
            // positions, which a smaller buffer would not hold.
            ASSERT_EQ(out.pixels.size(), src.pixels.size());
            for (std::uint32_t y = 0; y < h; ++y) {
                for (std::uint32_t x = 0; x < w; ++x) {
                    const auto [dx, dy] = c.dest(x, y, w, h);
                    ASSERT_EQ(0, std::memcmp(pixel(out, dx, dy), pixel(src, x, y), 3))
                        << "source (" << x << ", " << y << ")";
                }
            }
        }
    }
}

// Pins the direction of the turn with literal numbers, independent of the table's formulas: source
// (0, 1) goes to (2 - 1 - 1, 0) = (0, 0).
TEST(CorrectRotationTest, SixTurnsThreeByTwoClockwise) {
    const Rgb8Image src = indexed(3, 2);
    const Rgb8Image out = correct_rotation(src, 6);
    EXPECT_EQ(out.width, 2u);
    EXPECT_EQ(out.height, 3u);
    EXPECT_EQ(0, std::memcmp(pixel(out, 0, 0), pixel(src, 0, 1), 3));  // source bottom-left
}

TEST(CorrectRotationTest, UnknownOrientationAndShortBufferAreHarmless) {
    const Rgb8Image src = indexed(4, 3);
    EXPECT_EQ(correct_rotation(src, 0), src);
    EXPECT_EQ(correct_rotation(src, 9), src);
    // Ten bytes where 4 * 3 * 3 = 36 are declared. The result still has the turned width and a
    // full 36 bytes; its pixel values are left unchecked.
    Rgb8Image short_one{4, 3, std::vector<std::uint8_t>(10, 1)};
    const Rgb8Image out = correct_rotation(short_one, 6);
    EXPECT_EQ(out.width, 3u);
    EXPECT_EQ(out.pixels.size(), 36u);
}

// Orientation 1 hands the input back without parsing it, which is why three bytes that are no JPEG
// succeed here and fail below with orientation 6.
TEST(RotateJpegTest, OrientationOneReturnsTheSameBytesOtherwiseTurnsAndReencodes) {
    const std::vector<std::uint8_t> not_a_jpeg = {1, 2, 3};
    auto same = rotate_jpeg_blocking(not_a_jpeg, 1);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, not_a_jpeg);

    // Only the size is compared, 16 x 8 becoming 8 x 16, because JPEG encoding does not keep exact
    // pixel values.
    auto turned = rotate_jpeg_blocking(testing::jpeg_of(indexed(16, 8)), 6);
    ASSERT_TRUE(turned.ok()) << turned.error().chain();
    auto size = jpeg_size(*turned);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, (Dimensions{8, 16}));

    auto bad = rotate_jpeg_blocking(not_a_jpeg, 6);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().chain(), "Failed to rotate JPEG: Invalid JPEG SOI marker: Some([1, 2])");
}

TEST(ScaleRotateJpegTest, ScalesTurnsAndReportsFailures) {
    const auto jpeg = testing::jpeg_of(testing::flat(63, 47, 10, 200, 30));
    auto half = scale_rotate_jpeg_blocking(jpeg, 0, 2, 83);
    ASSERT_TRUE(half.ok()) << half.error().chain();
    EXPECT_EQ(*jpeg_size(*half), (Dimensions{32, 24}));
    auto turned = scale_rotate_jpeg_blocking(jpeg, 8, 4, 83);
    ASSERT_TRUE(turned.ok());
    EXPECT_EQ(*jpeg_size(*turned), (Dimensions{12, 16}));

    // The range in the message excludes its upper end, so 100 is refused even with no scaling or
    // turning to do.
    auto q100 = scale_rotate_jpeg_blocking(jpeg, 1, 1, 100);
    ASSERT_FALSE(q100.ok());
    EXPECT_EQ(q100.error().chain(),
              "Failed to resize JPEG image: Invalid quality value, must be in the range 0..100");
    auto empty = scale_rotate_jpeg_blocking({}, 1, 1, 83);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().chain(), "Failed to resize JPEG image: Empty JPEG image");
}

}  // namespace
}  // namespace tavo::image
