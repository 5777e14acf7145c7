/*
 * Tests the image source and the JPEG encoder directly: how sources open or fail, that decoding
 * and thumbnails ignore the container's rotation, how the size limit rounds, and that the JPEG
 * written is complete. Two encoded pictures, one plain and one with a rotation, are built on first
 * use and shared. Colour samples from the left and right edges show whether pixels were turned,
 * and a separate decode through libheif proves that the rotated picture really has something to
 * ignore.
 */
#include "heif/image_io_linux.hpp"

#include <gtest/gtest.h>

#include "heif/tests/heif_fixtures.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::heif {
namespace {

using testing::Bytes;

// Encoded once, on the first call, and kept until the program ends. The reference therefore stays
// valid and its address stays the same, which lets a test tell the two pictures apart by pointer.
const Bytes& small_heif() {
    static const Bytes bytes = testing::encode_heif(testing::two_colour_image(64, 48));
    return bytes;
}

const Bytes& turned_heif() {  // stored 64x48 with a 90-degree rotation box
    static const Bytes bytes =
        testing::encode_heif(testing::two_colour_image(64, 48), {}, heif_orientation_rotate_90_cw);
    return bytes;
}

// Red on the left and blue on the right, as stored.
void expect_unturned(const Rgb8Image& img) {
    // Assumes packed rows of width * 3 bytes, with no padding between them.
    auto at = [&](std::uint32_t x, std::uint32_t y) {
        return img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * 3;
    };
    // Samples lie near the edges at mid-height, away from the colour border that lossy coding
    // blurs: x 2 and 61 at 64x48, x 2 and 29 at 32x24. A mirrored image swaps the colours; after a
    // quarter turn both samples fall in the same row of a top and bottom split, so they can no
    // longer differ as required.
    const auto* left = at(2, img.height / 2);
    const auto* right = at(img.width - 3, img.height / 2);
    EXPECT_GT(left[0], 150);
    EXPECT_LT(left[2], 100);
    EXPECT_GT(right[2], 150);
    EXPECT_LT(right[0], 100);
}

TEST(ImageSource, FromFileErrors) {
    auto empty = ImageSource::from_file("");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "CFURL::from_file_path failed for ");

    // The explicit length keeps the NUL inside the string; built from the literal alone it would
    // end after "a".
    auto nul = ImageSource::from_file(std::string("a\0b", 3));
    ASSERT_FALSE(nul.ok());
    // rfind from position 0 tests for a prefix, so what follows it is left open here.
    EXPECT_EQ(nul.error().message().rfind("CFURL::from_file_path failed for ", 0), 0U);

    testing::TempDir dir;
    const std::string missing = (dir.path() / "missing.heic").string();
    auto none = ImageSource::from_file(missing);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "CGImageSourceCreateWithURL returned null for " + missing);
}

TEST(ImageSource, UnreadableContentGivesASourceWithoutProperties) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Forty bytes hold the start of a genuine container but too little to read an image from.
    Bytes truncated(small_heif().begin(), small_heif().begin() + 40);
    const Case cases[] = {
        {"jpeg_renamed.heic", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0}},
        {"truncated.heic", truncated},
        {"empty.heic", Bytes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_file(dir.path() / c.name, c.bytes);
        auto source = ImageSource::from_file((dir.path() / c.name).string());
        // Opening succeeds for all of these, even the empty file. Each later call must then give
        // nothing, including those made after an earlier one has failed.
        ASSERT_TRUE(source.ok()) << source.error().chain();
        EXPECT_FALSE(source->copy_properties().has_value());
        EXPECT_FALSE(source->create_image().has_value());
        EXPECT_FALSE(source->create_thumbnail(320).has_value());
    }
}

TEST(ImageSource, FromBytesNeedsAContainer) {
    EXPECT_FALSE(ImageSource::from_bytes(Bytes{}).has_value());
    // A bare HEVC stream (Annex B start code and a VPS NAL) is not a container.
    EXPECT_FALSE(ImageSource::from_bytes(Bytes{0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01}).has_value());
    auto source = ImageSource::from_bytes(small_heif());
    ASSERT_TRUE(source.has_value());
    auto props = source->copy_properties();
    ASSERT_TRUE(props.has_value());
    EXPECT_EQ(props->pixel_width, 64);
    EXPECT_EQ(props->pixel_height, 48);
}

// The fixture really carries a rotation: libheif's own transforming decode turns it.
TEST(ImageSource, TurnedFixtureIsTurnedWhenTransformed) {
    // The context reads straight from `bytes` without copying, so they must outlive it;
    // turned_heif() keeps them for the whole run.
    heif_context* ctx = heif_context_alloc();
    const Bytes& bytes = turned_heif();
    ASSERT_EQ(
        heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr).code,
        heif_error_Ok);
    heif_image_handle* handle = nullptr;
    ASSERT_EQ(heif_context_get_primary_image_handle(ctx, &handle).code, heif_error_Ok);
    heif_image* img = nullptr;
    // Null options mean libheif's defaults, which apply the container's transforms, so the stored
    // 64x48 comes out as 48x64.
    ASSERT_EQ(
        heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr)
            .code,
        heif_error_Ok);
    EXPECT_EQ(heif_image_get_width(img, heif_channel_interleaved), 48);
    EXPECT_EQ(heif_image_get_height(img, heif_channel_interleaved), 64);
    heif_image_release(img);
    heif_image_handle_release(handle);
    heif_context_free(ctx);
}

TEST(ImageSource, DecodesImageZeroWithoutItsOrientation) {
    for (const Bytes* bytes : {&small_heif(), &turned_heif()}) {
        auto source = ImageSource::from_bytes(*bytes);
        ASSERT_TRUE(source.has_value());
        auto props = source->copy_properties();
        ASSERT_TRUE(props.has_value());
        if (bytes == &small_heif()) {
            // (The encoder used for the turned fixture writes the turned size into its
            // size box, so only the plain file's stored size is checked.)
            EXPECT_EQ(props->pixel_width, 64);
            EXPECT_EQ(props->pixel_height, 48);
        }
        auto img = source->create_image();
        ASSERT_TRUE(img.has_value());
        EXPECT_EQ(img->width, 64U);
        EXPECT_EQ(img->height, 48U);
        // Exactly 9216 bytes, so the rows are packed, which expect_unturned relies on when it
        // computes offsets.
        ASSERT_EQ(img->pixels.size(), 64U * 48U * 3U);
        expect_unturned(*img);
    }
}

// The limit acts on the stored sides: 64 becomes 32 and 48 becomes 24. Had the rotation been
// applied, the result would be 24x32.
TEST(ImageSource, ThumbnailIsLimitedAndNotTurned) {
    auto source = ImageSource::from_bytes(turned_heif());
    ASSERT_TRUE(source.has_value());
    auto thumb = source->create_thumbnail(32);
    ASSERT_TRUE(thumb.has_value());
    EXPECT_EQ(thumb->width, 32U);
    EXPECT_EQ(thumb->height, 24U);
    expect_unturned(*thumb);
    auto whole = source->create_thumbnail(320);  // already small: kept as it is
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->width, 64U);
    EXPECT_EQ(whole->height, 48U);
}

TEST(LimitPixelSize, ScalesTheLongerSideDown) {
    struct Case {
        std::uint32_t w, h, max, ew, eh;
    };
    // The first row scales by 1920 / 4032, which takes 3024 to 1440. The 0.5 case would give 1
    // through the minimum as well, so it is 1.5 giving 2 that really shows the rounding. A limit
    // of 0 scales both sides to 0, and the minimum lifts each to 1.
    const Case cases[] = {
        {4032, 3024, 1920, 1920, 1440},
        {3024, 4032, 1920, 1440, 1920},
        {4032, 3024, 4'294'967'295U, 4032, 3024},
        {4032, 3024, 4032, 4032, 3024},  // equal to the limit: unchanged
        {4032, 3024, 320, 320, 240},
        {1000, 3, 100, 100, 1},   // 0.3 rounds to 0, kept at 1
        {1000, 5, 100, 100, 1},   // 0.5 rounds away from zero
        {1000, 15, 100, 100, 2},  // 1.5 -> 2
        {10, 10, 0, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " max " << c.max);
        const auto d = limit_pixel_size(c.w, c.h, c.max);
        EXPECT_EQ(d.width, c.ew);
        EXPECT_EQ(d.height, c.eh);
    }
}

TEST(EncodeJpeg, WritesACompleteJpegWithinTheLimit) {
    const auto img = testing::two_colour_image(64, 48);
    jaypeg::Decompressor dec;
    struct Case {
        std::optional<std::uint32_t> max;
        std::uint32_t ew, eh;
    };
    // No limit and a limit above the longer side both keep 64x48, as nothing is enlarged; 16
    // scales by a quarter to 16x12.
    for (const Case c : {Case{std::nullopt, 64, 48}, Case{100, 64, 48}, Case{16, 16, 12}}) {
        auto jpeg = encode_jpeg(img, c.max);
        ASSERT_TRUE(jpeg.ok()) << jpeg.error().chain();
        // Must stop the test when it fails: the index size() - 2 below would wrap round on a
        // shorter buffer.
        ASSERT_GE(jpeg->size(), 4U);
        // A complete JPEG begins with the marker FF D8 and ends with FF D9, so a stream cut short
        // would fail the last two checks.
        EXPECT_EQ((*jpeg)[0], 0xFF);
        EXPECT_EQ((*jpeg)[1], 0xD8);
        EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
        EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9);
        auto header = dec.read_header(*jpeg);
        ASSERT_TRUE(header.ok());
        EXPECT_EQ(header->width, c.ew);
        EXPECT_EQ(header->height, c.eh);
    }
}

TEST(EncodeJpeg, ShortPixelBufferIsAnError) {
    auto img = testing::two_colour_image(64, 48);
    // The width and height still claim 64x48, which needs 9216 bytes, so the buffer no longer
    // matches them.
    img.pixels.resize(100);
    auto plain = encode_jpeg(img, std::nullopt);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().message(), "CGImageDestinationFinalize returned false");
    // With a limit the pixels are to be scaled before encoding, so this covers the second route;
    // the outer message must be the same on both.
    auto scaled = encode_jpeg(img, 16);
    ASSERT_FALSE(scaled.ok());
    EXPECT_EQ(scaled.error().message(), "CGImageDestinationFinalize returned false");
}

}  // namespace
}  // namespace tavo::heif
