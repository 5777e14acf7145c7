/*
 * Checks that resample_frame, given a guide image and the fractional part of it that the photo
 * covers, matches a plain triangle resize and keeps reduced JPEG decodes in line with the full
 * photo. The tests build a synthetic photo, resample it through a GuideFrame and, where pixels are
 * compared, hold the result against an image made by shrink. The last test fixes which frames and
 * targets are refused, and with what message.
 */
#include "bgu/guide.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "bgu/tests/bgu_fixtures.hpp"
#include "image/resize.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::bgu {
namespace {

using testing::Bytes;
using testing::photo_like;
using testing::psnr;
using testing::shrink;
using testing::to_jpeg;

// Throws on a failed decode because the ASSERT_ macros need a function returning void; GoogleTest
// turns the exception into a test failure.
image::Rgb8Image decode_at(const Bytes& jpeg, std::uint32_t scale) {
    jaypeg::Decompressor decompressor;
    auto decoded = decompressor.decompress(jpeg, scale, false);
    if (!decoded.ok()) throw std::runtime_error(decoded.error().to_error().chain());
    return image::Rgb8Image{decoded->width, decoded->height, std::move(decoded->pixels)};
}

TEST(GuideFrame, TheWholeFrameResamplesLikeTheTriangleResize) {
    const auto img = photo_like(333, 217);
    for (const auto& [w, h] :
         {std::pair{100u, 65u}, std::pair{333u, 217u}, std::pair{500u, 300u}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        auto ours = resample_frame(img, GuideFrame::whole(img), w, h);
        ASSERT_TRUE(ours.ok()) << ours.error().chain();
        const auto theirs = shrink(img, w, h);
        const auto d = testing::difference(*ours, theirs);
        EXPECT_LE(d.max, 1);
    }
}

// A JPEG decoded at 1/s rounds its sides up: 1001 pixels give 126 at 1/8, the last one
// mostly padding. Resampling the frame the photo covers lines the decode up with the full
// photo; resampling all 126 pixels stretches it by up to most of a pixel at the far edge.
TEST(GuideFrame, AScaledDecodeOfAnOddSizeStaysRegisteredWithTheFullPhoto) {
    struct Case {
        std::uint32_t width, height, scale, out_width, out_height;
    };
    for (const Case& c : {Case{1001, 667, 8, 120, 80}, Case{4001, 2999, 8, 480, 360},
                          Case{1203, 797, 4, 290, 190}, Case{999, 1333, 2, 480, 640}}) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " at 1/" << c.scale);
        const auto photo = photo_like(c.width, c.height);
        const Bytes jpeg = to_jpeg(photo);
        const auto decode = decode_at(jpeg, c.scale);
        // The rounding up is pinned first, since the rest of the case depends on it: (1001 + 7) /
        // 8 is 126, though the photo covers 125.125 of those pixels.
        ASSERT_EQ(decode.width, (c.width + c.scale - 1) / c.scale);
        ASSERT_EQ(decode.height, (c.height + c.scale - 1) / c.scale);
        // The reference comes from the same JPEG, so its compression loss is on both sides of the
        // comparison.
        const auto reference = shrink(decode_at(jpeg, 1), c.out_width, c.out_height);

        auto framed = resample_frame(decode, GuideFrame::scaled(c.width, c.height, c.scale),
                                     c.out_width, c.out_height);
        ASSERT_TRUE(framed.ok()) << framed.error().chain();
        const auto stretched = shrink(decode, c.out_width, c.out_height);
        const double framed_db = psnr(*framed, reference);
        const double stretched_db = psnr(stretched, reference);
        EXPECT_GT(framed_db, 40.0);
        // The margin makes the test fail if the frame were ignored, as both images would then
        // score about the same.
        EXPECT_GT(framed_db, stretched_db + 5.0);
    }
}

TEST(GuideFrame, FramesThatNoDecodeGivesAreRefused) {
    const auto img = photo_like(40, 30);
    struct Case {
        const char* name;
        GuideFrame frame;
        std::uint32_t width, height;
        const char* message;
    };
    const Case cases[] = {
        {"larger than the guide", {41, 30}, 20, 15, "A frame of 41x30 does not fit a 40x30 guide"},
        {"a pixel short or more", {39, 30}, 20, 15, "A frame of 39x30 does not fit a 40x30 guide"},
        {"empty", {0, 0}, 20, 15, "A frame of 0x0 does not fit a 40x30 guide"},
        {"empty target", {40, 30}, 0, 15, "Cannot resample a guide to an empty 0x15 image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = resample_frame(img, c.frame, c.width, c.height);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message(), c.message);
    }
    // A frame may fall short of the guide by a fraction of a pixel, as a scaled decode does: 0.75
    // and 0.5 pass here, while the full pixel of 39 against 40 above is refused.
    EXPECT_TRUE(resample_frame(img, {39.25, 29.5}, 20, 15).ok());
}

}  // namespace
}  // namespace tavo::bgu
