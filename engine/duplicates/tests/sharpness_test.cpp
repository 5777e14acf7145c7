// The masked LAPM and TENG measures on small images whose values can be worked out by hand,
// the working size of larger photos, and the separable filter at the borders.

#include "engine/duplicates/sharpness.hpp"

#include <array>
#include <cmath>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavo::engine::duplicates {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;

// A grey photo (R = G = B, so the grey value is the value itself) of w x h whose pixel
// (x, y) is value(x, y).
template <typename F>
jaypeg::Rgb8Image grey_photo(std::uint32_t w, std::uint32_t h, F value) {
    jaypeg::Rgb8Image img{w, h, {}};
    img.pixels.reserve(std::size_t{w} * h * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto v = static_cast<std::uint8_t>(value(x, y));
            img.pixels.insert(img.pixels.end(), {v, v, v});
        }
    }
    return img;
}

ForegroundMask full_mask(std::uint32_t w, std::uint32_t h) {
    return ForegroundMask{w, h, std::vector<std::uint8_t>(std::size_t{w} * h, 1)};
}

TEST(MaskedSharpnessTest, HandWorkedImages) {
    const auto step = [](std::uint32_t x, std::uint32_t) { return x >= 2 ? 100 : 0; };
    const auto steps = masked_sharpness(grey_photo(4, 4, step), full_mask(4, 4));
    EXPECT_THAT(steps.lapm, DoubleNear(50.0, 1e-9));
    EXPECT_DOUBLE_EQ(steps.teng, 80000.0);

    // With mirroring every central difference around a lone pixel cancels.
    const auto dot = [](std::uint32_t x, std::uint32_t y) { return x == 1 && y == 1 ? 100 : 0; };
    const auto centre = masked_sharpness(grey_photo(3, 3, dot), full_mask(3, 3));
    EXPECT_DOUBLE_EQ(centre.teng, 0.0);
    EXPECT_THAT(centre.lapm, DoubleNear(1857.764688 / 9, 1e-6));

    const auto flat =
        masked_sharpness(grey_photo(9, 7, [](auto, auto) { return 77; }), full_mask(9, 7));
    EXPECT_EQ(flat.lapm, 0.0);
    EXPECT_EQ(flat.teng, 0.0);

    const auto single =
        masked_sharpness(grey_photo(1, 1, [](auto, auto) { return 200; }), full_mask(1, 1));
    EXPECT_EQ(single.lapm, 0.0);
    EXPECT_EQ(single.teng, 0.0);
}

TEST(MaskedSharpnessTest, OnlyTheForegroundCountsAndTheMaskIsStretchedToThePhoto) {
    const auto step = [](std::uint32_t x, std::uint32_t) { return x >= 2 ? 100 : 0; };
    // A flat photo whose right half alone is foreground looks like the step against the
    // zeroed background.
    ForegroundMask right_half{4, 4, {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1}};
    const auto flat = grey_photo(4, 4, [](auto, auto) { return 100; });
    const auto masked = masked_sharpness(flat, right_half);
    EXPECT_THAT(masked.lapm, DoubleNear(50.0, 1e-9));
    EXPECT_DOUBLE_EQ(masked.teng, 80000.0);

    // A 1024 x 1024 mask (as BiRefNet gives) over the 4 x 4 step photo; the byte's lowest
    // bit marks foreground.
    ForegroundMask big{1024, 1024, std::vector<std::uint8_t>(1024 * 1024, 0xFF)};
    const auto stretched = masked_sharpness(grey_photo(4, 4, step), big);
    EXPECT_THAT(stretched.lapm, DoubleNear(50.0, 1e-9));
    EXPECT_DOUBLE_EQ(stretched.teng, 80000.0);

    for (const auto& none :
         {ForegroundMask{1, 1, {0}}, ForegroundMask{4, 4, std::vector<std::uint8_t>(16, 2)}}) {
        const auto m = masked_sharpness(grey_photo(4, 4, step), none);
        EXPECT_EQ(m.lapm, 0.0);
        EXPECT_EQ(m.teng, 0.0);
    }
}

TEST(MaskedSharpnessTest, LargePhotosAreMeasuredAtMost512OnTheLongerSide) {
    using Size = std::array<std::uint32_t, 2>;
    EXPECT_EQ(sharpness_working_size(3000, 2000), (Size{512, 341}));
    EXPECT_EQ(sharpness_working_size(1000, 300), (Size{512, 153}));
    EXPECT_EQ(sharpness_working_size(300, 1000), (Size{153, 512}));
    EXPECT_EQ(sharpness_working_size(400, 300), (Size{400, 300}));
    EXPECT_EQ(sharpness_working_size(512, 512), (Size{512, 512}));
    // The factor is rounded before it multiplies: one pixel short.
    EXPECT_EQ(sharpness_working_size(561, 400), (Size{511, 365}));
    EXPECT_EQ(sharpness_working_size(100000, 1), (Size{512, 1}));

    // A 1024-wide step at column 512 halves to a step at column 256 of a 512 x 512 image:
    // per row |Lx| sums to 200 and Gx is 400 on two columns.
    const auto step = [](std::uint32_t x, std::uint32_t) { return x >= 512 ? 100 : 0; };
    const auto m = masked_sharpness(grey_photo(1024, 1024, step), full_mask(1024, 1024));
    EXPECT_THAT(m.lapm, DoubleNear(200.0 * 512 / (512.0 * 512), 1e-9));
    EXPECT_DOUBLE_EQ(m.teng, 2 * 160000.0 * 512 / (512.0 * 512));
}

// The measures are the means of the four whole filtered planes of the photo's grey with its
// background set to 0, summed pixel after pixel, to the last bit, whatever the photo's shape
// (one row or column, two, or many) and wherever its foreground lies: all of it, a patch
// away from the borders, along two borders, a lone corner pixel, stripes of rows, blocks,
// and photos whose foreground holds zeros of its own.
TEST(MaskedSharpnessTest, TheMeasuresAreThoseOfTheWholeFilteredPlanes) {
    const Kernel3 second{-1.0, 2.0, -1.0};
    const Kernel3 smooth{0.27406862, 0.45186276, 0.27406862};
    const Kernel3 central{-1.0, 0.0, 1.0};
    const Kernel3 sobel{1.0, 2.0, 1.0};
    using Value = int (*)(std::uint32_t, std::uint32_t);
    const std::array<Value, 2> values = {
        [](std::uint32_t x, std::uint32_t y) {
            return static_cast<int>((x * 7919U + y * 104729U + x * y * 31U) % 251U);
        },
        // Columns and rows of zeros through the picture.
        [](std::uint32_t x, std::uint32_t y) {
            return x % 7 == 3 || y % 5 == 1 ? 0 : static_cast<int>(40 + (x * 13U + y * 29U) % 200U);
        },
    };
    using Foreground = bool (*)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);
    const std::array<std::pair<const char*, Foreground>, 6> foregrounds = {{
        {"all", [](auto, auto, auto, auto) { return true; }},
        {"patch", [](auto x, auto y, auto w,
                     auto h) { return x >= w / 3 && x <= 2 * w / 3 && y >= h / 4 && y <= h / 2; }},
        {"last column and first row",
         [](auto x, auto y, auto w, auto) { return x + 1 == w || y == 0; }},
        {"last pixel", [](auto x, auto y, auto w, auto h) { return x + 1 == w && y + 1 == h; }},
        {"every third row", [](auto, auto y, auto, auto) { return y % 3 == 2; }},
        {"blocks", [](auto x, auto y, auto, auto) { return (x / 5 + y / 4) % 2 == 1; }},
    }};
    const std::array<std::array<std::uint32_t, 2>, 10> sizes = {
        {{1, 1}, {2, 1}, {1, 2}, {1, 5}, {6, 1}, {2, 2}, {3, 3}, {5, 4}, {37, 23}, {64, 48}}};
    for (std::size_t v = 0; v < values.size(); ++v) {
        for (const auto& [name, in_foreground] : foregrounds) {
            for (const auto& [w, h] : sizes) {
                SCOPED_TRACE(::testing::Message()
                             << "values " << v << ", " << name << ", " << w << " x " << h);
                std::vector<std::uint8_t> grey;
                ForegroundMask mask{w, h, {}};
                for (std::uint32_t y = 0; y < h; ++y) {
                    for (std::uint32_t x = 0; x < w; ++x) {
                        const bool lit = in_foreground(x, y, w, h);
                        mask.pixels.push_back(lit ? 1 : 0);
                        grey.push_back(lit ? static_cast<std::uint8_t>(values[v](x, y)) : 0);
                    }
                }
                const auto lx = filter3_separable(grey, w, h, second, smooth);
                const auto ly = filter3_separable(grey, w, h, smooth, second);
                const auto gx = filter3_separable(grey, w, h, central, sobel);
                const auto gy = filter3_separable(grey, w, h, sobel, central);
                double lapm = 0;
                double teng = 0;
                for (std::size_t i = 0; i < grey.size(); ++i) {
                    lapm += std::abs(lx[i]) + std::abs(ly[i]);
                }
                for (std::size_t i = 0; i < grey.size(); ++i) {
                    teng += gx[i] * gx[i] + gy[i] * gy[i];
                }
                const auto n = static_cast<double>(grey.size());
                const auto m = masked_sharpness(grey_photo(w, h, values[v]), mask);
                EXPECT_EQ(m.lapm, lapm / n);
                EXPECT_EQ(m.teng, teng / n);
            }
        }
    }
}

TEST(Filter3SeparableTest, BordersMirrorWithoutRepeatingTheEdge) {
    const Kernel3 identity{0, 1, 0};
    const Kernel3 left{1, 0, 0};
    const Kernel3 right{0, 0, 1};
    const std::vector<std::uint8_t> row{10, 20, 30, 40};
    // Index -1 is 1 and index 4 is 2.
    EXPECT_THAT(filter3_separable(row, 4, 1, left, identity), ElementsAre(20, 10, 20, 30));
    EXPECT_THAT(filter3_separable(row, 4, 1, right, identity), ElementsAre(20, 30, 40, 30));
    // Along a column the same rule; a width of 1 uses the pixel for both neighbours.
    EXPECT_THAT(filter3_separable(row, 1, 4, Kernel3{1, 1, 1}, left), ElementsAre(60, 30, 60, 90));
    const std::vector<std::uint8_t> pair{10, 20};
    EXPECT_THAT(filter3_separable(pair, 2, 1, Kernel3{1, 10, 100}, identity),
                ElementsAre(20 + 100 + 2000, 10 + 200 + 1000));
    EXPECT_TRUE(filter3_separable({}, 0, 0, left, right).empty());
}

}  // namespace
}  // namespace tavo::engine::duplicates
