/*
 * Checks that the thumbnail embedded in a photo's Exif data is cut out byte for byte, along with
 * the picture's size and orientation, and that a JPEG's capture time can be read. The metadata is
 * built in memory as TIFF bytes, wrapped in a JPEG or, for the DNG, used bare, then written to a
 * temporary directory, because the functions under test take a file's entry or path and not a
 * buffer. Failures are compared by their message text, so rewording an error in the reader breaks
 * these tests.
 */
#include "image/exif_thumbnail.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "exif/tests/exif_builder.hpp"
#include "libraw/tests/dng_writer.hpp"

namespace tavo::image {
namespace {

using exif::testing::Bytes;
using exif::testing::Order;
using exif::testing::TiffBuilder;
using Ifd = TiffBuilder::Ifd;

class ExifThumbnailTest : public ::testing::Test {
  protected:
    // Calls that leave the name out share one path within a test, so such an entry has to be used
    // before the next call. The type is set to JPEG whatever the content is.
    data::File entry_for(const Bytes& content, const std::string& name = "photo.jpg") {
        data::File f;
        f.path = (m_dir.path() / name).string();
        f.file_type = data::FileType::JPEG;
        exif::testing::write_file(f.path, content);
        return f;
    }
    libraw::testing::TempDir m_dir;
};

TEST_F(ExifThumbnailTest, CutsTheIfd1ThumbnailWithSizeAndOrientation) {
    const Bytes thumb = exif::testing::fake_jpeg(700);
    for (Order order : {Order::Little, Order::Big}) {
        TiffBuilder b(order);
        // The width is a Long and the height a Short, so one size may mix both integer types. Tags
        // 256, 257 and 274 are ImageWidth, ImageLength and Orientation.
        b.long_(Ifd::Ifd0, 256, {6000})
            .short_(Ifd::Ifd0, 257, {4000})
            .short_(Ifd::Ifd0, 274, {8})
            .thumbnail(thumb);
        auto r = extract_exif_thumbnail(entry_for(exif::testing::jpeg_with_exif(b.build())));
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_EQ(r->data, thumb);
        EXPECT_EQ(r->mime_type, "image/jpeg");
        EXPECT_EQ(r->size, std::pair(6000u, 4000u));
        EXPECT_EQ(r->orientation, 8u);
    }
}

TEST_F(ExifThumbnailTest, FieldRulesAndFailures) {
    const Bytes thumb = exif::testing::fake_jpeg(64);
    struct Case {
        std::string name;
        // Run once per case on a new builder. The lambdas that use thumb hold it by reference, so
        // it has to outlive the table.
        std::function<void(TiffBuilder&)> build;
        // Success: the expected size and orientation; failure: the message.
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size = std::nullopt;
        // 0 stands for an orientation that is absent or not usable: a 9 (outside 1 to 8) and a
        // Rational both give 0, while a Long 6 is taken as 6.
        std::uint32_t orientation = 0;
        // Left empty, the case must succeed; otherwise this is the whole error chain, not just a
        // part of it.
        std::string error = {};
        // The default is the length of thumb. The zero-length case sets 0, since an empty
        // thumbnail counts as a success.
        std::size_t data_size = 64;
    };
    const std::vector<Case> cases = {
        {"size from the Exif dimensions",
         [&](auto& b) {
             // IFD0 has no size here, so PixelXDimension and PixelYDimension (40962 and 40963)
             // supply it.
             b.long_(Ifd::Exif, 40962, {5000}).short_(Ifd::Exif, 40963, {3000}).thumbnail(thumb);
         },
         std::pair(5000u, 3000u)},
        {"width without any height",
         [&](auto& b) { b.long_(Ifd::Ifd0, 256, {5000}).thumbnail(thumb); }, std::nullopt},
        {"a Rational ImageWidth hides PixelXDimension",
         [&](auto& b) {
             // The IFD0 width wins by being present, although its type cannot be used: the valid
             // 5000 in the Exif IFD is not tried, and without a width the height of 3000 is
             // dropped too.
             b.rational(Ifd::Ifd0, 256, {{5000, 1}})
                 .long_(Ifd::Exif, 40962, {5000})
                 .short_(Ifd::Ifd0, 257, {3000});
             b.thumbnail(thumb);
         },
         std::nullopt},
        {"byte-typed sizes count",
         [&](auto& b) { b.byte(Ifd::Ifd0, 256, {40}).byte(Ifd::Ifd0, 257, {30}).thumbnail(thumb); },
         std::pair(40u, 30u)},
        {"orientation 9", [&](auto& b) { b.short_(Ifd::Ifd0, 274, {9}).thumbnail(thumb); },
         std::nullopt, 0},
        {"orientation as a Rational",
         [&](auto& b) { b.rational(Ifd::Ifd0, 274, {{6, 1}}).thumbnail(thumb); }, std::nullopt, 0},
        {"orientation as a Long", [&](auto& b) { b.long_(Ifd::Ifd0, 274, {6}).thumbnail(thumb); },
         std::nullopt, 6},
        {"no IFD1", [](auto& b) { b.short_(Ifd::Ifd0, 274, {1}); }, std::nullopt, 0,
         "No thumbnail byte offset found"},
        {"offset without length", [](auto& b) { b.long_(Ifd::Ifd1, 513, {8}); }, std::nullopt, 0,
         "No thumbnail byte count found"},
        {"offset as a Rational",
         [](auto& b) { b.rational(Ifd::Ifd1, 513, {{8, 1}}).long_(Ifd::Ifd1, 514, {2}); },
         std::nullopt, 0, "Failed to parse thumbnail byte offset"},
        {"length as an SLong",
         [](auto& b) { b.long_(Ifd::Ifd1, 513, {8}).slong(Ifd::Ifd1, 514, {2}); }, std::nullopt, 0,
         "Failed to parse thumbnail byte count"},
        {"length 0", [](auto& b) { b.long_(Ifd::Ifd1, 513, {8}).long_(Ifd::Ifd1, 514, {0}); },
         std::nullopt, 0, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b(Order::Big);
        c.build(b);
        auto r = extract_exif_thumbnail(entry_for(exif::testing::jpeg_with_exif(b.build())));
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().chain(), c.error);
            // A failed result holds no thumbnail, so the checks below must not touch it.
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_EQ(r->size, c.size);
        EXPECT_EQ(r->orientation, c.orientation);
        EXPECT_EQ(r->data.size(), c.data_size);
    }
}

TEST_F(ExifThumbnailTest, RangeMustLieInsideTheTiffBytes) {
    const Bytes thumb = exif::testing::fake_jpeg(100);
    TiffBuilder b(Order::Little);
    b.short_(Ifd::Ifd0, 274, {1}).thumbnail(thumb);
    const Bytes tiff = b.build();
    const std::uint32_t at = static_cast<std::uint32_t>(tiff.size() - thumb.size());

    // Ending exactly at the last byte is accepted.
    auto ok = extract_exif_thumbnail(entry_for(exif::testing::jpeg_with_exif(tiff)));
    ASSERT_TRUE(ok.ok()) << ok.error().chain();
    EXPECT_EQ(ok->data, thumb);

    // One byte further is refused, naming offset, end and the TIFF length.
    TiffBuilder longer(Order::Little);
    // Two builds are needed because the offset depends on the TIFF's own length. This one serves
    // to measure it; a single Long is stored inside its entry, so replacing at with bad_at leaves
    // the length unchanged.
    longer.short_(Ifd::Ifd0, 274, {1}).long_(Ifd::Ifd1, 513, {at}).long_(Ifd::Ifd1, 514, {101});
    Bytes bad = longer.build();
    bad.insert(bad.end(), thumb.begin(), thumb.end());
    const std::uint32_t bad_at = static_cast<std::uint32_t>(bad.size() - thumb.size());
    TiffBuilder fixed(Order::Little);
    // Only 100 bytes follow bad_at, so a length of 101 makes the range end at bad.size() + 1.
    fixed.short_(Ifd::Ifd0, 274, {1}).long_(Ifd::Ifd1, 513, {bad_at}).long_(Ifd::Ifd1, 514, {101});
    bad = fixed.build();
    bad.insert(bad.end(), thumb.begin(), thumb.end());
    auto r = extract_exif_thumbnail(entry_for(exif::testing::jpeg_with_exif(bad)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), fmt::format("range {}..{} is invalid, buffer is only {} in length",
                                             bad_at, bad_at + 101, bad.size()));
}

TEST_F(ExifThumbnailTest, OpenAndParseFailures) {
    data::File missing;
    missing.path = (m_dir.path() / "missing.jpg").string();
    auto r = extract_exif_thumbnail(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(),
              "Failed to open " + missing.path + ": No such file or directory (os error 2)");

    // A start marker followed at once by the end marker: a JPEG with no segment that could hold
    // Exif. The cause must exist, but its text is left free.
    auto no_exif = extract_exif_thumbnail(entry_for(Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
    ASSERT_FALSE(no_exif.ok());
    EXPECT_EQ(no_exif.error().message(), "Failed to read EXIF data");
    EXPECT_NE(no_exif.error().cause(), nullptr);
}

TEST_F(ExifThumbnailTest, WorksOnADngWrittenForLibraw) {
    // A bare TIFF file: the thumbnail comes from the IFD1 range the reader keeps.
    libraw::testing::DngLayout want;
    want.big_endian = true;
    want.jpeg_thumbnail = exif::testing::fake_jpeg(3000);
    const auto dng = libraw::testing::make_dng(want);
    // The entry is still marked as JPEG by entry_for, so the extraction has to succeed without
    // relying on that type.
    auto r = extract_exif_thumbnail(entry_for(dng.bytes, "IMG.DNG"));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->data, want.jpeg_thumbnail);
}

TEST_F(ExifThumbnailTest, JpegCaptureTime) {
    TiffBuilder b(Order::Little);
    // DateTimeOriginal and SubSecTimeOriginal. The second is read as a decimal fraction, so "25"
    // means 0.25 s and prints as .250, not .025.
    b.ascii(Ifd::Exif, 36867, "2024:02:29 23:59:58").ascii(Ifd::Exif, 37521, "25");
    const auto with_time = entry_for(exif::testing::jpeg_with_exif(b.build()), "time.jpg");
    auto t = read_jpeg_capture_time(with_time.path);
    ASSERT_TRUE(t.ok()) << t.error().chain();
    EXPECT_EQ(base::format_db(*t), "2024-02-29 23:59:58.250");

    TiffBuilder none(Order::Little);
    // Valid Exif without any time gets a different message from a file whose Exif cannot be read,
    // which the next case covers.
    none.short_(Ifd::Ifd0, 274, {1});
    const auto without = entry_for(exif::testing::jpeg_with_exif(none.build()), "none.jpg");
    auto r = read_jpeg_capture_time(without.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), "could not read exif capture time");

    r = read_jpeg_capture_time(entry_for(Bytes{0xFF, 0xD8, 0xFF, 0xD9}, "plain.jpg").path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "could not read exif file");

    r = read_jpeg_capture_time(m_dir.path() / "absent.jpg");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(),
              "could not open jpeg to read capture time: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavo::image
