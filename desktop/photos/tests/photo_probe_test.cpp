/*
 * Writes image files into a temporary directory, reads them back through probe_photo_file or
 * exif_details_for_file, and compares the facts found. The bytes come from fixture builders, so
 * the expected offsets and sizes depend on the layout those builders produce. The probe judges the
 * extension before it opens the file, and the extension also decides whether a preview is looked
 * for, which is why some cases store the same bytes under different names. Damaged contents must
 * still give a record; the refusals tested are for an unsupported extension, a missing file and a
 * directory.
 */
#include "desktop/photos/photo_probe.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::ExifFacts;
using testing::TempDir;
using Ifd = exif::testing::TiffBuilder::Ifd;

// 2024-06-10 14:30:05 as the camera's wall clock, in milliseconds.
constexpr std::int64_t kCaptureMs = 1718029805000;

// Probes a file that must succeed. After a failure the test goes on with a default-constructed
// record, so read this message before any later mismatch.
PhotoItemMetadata probe_ok(const fs::path& path) {
    auto r = probe_photo_file(path);
    EXPECT_TRUE(r.ok()) << path << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : PhotoItemMetadata{};
}

TEST(PhotoProbe, RefusesWhatItCannotOpenOrDoesNotSupport) {
    const TempDir tmp;
    // A directory with a supported extension passes the name check, so its refusal has to come
    // from trying to read it.
    fs::create_directories(tmp / "folder.jpg");
    struct Case {
        fs::path path;
        std::string message;
    } cases[] = {
        // Not there either: the extension is judged before anything is opened.
        {tmp / "x.txt", "Định dạng file không được hỗ trợ: " + (tmp / "x.txt").string()},
        {tmp / "x.jpg",
         "Failed to open " + (tmp / "x.jpg").string() + ": No such file or directory (os error 2)"},
        {tmp / "folder.jpg", "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        auto r = probe_photo_file(c.path);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// An empty file has no header, so what remains is what lies outside its contents: the name, the
// path and the modification time, which stands in for the capture time.
TEST(PhotoProbe, AnEmptyJpegGetsTheStartingValues) {
    const TempDir tmp;
    testing::write_file(tmp / "IMG_7.JPG", std::string_view(""));
    // 1718000000 s and 987654321 ns become 1718000000987 ms: the fraction is cut to 987, not
    // rounded to 988.
    testing::set_mtime(tmp / "IMG_7.JPG", 1718000000, 987654321);
    // Fields not set here keep their defaults, so the comparison below also demands that the probe
    // leaves them alone.
    PhotoItemMetadata expected;
    expected.id = "IMG_7.JPG";
    expected.file_name = "IMG_7.JPG";
    expected.stem = "IMG_7";
    expected.file_path = (tmp / "IMG_7.JPG").string();
    expected.ext = "JPG";
    expected.capture_timestamp_ms = 1718000000987;
    EXPECT_EQ(probe_ok(tmp / "IMG_7.JPG"), expected);
    // These checks look at expected, not at the probe's answer. The comparison above ties the two
    // together, and these lines pin the defaults themselves, so a changed default fails here.
    EXPECT_FLOAT_EQ(expected.af_point_x, 0.5f);
    EXPECT_FLOAT_EQ(expected.af_point_y, 0.36f);
    EXPECT_EQ(expected.quick_bin, 1);
    EXPECT_EQ(expected.burst_group_id, 1u);
    EXPECT_EQ(expected.color_label, "None");
    EXPECT_EQ(expected.rotation, 1);
}

// The name is split at its last dot, so "a.b.Jpeg" has the stem "a.b". The extension is
// upper-cased in ext, while file_name keeps its spelling. HEIC does not count as RAW. A name that
// isn't valid UTF-8 becomes "unknown" with its extension kept, and the id follows file_name.
TEST(PhotoProbe, NamesAndKindsComeFromTheFileName) {
    const TempDir tmp;
    struct Case {
        std::string name;
        std::string file_name, stem, ext;
        bool is_raw;
    } cases[] = {
        {"IMG_1.CR2", "IMG_1.CR2", "IMG_1", "CR2", true},
        {"IMG_1.HEIC", "IMG_1.HEIC", "IMG_1", "HEIC", false},
        {"a.b.Jpeg", "a.b.Jpeg", "a.b", "JPEG", false},
        {"Ảnh.NEF", "Ảnh.NEF", "Ảnh", "NEF", true},
        {"bad\xFFname.jpg", "unknown.jpg", "unknown", "JPG", false},
    };
    for (const auto& c : cases) {
        testing::write_file(tmp / c.name, std::string_view(""));
        const auto p = probe_ok(tmp / c.name);
        EXPECT_EQ(p.file_name, c.file_name);
        EXPECT_EQ(p.id, c.file_name);
        EXPECT_EQ(p.stem, c.stem);
        EXPECT_EQ(p.ext, c.ext);
        EXPECT_EQ(p.is_raw, c.is_raw) << c.name;
    }
    // The path is treated differently from the name: the invalid byte FF becomes U+FFFD, which is
    // EF BF BD in UTF-8, and the rest is kept.
    EXPECT_EQ(probe_ok(tmp / "bad\xFFname.jpg").file_path,
              (tmp / "bad\xEF\xBF\xBDname.jpg").string());
}

// The same facts are packed into four containers and must come out alike, apart from the fraction
// of a second. Width and height stay 6000 by 4000 despite rotation 6, so the size is not swapped
// to suit the orientation.
TEST(PhotoProbe, ReadsTheCaptureFactsOfEachContainer) {
    const TempDir tmp;
    const ExifFacts facts;
    testing::write_file(tmp / "a.jpg", testing::jpeg_file(facts));
    testing::write_file(tmp / "b.ARW", testing::tiff_raw_file(facts, 70000));
    testing::write_file(tmp / "c.CR3", testing::cr3_file(facts, 30000));
    testing::write_file(tmp / "d.RAF", exif::testing::raf_with_jpeg(testing::jpeg_file(facts)));
    for (const char* name : {"a.jpg", "b.ARW", "c.CR3", "d.RAF"}) {
        const auto p = probe_ok(tmp / name);
        EXPECT_EQ(p.camera_make, "Canon") << name;
        EXPECT_EQ(p.camera_model, "EOS R5") << name;
        EXPECT_EQ(p.lens_model, "RF50mm F1.2 L USM") << name;
        EXPECT_EQ(p.iso, 800u) << name;
        EXPECT_FLOAT_EQ(p.aperture, 2.8f) << name;
        EXPECT_EQ(p.shutter_speed, "1/250s") << name;
        EXPECT_FLOAT_EQ(p.focal_length_mm, 85.0f) << name;
        EXPECT_EQ(p.rotation, 6) << name;
        EXPECT_EQ(p.width, 6000u) << name;
        EXPECT_EQ(p.height, 4000u) << name;
        // The test sets no modification time, so this value has to come from the file's contents.
        // The CR3 gives the whole second, 1718029805000, and the other three give 1718029805250.
        // The wall clock is counted as if it were UTC, with no time zone shift.
        EXPECT_EQ(p.capture_timestamp_ms, kCaptureMs + (std::string(name) == "c.CR3" ? 0 : 250))
            << name;
    }
}

TEST(PhotoProbe, FindsEmbeddedPreviewsOnlyInRawFiles) {
    const TempDir tmp;
    const ExifFacts facts;
    const Bytes raw = testing::tiff_raw_file(facts, 70000);
    // The fixture's preview is its last 70000 bytes, so the start follows from the file size.
    const std::uint64_t raw_at = raw.size() - 70000;
    const Bytes cr3 = testing::cr3_file(facts, 30000);

    // A JPEG whose Exif names a preview: kept for a RAW name, dropped for a JPEG name.
    auto tiff = testing::exif_tiff(facts);
    // Tags 513 and 514 hold the offset and length of an embedded JPEG. The offset counts from the
    // TIFF header, not from the start of the file, so the preview is expected at tiff_at + 100 =
    // 30 + 100 = 130.
    tiff.long_(Ifd::Sub, 513, {100}).long_(Ifd::Sub, 514, {2000});
    // The file holds the preview's bytes: a place past the end is no preview (below).
    Bytes jpeg_with_preview = exif::testing::jpeg_with_exif(tiff.build());
    // The preview ends at 130 + 2000 = 2130. More than 30 bytes are there already, so 2100 extra
    // ones carry the file past that end.
    jpeg_with_preview.resize(jpeg_with_preview.size() + 2100, 0x20);
    // Directories that place the preview past the file's end: no preview.
    auto long_tiff = testing::exif_tiff(facts);
    // Here the length is out of bounds with a sound offset, and in far_tiff it is the other way
    // round, so each bound is tried alone.
    long_tiff.long_(Ifd::Sub, 513, {100}).long_(Ifd::Sub, 514, {1u << 30});
    auto far_tiff = testing::exif_tiff(facts);
    far_tiff.long_(Ifd::Sub, 513, {1u << 30}).long_(Ifd::Sub, 514, {2000});
    // APP0 JFIF (2 + 16 bytes) after SOI, then APP1's marker, length and "Exif\0\0".
    const std::uint64_t tiff_at = 2 + 18 + 4 + 6;

    // No structure at all, and the first JPEG start at byte 4096.
    Bytes plain(10000, 0x20);
    // FF D8 FF is how a JPEG starts. The 0x20 filler gives no earlier match, so the preview starts
    // at 4096 and runs to the end of the file, 5904 bytes.
    plain[4096] = 0xFF;
    plain[4097] = 0xD8;
    plain[4098] = 0xFF;

    const Bytes raf_jpeg = testing::jpeg_file(facts);
    // Offset and length both 0 mean no preview. A length past the end is handled in two ways:
    // exif-too-long drops the preview, while raf-past-end cuts it to the bytes present from 160
    // on. A RAF length of 0 also runs to the end, but a RAF offset of 0 or one outside the file
    // gives no preview. In the CR3, 5008 further bytes follow the 30000 of the preview, hence the
    // subtraction.
    struct Case {
        std::string name;
        Bytes bytes;
        std::uint64_t offset, length;
    } cases[] = {
        {"raw.ARW", raw, raw_at, 70000},
        {"raw.TIF", raw, 0, 0},
        {"exif.NEF", jpeg_with_preview, tiff_at + 100, 2000},
        {"exif.jpg", jpeg_with_preview, 0, 0},
        {"exif-too-long.NEF", exif::testing::jpeg_with_exif(long_tiff.build()), 0, 0},
        {"exif-past-end.NEF", exif::testing::jpeg_with_exif(far_tiff.build()), 0, 0},
        {"plain.DNG", plain, 4096, 10000 - 4096},
        {"plain.jpg", plain, 0, 0},
        {"c.CR3", cr3, cr3.size() - 5008 - 30000, 30000},
        {"raf.RAF", exif::testing::raf_with_jpeg(raf_jpeg), 160, raf_jpeg.size()},
        {"raf-none.RAF", exif::testing::raf_with_jpeg(raf_jpeg, 0), 0, 0},
        {"raf-past-end.RAF", exif::testing::raf_with_jpeg(raf_jpeg, 160, 1u << 30), 160,
         raf_jpeg.size()},
        {"raf-whole.RAF", exif::testing::raf_with_jpeg(raf_jpeg, 160, 0), 160, raf_jpeg.size()},
        {"raf-outside.RAF", exif::testing::raf_with_jpeg(raf_jpeg, 1u << 30), 0, 0},
    };
    for (const auto& c : cases) {
        testing::write_file(tmp / c.name, c.bytes);
        const auto p = probe_ok(tmp / c.name);
        EXPECT_EQ(p.preview_offset, c.offset) << c.name;
        EXPECT_EQ(p.preview_length, c.length) << c.name;
    }
}

TEST(PhotoProbe, OrientationAndExposureValuesAreCleanedUp) {
    const TempDir tmp;
    // Orientations 1, 3, 6 and 8 are kept as the rotation; 2, 5 and 9 become 1.
    struct Case {
        std::uint16_t orientation;
        std::int32_t f_num;
        std::uint8_t rotation;
        float aperture;
    } cases[] = {
        {6, 28, 6, 2.8f}, {3, 56, 3, 5.6f},  {8, 14, 8, 1.4f}, {5, 28, 1, 2.8f},
        {2, 28, 1, 2.8f}, {1, -28, 1, 0.0f}, {9, 40, 1, 4.0f},
    };
    for (const auto& c : cases) {
        ExifFacts facts;
        facts.orientation = c.orientation;
        // The f-number is a fraction over 10, so 28 stands for 2.8. The case of -28 would be -2.8
        // and must be reported as 0.
        facts.f_number = {c.f_num, 10};
        testing::write_file(tmp / "x.jpg", testing::jpeg_file(facts));
        const auto p = probe_ok(tmp / "x.jpg");
        EXPECT_EQ(p.rotation, c.rotation) << c.orientation;
        EXPECT_FLOAT_EQ(p.aperture, c.aperture) << c.f_num;
    }
}

TEST(PhotoProbe, PngAndOtherContainersGiveTheirSize) {
    const TempDir tmp;
    testing::write_file(tmp / "a.png", testing::png_file(1234, 567));
    const auto png = probe_ok(tmp / "a.png");
    EXPECT_EQ(png.width, 1234u);
    EXPECT_EQ(png.height, 567u);
    // A PNG shorter than its IHDR reads as nothing in particular.
    Bytes short_png = testing::png_file(1234, 567);
    // In a PNG the width fills bytes 16 to 19 and the height bytes 20 to 23. Twenty bytes thus
    // hold the whole width but no height, and the width must still read as 0, not 1234.
    short_png.resize(20);
    testing::write_file(tmp / "b.png", short_png);
    EXPECT_EQ(probe_ok(tmp / "b.png").width, 0u);
    // A HEIC brand is not a CR3: its header is read as TIFF, which finds nothing.
    Bytes heic = exif::testing::box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0});
    heic.resize(4000, 0);
    testing::write_file(tmp / "c.heic", heic);
    const auto h = probe_ok(tmp / "c.heic");
    // Finding nothing is not a failure: probe_ok still demands success, and the fields stay at 0.
    EXPECT_EQ(h.width, 0u);
    EXPECT_EQ(h.preview_offset, 0u);
}

// Success is all that is asked for. The facts read from a damaged header may be anything, so
// nothing compares them.
TEST(PhotoProbe, DamagedHeadersNeverFailTheProbe) {
    const TempDir tmp;
    const ExifFacts facts;
    const std::pair<const char*, Bytes> files[] = {
        {"a.jpg", testing::jpeg_file(facts)},
        {"b.ARW", testing::tiff_raw_file(facts, 5000)},
        {"c.CR3", testing::cr3_file(facts, 5000)},
        {"d.RAF", exif::testing::raf_with_jpeg(testing::jpeg_file(facts))},
        {"e.png", testing::png_file(10, 10)},
    };
    for (const auto& [name, bytes] : files) {
        // Every prefix of the structure, and the bytes with every 7th one flipped.
        for (std::size_t cut = 0; cut < std::min<std::size_t>(bytes.size(), 700); cut += 3) {
            // The cuts fall at 0, 3, 6 and so on, below 700. The min() in the loop keeps cut
            // within the file, since begin() + cut past the end would be undefined for shorter
            // files.
            testing::write_file(tmp / name, Bytes(bytes.begin(), bytes.begin() + cut));
            EXPECT_TRUE(probe_photo_file(tmp / name).ok()) << name << " cut at " << cut;
        }
        Bytes flipped = bytes;
        // XOR with FF inverts all eight bits, so each chosen byte is sure to change. The positions
        // 0, 7, 14 and so on run through the whole file, not just the first 700 bytes.
        for (std::size_t i = 0; i < flipped.size(); i += 7) flipped[i] ^= 0xFF;
        testing::write_file(tmp / name, flipped);
        EXPECT_TRUE(probe_photo_file(tmp / name).ok()) << name << " flipped";
    }
}

}  // namespace
}  // namespace tavo::desktop

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;

TEST(ExifDetails, LabelsAndEmptyValues) {
    const testing::TempDir tmp;
    using exif::testing::TiffBuilder;
    using Ifd = TiffBuilder::Ifd;
    // Metering 1 to 6 have labels of their own, while 0 and 255 fall back to "Other". The flash
    // label follows the lowest bit: 25 is odd and reads "On", 16 is even and reads "Off". White
    // balance is "Auto" for 0 and "Manual" for 1 and 2.
    struct Case {
        std::uint16_t metering, flash, white_balance;
        const char *metering_label, *flash_label, *wb_label;
    } cases[] = {
        {1, 16, 0, "Average", "Off", "Auto"}, {2, 25, 1, "Center-weighted", "On", "Manual"},
        {3, 1, 2, "Spot", "On", "Manual"},    {4, 0, 0, "Multi-spot", "Off", "Auto"},
        {5, 0, 0, "Pattern", "Off", "Auto"},  {6, 0, 0, "Partial", "Off", "Auto"},
        {0, 0, 0, "Other", "Off", "Auto"},    {255, 0, 0, "Other", "Off", "Auto"},
    };
    for (const auto& c : cases) {
        TiffBuilder t(exif::testing::Order::Little);
        t.short_(Ifd::Exif, 37383, {c.metering})
            .short_(Ifd::Exif, 37385, {c.flash})
            .short_(Ifd::Exif, 41987, {c.white_balance});
        testing::write_file(tmp / "x.jpg", exif::testing::jpeg_with_exif(t.build()));
        // The first argument is the file to open; the second is the path as the caller sent it,
        // which comes back unchanged in file_path.
        const auto d = exif_details_for_file(tmp / "x.jpg", "/as/sent/x.jpg").value();
        EXPECT_EQ(d.metering, c.metering_label) << c.metering;
        EXPECT_EQ(d.flash, c.flash_label) << c.flash;
        EXPECT_EQ(d.white_balance, c.wb_label) << c.white_balance;
        EXPECT_EQ(d.file_name, "x.jpg");
        EXPECT_EQ(d.file_path, "/as/sent/x.jpg");
    }

    // A PNG gives its size and no camera facts; the JSON form writes absent values as null.
    testing::write_file(tmp / "p.png", testing::png_file(640, 480));
    const auto png = exif_details_for_file(tmp / "p.png", (tmp / "p.png").string()).value();
    EXPECT_EQ(png.width, 640u);
    EXPECT_EQ(png.height, 480u);
    // The make is an empty string here, not a missing value, so it is not among the keys expected
    // as null below.
    EXPECT_EQ(png.make, "");
    const auto j = to_json(png);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "file_name", "file_path", "file_size_bytes", "width", "height", "make", "model",
                  "lens", "iso", "aperture", "shutter", "focal_mm", "date_taken", "exposure_bias",
                  "metering", "flash", "white_balance", "gps_lat", "gps_lon"}));
    for (const char* k : {"date_taken", "exposure_bias", "metering", "flash", "white_balance",
                          "gps_lat", "gps_lon"})
        EXPECT_TRUE(j[k].is_null()) << k;

    // Small files are read whole, large ones only for their header; the size is the file's.
    testing::write_file(tmp / "small.jpg", std::string(100, 'x'));
    EXPECT_EQ(exif_details_for_file(tmp / "small.jpg", "small.jpg").value().file_size_bytes, 100u);
    testing::Bytes big = testing::jpeg_file(testing::ExifFacts{});
    // The zeros go after the JPEG, so its Exif data stays at the front, within reach of a header
    // read.
    big.resize(10'000'000, 0);
    testing::write_file(tmp / "big.jpg", big);
    const auto large = exif_details_for_file(tmp / "big.jpg", "big.jpg").value();
    EXPECT_EQ(large.file_size_bytes, 10'000'000u);
    EXPECT_EQ(large.make, "Canon");
    // The date keeps Exif's text form, with colons between year, month and day, unlike the probe's
    // milliseconds.
    EXPECT_EQ(large.date_taken, "2024:06:10 14:30:05");

    // The message names none.jpg without the temporary directory, whereas the probe's message for
    // a missing file gives the full path.
    const auto missing = exif_details_for_file(tmp / "none.jpg", "none.jpg");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "Không mở được none.jpg: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavo::desktop
