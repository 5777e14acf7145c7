/*
 * Checks the way from a HEIF file to a JPEG and to a thumbnail with its EXIF orientation: sizes,
 * exact error texts and logged warnings. The pixel size rules run on hand-made property values,
 * while the other tests read real files from one temporary directory that a shared fixture fills
 * once for the suite. Tests add further files there, so each needs a name of its own. Returned
 * JPEGs are read back, so that the reported numbers and the actual image are checked separately.
 */
#include "heif/heif.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/log.hpp"
#include "exif/tests/exif_builder.hpp"
#include "heif/tests/heif_fixtures.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::heif {
namespace {

using exif::testing::TiffBuilder;
using testing::Bytes;
using Ifd = TiffBuilder::Ifd;
using base::log::Level;

// Takes the size from the JPEG's own header. A header that cannot be read is recorded as a
// failure, but the test goes on with default dimensions.
jaypeg::Dimensions jpeg_size(const std::vector<std::uint8_t>& jpeg) {
    jaypeg::Decompressor dec;
    auto header = dec.read_header(jpeg);
    EXPECT_TRUE(header.ok());
    return header.ok() ? *header : jaypeg::Dimensions{};
}

// A side is accepted from 0 up to the largest 32-bit value; a negative or larger one gives the
// same error as an absent one. Width is judged first, so with both missing only the width is
// named.
TEST(HeifPixelSize, PropertyRules) {
    // Held in 64 bits so that kMax + 1 is really 4294967296; in 32 bits it would wrap to 0, which
    // is an accepted size.
    constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        const char* name;
        std::optional<ImageProperties> props;
        const char* error;  // nullptr: success
        PixelSize size;
    };
    const Case cases[] = {
        {"no properties", std::nullopt, "CGImageSourceCopyPropertiesAtIndex returned null", {}},
        {"no width", ImageProperties{std::nullopt, 10}, "HEIF properties missing PixelWidth", {}},
        {"no height", ImageProperties{10, std::nullopt}, "HEIF properties missing PixelHeight", {}},
        {"negative width", ImageProperties{-1, 10}, "HEIF properties missing PixelWidth", {}},
        {"width too large",
         ImageProperties{kMax + 1, 10},
         "HEIF properties missing PixelWidth",
         {}},
        {"height too large",
         ImageProperties{10, kMax + 1},
         "HEIF properties missing PixelHeight",
         {}},
        {"both missing", ImageProperties{}, "HEIF properties missing PixelWidth", {}},
        {"zero", ImageProperties{0, 0}, nullptr, {0, 0}},
        {"largest", ImageProperties{kMax, kMax}, nullptr, {4'294'967'295U, 4'294'967'295U}},
        {"photo", ImageProperties{4032, 3024}, nullptr, {4032, 3024}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = pixel_size_from_properties(c.props);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.error);
        } else {
            ASSERT_TRUE(r.ok()) << r.error().chain();
            EXPECT_EQ(*r, c.size);
        }
    }
}

// The files are shared by the tests, which must leave `plain` and `large` unchanged. `dir` is a
// pointer so that the directory is made and dropped with the suite, not during static
// initialisation.
class HeifFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Has to come first: file() builds its paths from `dir`.
        dir = new testing::TempDir();
        plain = file("plain.heic", testing::encode_heif(testing::two_colour_image(64, 48)));
        large = file("large.heic", testing::encode_heif(testing::two_colour_image(400, 300)));
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    // Returns the full path as a string, the form the functions under test take. Reusing a name
    // would overwrite the earlier file.
    static std::string file(const std::string& name, const Bytes& bytes) {
        const auto path = dir->path() / name;
        testing::write_file(path, bytes);
        return path.string();
    }
    // The EXIF orientation comes from `tiff` and the container's rotation from `orientation`. They
    // are independent, so a file can carry either one or both.
    static std::string with_exif(const std::string& name, const TiffBuilder& tiff,
                                 heif_orientation orientation = heif_orientation_normal) {
        return file(name, testing::encode_heif(testing::two_colour_image(64, 48), tiff.build(),
                                               orientation));
    }

    static inline testing::TempDir* dir = nullptr;
    static inline std::string plain;
    static inline std::string large;
};

TEST_F(HeifFiles, PixelSizeOfAReadableAndAnUnreadableSource) {
    auto source = ImageSource::from_file(plain);
    ASSERT_TRUE(source.ok());
    auto size = heif_pixel_size(*source);
    ASSERT_TRUE(size.ok()) << size.error().chain();
    EXPECT_EQ(*size, (PixelSize{64, 48}));

    // Readable but not HEIF: from_file still succeeds because parsing waits for the first use, and
    // the failure appears only when the size is asked for.
    const auto text = file("text.heic", Bytes{'h', 'e', 'l', 'l', 'o'});
    auto other = ImageSource::from_file(text);
    ASSERT_TRUE(other.ok());
    auto none = heif_pixel_size(*other);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "CGImageSourceCopyPropertiesAtIndex returned null");
}

TEST_F(HeifFiles, FileToJpegReportsTheEncodedSize) {
    struct Case {
        std::string* path;
        std::uint32_t max;
        std::uint32_t ew, eh;
    };
    // With limit 160 the factor is 160 / 400 = 0.4, so 300 becomes 120. A limit of 400 equals the
    // longer side and leaves the image as it is.
    const Case cases[] = {
        {&plain, kNoMaxPixelSize, 64, 48},
        {&large, kNoMaxPixelSize, 400, 300},
        {&large, 160, 160, 120},
        {&large, 400, 400, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.path + " max " + std::to_string(c.max));
        auto r = heif_file_to_jpeg(*c.path, c.max);
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_EQ(r->width, c.ew);
        EXPECT_EQ(r->height, c.eh);
        EXPECT_EQ(jpeg_size(r->jpeg), (jaypeg::Dimensions{c.ew, c.eh}));
    }
}

TEST_F(HeifFiles, FileToJpegErrors) {
    const auto missing = (dir->path() / "missing.heic").string();
    // Just the JPEG start and end markers: a file that opens but holds no HEIF container.
    const auto renamed = file("renamed.heic", Bytes{0xFF, 0xD8, 0xFF, 0xD9});
    Bytes head;
    {
        const Bytes full = testing::encode_heif(testing::two_colour_image(64, 48));
        // Keeps the first half of a valid file, so the leading boxes are genuine and the end is
        // gone.
        head.assign(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2));
    }
    const auto truncated = file("truncated.heic", head);
    struct Case {
        std::string path;
        std::string error;
    };
    // The path closes the message, so for an empty path the expected text ends in a space.
    const Case cases[] = {
        {"", "CFURL::from_file_path failed for "},
        {missing, "CGImageSourceCreateWithURL returned null for " + missing},
        {renamed, "CGImageSourceCopyPropertiesAtIndex returned null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = heif_file_to_jpeg(c.path, kNoMaxPixelSize);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error);
    }
    // Cut in the middle of its coded data: whichever step notices first, it fails cleanly.
    auto cut = heif_file_to_jpeg(truncated, kNoMaxPixelSize);
    ASSERT_FALSE(cut.ok());
    const auto& msg = cut.error().message();
    // The first message comes when the container parse already rejects the short file, the second
    // when the properties can be read but decoding fails.
    EXPECT_TRUE(msg == "CGImageSourceCopyPropertiesAtIndex returned null" ||
                msg == "CGImageSourceCreateImageAtIndex returned null")
        << msg;
}

// Tag 274 counts only in IFD0 and as a number, whether short, long or byte. A number outside 1 to
// 8 falls back to 1 with a warning; a missing tag, a text value, an empty value or a tag in the
// thumbnail's IFD falls back to 1 silently.
TEST_F(HeifFiles, ThumbnailOrientationFromExif) {
    struct Case {
        const char* name;
        std::optional<TiffBuilder> tiff;
        std::uint32_t orientation;
        const char* warning;  // nullptr: no warning
    };
    // Gives each case a fresh big-endian builder; the long3 case uses the builder's default order
    // instead.
    auto tiff = [] { return TiffBuilder(exif::testing::Order::Big); };
    const Case cases[] = {
        {"none.heic", std::nullopt, 1, nullptr},
        {"no_tag.heic", tiff().ascii(Ifd::Ifd0, 271, "Maker"), 1, nullptr},
        {"short6.heic", tiff().short_(Ifd::Ifd0, 274, {6}), 6, nullptr},
        {"long3.heic", TiffBuilder().long_(Ifd::Ifd0, 274, {3}), 3, nullptr},
        {"byte8.heic", tiff().byte(Ifd::Ifd0, 274, {8}), 8, nullptr},
        {"zero.heic", tiff().short_(Ifd::Ifd0, 274, {0}), 1,
         "Unknown EXIF orientation 0, defaulting to None"},
        {"nine.heic", tiff().short_(Ifd::Ifd0, 274, {9}), 1,
         "Unknown EXIF orientation 9, defaulting to None"},
        {"ascii.heic", tiff().ascii(Ifd::Ifd0, 274, "6"), 1, nullptr},
        {"empty_short.heic", tiff().short_(Ifd::Ifd0, 274, {}), 1, nullptr},
        {"in_thumbnail_ifd.heic", tiff().short_(Ifd::Ifd1, 274, {6}), 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path =
            c.tiff ? with_exif(c.name, *c.tiff)
                   : file(c.name, testing::encode_heif(testing::two_colour_image(64, 48)));
        // Starts after the file has been written, so only messages from the read below are
        // counted.
        base::log::ScopedCapture cap;
        auto r = read_heif_thumbnail(path);
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_EQ(r->orientation, c.orientation);
        EXPECT_EQ(r->width, 64U);
        EXPECT_EQ(r->height, 48U);
        if (c.warning) {
            EXPECT_TRUE(cap->contains(Level::Warn, c.warning));
        } else {
            // No warning of any kind is allowed here, so a new one added on this path would fail
            // these cases.
            EXPECT_EQ(cap->count(Level::Warn), 0U);
        }
    }
}

// The file carries a rotation both in EXIF and in the container. The thumbnail must report 6 and
// keep the stored pixels; had the rotation been applied, its size would be 48x64.
TEST_F(HeifFiles, ThumbnailIsSmallAndUnturned) {
    const auto turned = with_exif("turned.heic", TiffBuilder().short_(Ifd::Ifd0, 274, {6}),
                                  heif_orientation_rotate_90_cw);
    auto t = read_heif_thumbnail(turned);
    ASSERT_TRUE(t.ok()) << t.error().chain();
    EXPECT_EQ(t->orientation, 6U);
    EXPECT_EQ(jpeg_size(t->jpeg), (jaypeg::Dimensions{64, 48}));  // stored, not turned
    jaypeg::Decompressor dec;
    auto px = dec.decompress(t->jpeg, 1, false);
    ASSERT_TRUE(px.ok());
    // The pixel at x 2, y 24: two columns in from the left edge, halfway down. Painted as red 230
    // and blue 20, it passes through two lossy codecs, so wide thresholds are used instead of
    // exact values.
    const auto* left = px->pixels.data() + (24 * 64 + 2) * 3;
    EXPECT_GT(left[0], 150);  // red stays on the left
    EXPECT_LT(left[2], 100);

    auto big = read_heif_thumbnail(large);
    ASSERT_TRUE(big.ok()) << big.error().chain();
    EXPECT_EQ(big->width, 400U);  // the full image's size
    EXPECT_EQ(big->height, 300U);
    // The JPEG itself is limited to 320 on its longer side: 320 / 400 = 0.8, and 300 becomes 240.
    // The width and height fields above still describe the full image.
    EXPECT_EQ(jpeg_size(big->jpeg), (jaypeg::Dimensions{320, 240}));
    EXPECT_EQ(big->orientation, 1U);
}

// A file that cannot be read and one that is not HEIF fail at different steps with different
// texts. The second goes through extract_heif_thumbnail, so both entry points are covered.
TEST_F(HeifFiles, ThumbnailErrors) {
    const auto missing = (dir->path() / "gone.heic").string();
    auto r = read_heif_thumbnail(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "CGImageSourceCreateWithURL returned null for " + missing);

    const auto renamed = file("renamed_thumb.heic", Bytes{0xFF, 0xD8, 0xFF, 0xD9});
    auto bad = extract_heif_thumbnail(renamed);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "CGImageSourceCopyPropertiesAtIndex returned null");
}

// Reading the orientation has no error result: a file that cannot be opened counts as 1 and leaves
// a warning. The expected text ends at the colon, before the reason.
TEST_F(HeifFiles, OrientationOfAFileThatCannotBeOpened) {
    const auto missing = (dir->path() / "nowhere.heic").string();
    base::log::ScopedCapture cap;
    EXPECT_EQ(read_exif_orientation(missing), 1U);
    EXPECT_TRUE(
        cap->contains(Level::Warn, "Couldn't open " + missing + " to read its orientation: "));
}

}  // namespace
}  // namespace tavo::heif
