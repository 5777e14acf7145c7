// Opening RAW files with LibRaw: the metadata record of generated DNG files, the small
// thumbnails found while LibRaw parses them, and the wrapper's errors.

#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "jaypeg/compressor.hpp"
#include "libraw/bounded_open.hpp"
#include "libraw/raw_handle.hpp"
#include "libraw/tests/dng_writer.hpp"

namespace tavo::libraw {
namespace {

using testing::DngLayout;
using testing::TempDir;

// A single-colour image compresses to few bytes, which keeps it smaller than the RGB strip of the
// same DNG. The compressor's result is dereferenced unchecked.
std::vector<std::uint8_t> small_jpeg(std::uint32_t w, std::uint32_t h) {
    jaypeg::Compressor c;
    jaypeg::PixelImage img{std::vector<std::uint8_t>(std::size_t{w} * h * 3, 99), std::nullopt, w,
                           h, 3};
    return *c.compress(img, 90);
}

// Keeps the generated positions beside the path, so that a test can compare what LibRaw reports
// with where the bytes were put.
struct Written {
    testing::Dng dng;
    std::filesystem::path path;
};

// Files in one folder need different names if both are to remain; a repeated name overwrites the
// earlier file.
Written write_dng(const TempDir& dir, const DngLayout& layout, const std::string& name = "a.dng") {
    Written w{testing::make_dng(layout), dir.path() / name};
    testing::write_file(w.path, w.dng.bytes);
    return w;
}

// LibRaw 0.20 overruns a buffer when it unpacks a 16-bit RGB thumbnail of a DNG, so the
// cases with such a strip read the directories without unpacking.
base::Result<RawMetadata> open_and_read(const std::filesystem::path& path, bool unpack = true) {
    auto handle = open_libraw(path);
    if (!handle.ok()) return std::move(handle).error();
    // The return code is ignored: the metadata is read whether or not the thumbnail could be
    // unpacked.
    if (unpack) libraw_unpack_thumb(handle->data());
    // The handle is moved in, so LibRaw is closed by the time the record is returned. The fixed
    // modification time is an arbitrary value that a test can look for in the record.
    return read_libraw_metadata(std::move(*handle), FileTime{1700000000, 5});
}

// Switches the time zone for a scope and puts the old one back. The environment belongs to the
// whole process, so no other thread should be working with local time or the environment
// meanwhile.
class ScopedTz {
  public:
    explicit ScopedTz(const char* zone) {
        const char* old = std::getenv("TZ");
        // Copied at once, because the pointer from getenv may stop being valid when the variable
        // is changed.
        if (old != nullptr) m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTz() {
        // An unset variable and an empty one are told apart: the first is removed again, the
        // second is set back to empty.
        if (m_old) {
            ::setenv("TZ", m_old->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::optional<std::string> m_old;
};

// Both byte orders must give the same values, which shows that the tag callback reads numbers in
// the file's order and not the machine's.
TEST(OpenLibRawTest, MetadataOfLittleAndBigEndianFiles) {
    TempDir dir;
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        DngLayout layout;
        layout.big_endian = big;
        // The JPEG's dimensions are not passed to the layout, so IFD1 has no width or height and
        // the thumbnail must be recognised from its position and length.
        layout.jpeg_thumbnail = small_jpeg(320, 240);
        layout.body_serial = "SN123";
        const Written w = write_dng(dir, layout, big ? "be.dng" : "le.dng");
        auto m = open_and_read(w.path);
        ASSERT_TRUE(m.ok()) << m.error().chain();
        EXPECT_EQ(m->make, "Tavo");
        EXPECT_EQ(m->model, "Test Camera");
        EXPECT_EQ(m->lens, "Test Lens 50mm");
        // Both serial fields are filled from the single body serial tag that the writer emits.
        EXPECT_EQ(m->serial, "SN123");
        EXPECT_EQ(m->body_serial, "SN123");
        EXPECT_FLOAT_EQ(m->iso, 400);
        EXPECT_FLOAT_EQ(m->aperture, 2.8f);
        EXPECT_FLOAT_EQ(m->shutter_speed, 1.0f / 125);
        EXPECT_FLOAT_EQ(m->focal_length, 50);
        EXPECT_EQ(m->flash, 16);
        EXPECT_EQ(m->white_balance, 1);
        EXPECT_EQ(m->exposure_program, 2);
        // The writer gives these three tags the different values 1, 2 and 0, so a mix-up between
        // them would show. The sharpness of 0 must arrive as a present value, not as an absent
        // one.
        EXPECT_EQ(m->contrast, 1);
        EXPECT_EQ(m->saturation, 2);
        EXPECT_EQ(m->sharpness, 0);
        EXPECT_EQ(m->raw_width, 64);
        EXPECT_EQ(m->raw_height, 64);
        EXPECT_EQ(m->modified, (FileTime{1700000000, 5}));
        // LibRaw picks the JPEG as the preview; its offset is where the bytes lie.
        EXPECT_EQ(m->preview_format, PreviewFormat{PreviewFormat::Kind::Jpeg});
        // The record holds this offset as a signed number, hence the cast.
        EXPECT_EQ(m->preview_offset, static_cast<std::int64_t>(w.dng.jpeg_offset));
        EXPECT_EQ(m->preview_length, w.dng.jpeg_length);
        // The JPEG is also the smallest usable thumbnail (the RGB strip is larger).
        ASSERT_TRUE(m->mini_thumb.has_value());
        // Width and height are left at 0 here, since they are filled for an RGB thumbnail only.
        EXPECT_EQ(*m->mini_thumb, (MiniThumbLocation{MiniThumbLocation::Kind::Jpeg,
                                                     w.dng.jpeg_offset, w.dng.jpeg_length}));
        // South and west are negative.
        ASSERT_TRUE(m->location.has_value());
        // 33 degrees 51' 54" and 151 degrees 12' 36" from the writer, with the signs taken from
        // the default S and W references.
        EXPECT_NEAR(m->location->first, -33.865f, 1e-4);
        EXPECT_NEAR(m->location->second, -151.21f, 1e-4);
    }
}

TEST(OpenLibRawTest, NorthAndEastArePositiveAndMissingValuesAreAbsent) {
    TempDir dir;
    DngLayout layout;
    layout.latitude_ref = 'N';
    layout.longitude_ref = 'E';
    // An empty date removes the tag from the file, and the default layout already lacks a serial.
    // Both must come back absent, not as an empty string or the epoch.
    layout.date_time_original = "";
    auto m = open_and_read(write_dng(dir, layout).path);
    ASSERT_TRUE(m.ok()) << m.error().chain();
    ASSERT_TRUE(m->location.has_value());
    EXPECT_NEAR(m->location->first, 33.865f, 1e-4);
    EXPECT_NEAR(m->location->second, 151.21f, 1e-4);
    EXPECT_FALSE(m->serial.has_value());
    EXPECT_FALSE(m->capture_time.has_value());

    // The second file differs from the first only in its missing GPS directory, so the absent
    // location can have no other cause.
    layout.gps = false;
    auto no_gps = open_and_read(write_dng(dir, layout, "b.dng").path);
    ASSERT_TRUE(no_gps.ok());
    EXPECT_FALSE(no_gps->location.has_value());
}

// LibRaw reads the camera's date as local time, so its timestamp shifts with the zone and the
// conversion has to undo that. In Tokyo, 12:00 becomes 03:00 UTC and must return to 12:00.
// Adelaide adds an offset with a half hour, and New York one with daylight saving in August.
TEST(OpenLibRawTest, CaptureTimeIsTheCamerasWallClockInAnyZone) {
    TempDir dir;
    const Written w = write_dng(dir, DngLayout{});
    for (const char* zone : {"UTC", "America/New_York", "Asia/Tokyo", "Australia/Adelaide"}) {
        SCOPED_TRACE(zone);
        // Must stay in scope for both the open and the metadata read: LibRaw makes the timestamp
        // in this zone and the conversion back has to use the same one.
        ScopedTz tz(zone);
        auto m = open_and_read(w.path);
        ASSERT_TRUE(m.ok());
        ASSERT_TRUE(m->capture_time.has_value());
        EXPECT_EQ(base::format_iso(*m->capture_time), "2023-08-15T12:00:00");
    }
    // LibRaw leaves the timestamp at 0 when it has no date, so 0 means absent and not 1970.
    EXPECT_FALSE(wall_clock_from_libraw(0).has_value());
}

TEST(OpenLibRawTest, MiniThumbIsTheSmallestUsableDirectory) {
    TempDir dir;
    {
        // Only the 160x120 8-bit strip: an RGB bitmap thumbnail.
        const Written w = write_dng(dir, DngLayout{}, "rgb.dng");
        auto m = open_and_read(w.path);
        ASSERT_TRUE(m.ok());
        ASSERT_TRUE(m->mini_thumb.has_value());
        // 57,600 is 160 * 120 * 3 bytes, the whole strip at 8 bits per sample.
        EXPECT_EQ(*m->mini_thumb, (MiniThumbLocation{MiniThumbLocation::Kind::Rgb, w.dng.rgb_offset,
                                                     57'600, 160, 120}));
    }
    {
        // A 16-bit strip never qualifies, however small.
        DngLayout layout;
        // At 40 x 30 the strip has 40 * 30 * 3 * 2 = 7,200 bytes, far below the 8-bit strip
        // accepted above, so it is the sample depth that rules it out.
        layout.rgb_bits = 16;
        layout.rgb_width = 40;
        layout.rgb_height = 30;
        auto m = open_and_read(write_dng(dir, layout, "rgb16.dng").path, false);
        ASSERT_TRUE(m.ok());
        EXPECT_FALSE(m->mini_thumb.has_value());
    }
    // A JPEG directory qualifies below 65,536 bytes only (the 16-bit strip is larger).
    for (std::size_t length : {std::size_t{65'535}, std::size_t{65'536}}) {
        SCOPED_TRACE(length);
        DngLayout layout;
        // Removes the RGB strip from the contest, which leaves the JPEG as the sole candidate and
        // the result dependent on its length alone.
        layout.rgb_bits = 16;
        layout.jpeg_thumbnail = small_jpeg(32, 32);
        // Zero bytes after the end of the image bring the recorded length to exactly the value
        // under test. This relies on the 32 x 32 JPEG being shorter than that, as resize would
        // otherwise cut it.
        layout.jpeg_thumbnail.resize(length, 0);
        const Written w = write_dng(dir, layout, "len.dng");
        auto m = open_and_read(w.path, false);
        ASSERT_TRUE(m.ok());
        // The limit is exclusive: 65,535 is accepted and 65,536 is not, after which no directory
        // qualifies and the field stays empty.
        if (length < 65'536) {
            ASSERT_TRUE(m->mini_thumb.has_value());
            EXPECT_EQ(m->mini_thumb->kind, MiniThumbLocation::Kind::Jpeg);
            EXPECT_EQ(m->mini_thumb->length, length);
        } else {
            EXPECT_FALSE(m->mini_thumb.has_value());
        }
    }
}

// A CR3 a fuzzer wrote, 622 bytes, whose boxes lead LibRaw's walk back to where it began: the
// open spun for minutes. It is refused as corrupt, at once.
constexpr std::uint8_t kCr3BoxesLeadNowhere[] = {
    0x00, 0x00, 0x00, 0x18, 0x66, 0x74, 0x79, 0x70, 0x63, 0x72, 0x78, 0x20, 0x00, 0x00, 0x00, 0x01,
    0x63, 0x72, 0x78, 0x20, 0x69, 0x73, 0x6f, 0x6d, 0x00, 0x00, 0x00, 0xe0, 0x75, 0x75, 0x69, 0x64,
    0xea, 0xf4, 0x2b, 0x5e, 0x1c, 0x98, 0x4b, 0x88, 0xb9, 0xfb, 0xb7, 0xdc, 0x40, 0x6e, 0x4d, 0x16,
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04,
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04,
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04,
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x01,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x28, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04,
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04,
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04,
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x02, 0x02, 0x02, 0x02,
    0x02, 0x03, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x05, 0x00, 0x03, 0x00, 0x00, 0x00, 0xce, 0x00,
    0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0xbc, 0x00, 0x57, 0x00, 0x00, 0x00, 0x04,
    0x00, 0x05, 0x00, 0x03, 0x00, 0x00, 0x00, 0xe6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x33, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x81,
    0x0b, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x11,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xa0, 0x0f, 0x00, 0x00, 0x64,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x02, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1c, 0x01, 0x00,
    0x00, 0x02, 0x02, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00,
    0x00, 0xff, 0xd8, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0xd7,
    0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,
    0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,
    0x03, 0x03, 0x00, 0x00, 0x04, 0x00, 0x10, 0x01, 0x02, 0x00, 0x07, 0x00, 0x00, 0x00, 0x3e, 0x00,
    0x00, 0x00, 0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x69, 0x87,
    0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x46, 0x00, 0x00, 0x00, 0x25, 0x88, 0x04, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x98, 0x00, 0x00, 0x00, 0xfe, 0x00, 0x00, 0x00, 0x45, 0x4f, 0x53, 0x20, 0x52, 0x36,
    0x00, 0x00, 0x04, 0x00, 0x03, 0x90, 0x02, 0x00, 0x14, 0x00, 0x00, 0x00, 0x7c, 0x00, 0x00, 0x00,
    0x91, 0x92, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x32, 0x35, 0x00, 0x00, 0x9a, 0x82, 0x05, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x27, 0x88, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x20, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32, 0x30, 0x32, 0x34, 0x3a, 0x30, 0x36, 0x3a,
    0x30, 0x31, 0x20, 0x31, 0x34, 0x3a, 0x30, 0x33, 0x3a, 0x32, 0x32, 0x00, 0x01, 0x00, 0x00, 0x00,
    0xfa, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x4e, 0x00,
    0x00, 0x00, 0x02, 0x00, 0x05, 0x00, 0x03, 0x00, 0x00, 0x00, 0xce, 0x00, 0x00, 0x00, 0x03, 0x00,
    0x02, 0x00, 0x02, 0x00, 0x00, 0xbc, 0x00, 0x57, 0x00, 0x00, 0x00, 0x04, 0x00, 0x05, 0x00, 0x03,
    0x00, 0x00, 0x00, 0xe6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x00, 0x00, 0x33, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x81, 0x0b, 0x00, 0x00, 0x03,
    0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,
    0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,
};

// The value of this test lies in its finishing at all: without a bound on the walk, open_libraw
// would not return in reasonable time and the assertions would not be reached.
TEST(OpenLibRawTest, ACr3WhoseBoxesLeadNowhereIsRefusedNotWalkedForever) {
    TempDir dir;
    const auto path = dir.path() / "IMG_0001.CR3";
    testing::write_file(path, std::vector<std::uint8_t>(std::begin(kCr3BoxesLeadNowhere),
                                                        std::end(kCr3BoxesLeadNowhere)));
    auto opened = open_libraw(path);
    ASSERT_FALSE(opened.ok());
    // rfind with position 0 matches at the start only, so this is a prefix test. The exact LibRaw
    // message is left open, but the error must come from LibRaw and not from the path checks.
    EXPECT_EQ(opened.error().message().rfind("LibRaw Error: ", 0), 0u) << opened.error().message();
}

// The bound is on the open alone: a file read after it seeks as much as it needs.
TEST(OpenLibRawTest, TheSeekBoundStopsAnOpenNotTheReadsAfterIt) {
    TempDir dir;
    const auto path = dir.path() / "photo.dng";
    auto dng = testing::make_dng({});
    testing::write_file(path, dng.bytes);
    // Two seeks are not enough to identify a DNG; the stream refuses the third.
    BoundedOpenStream tight(path.c_str(), 2);
    LibRaw raw(0);
    EXPECT_NE(raw.open_datastream(&tight), LIBRAW_SUCCESS);
    std::unique_ptr<BoundedOpenStream> held;
    LibRaw again(0);
    // The same file opens under the normal bound, so the failure above comes from the limit of 2
    // and not from the file.
    ASSERT_EQ(open_bounded(again, path, held), LIBRAW_SUCCESS);
    // Ten seeks are more than the tight stream allowed in total. They succeed here because the
    // open is over, and unpacking then reads the pixels through the same stream.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(held->seek(0, SEEK_SET), 0);
    EXPECT_EQ(again.unpack(), LIBRAW_SUCCESS);
}

// Covers both families of error: LibRaw's own codes for the first two files, and the wrapper's
// interface errors for the two paths that cannot be handed on.
TEST(OpenLibRawTest, BadPathsAndFilesAreErrors) {
    TempDir dir;
    const auto text = dir.path() / "x.CR2";
    std::vector<std::uint8_t> lines;
    // 200 lines of 15 characters make 3,000 bytes, so the file is neither empty nor tiny. Its raw
    // extension must not matter: the content decides.
    for (int i = 0; i < 200; ++i) {
        for (char c : std::string("not a raw file\n"))
            lines.push_back(static_cast<std::uint8_t>(c));
    }
    testing::write_file(text, lines);
    auto not_raw = open_libraw(text);
    ASSERT_FALSE(not_raw.ok());
    EXPECT_EQ(not_raw.error().message(),
              "LibRaw Error: " + std::string(libraw_strerror(LIBRAW_FILE_UNSUPPORTED)));

    auto missing = open_libraw(dir.path() / "missing.dng");
    ASSERT_FALSE(missing.ok());
    // Only the prefix is checked for a missing file, whereas the unsupported file above has its
    // full message pinned.
    EXPECT_EQ(missing.error().message().rfind("LibRaw Error: ", 0), 0u);

    // The bytes 0xFF and 0xFE never occur in UTF-8. No such file is created, and the expected
    // message shows that the path is refused before the missing file could matter.
    auto not_utf8 = open_libraw(dir.path() / std::string("bad\xff\xfe.dng"));
    ASSERT_FALSE(not_utf8.ok());
    EXPECT_EQ(not_utf8.error().message(),
              "Libraw Interface Error: Failed to convert file path to UTF8 string");

    // The explicit length of 7 keeps the zero byte and what follows it; built from the literal
    // alone, the string would end after "a".
    auto with_nul = open_libraw(std::filesystem::path(std::string("a\0b.dng", 7)));
    ASSERT_FALSE(with_nul.ok());
    EXPECT_EQ(with_nul.error().message(),
              "Libraw Interface Error: Unexpected null bytes within file path");
}

// A handle belongs to one thread at a time, and here each thread opens its own on the same path.
// Equal records show that parsing shares no state that mixes the two.
TEST(OpenLibRawTest, SameFileOnTwoThreadsGivesEqualRecords) {
    TempDir dir;
    DngLayout layout;
    layout.jpeg_thumbnail = small_jpeg(64, 48);
    const Written w = write_dng(dir, layout);
    std::optional<RawMetadata> a, b;
    std::thread ta([&] { a = *open_and_read(w.path); });
    std::thread tb([&] { b = *open_and_read(w.path); });
    // Both joins must come before the results are read, since each thread writes its own optional
    // without a lock.
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
}

// Pins the mapping from LibRaw's numeric thumbnail formats. Code 0 is unknown, 3 and 5 are
// recognised but unsupported, and 6 gives Heif although it lies beyond the formats this LibRaw
// knows.
TEST(PreviewFormatTest, LibRawCodesAndDebugForms) {
    using K = PreviewFormat::Kind;
    EXPECT_EQ(PreviewFormat::from_libraw(0, 1, 1).kind, K::Unknown);
    EXPECT_EQ(PreviewFormat::from_libraw(1, 1, 1).kind, K::Jpeg);
    // The bitmap case is compared as a whole record, because this is the kind that carries the
    // width and height.
    EXPECT_EQ(PreviewFormat::from_libraw(2, 160, 120), (PreviewFormat{K::Bitmap, 160, 120}));
    EXPECT_EQ(PreviewFormat::from_libraw(3, 1, 1).kind, K::Unsupported);
    EXPECT_EQ(PreviewFormat::from_libraw(5, 1, 1).kind, K::Unsupported);
    EXPECT_EQ(PreviewFormat::from_libraw(6, 1, 1).kind, K::Heif);
    EXPECT_EQ(PreviewFormat::from_libraw(2, 160, 120).debug(),
              "Bitmap { width: 160, height: 120 }");
    EXPECT_EQ(PreviewFormat{K::Unknown}.debug(), "Unknown");
    EXPECT_EQ(PreviewFormat{K::Heif}.debug(), "Heif");
}

// An error made from a code shows LibRaw's own text, and its debug form adds the number. One made
// from a message uses the interface prefix; a non-empty message is what marks that kind, so "x" is
// enough.
TEST(LibRawErrorTest, DisplayAndDebugForms) {
    const LibRawError code = LibRawError::code(LIBRAW_FILE_UNSUPPORTED);
    const std::string text = libraw_strerror(LIBRAW_FILE_UNSUPPORTED);
    EXPECT_EQ(code.to_string(), "LibRaw Error: " + text);
    EXPECT_EQ(code.debug(),
              "LibRaw Error code " + std::to_string(LIBRAW_FILE_UNSUPPORTED) + ": " + text);
    EXPECT_EQ(LibRawError::interface("x").to_string(), "Libraw Interface Error: x");
    // A recognisable starting value: a null data block must return false and leave the output as
    // it was, not reset it to 0.
    std::int64_t untouched = 42;
    EXPECT_FALSE(preview_offset(nullptr, &untouched));
    EXPECT_EQ(untouched, 42);
}

}  // namespace
}  // namespace tavo::libraw
