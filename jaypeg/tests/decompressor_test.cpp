// Decoding: input checks, scaled and grayscale decodes, ICC profiles, region decodes.

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jaypeg/compressor.hpp"
#include "jaypeg/decompressor.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"

namespace tavo::jaypeg {
namespace {

using testing::EncodeOptions;
using testing::gradient_rgb;
using testing::libjpeg_encode;

// The 72,000,000 raw bytes are built and encoded once, on the first call, and dropped; later calls
// return the same encoded file.
const std::vector<std::uint8_t>& large_flat_jpeg() {
    static const std::vector<std::uint8_t> jpeg = [] {
        std::vector<std::uint8_t> pixels(std::size_t{6000} * 4000 * 3, 120);
        return libjpeg_encode(pixels, 6000, 4000, 3, {.quality = 50});
    }();
    return jpeg;
}

TEST(DecompressorTest, InputChecksComeBeforeTheLibrary) {
    const std::vector<std::uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // The cases follow the order of the checks: no bytes, too few for a two-byte marker, then a
    // wrong marker. The last one starts with the right 0xFF, so it fails only if the second byte
    // is compared too. The texts show the bytes in decimal: 0x89 0x50 is 137, 80.
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {{}, "Empty JPEG image"},
        {{0xFF}, "Truncated JPEG file"},
        {png, "Invalid JPEG SOI marker: Some([137, 80])"},
        {{0xFF, 0xD9, 0x00}, "Invalid JPEG SOI marker: Some([255, 217])"},
    };
    Decompressor d;
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        auto header = d.read_header(bytes);
        ASSERT_FALSE(header.ok());
        EXPECT_EQ(header.error().to_string(), text);
        auto full = d.decompress(bytes, 1, false);
        ASSERT_FALSE(full.ok());
        EXPECT_EQ(full.error().to_string(), text);
        // The region decode returns a general error rather than a DecompressError, and its chain
        // must be the same text with no context added in front.
        auto region = decode_jpeg_region(d, bytes, {0, 0, 1, 1});
        ASSERT_FALSE(region.ok());
        EXPECT_EQ(region.error().chain(), text);
    }
    auto soi = d.read_header(png);
    EXPECT_EQ(soi.error().kind(), DecompressError::Kind::InvalidJpegSoi);
    EXPECT_EQ(soi.error().soi(), (std::array<std::uint8_t, 2>{137, 80}));
}

TEST(DecompressorTest, LargeImageHeaderAndEighthScale) {
    Decompressor d;
    auto size = d.read_header(large_flat_jpeg());
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, (Dimensions{6000, 4000}));

    // 6000 / 8 is 750 and 4000 / 8 is 500, which at 3 bytes a pixel makes the 1,125,000 bytes
    // expected below.
    auto image = d.decompress(large_flat_jpeg(), 8, false);
    ASSERT_TRUE(image.ok()) << image.error().to_string();
    EXPECT_EQ(image->width, 750u);
    EXPECT_EQ(image->height, 500u);
    EXPECT_EQ(image->components, 3u);
    EXPECT_EQ(image->pixels.size(), 1'125'000u);
    EXPECT_FALSE(image->icc_profile.has_value());
    // The source is a flat 120, so any sample should come back close to it; the 2 levels allow for
    // the lossy coding and the colour conversion.
    EXPECT_NEAR(image->pixels[1000], 120, 2);

    // The header is still the full size after a scaled decode on the same object.
    EXPECT_EQ(*d.read_header(large_flat_jpeg()), (Dimensions{6000, 4000}));
}

// A header may claim any size in a few hundred bytes. A frame above the pixel budget is
// refused before the library allocates for it, at every scale, baseline or progressive;
// the header alone still reads. Within the budget, the whole-image buffers of a
// progressive file are bounded by the working-memory limit: past it the decode fails
// instead of taking the machine's memory.
TEST(DecompressorTest, AFrameAboveThePixelBudgetIsRefusedBeforeDecoding) {
    // The scan data belongs to a 32x32 image in every case below; only the claimed frame size is
    // large, so the files stay tiny.
    const auto pixels = gradient_rgb(32, 32);
    const auto baseline = libjpeg_encode(pixels, 32, 32, 3);
    const auto progressive = libjpeg_encode(pixels, 32, 32, 3, {.progressive = true});
    struct Case {
        const char* label;
        std::vector<std::uint8_t> jpeg;
        std::uint32_t width, height;
    };
    // 15812 x 15812 is 250,019,344 pixels and 65500 x 3817 is 250,013,500, both just past
    // 250,000,000. The strip shows that the product counts and not one long side.
    const Case cases[] = {
        {"progressive 60000x60000", testing::with_frame_size(progressive, 60000, 60000), 60000,
         60000},
        {"baseline 60000x60000", testing::with_frame_size(baseline, 60000, 60000), 60000, 60000},
        {"just above the budget", testing::with_frame_size(progressive, 15812, 15812), 15812,
         15812},
        {"a long strip", testing::with_frame_size(baseline, 65500, 3817), 65500, 3817},
    };
    Decompressor d;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto header = d.read_header(c.jpeg);
        ASSERT_TRUE(header.ok()) << header.error().to_string();
        EXPECT_EQ(*header, (Dimensions{c.width, c.height}));
        // The budget applies to the full frame: at 1/8 the 15812 square would come out below 4
        // megapixels, and it is still refused.
        for (const std::uint32_t scale : {1u, 8u}) {
            auto image = d.decompress(c.jpeg, scale, false);
            ASSERT_FALSE(image.ok());
            EXPECT_EQ(image.error().kind(), DecompressError::Kind::TooManyPixels);
            EXPECT_EQ(image.error().to_string(),
                      fmt::format("JPEG frame of {}x{} pixels is more than the limit of 250 "
                                  "megapixels",
                                  c.width, c.height));
        }
        for (const std::uint32_t scale : {1u, 8u}) {
            // A one-pixel region is refused as well, since the check looks at the frame in the
            // header and not at the size of the cut.
            auto region = decode_jpeg_region(d, c.jpeg, {0, 0, 1, 1}, scale);
            ASSERT_FALSE(region.ok());
            // The region decode's general error has to be searched for the typed one; the null
            // check protects the dereference that follows.
            ASSERT_NE(region.error().find_kind<DecompressError>(), nullptr);
            EXPECT_EQ(region.error().find_kind<DecompressError>()->kind(),
                      DecompressError::Kind::TooManyPixels);
        }
    }
    // The two sides of the limit, as the division sees them: 250,000,000 / 15811 rounds down to
    // 15811, which the height just meets, while 250,000,000 / 15812 rounds down to 15810, which it
    // exceeds.
    EXPECT_TRUE(within_pixel_budget(15811, 15811));
    EXPECT_FALSE(within_pixel_budget(15812, 15812));

    // 15000x15000 at 4:4:4 needs 1.35 GB of coefficients: over the working-memory limit.
    const auto full = libjpeg_encode(pixels, 32, 32, 3, {.full_chroma = true, .progressive = true});
    // 225 megapixels pass the pixel budget, so this failure comes from the library and is Fatal,
    // not TooManyPixels. Three components at 2 bytes a coefficient make 1,350,000,000 bytes
    // against a limit of 805,306,368. Asking for 1/8 does not help, because a progressive file's
    // coefficients are buffered for the whole frame whatever the output scale.
    auto bounded = d.decompress(testing::with_frame_size(full, 15000, 15000), 8, false);
    ASSERT_FALSE(bounded.ok());
    EXPECT_EQ(bounded.error().kind(), DecompressError::Kind::Fatal);
    // The decompressor stays usable.
    auto fine = d.decompress(progressive, 1, false);
    ASSERT_TRUE(fine.ok()) << fine.error().to_string();
    EXPECT_EQ(fine->width, 32u);
}

TEST(DecompressorTest, FullAndHalfScaleColourAndGrayscale) {
    const auto pixels = gradient_rgb(64, 48);
    // High quality and unreduced chroma keep the coding loss small enough for the per-sample bound
    // below.
    const auto jpeg = libjpeg_encode(pixels, 64, 48, 3, {.quality = 95, .full_chroma = true});
    Decompressor d;

    auto full = d.decompress(jpeg, 1, false);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->width, 64u);
    EXPECT_EQ(full->height, 48u);
    // Must be fatal: the loop below indexes the decoded pixels by the source's length.
    ASSERT_EQ(full->pixels.size(), pixels.size());
    int worst = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        worst = std::max(worst, std::abs(int{full->pixels[i]} - int{pixels[i]}));
    }
    EXPECT_LE(worst, 12);  // lossy, but the gradient is plainly there

    // Asking for gray from a colour file gives one sample a pixel, a third of the RGB size.
    auto gray = d.decompress(jpeg, 1, true);
    ASSERT_TRUE(gray.ok());
    EXPECT_EQ(gray->components, 1u);
    EXPECT_EQ(gray->pixels.size(), 64u * 48u);

    // Scaled output rounds up: 1/8 of 64x48 is 8x6, 1/2 of 63x47 is 32x24.
    auto eighth = d.decompress(jpeg, 8, false);
    ASSERT_TRUE(eighth.ok());
    EXPECT_EQ(eighth->width, 8u);
    EXPECT_EQ(eighth->height, 6u);
    const auto odd = libjpeg_encode(gradient_rgb(63, 47), 63, 47, 3);
    auto half = d.decompress(odd, 2, false);
    ASSERT_TRUE(half.ok());
    EXPECT_EQ(half->width, 32u);
    EXPECT_EQ(half->height, 24u);
}

TEST(DecompressorTest, GrayscaleFileDecodesToGrayOrRgb) {
    std::vector<std::uint8_t> luma(32 * 16);
    // There are 512 samples, so the ramp runs through 0 to 255 twice, wrapping in the cast.
    for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<std::uint8_t>(i);
    const auto jpeg = libjpeg_encode(luma, 32, 16, 1);
    Decompressor d;
    auto gray = d.decompress(jpeg, 1, true);
    ASSERT_TRUE(gray.ok());
    EXPECT_EQ(gray->components, 1u);
    auto rgb = d.decompress(jpeg, 1, false);
    ASSERT_TRUE(rgb.ok());
    EXPECT_EQ(rgb->components, 3u);
    // Pixel 40 is column 8 of the second row; gray expanded to RGB repeats the sample, so its red
    // and green must match exactly, whatever the coding loss.
    EXPECT_EQ(rgb->pixels[3 * 40], rgb->pixels[3 * 40 + 1]);
}

TEST(DecompressorTest, IccProfileOverSeveralMarkersIsReassembled) {
    // 71,680 bytes do not fit in one APP2 marker, which has room for 65,519 bytes of profile after
    // its length field and the ICC header; the other 6,161 go into a second. Noise makes a swapped
    // or lost piece show up in the comparison.
    const auto icc = testing::noise(70 * 1024, 7);
    const auto jpeg = libjpeg_encode(gradient_rgb(16, 16), 16, 16, 3, {.icc = &icc});
    ASSERT_EQ(testing::app2_marker_count(jpeg), 2);
    Decompressor d;
    auto image = d.decompress(jpeg, 1, false);
    ASSERT_TRUE(image.ok());
    ASSERT_TRUE(image->icc_profile.has_value());
    EXPECT_EQ(*image->icc_profile, icc);

    // Through the own encoder and back, unchanged.
    Compressor c;
    // The decoded image goes in as it is, profile included, so the decoder's output has to be
    // valid input for the compressor.
    auto again = c.compress(*image, 90);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(testing::app2_marker_count(*again), 2);
    auto back = d.decompress(*again, 1, false);
    ASSERT_TRUE(back.ok());
    // Comparing the optional itself also fails when no profile came back.
    EXPECT_EQ(back->icc_profile, icc);
}

TEST(DecompressorTest, TruncatedFileStillDecodesAtFullSize) {
    const auto whole = libjpeg_encode(testing::noise(64 * 64 * 3, 3), 64, 64, 3);
    // Noise compresses badly, so the scan makes up most of the file and the cut falls inside it,
    // after the headers.
    const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + whole.size() / 2);
    Decompressor d;
    auto image = d.decompress(cut, 1, false);
    // The library only warns when data runs out and fills in the rest, so the decode succeeds with
    // the full dimensions. The content of the missing part is not checked here.
    ASSERT_TRUE(image.ok()) << image.error().to_string();
    EXPECT_EQ(image->width, 64u);
    EXPECT_EQ(image->height, 64u);
    EXPECT_EQ(image->pixels.size(), 64u * 64u * 3u);
}

TEST(DecompressorTest, AGivenBufferHoldsTheDecodeAndNothingOfItsOldPixelsStays) {
    const auto whole = libjpeg_encode(testing::noise(64 * 64 * 3, 5), 64, 64, 3);
    const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + whole.size() / 2);
    Decompressor d;
    // The cut file is the harder case: rows the scan no longer covers would still show the old
    // 0xEE bytes if the decoder left them unwritten.
    for (const auto* jpeg : {&whole, &cut}) {
        auto fresh = d.decompress(*jpeg, 2, false);
        ASSERT_TRUE(fresh.ok());
        // A larger buffer of another photo's bright pixels.
        std::vector<std::uint8_t> storage(64 * 64 * 3, 0xEE);
        // Taken before the move, since the vector gives up its memory there; the pointer is only
        // compared, never read through.
        const std::uint8_t* memory = storage.data();
        auto reused = d.decompress(*jpeg, 2, false, std::move(storage));
        ASSERT_TRUE(reused.ok());
        // At half scale the decode needs 32 x 32 x 3 = 3,072 bytes and the buffer has 12,288, so
        // it must be used in place without a new allocation.
        EXPECT_EQ(reused->pixels.data(), memory);
        // Vector equality compares lengths too, so the larger buffer must also have been cut down
        // to the size of the decode.
        EXPECT_EQ(reused->pixels, fresh->pixels);
    }
}

// The test framework builds a new fixture for each test, so the file and the decompressor are not
// shared between tests. Within a test, region and full decodes take turns on the one decompressor,
// which also shows that a cropped decode leaves nothing behind that would disturb the next.
class RegionTest : public ::testing::Test {
  protected:
    // 4:4:4 so that a cropped decode is pixel-identical to the full decode.
    static constexpr std::uint32_t kW = 64, kH = 48;
    std::vector<std::uint8_t> jpeg =
        libjpeg_encode(gradient_rgb(kW, kH), kW, kH, 3, {.quality = 90, .full_chroma = true});
    Decompressor d;

    // Cuts the region out of a full decode as the reference. The region must lie inside the image,
    // as nothing here checks it. For {13, 5, 21, 17} the first row starts at byte (5 x 64 + 13) x
    // 3 = 999 and gives 63 bytes, and 17 rows make 1,071.
    std::vector<std::uint8_t> expected(const Region& r) {
        auto full = d.decompress(jpeg, 1, false);
        EXPECT_TRUE(full.ok());
        std::vector<std::uint8_t> out;
        for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
            const auto* row = full->pixels.data() + (std::size_t{y} * kW + r.x) * 3;
            out.insert(out.end(), row, row + std::size_t{r.width} * 3);
        }
        return out;
    }
};

TEST_F(RegionTest, ReturnsExactlyTheRequestedPixels) {
    const std::vector<Region> regions = {
        {13, 5, 21, 17},         // x and y off the block grid
        {0, 0, kW, kH},          // the whole image
        {kW - 7, kH - 9, 7, 9},  // touching the right and bottom edges
        {8, 40, 16, 8},          // block-aligned
        {3, 0, 1, 1},            // a single pixel
    };
    for (const Region& r : regions) {
        SCOPED_TRACE(
            ::testing::PrintToString(std::vector<std::uint32_t>{r.x, r.y, r.width, r.height}));
        auto image = decode_jpeg_region(d, jpeg, r);
        ASSERT_TRUE(image.ok()) << image.error().chain();
        EXPECT_EQ(image->width, r.width);
        EXPECT_EQ(image->height, r.height);
        EXPECT_EQ(image->pixels, expected(r));
    }
}

TEST_F(RegionTest, OutsideTheImageIsInvalidCropAndHeightZeroIsEmpty) {
    // The first two reach one pixel past the right and bottom edges, 65 of 64 and 49 of 48. In the
    // third, x + width wraps round to 1 in 32 bits, so a check that adds them without widening
    // would accept it.
    for (const Region& r :
         {Region{1, 0, kW, 1}, Region{0, 1, 1, kH}, Region{0xFFFFFFFF, 0, 2, 1}}) {
        auto image = decode_jpeg_region(d, jpeg, r);
        ASSERT_FALSE(image.ok());
        EXPECT_EQ(image.error().chain(), "Crop area outside image bounds");
    }
    // A height of zero inside the image is a valid request: it keeps its width of 5 and has no
    // pixels, rather than failing.
    auto empty = decode_jpeg_region(d, jpeg, {10, 20, 5, 0});
    ASSERT_TRUE(empty.ok()) << empty.error().chain();
    EXPECT_EQ(empty->width, 5u);
    EXPECT_EQ(empty->height, 0u);
    EXPECT_TRUE(empty->pixels.empty());
    // Still usable afterwards.
    EXPECT_TRUE(decode_jpeg_region(d, jpeg, {1, 1, 2, 2}).ok());
}

// A region at a reduced scale is in that scale's pixels, and gives the pixels of the whole
// image decoded at that scale; 4:2:0 too, where the library smooths the colour at a cut's
// edges, within a few levels there.
TEST_F(RegionTest, AtAReducedScaleItIsThatScalesDecodeCut) {
    struct Case {
        const char* label;
        std::uint32_t scale;
        Region region;
    };
    // Coordinates count scaled pixels: the 64x48 image is 32x24 at a half, 16x12 at a quarter and
    // 8x6 at an eighth. So {7, 5, 1, 1} is the very last pixel at 1/8.
    const Case cases[] = {
        {"half, off the block grid", 2, {5, 3, 11, 9}},
        {"half, the whole image", 2, {0, 0, kW / 2, kH / 2}},
        {"quarter, touching the right and bottom edges", 4, {kW / 4 - 5, kH / 4 - 4, 5, 4}},
        {"eighth, one pixel", 8, {7, 5, 1, 1}},
    };
    std::vector<std::uint8_t> subsampled =
        libjpeg_encode(gradient_rgb(kW, kH), kW, kH, 3, {.quality = 90});
    for (const auto* source : {&jpeg, &subsampled}) {
        const bool exact = source == &jpeg;
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", c.label, exact ? "4:4:4" : "4:2:0"));
            auto whole = d.decompress(*source, c.scale, false);
            ASSERT_TRUE(whole.ok());
            // Callers can work out a region's limits with scaled_size before decoding, so it has
            // to agree with the size the library really gives.
            ASSERT_EQ(scaled_size({kW, kH}, c.scale), (Dimensions{whole->width, whole->height}));
            auto image = decode_jpeg_region(d, *source, c.region, c.scale);
            ASSERT_TRUE(image.ok()) << image.error().chain();
            ASSERT_EQ(image->width, c.region.width);
            ASSERT_EQ(image->height, c.region.height);
            int worst = 0;
            for (std::uint32_t y = 0; y < c.region.height; ++y) {
                // Here x counts samples, not pixels, so the three channels are compared one by
                // one.
                for (std::uint32_t x = 0; x < c.region.width * 3; ++x) {
                    const int got = image->pixels[std::size_t{y} * c.region.width * 3 + x];
                    // The row stride is the scaled image's width. For the first case the
                    // comparison starts at sample (3 x 32 + 5) x 3 = 303 of the whole decode.
                    const int want =
                        whole->pixels[(std::size_t{c.region.y} + y) * whole->width * 3 +
                                      std::size_t{c.region.x} * 3 + x];
                    worst = std::max(worst, std::abs(got - want));
                }
            }
            EXPECT_LE(worst, exact ? 0 : 6);
        }
    }
    // The region is checked against the image at its scale, and the scale is one the
    // library has.
    for (const auto& [region, scale] :
         {std::pair{Region{0, 0, kW / 2 + 1, 1}, 2u}, std::pair{Region{0, kH / 8, 1, 1}, 8u}}) {
        // Both regions fit the full 64x48 image and fail only at their scale: 33 columns against
        // 32 at a half, and row 6 against rows 0 to 5 at an eighth.
        auto outside = decode_jpeg_region(d, jpeg, region, scale);
        ASSERT_FALSE(outside.ok());
        EXPECT_EQ(outside.error().chain(), "Crop area outside image bounds");
    }
    // The region is a single pixel at the origin, so the scale is the only thing that can be
    // refused.
    for (const std::uint32_t scale : {0u, 3u, 16u}) {
        auto odd = decode_jpeg_region(d, jpeg, {0, 0, 1, 1}, scale);
        ASSERT_FALSE(odd.ok());
        EXPECT_EQ(
            odd.error().chain(),
            fmt::format("A region is decoded at scale 1/1, 1/2, 1/4 or 1/8, not 1/{}", scale));
    }
    // Sizes round up: 4001 / 8 is 500.125 and gives 501. For the same reason a 1x1 image keeps one
    // pixel at any scale and never shrinks to nothing.
    EXPECT_EQ(scaled_size({6000, 4001}, 8), (Dimensions{750, 501}));
    EXPECT_EQ(scaled_size({1, 1}, 4), (Dimensions{1, 1}));
}

TEST_F(RegionTest, CorruptScanDataIsAnErrorValue) {
    auto corrupt = jpeg;
    // Keep the headers, overwrite the entropy-coded data with marker-like garbage.
    for (std::size_t i = corrupt.size() / 2; i + 2 < corrupt.size(); i += 2) {
        // Inside a scan, 0xFF followed by a non-zero byte is read as a marker, here the one for
        // Huffman tables, so the entropy-coded data appears to stop early. The loop's bound leaves
        // the last one or two bytes of the file as they were.
        corrupt[i] = 0xFF;
        corrupt[i + 1] = 0xC4;
    }
    auto image = decode_jpeg_region(d, corrupt, {0, 0, kW, kH});
    // Both outcomes are allowed, since the library may fill in the missing data with a warning or
    // give up. What matters is that a failure arrives as a Fatal value and does not end the
    // process.
    if (!image.ok()) {
        EXPECT_EQ(image.error().chain().rfind("Fatal: ", 0), 0u);
    }
    // The same decompressor must work again, whichever way the corrupt file went.
    EXPECT_TRUE(decode_jpeg_region(d, jpeg, {0, 0, 8, 8}).ok());
}

}  // namespace
}  // namespace tavo::jaypeg
