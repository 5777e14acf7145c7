// Removing the EXIF block from JPEGs: real encoded JPEGs with and without EXIF, EXIF placed
// before the JFIF segment, other APP1 data kept, and the byte sequences that are refused.

#include "engine/meta/strip_exif.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/meta/tests/meta_fixtures.hpp"
#include "exif/exif_fields.hpp"
#include "image/util.hpp"

namespace tavo::engine::meta {
namespace {

using testing::Bytes;
using testing::Ifd;
using testing::TiffBuilder;

bool has_exif_segment(const Bytes& jpeg) {
    const std::string text(jpeg.begin(), jpeg.end());
    return text.find(std::string("\xFF\xE1", 2)) != std::string::npos &&
           text.find(std::string("Exif\0\0", 6)) != std::string::npos;
}

Bytes plain_jpeg(std::uint32_t width, std::uint32_t height) {
    image::Rgb8Image pixels;
    pixels.width = width;
    pixels.height = height;
    pixels.pixels.assign(std::size_t{width} * height * 3, 120);
    return *image::encode_jpeg(std::move(pixels), 83);
}

// `jpeg` with one segment (marker, payload) inserted right after the start marker.
Bytes with_segment(const Bytes& jpeg, std::uint8_t marker, const std::string& payload) {
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    const std::size_t length = payload.size() + 2;
    out.insert(out.end(), {0xFF, marker, static_cast<std::uint8_t>(length >> 8),
                           static_cast<std::uint8_t>(length & 0xFF)});
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

TEST(StripExif, RemovesTheExifBlockAndKeepsTheImage) {
    TiffBuilder exif;
    exif.short_(Ifd::Ifd0, 274, {6});
    const Bytes with_exif = testing::jpeg_with(exif, 40, 24);
    ASSERT_TRUE(has_exif_segment(with_exif));

    auto stripped = strip_exif_from_jpeg(with_exif);
    ASSERT_TRUE(stripped.ok()) << stripped.error().chain();
    EXPECT_FALSE(has_exif_segment(*stripped));
    EXPECT_LT(stripped->size(), with_exif.size());
    const auto size = image::jpeg_size(*stripped);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size->width, 40u);
    EXPECT_EQ(size->height, 24u);
    // The image data at the end is untouched.
    const Bytes plain = plain_jpeg(40, 24);
    EXPECT_TRUE(std::equal(stripped->end() - 64, stripped->end(), with_exif.end() - 64));

    // A JPEG without EXIF comes back byte for byte; stripping twice changes nothing more.
    auto untouched = strip_exif_from_jpeg(plain);
    ASSERT_TRUE(untouched.ok());
    EXPECT_EQ(*untouched, plain);
    auto again = strip_exif_from_jpeg(*stripped);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *stripped);
}

TEST(StripExif, ExifBeforeTheJfifSegmentAndOtherApp1DataKept) {
    const Bytes plain = plain_jpeg(16, 16);
    const std::string exif_payload = std::string("Exif\0\0", 6) + "MM\0*\0\0\0\x08\0\0";
    const std::string xmp_payload = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x/>";
    // EXIF first, before the encoder's own JFIF segment, and an XMP APP1 after it.
    const Bytes both = with_segment(with_segment(plain, 0xE1, xmp_payload), 0xE1, exif_payload);
    auto stripped = strip_exif_from_jpeg(both);
    ASSERT_TRUE(stripped.ok()) << stripped.error().chain();
    EXPECT_EQ(*stripped, with_segment(plain, 0xE1, xmp_payload));
}

TEST(StripExif, TheRunsLeaveOutOnlyTheExifSegments) {
    const Bytes plain = plain_jpeg(16, 16);
    const std::string exif_payload = std::string("Exif\0\0", 6) + "MM\0*\0\0\0\x08\0\0";
    const std::string xmp_payload = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x/>";
    const Bytes both = with_segment(with_segment(plain, 0xE1, xmp_payload), 0xE1, exif_payload);
    const std::size_t exif_segment = exif_payload.size() + 4;
    const struct {
        const char* name;
        Bytes jpeg;
        std::vector<ByteRun> runs;
    } cases[] = {
        // Nothing to leave out: one run, the whole file.
        {"no EXIF", plain, {{0, plain.size()}}},
        // The start marker, then everything after the EXIF segment in one run.
        {"EXIF first", both, {{0, 2}, {2 + exif_segment, both.size() - 2 - exif_segment}}},
    };
    for (const auto& c : cases) {
        auto runs = exif_free_runs(c.jpeg);
        ASSERT_TRUE(runs.ok()) << c.name << ": " << runs.error().chain();
        EXPECT_EQ(*runs, c.runs) << c.name;
        Bytes joined;
        for (const auto& run : *runs) {
            joined.insert(joined.end(), c.jpeg.begin() + static_cast<std::ptrdiff_t>(run.offset),
                          c.jpeg.begin() + static_cast<std::ptrdiff_t>(run.offset + run.length));
        }
        EXPECT_EQ(joined, *strip_exif_from_jpeg(c.jpeg)) << c.name;
    }
    EXPECT_FALSE(exif_free_runs(Bytes{0xFF, 0xD8, 0xFF, 0xD9}).ok());
}

TEST(StripExif, RefusesBytesThatAreNoJpeg) {
    const Bytes plain = plain_jpeg(16, 16);
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"no start marker", {0x89, 'P', 'N', 'G'}},
        {"start marker only", {0xFF, 0xD8}},
        {"end before image data", {0xFF, 0xD8, 0xFF, 0xD9}},
        {"length cut off", {0xFF, 0xD8, 0xFF, 0xE0, 0x00}},
        {"segment past the end", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F'}},
        {"length below two", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xDA, 0, 2}},
        {"garbage between segments", {0xFF, 0xD8, 0x12, 0x34}},
        {"cut inside the headers", Bytes(plain.begin(), plain.begin() + 30)},
    };
    for (const auto& c : cases) EXPECT_FALSE(strip_exif_from_jpeg(c.bytes).ok()) << c.name;

    // Cut inside the image data: the headers are whole, so the strip itself succeeds.
    const Bytes large = plain_jpeg(64, 64);
    const Bytes sos = {0xFF, 0xDA};
    const auto scan = std::search(large.begin(), large.end(), sos.begin(), sos.end());
    ASSERT_NE(scan, large.end());
    const auto data_start = (scan - large.begin()) + 14;  // past the scan header
    const Bytes cut(large.begin(), large.begin() + (data_start + large.size()) / 2);
    ASSERT_GT(cut.size(), static_cast<std::size_t>(data_start));
    auto stripped = strip_exif_from_jpeg(cut);
    ASSERT_TRUE(stripped.ok());
    EXPECT_EQ(*stripped, cut);
}

}  // namespace
}  // namespace tavo::engine::meta
