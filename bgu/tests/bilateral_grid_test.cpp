/*
 * Checks that a colour edit seen only on a small copy of a picture can be carried to the full-size
 * one. The tests shrink a generated guide, apply a look to the small copy, fit a grid on that pair
 * and apply the grid to the full-size guide. Where accuracy is judged, the truth is the same look
 * run directly on the full-size guide. The remaining tests cover sharing the work with a thread
 * pool and the refusal of unusable input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>

#include "base/concurrency/blocking_pool.hpp"
#include "bgu/bilateral_grid.hpp"
#include "bgu/tests/bgu_fixtures.hpp"

namespace tavo::bgu {
namespace {

using testing::apply_look;
using testing::checkerboard;
using testing::difference;
using testing::shrink;
using testing::textured;

std::uint8_t clamp_byte(double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// The pixels of `result` farther than `tolerance` in some channel from `expected`, as a
// fraction of all pixels.
double off_fraction(const image::Rgb8Image& result, const image::Rgb8Image& expected,
                    int tolerance) {
    // A pixel counts once however many of its channels are off, hence the break. Both images must
    // have the same size, and `result` must not be empty, as its pixel count is the divisor.
    std::size_t off = 0;
    for (std::size_t i = 0; i + 2 < result.pixels.size(); i += 3)
        for (int c = 0; c < 3; ++c)
            if (std::abs(int{result.pixels[i + c]} - int{expected.pixels[i + c]}) > tolerance) {
                ++off;
                break;
            }
    return static_cast<double>(off) / static_cast<double>(result.pixels.size() / 3);
}

TEST(BilateralGrid, AColourLookFittedSmallIsCarriedToFullSize) {
    struct Case {
        const char* name;
        image::Rgb8Image guide;
        testing::Look look;
    };
    const Case cases[] = {
        {"an affine colour change of a textured photo", textured(960, 640),
         [](const std::uint8_t* in, std::uint8_t* out) {
             out[0] = clamp_byte(0.6 * in[1] + 0.2 * in[2] + 30);
             out[1] = clamp_byte(0.9 * in[0] - 10);
             out[2] = clamp_byte(255 - in[0]);
         }},
        {"one colour made another (the grid stays defined on flat data)",
         apply_look(textured(480, 320),
                    [](const std::uint8_t*, std::uint8_t* out) { out[0] = out[1] = out[2] = 100; }),
         [](const std::uint8_t*, std::uint8_t* out) {
             out[0] = 150;
             out[1] = 80;
             out[2] = 60;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Averaging pixels and then applying an affine change gives the same as the reverse order,
        // up to rounding, so the small pair holds the very relation expected at full size.
        const auto small = shrink(c.guide, c.guide.width / 4, c.guide.height / 4);
        auto grid = BilateralGrid::fit(small, apply_look(small, c.look));
        ASSERT_TRUE(grid.ok()) << grid.error().chain();
        const auto result = grid->apply(c.guide);
        ASSERT_EQ(result.width, c.guide.width);
        ASSERT_EQ(result.height, c.guide.height);
        const auto d = difference(result, apply_look(c.guide, c.look));
        EXPECT_LT(d.mean, 1.0);
        EXPECT_LE(d.max, 6);
    }
}

TEST(BilateralGrid, EdgesFollowTheFullSizeGuideNotTheSmallRender) {
    // A look that no single colour transform gives: dark greys turn blue, light ones orange.
    const testing::Look split = [](const std::uint8_t* in, std::uint8_t* out) {
        const bool dark = grid_luma(in) < 128;
        out[0] = dark ? 20 : 230;
        out[1] = dark ? 40 : 120;
        out[2] = dark ? 160 : 30;
    };
    // 37 is no multiple of the shrink factor 4, so most edges fall inside a small pixel and blend
    // the two greys; the look then turns each blend wholly blue or wholly orange.
    const auto guide = checkerboard(960, 640, 37);  // edges off the grid's cell borders
    const auto small = shrink(guide, 240, 160);
    const auto edited_small = apply_look(small, split);
    auto grid = BilateralGrid::fit(small, edited_small);
    ASSERT_TRUE(grid.ok()) << grid.error().chain();
    const auto expected = apply_look(guide, split);

    // The two output colours differ by 210 in red, so with a tolerance of 40 a pixel is off once
    // it mixes in about a fifth of the wrong colour (0.2 x 210 = 42).
    const double bgu_off = off_fraction(grid->apply(guide), expected, 40);
    // Enlarging the small render smears every edge over several pixels.
    const double enlarged_off = off_fraction(shrink(edited_small, 960, 640), expected, 40);
    EXPECT_LT(bgu_off, 0.005);
    // This bound shows that the measure can tell the two methods apart: plain enlarging must spoil
    // over 30,720 of the 614,400 pixels, while the grid must spoil fewer than 3,072.
    EXPECT_GT(enlarged_off, 0.05);
}

// The rows are shared with the engine's pool when one is given, and the caller never waits
// on a job the pool has not started: a pool whose only worker is held up elsewhere still
// gives the image at once.
TEST(BilateralGrid, RowsSharedWithAPoolGiveTheSameImage) {
    const auto guide = textured(640, 480);
    const auto small = shrink(guide, 160, 120);
    auto grid =
        BilateralGrid::fit(small, apply_look(small, [](const std::uint8_t* in, std::uint8_t* out) {
                               out[0] = in[2];
                               out[1] = in[0];
                               out[2] = in[1];
                           }));
    ASSERT_TRUE(grid.ok()) << grid.error().chain();
    const auto alone = grid->apply(guide);

    base::BlockingPool pool("bgu-bands", 4);
    EXPECT_EQ(grid->apply(guide, {}, &pool), alone);

    base::BlockingPool busy("bgu-busy", 1);
    std::promise<void> release;
    auto held = busy.submit([gate = release.get_future().share()] {
        gate.wait();
        return 0;
    });
    // The gate opens only after this call returns, so an apply that waited for its queued job
    // would hang here. Releasing earlier would let the worker help and prove nothing.
    EXPECT_EQ(grid->apply(guide, {}, &busy), alone);
    release.set_value();
    EXPECT_TRUE(held.wait_for(std::chrono::seconds(30)).has_value());
}

TEST(BilateralGrid, FitRefusesImagesItCannotPair) {
    struct Case {
        const char* name;
        image::Rgb8Image guide, edited;
        const char* message;
    };
    // Each case passes the checks the others aim at: 40x30 and 30x40 need the same 3600 bytes, so
    // only comparing the sides tells them apart, and the 10-byte buffer comes with matching sizes.
    const Case cases[] = {
        {"empty", {0, 0, {}}, {0, 0, {}}, "The guide image of the bilateral grid is empty"},
        {"sizes differ", textured(40, 30), textured(30, 40),
         "The bilateral grid needs images of one size, got 40x30 and 30x40"},
        {"short buffer",
         {40, 30, std::vector<std::uint8_t>(10)},
         textured(40, 30),
         "The pixel buffers are shorter than their sizes require"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto grid = BilateralGrid::fit(c.guide, c.edited);
        ASSERT_FALSE(grid.ok());
        EXPECT_EQ(grid.error().message(), c.message);
    }
}

}  // namespace
}  // namespace tavo::bgu
