/*
 * Tests how a grid thumbnail is made from a JPEG photo: either from an image embedded in the file
 * or by a scaled decode of the photo itself. Files are assembled from a four-colour photo plus
 * optional embedded images, passed to make_jpeg_thumbnail, and the result is decoded again so that
 * its pixels can be compared with the source it reports. The later tests call the rules behind
 * that choice directly: the scale, the fit of an embedded image, and the index that locates
 * previews.
 */
#include "desktop/photos/grid_thumbnail.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "desktop/core/path_policy.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/stub_vision_tool.hpp"
#include "jaypeg/compressor.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::Rgb;

// The span only views the string's bytes, so the string has to outlive it.
std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

jaypeg::PixelImage decode(std::span<const std::uint8_t> jpeg) {
    jaypeg::Decompressor d;
    auto image = d.decompress(jpeg, 1, false);
    EXPECT_TRUE(image.ok());
    return image.ok() ? std::move(*image) : jaypeg::PixelImage{};
}

// The colour a quarter of the way in from each corner: inside one quadrant, away from
// the blur of its edges.
Rgb at(const jaypeg::PixelImage& image, double fx, double fy) {
    // Fractions must stay below 1 or the index leaves the image. In a 512 by 341 image, 0.25 and
    // 0.25 give x = 128 and y = 85, so the pixel starts at byte (85 * 512 + 128) * 3 = 130944.
    const auto x = static_cast<std::uint32_t>(image.width * fx);
    const auto y = static_cast<std::uint32_t>(image.height * fy);
    const std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3];
    return {p[0], p[1], p[2]};
}

bool near(Rgb a, Rgb b) {
    // Scaling and JPEG coding shift colours a little, so each channel may differ by up to 39: 128
    // matches 167 but not 168.
    return std::abs(a.r - b.r) < 40 && std::abs(a.g - b.g) < 40 && std::abs(a.b - b.b) < 40;
}

std::string name(Rgb c) { return fmt::format("({}, {}, {})", c.r, c.g, c.b); }

// A solid grey picture: a thumbnail taken from it is known to come from the embedded image.
Bytes grey_jpeg(std::uint32_t width, std::uint32_t height) {
    jaypeg::PixelImage image;
    image.width = width;
    image.height = height;
    image.components = 3;
    // One fill value for all three channels gives the neutral 128, 128, 128 that the source test
    // looks for.
    image.pixels.assign(static_cast<std::size_t>(width) * height * 3, 128);
    jaypeg::Compressor encoder;
    auto bytes = encoder.compress(image, 90);
    return bytes.ok() ? std::move(*bytes) : Bytes{};
}

testing::ExifFacts facts(std::uint16_t orientation) {
    testing::ExifFacts f;
    f.orientation = orientation;
    // The same 3:2 size as the fixture's photo, so the facts and the picture agree in the tests
    // that use both.
    f.width = 2400;
    f.height = 1600;
    return f;
}

// GoogleTest builds a new fixture for each TEST_F, so each gets its own directory and encodes the
// photo anew. Cases within one test reuse a single file name.
class GridThumbnail : public ::testing::Test {
  protected:
    fs::path write(const std::string& file, const Bytes& bytes) {
        const fs::path path = dir.path() / file;
        testing::write_file(path, bytes);
        return path;
    }
    testing::TempDir dir;
    const Bytes photo = testing::quadrant_jpeg(2400, 1600);
};

TEST_F(GridThumbnail, TakesAnEmbeddedImageOnlyWhenItIsLargeEnoughAndOfThePhotosShape) {
    const struct {
        const char* what;
        // Empty bytes in this field or the next mean that the file carries no such image.
        Bytes exif_thumbnail;
        Bytes mpf_preview;
        // The kind alone can rule an image out: the gain map row has the same 1200 by 800 grey
        // picture as the accepted preview row and differs in this value.
        std::uint32_t mpf_kind;
        ThumbnailSource source;
    } cases[] = {
        {"no embedded image", {}, {}, 0x010002, ThumbnailSource::ScaledDecode},
        {"a camera's 160-pixel Exif thumbnail",
         grey_jpeg(160, 107),
         {},
         0x010002,
         ThumbnailSource::ScaledDecode},
        {"an Exif thumbnail of grid size",
         grey_jpeg(480, 320),
         {},
         0x010002,
         ThumbnailSource::EmbeddedImage},
        {"an Exif thumbnail padded to 4:3",
         grey_jpeg(512, 384),
         {},
         0x010002,
         ThumbnailSource::ScaledDecode},
        {"a stand-in that does not decode",
         exif::testing::fake_jpeg(300),
         {},
         0x010002,
         ThumbnailSource::ScaledDecode},
        {"a full-HD class preview after the photo", grey_jpeg(160, 107), grey_jpeg(1200, 800),
         0x010002, ThumbnailSource::EmbeddedImage},
        {"a VGA class preview", {}, grey_jpeg(640, 427), 0x010001, ThumbnailSource::EmbeddedImage},
        {"a second image that is a gain map",
         {},
         grey_jpeg(1200, 800),
         0x000000,
         ThumbnailSource::ScaledDecode},
    };
    // Embedded pictures that decode are flat grey while the photo is coloured, so the pixels
    // reveal which one was used. The 512 by 384 row is large enough but has a ratio of 1.33
    // against the photo's 1.5, so shape alone rejects it. In the full-HD row the 160-pixel Exif
    // image is too small and the second image is taken instead.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file =
            write("IMG.JPG", testing::camera_jpeg_file(facts(1), photo, c.exif_thumbnail,
                                                       c.mpf_preview, c.mpf_kind));
        auto made = make_jpeg_thumbnail(file);
        ASSERT_TRUE(made.ok()) << made.error().message();
        EXPECT_EQ(made->source, c.source);
        const jaypeg::PixelImage image = decode(span_of(made->jpeg));
        // Shrunk to the grid's edge; an embedded image already below it is kept at its size.
        EXPECT_LE(std::max(image.width, image.height), kGridThumbnailEdge);
        EXPECT_GE(std::max(image.width, image.height), kEmbeddedThumbnailMinEdge);
        // Whole pixels may miss the exact ratio: 512 by 341 gives 1.5015, hence the tolerance.
        EXPECT_NEAR(static_cast<double>(image.width) / image.height, 1.5, 0.02);
        // The pixels really are the chosen source's: flat grey, or the photo's quadrants.
        const bool grey = near(at(image, 0.25, 0.25), Rgb{128, 128, 128});
        // The comparison works both ways: a scaled decode that came out grey fails just as an
        // embedded image that came out coloured does.
        EXPECT_EQ(grey, c.source == ThumbnailSource::EmbeddedImage) << name(at(image, 0.25, 0.25));
    }
}

TEST_F(GridThumbnail, TurnsTheThumbnailByThePhotosOrientationOnBothPaths) {
    using testing::kQuadrantBottomLeft;
    using testing::kQuadrantBottomRight;
    using testing::kQuadrantTopLeft;
    using testing::kQuadrantTopRight;
    // What shows at the top left, top right, bottom left and bottom right when upright.
    const struct {
        std::uint16_t orientation;
        bool swaps;
        // Listed in reading order. Orientation 6 needs a quarter turn clockwise, which carries the
        // stored left edge to the top, so the stored bottom left comes first and the stored top
        // left second.
        Rgb corners[4];
    } cases[] = {
        {1,
         false,
         {kQuadrantTopLeft, kQuadrantTopRight, kQuadrantBottomLeft, kQuadrantBottomRight}},
        {2,
         false,
         {kQuadrantTopRight, kQuadrantTopLeft, kQuadrantBottomRight, kQuadrantBottomLeft}},
        {3,
         false,
         {kQuadrantBottomRight, kQuadrantBottomLeft, kQuadrantTopRight, kQuadrantTopLeft}},
        {6, true, {kQuadrantBottomLeft, kQuadrantTopLeft, kQuadrantBottomRight, kQuadrantTopRight}},
        {8, true, {kQuadrantTopRight, kQuadrantBottomRight, kQuadrantTopLeft, kQuadrantBottomLeft}},
    };
    // This preview has the photo's own quadrant pattern, so one set of expected corners serves
    // both paths. The pixels cannot tell the paths apart here; the check of the reported source
    // does.
    const Bytes embedded = testing::quadrant_jpeg(1200, 800);
    for (const auto& c : cases) {
        for (const bool from_embedded : {false, true}) {
            SCOPED_TRACE(fmt::format("orientation {}, {}", c.orientation,
                                     from_embedded ? "embedded preview" : "scaled decode"));
            const fs::path file =
                write("TURNED.JPG", testing::camera_jpeg_file(facts(c.orientation), photo, {},
                                                              from_embedded ? embedded : Bytes{}));
            auto made = make_jpeg_thumbnail(file);
            ASSERT_TRUE(made.ok()) << made.error().message();
            EXPECT_EQ(made->source, from_embedded ? ThumbnailSource::EmbeddedImage
                                                  : ThumbnailSource::ScaledDecode);
            const jaypeg::PixelImage image = decode(span_of(made->jpeg));
            // The stored picture is wider than high, so a quarter turn must make it taller than
            // wide.
            EXPECT_EQ(image.width > image.height, !c.swaps) << image.width << "x" << image.height;
            // The reported width is the one after turning, as it has to equal that of the decoded
            // thumbnail.
            EXPECT_EQ(made->width, image.width);
            const Rgb seen[4] = {at(image, 0.25, 0.25), at(image, 0.75, 0.25),
                                 at(image, 0.25, 0.75), at(image, 0.75, 0.75)};
            for (int k = 0; k < 4; ++k)
                EXPECT_TRUE(near(seen[k], c.corners[k])) << "corner " << k << ": " << name(seen[k])
                                                         << " instead of " << name(c.corners[k]);
        }
    }
}

TEST(GridThumbnailRules, ScaleAndFit) {
    const struct {
        // The expected value is the largest of 1, 2, 4 and 8 that leaves at least 512 pixels: 4096
        // / 8 is exactly 512, but 4000 / 8 is 500, so 4000 gets 4. 8 is the ceiling, since 8256 /
        // 16 would still leave 516. An edge already below 512 gets 1.
        std::uint32_t long_edge;
        std::uint32_t denom;
    } scales[] = {{6000, 8}, {8256, 8}, {4000, 4}, {4096, 8}, {1616, 2},
                  {1022, 1}, {1024, 2}, {512, 1},  {300, 1}};
    for (const auto& s : scales)
        EXPECT_EQ(thumbnail_scale_denominator(s.long_edge, 512), s.denom) << s.long_edge;

    const struct {
        // Shape is compared by ratio: 1616 / 1080 is 1.496 against 1.5, while 1920 / 1080 is 1.778
        // and falls outside. The 384 by 256 and 383 by 255 rows both have the right shape, so the
        // size limit separates them.
        std::uint32_t w, h, photo_w, photo_h;
        bool fits;
    } fits[] = {
        {1616, 1080, 6000, 4000, true},  // 3:2 within the 3 %
        {1620, 1080, 6000, 4000, true}, {384, 256, 6000, 4000, true},
        {383, 255, 6000, 4000, false},                                    // too small
        {160, 120, 6000, 4000, false},  {1920, 1080, 6000, 4000, false},  // 16:9 crop
        {1080, 1616, 4000, 6000, true}, {1616, 1080, 4000, 6000, false},  // turned one way only
        {640, 480, 0, 0, true},  // the photo's size unknown: size alone decides
        {0, 0, 6000, 4000, false},
    };
    for (const auto& f : fits)
        EXPECT_EQ(embedded_image_fits(f.w, f.h, f.photo_w, f.photo_h), f.fits)
            << f.w << "x" << f.h << " for " << f.photo_w << "x" << f.photo_h;
}

TEST(GridThumbnailRules, ReadsTheMultiPictureIndexWithinItsBounds) {
    const Bytes photo = testing::quadrant_jpeg(64, 48);
    const Bytes preview = testing::quadrant_jpeg(32, 24);
    const Bytes file = testing::camera_jpeg_file(facts(1), photo, {}, preview);
    const std::span<const std::uint8_t> bytes(file);
    // The file size is passed apart from the bytes because the bytes may be just the head of the
    // file. Found offsets count from the start of the file.
    const auto found = find_mpf_previews(bytes, file.size());
    ASSERT_EQ(found.size(), 1u);
    // The preview is the last thing in the file, so its offset is the total size less its own
    // length.
    EXPECT_EQ(found[0].offset, file.size() - preview.size());
    EXPECT_EQ(found[0].length, preview.size());
    // The plan lists it beside nothing else: the Exif block has no thumbnail here.
    const JpegThumbnailPlan plan = plan_jpeg_thumbnail(bytes, file.size());
    // The 32 by 24 preview is listed although it is far below grid size: the plan collects
    // candidates and leaves the fit to a later step.
    EXPECT_EQ(plan.embedded, found);
    // The size is that of the 64 by 48 picture, not the 2400 by 1600 given in the facts.
    EXPECT_EQ(plan.width, 64u);
    EXPECT_EQ(plan.height, 48u);
    // A file cut short: the preview it names is not in it.
    EXPECT_TRUE(find_mpf_previews(bytes, file.size() - 1).empty());
    // A head cut inside the index, or no JPEG at all: nothing, and no read past the bytes.
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{40}, file.size() / 2})
        EXPECT_NO_THROW(
            (void)plan_jpeg_thumbnail(bytes.first(std::min(cut, file.size())), file.size()));
}

}  // namespace
}  // namespace tavo::desktop
