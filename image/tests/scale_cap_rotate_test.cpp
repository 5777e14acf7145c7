#include "image/scale_cap_rotate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/rotation.hpp"
#include "image/scale_and_rotate.hpp"
#include "image/tests/fixtures.hpp"
#include "image/util.hpp"

namespace tavo::image {
namespace {

using ::testing::HasSubstr;

// The sizes an upload preview comes out at: the denominator is the upload's own choice for
// a cap of 3072, then the longer side is capped.
TEST(ScaleCapRotateTest, CapsTheLongerSide) {
    struct Case {
        std::uint32_t w, h, denom, out_w, out_h;
    };
    const std::vector<Case> cases{
        {6000, 4000, 1, 3072, 2048},  // 6000 / 3072 < 2: full scale, then resized
        {8192, 5464, 2, 3072, 2049},  // decoded at 4096 x 2732
        {10000, 1, 2, 3072, 1},       // the short side never drops to 0
        {3072, 1000, 1, 3072, 1000},  // exactly the cap: not resized
        {1000, 3072, 1, 1000, 3072}, {800, 600, 1, 800, 600},  // below the cap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        EXPECT_EQ(scale_factor_for(c.w, c.h, 3072), c.denom);
        const auto jpeg = testing::jpeg_of(testing::flat(c.w, c.h, 90, 120, 150), 70);
        auto out = scale_cap_rotate(jpeg, c.denom, 3072, 1, 70);
        ASSERT_TRUE(out.ok()) << out.error().chain();
        auto size = jpeg_size(*out);
        ASSERT_TRUE(size.ok());
        EXPECT_EQ(size->width, c.out_w);
        EXPECT_EQ(size->height, c.out_h);
    }
}

// Orientation 0 and 1 leave the picture as stored; the others turn it like
// correct_rotation. A two-colour picture shows where its left half went.
TEST(ScaleCapRotateTest, TurnsUprightFromTheOrientation) {
    Rgb8Image stored = testing::flat(64, 32, 250, 250, 250);
    for (std::uint32_t y = 0; y < 32; ++y)
        for (std::uint32_t x = 0; x < 32; ++x) stored.pixels[(y * 64 + x) * 3 + 1] = 0;
    const auto jpeg = testing::jpeg_of(stored, 95);
    for (int orientation : {0, 1, 3, 6, 8, 2}) {
        SCOPED_TRACE(orientation);
        auto out = scale_cap_rotate(jpeg, 1, 3072, orientation, 95);
        ASSERT_TRUE(out.ok());
        auto decoded = decode_jpeg_scaled(*out, std::nullopt);
        ASSERT_TRUE(decoded.ok());
        const Rgb8Image expected = correct_rotation(*decode_jpeg_scaled(jpeg, std::nullopt),
                                                    orientation == 0 ? 1 : orientation);
        ASSERT_EQ(decoded->width, expected.width);
        ASSERT_EQ(decoded->height, expected.height);
        // Compare the green channel at the centres of the four quadrants.
        for (auto [fx, fy] : {std::pair{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}}) {
            const auto x = static_cast<std::uint32_t>(fx * decoded->width);
            const auto y = static_cast<std::uint32_t>(fy * decoded->height);
            EXPECT_NEAR(testing::pixel(*decoded, x, y)[1], testing::pixel(expected, x, y)[1], 40);
        }
    }
}

TEST(ScaleCapRotateTest, NotAJpeg) {
    const std::vector<std::uint8_t> junk{'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'};
    auto out = scale_cap_rotate(junk, 1, 3072, 1, 70);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "Failed to DCT-scale JPEG");
    auto empty = scale_cap_rotate({}, 1, 3072, 1, 70);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "Failed to DCT-scale JPEG");
}

}  // namespace
}  // namespace tavo::image
