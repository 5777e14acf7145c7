// Encoding: quality bounds, byte-identical output to libjpeg's own memory destination,
// colour spaces, refused buffers and reuse.

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "jaypeg/compressor.hpp"
#include "jaypeg/decompressor.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"

namespace tavo::jaypeg {
namespace {

using testing::libjpeg_encode;

// Sizes are taken on trust and never checked against the buffer, which lets the tests below build
// images whose pixels do not fit their dimensions.
PixelImage rgb(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> pixels) {
    return PixelImage{std::move(pixels), std::nullopt, w, h, 3};
}

TEST(CompressorTest, QualityUpTo99IsAcceptedAndAbove99Refused) {
    Compressor c;
    const PixelImage image = rgb(8, 8, testing::gradient_rgb(8, 8));
    EXPECT_TRUE(c.compress(image, 99).ok());
    EXPECT_TRUE(c.compress(image, 0).ok());
    // 100 is the first refused value and 255 the largest a std::uint8_t can carry, so the two are
    // the ends of the refused range.
    for (int q : {100, 255}) {
        auto r = c.compress(image, static_cast<std::uint8_t>(q));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), CompressError::Kind::InvalidQuality);
        EXPECT_EQ(r.error().to_string(), "Invalid quality value, must be in the range 0..100");
    }
}

// Grows an ICC profile until the library's output is exactly `target` bytes: every extra
// profile byte inside a marker adds exactly one output byte.
std::vector<std::uint8_t> icc_for_size(const std::vector<std::uint8_t>& pixels, std::uint32_t w,
                                       std::uint32_t h, std::size_t target) {
    std::vector<std::uint8_t> icc = testing::noise(1000, 11);
    // Each round corrects the profile by the bytes still missing: if 1000 profile bytes gave an
    // output of 200,000, a target of 262,144 asks for 63,144 next. A profile that spills into a
    // second marker adds that marker's header as well, so a later round has to take those bytes
    // off again.
    for (int i = 0; i < 8; ++i) {
        const std::size_t size = libjpeg_encode(pixels, w, h, 3, {.icc = &icc}).size();
        if (size == target) return icc;
        // Signed arithmetic, because the output can be larger than the target and the correction
        // is then negative.
        const long long next = static_cast<long long>(icc.size()) + static_cast<long long>(target) -
                               static_cast<long long>(size);
        // Even an empty profile would leave the file too large for this target.
        if (next <= 0) break;
        icc = testing::noise(static_cast<std::size_t>(next), 11);
    }
    // A non-fatal failure, so the function still returns a profile; the caller's size assertion
    // then stops the test.
    ADD_FAILURE() << "could not reach " << target << " bytes";
    return icc;
}

TEST(CompressorTest, OutputIsByteIdenticalToTheLibrarysMemoryDestination) {
    const std::uint32_t w = 200, h = 150;
    const auto pixels = testing::noise(std::size_t{w} * h * 3, 5);
    Compressor c;
    // 256 KiB exactly, one byte more and one byte less: sizes around a round block size, where a
    // block-wise writer could drop or repeat bytes at the seam.
    for (std::size_t target : {std::size_t{262'144}, std::size_t{262'145}, std::size_t{262'143}}) {
        SCOPED_TRACE(target);
        const auto icc = icc_for_size(pixels, w, h, target);
        // No quality is given here while the compressor gets 90, so the equality below also relies
        // on the helper's default being 90.
        const auto reference = libjpeg_encode(pixels, w, h, 3, {.icc = &icc});
        ASSERT_EQ(reference.size(), target);
        PixelImage image = rgb(w, h, pixels);
        image.icc_profile = icc;
        auto ours = c.compress(image, 90);
        ASSERT_TRUE(ours.ok()) << ours.error().to_string();
        EXPECT_EQ(*ours, reference);
    }
    // Several megabytes: many staging blocks.
    const std::uint32_t bw = 1600, bh = 1200;
    const auto big = testing::noise(std::size_t{bw} * bh * 3, 6);
    auto ours = c.compress(rgb(bw, bh, big), 95);
    ASSERT_TRUE(ours.ok());
    const auto reference = libjpeg_encode(big, bw, bh, 3, {.quality = 95});
    // Keeps the case meaningful: a small reference would no longer exercise output of several
    // megabytes.
    EXPECT_GT(reference.size(), 2'000'000u);
    EXPECT_EQ(*ours, reference);
}

TEST(CompressorTest, ColourAndGrayscaleFilesAndReuse) {
    Compressor c;
    const auto colour = c.compress(rgb(24, 16, testing::gradient_rgb(24, 16)), 83);
    ASSERT_TRUE(colour.ok());
    EXPECT_EQ(testing::jpeg_color_space_of(*colour), JCS_YCbCr);

    std::vector<std::uint8_t> luma(24 * 16, 77);
    const auto gray = c.compress(PixelImage{luma, std::nullopt, 24, 16, 1}, 83);
    ASSERT_TRUE(gray.ok());
    EXPECT_EQ(testing::jpeg_color_space_of(*gray), JCS_GRAYSCALE);
    EXPECT_EQ(*gray, libjpeg_encode(luma, 24, 16, 1, {.quality = 83}));

    // One compressor used in turn gives what fresh ones give.
    Compressor fresh;
    EXPECT_EQ(*colour, *fresh.compress(rgb(24, 16, testing::gradient_rgb(24, 16)), 83));
    Decompressor d;
    auto decoded = d.decompress(*colour, 1, false);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->width, 24u);
    EXPECT_EQ(decoded->height, 16u);
}

TEST(CompressorTest, ShortOrEmptyBuffersAreRefusedBeforeTheLibrary) {
    Compressor c;
    // The last two cases multiply out to zero needed bytes, so a test of the buffer length alone
    // would let them through; a zero width or component count has to be refused in its own right.
    const std::vector<PixelImage> bad = {
        rgb(10, 10, std::vector<std::uint8_t>(299)),  // one byte short of 10 rows
        rgb(0, 10, {}),
        PixelImage{std::vector<std::uint8_t>(100), std::nullopt, 10, 10, 0},
    };
    for (const PixelImage& image : bad) {
        auto r = c.compress(image, 83);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), CompressError::Kind::InvalidImage);
    }
    EXPECT_TRUE(c.compress(rgb(10, 10, std::vector<std::uint8_t>(300, 9)), 83).ok());
}

TEST(CompressorTest, LibraryErrorIsFatalAndTheCompressorStaysUsable) {
    Compressor c;
    // Zero rows need zero bytes, so the empty buffer is long enough here, unlike the zero width
    // above.
    auto r = c.compress(rgb(4, 0, {}), 83);  // the library refuses an image of no rows
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CompressError::Kind::Fatal);
    // Only the prefix is compared; the rest is the library's own wording.
    EXPECT_EQ(r.error().to_string().rfind("Fatal: ", 0), 0u);
    EXPECT_TRUE(c.compress(rgb(4, 4, testing::gradient_rgb(4, 4)), 83).ok());
}

}  // namespace
}  // namespace tavo::jaypeg
