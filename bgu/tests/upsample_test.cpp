/*
 * Exercises the upsampling of a small styled render to the size of its photo: from JPEG bytes,
 * through the coroutine that first decides whether it is needed, as a thumbnail, and on decoded
 * images. The pixel comparisons apply a known colour look to a shrunken photo, run it through the
 * code and hold the outcome against the same look applied at the target size. The failure cases
 * check the exact message, which tells the step that failed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"
#include "bgu/tests/bgu_fixtures.hpp"
#include "bgu/upsample.hpp"
#include "image/util.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::bgu {
namespace {

using testing::apply_look;
using testing::Bytes;
using testing::difference;
using testing::from_jpeg;
using testing::photo_like;
using testing::shrink;
using testing::textured;
using testing::to_jpeg;

// A warm look that keeps every value in range.
void warm(const std::uint8_t* in, std::uint8_t* out) {
    // An input of 255 gives 237, 211 and 127, so the look stays clear of clipping.
    out[0] = static_cast<std::uint8_t>(std::min(255, in[0] / 2 + 110));
    out[1] = static_cast<std::uint8_t>(in[1] * 3 / 4 + 20);
    out[2] = static_cast<std::uint8_t>(in[2] / 2);
}

// Throws instead of returning an error, so that callers can compare the pair directly; GoogleTest
// reports the exception as a failure.
std::pair<std::uint32_t, std::uint32_t> size_of(const Bytes& jpeg) {
    auto size = image::jpeg_size(jpeg);
    if (!size.ok()) throw std::runtime_error(size.error().chain());
    return {size->width, size->height};
}

const Bytes kNotAJpeg{'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'};

// GoogleTest builds a new fixture for each test, so the photo is encoded afresh every time. The
// field order matters: guide and styled_small are made from photo, which has to be initialised
// before them.
class UpsampleTest : public ::testing::Test {
  protected:
    base::ThreadPool pool{"bgu-test", 2};
    base::BlockingPool blocking{"bgu-blocking", 2};
    const image::Rgb8Image photo = textured(1200, 800);
    const Bytes guide = to_jpeg(photo);
    const Bytes styled_small = to_jpeg(apply_look(shrink(photo, 300, 200), warm));

    // Runs the coroutine from an ordinary test thread: it is spawned on pool, hands its heavy work
    // to blocking, and the caller waits on the handle. The time limit turns a coroutine that does
    // not end into an exception.
    base::Result<Bytes> if_needed(Bytes styled, Bytes guide_jpeg) {
        auto handle = base::spawn_task(
            pool.executor(),
            upsample_styled_if_needed(blocking, std::move(styled), std::move(guide_jpeg)), "test");
        auto done = handle.wait_for(std::chrono::seconds(120));
        if (!done) throw std::runtime_error("the coroutine did not end");
        return std::move(*done);
    }
};

TEST_F(UpsampleTest, ASmallRenderComesBackAtTheGuideSizeWithItsLook) {
    auto result = upsample_jpeg(guide, styled_small);
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(size_of(*result), (std::pair<std::uint32_t, std::uint32_t>{1200, 800}));
    // The expected image starts from the decoded guide, not from photo, so the guide's own
    // compression loss does not count against the result.
    const auto d = difference(from_jpeg(*result), apply_look(from_jpeg(guide), warm));
    EXPECT_LT(d.mean, 3.0);
}

// A tone curve with a warm cast: an S on red and green, blue lifted in the shadows. No
// single colour transform gives it, so the grid has to be fitted on registered pixels.
void curve(const std::uint8_t* in, std::uint8_t* out) {
    // The S leaves 0 and 255 in place and steepens the middle: 64 becomes 38 and 191 becomes 217.
    const auto s = [](double v) { return 255.0 * (0.5 - 0.5 * std::cos(v / 255.0 * 3.14159265)); };
    // The clamp comes before the cast because 255 * 1.05 is 267.75, which would round to 268 and
    // wrap to 12. Blue needs no clamp, as it runs from 40 to 254.
    out[0] = static_cast<std::uint8_t>(std::lround(std::min(255.0, s(in[0]) * 1.05)));
    out[1] = static_cast<std::uint8_t>(std::lround(s(in[1])));
    out[2] = static_cast<std::uint8_t>(std::lround(40 + 0.84 * in[2]));
}

// The render is the edit made on a small copy of the photo; the upsampled result is held
// against the same edit made on the full-size photo. Sides that are no multiple of 8 give
// a JPEG's scaled decodes a partial block at the edge, which a guide taken from such a
// decode carries as a shift of part of a pixel of the render.
TEST(UpsampleRegistration, APhotoOfAnySizeComesBackCloseToItsFullSizeEdit) {
    struct Case {
        std::uint32_t width, height, styled_width, styled_height;
    };
    // The first case has sides that are multiples of 8; the others do not, and a ratio such as
    // 1203 to 300 is not whole either.
    const Case cases[] = {
        {1200, 800, 150, 100},   {1001, 667, 125, 83},   {1203, 797, 300, 199},
        {2001, 1335, 1001, 667}, {1999, 1201, 249, 150}, {3001, 1999, 375, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " from "
                                          << c.styled_width << "x" << c.styled_height);
        const auto photo = photo_like(c.width, c.height);
        const Bytes guide = to_jpeg(photo);
        const Bytes render =
            to_jpeg(apply_look(shrink(photo, c.styled_width, c.styled_height), curve));
        auto result = upsample_jpeg(guide, render);
        ASSERT_TRUE(result.ok()) << result.error().chain();
        ASSERT_EQ(size_of(*result), (std::pair{c.width, c.height}));
        const double db = testing::psnr(from_jpeg(*result), apply_look(from_jpeg(guide), curve));
        EXPECT_GT(db, 35.0);
    }
}

// A styled thumbnail is the photo's own reduced decode through the grid: at 1/8 a photo
// 1001 pixels wide decodes to 126, the last mostly padding, and the grid is laid over the
// 125.125 that are the photo's. Laid over all 126, it misses the render's edges.
TEST(UpsampleRegistration, AReducedDecodeOfAnySizeComesBackCloseToItsEdit) {
    struct Case {
        std::uint32_t width, height, styled_width, styled_height, scale;
        bool whole_decode_misses;  // most of the last pixel is padding
    };
    // The flag follows the fraction left at 1/scale: 1001 / 8 is 125.125 and 4001 / 8 is 500.125,
    // so an eighth of the last column is photo. 1000 x 664 divides evenly, 1203 / 4 leaves 0.75
    // and 999 / 2 leaves 0.5, and no margin is demanded of those.
    const Case cases[] = {
        {1001, 667, 250, 167, 8, true},   {1000, 664, 250, 166, 8, false},
        {1203, 797, 300, 199, 4, false},  {999, 1333, 500, 667, 2, false},
        {4001, 2999, 1000, 750, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " at 1/" << c.scale);
        const auto photo = photo_like(c.width, c.height);
        const Bytes original = to_jpeg(photo);
        const auto styled =
            from_jpeg(to_jpeg(apply_look(shrink(photo, c.styled_width, c.styled_height), curve)));
        jaypeg::Decompressor decompressor;
        auto decoded = decompressor.decompress(original, c.scale, false);
        ASSERT_TRUE(decoded.ok());
        const image::Rgb8Image reduced{decoded->width, decoded->height, std::move(decoded->pixels)};
        // The look is applied to the reduced decode itself, padding included, so expected has the
        // same size as both outputs.
        const auto expected = apply_look(reduced, curve);

        auto framed =
            render_through_grid(reduced, GuideFrame::scaled(c.width, c.height, c.scale), styled);
        ASSERT_TRUE(framed.ok()) << framed.error().chain();
        auto whole = render_through_grid(reduced, GuideFrame::whole(reduced), styled);
        ASSERT_TRUE(whole.ok()) << whole.error().chain();
        const double framed_db = testing::psnr(*framed, expected);
        const double whole_db = testing::psnr(*whole, expected);
        EXPECT_GT(framed_db, 38.0);
        if (c.whole_decode_misses) EXPECT_GT(framed_db, whole_db + 1.0);
    }
}

TEST(UpsampleRegistration, PairsThatCannotBeRegisteredAreRefused) {
    const auto guide = photo_like(80, 60);
    struct Case {
        const char* name;
        GuideFrame frame;
        image::Rgb8Image styled;
        const char* message;
    };
    // Each case breaks one condition: the empty render comes with a frame that fits, and the two
    // bad frames come with a usable render. Half a pixel beyond the guide is refused, as is a
    // frame a full pixel short.
    const Case cases[] = {
        {"empty render",
         GuideFrame::whole(guide),
         {0, 0, {}},
         "The styled image to upsample is empty"},
        {"frame past the guide",
         {80.5, 60},
         photo_like(20, 15),
         "A frame of 80.5x60 does not fit a 80x60 guide"},
        {"frame a pixel short",
         {80, 59},
         photo_like(20, 15),
         "A frame of 80x59 does not fit a 80x60 guide"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = render_through_grid(guide, c.frame, c.styled);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message(), c.message);
    }
}

TEST_F(UpsampleTest, UndecodableImagesNameTheFailingSide) {
    struct Case {
        const char* name;
        Bytes guide, styled;
        const char* message;
    };
    // One side is broken at a time, with the fixture's valid JPEG on the other, so the message has
    // to name the right one.
    const Case cases[] = {
        {"guide", kNotAJpeg, styled_small, "Failed to decode original JPEG for BGU"},
        {"styled render", guide, kNotAJpeg, "Failed to decode edited JPEG for BGU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = upsample_jpeg(c.guide, c.styled);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.message);
        // The message is context wrapped around the decoder's error, which must stay reachable as
        // the cause.
        EXPECT_NE(result.error().cause(), nullptr);
    }
}

TEST_F(UpsampleTest, OnlyARenderWithAShorterLongEdgeIsUpsampled) {
    struct Case {
        const char* name;
        Bytes styled, guide;
        bool upsampled;
        const char* event;
    };
    // The turned pair compares 400 with 400: the longer sides decide, whatever the orientation,
    // and equality counts as full resolution.
    const Case cases[] = {
        {"smaller", styled_small, guide, true,
         "Styled image is low-res (300x200 vs 1200x800), applying BGU upsampling"},
        {"equal long edges, turned", to_jpeg(textured(400, 300)), to_jpeg(textured(300, 400)),
         false, "Styled image is already full resolution (400x300 vs 300x400), skipping BGU"},
        {"larger", to_jpeg(textured(600, 400)), to_jpeg(textured(300, 200)), false,
         "Styled image is already full resolution (600x400 vs 300x200), skipping BGU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps an event logged by an earlier case from satisfying
        // this one; it has to exist before the coroutine starts.
        base::log::ScopedCapture capture;
        auto result = if_needed(c.styled, c.guide);
        ASSERT_TRUE(result.ok()) << result.error().chain();
        EXPECT_TRUE(capture->contains(base::log::Level::Debug, c.event));
        // A skipped render must come back byte for byte, which rules out a decode and re-encode.
        if (c.upsampled)
            EXPECT_EQ(size_of(*result), size_of(c.guide));
        else
            EXPECT_EQ(*result, c.styled);
    }
}

TEST_F(UpsampleTest, UnreadableHeadersFailBeforeAnyDecoding) {
    struct Case {
        const char* name;
        Bytes styled, guide;
        const char* message;
    };
    // The last case fixes the order: with both unreadable, the styled render is reported because
    // its header is read first.
    const Case cases[] = {
        {"styled", kNotAJpeg, guide, "Failed to get styled image dimensions"},
        {"guide", styled_small, kNotAJpeg, "Failed to get original image dimensions"},
        {"both", kNotAJpeg, kNotAJpeg, "Failed to get styled image dimensions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = if_needed(c.styled, c.guide);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.message);
        // ASSERT rather than EXPECT, as the next line dereferences the cause.
        ASSERT_NE(result.error().cause(), nullptr);
        EXPECT_EQ(result.error().cause()->message(), "Extracting size from JPEG");
    }
}

TEST_F(UpsampleTest, StyledThumbnailsAreReducedLikeUnstyledOnes) {
    const auto original = to_jpeg(textured(1600, 1200));
    const auto styled = to_jpeg(apply_look(shrink(from_jpeg(original), 400, 300), warm));
    struct Case {
        std::uint32_t min_size;
        std::pair<std::uint32_t, std::uint32_t> size;
    };
    // The photo is 1600 x 1200. For 200 the 1/8 decode just reaches the size; for 500 the 1/4
    // decode would give 400, so 1/2 is taken; 2000 is more than the photo has, and it stays at
    // full size instead of being enlarged.
    for (const Case& c : {Case{200, {200, 150}}, Case{500, {800, 600}}, Case{2000, {1600, 1200}}}) {
        SCOPED_TRACE(c.min_size);
        auto thumb = thumb_styled_via_bgu(original, styled, c.min_size);
        ASSERT_TRUE(thumb.ok()) << thumb.error().chain();
        ASSERT_EQ(size_of(*thumb), c.size);
        const auto expected =
            apply_look(shrink(from_jpeg(original), c.size.first, c.size.second), warm);
        EXPECT_LT(difference(from_jpeg(*thumb), expected).mean, 4.0);
    }
}

TEST_F(UpsampleTest, StyledThumbnailFailuresAreErrors) {
    const auto original = to_jpeg(textured(400, 300));
    const auto styled = to_jpeg(textured(100, 75));
    struct Case {
        const char* name;
        Bytes original, styled;
        const char* message;
    };
    // The two sides fail at different steps: the original's header is read to choose the scale, so
    // junk there is a size error, while the styled render goes straight to decoding.
    const Case cases[] = {
        {"original", kNotAJpeg, styled, "Failed to get original image dimensions"},
        {"styled render", original, kNotAJpeg, "Failed to decode edited JPEG for BGU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto thumb = thumb_styled_via_bgu(c.original, c.styled, 128);
        ASSERT_FALSE(thumb.ok());
        EXPECT_EQ(thumb.error().message(), c.message);
    }
}

}  // namespace
}  // namespace tavo::bgu
