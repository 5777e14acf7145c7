/*
 * Exercises the reading of JPEG previews out of photo files, using small files written to a
 * temporary directory. read_embedded_jpeg takes a path, an offset and a size, and the tests follow
 * it through a whole-file read, a stored slice and a search of a RAW file's head. load_raw_preview
 * is then run against a stub tool whose behaviour the TAVO_STUB_MODE environment variable selects,
 * so the variable is set before the calls that may reach the tool.
 */
#include "desktop/photos/embedded_preview.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/photos/photo_probe.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/stub_vision_tool.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::StubVisionTool;
using testing::TempDir;

const std::string kJpegStart = "\xFF\xD8\xFF\xE0";
const std::string kStubJpeg = "\xFF\xD8\xFF\xE0stub-cover\xFF\xD9";

// EXPECT records a failure and lets the test go on, so an empty string is returned in place of the
// missing bytes. The message is read only when there is an error to read.
std::string read_ok(const fs::path& path, std::uint64_t offset, std::uint64_t size) {
    auto r = read_embedded_jpeg(path, offset, size);
    EXPECT_TRUE(r.ok()) << path << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : std::string();
}

std::string read_error(const fs::path& path, std::uint64_t offset, std::uint64_t size) {
    auto r = read_embedded_jpeg(path, offset, size);
    EXPECT_FALSE(r.ok()) << path;
    return r.ok() ? std::string() : r.error().message();
}

TEST(EmbeddedPreview, ImageHeadersByTheirFirstBytes) {
    // Explicit lengths keep the zero bytes that a plain literal would end at. The ftyp literals
    // are split because f is a hex digit and would otherwise be taken into the \x18 escape.
    const std::pair<std::string, bool> cases[] = {
        {"\xFF\xD8\xFF\xE0", true},
        {"\xFF\xD8\xFF", false},  // fewer than 4 bytes
        {std::string("\x89PNG", 4), true},
        {std::string("II\x2A\x00", 4), true},
        {std::string("MM\x00\x2A", 4), true},
        {std::string("II\x2A\x01", 4), false},
        {std::string("MM\x2A\x00", 4), false},
        {std::string("RIFF\x10\x00\x00\x00WEBP", 12), true},
        {std::string("RIFF\x10\x00\x00\x00WAVE", 12), false},
        {"FUJIFILMCCD-RAW 0201", true},
        {"FUJIFILMCCD-RAW", false},
        {std::string("\x00\x00\x00\x18"
                     "ftypheic",
                     12),
         true},
        {std::string("\x00\x00\x00\x18"
                     "ftyp",
                     8),
         false},
        {"hello world!", false},
    };
    for (const auto& [bytes, ok] : cases) EXPECT_EQ(is_valid_image_header(bytes), ok) << bytes;
}

TEST(EmbeddedPreview, WholeFilesAreReadUpTo32MiB) {
    const TempDir tmp;
    testing::write_file(tmp / "tiny.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    EXPECT_EQ(read_ok(tmp / "tiny.png", 0, 0), std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    testing::write_file(tmp / "notes.jpg", std::string_view("just some text"));
    EXPECT_EQ(read_error(tmp / "notes.jpg", 0, 0), "File không chứa header ảnh hợp lệ");

    std::string exact = kJpegStart;
    // The limit itself is still accepted; the single byte pushed on below tips the same content
    // over it.
    exact.resize(kWholeFileReadLimit, 'x');
    testing::write_file(tmp / "exact.jpg", exact);
    EXPECT_EQ(read_ok(tmp / "exact.jpg", 0, 0).size(), kWholeFileReadLimit);
    exact.push_back('x');
    testing::write_file(tmp / "over.jpg", exact);
    EXPECT_EQ(read_error(tmp / "over.jpg", 0, 0), "Ảnh lớn hơn 32MB, không đọc trực tiếp");
}

TEST(EmbeddedPreview, OnlyPreviewableNamesAreRead) {
    const TempDir tmp;
    // None of these files exist, yet the error is about the format, so the name is judged before
    // the file is opened. A leading dot alone makes no extension, and in x.jpg.bak only the last
    // one counts.
    for (const char* name : {"x.txt", "noext", ".jpg", "..", "x.jpg.bak"}) {
        EXPECT_EQ(read_error(tmp / name, 0, 0),
                  "Định dạng file không được phép đọc qua giao thức preview")
            << name;
    }
    // The upper-case extension passes the name check, so this call gets as far as opening the
    // file.
    EXPECT_EQ(read_error(tmp / "missing.JPG", 0, 0), "No such file or directory (os error 2)");
}

TEST(EmbeddedPreview, StoredSlicesAreCheckedAndCapped) {
    const TempDir tmp;
    // RAWHEADER is 9 bytes long, which puts the JPEG start at offset 9, the offset used in the
    // slices below.
    std::string file = "RAWHEADER" + kJpegStart + std::string(100, 'j') + "\xFF\xD9" + "tail";
    testing::write_file(tmp / "x.CR2", file);
    // The slice as stored: nothing is trimmed at an end marker.
    EXPECT_EQ(read_ok(tmp / "x.CR2", 9, 20), file.substr(9, 20));
    EXPECT_EQ(read_ok(tmp / "x.CR2", 9, 1u << 30), file.substr(9));  // bounded by the file
    // Offset 1 lies inside the file but not on an image header; an offset past the end gives the
    // same message.
    EXPECT_EQ(read_error(tmp / "x.CR2", 1, 20), "Preview nhúng không hợp lệ");
    EXPECT_EQ(read_error(tmp / "x.CR2", file.size() + 10, 20), "Preview nhúng không hợp lệ");
    // A located preview of a JPEG file is a slice too.
    testing::write_file(tmp / "x.jpg", file);
    EXPECT_EQ(read_ok(tmp / "x.jpg", 9, 4), kJpegStart);

    std::string big = "HEAD" + kJpegStart;
    // From offset 4 the file still holds the limit plus 996 bytes, so it is the cap and not the
    // end of the file that cuts the slice.
    big.resize(kPreviewSliceLimit + 1000, 'p');
    testing::write_file(tmp / "big.NEF", big);
    EXPECT_EQ(read_ok(tmp / "big.NEF", 4, big.size()).size(), kPreviewSliceLimit);
}

TEST(EmbeddedPreview, RawFilesWithoutAPlaceAreSearchedInTheirFirst2MiB) {
    const TempDir tmp;
    const std::string thumb = kJpegStart + "thumb\xFF\xD9";
    // The first JPEG start, then the last end marker after it.
    std::string head = "junk\xFF\xD8x" + thumb + "gap" + kJpegStart + "big\xFF\xD9" + "rest";
    testing::write_file(tmp / "a.CR3", head);
    // The FF D8 after junk is followed by x, not FF, and so is no start. The result spans both
    // JPEGs and the gap between them, and drops only rest.
    EXPECT_EQ(read_ok(tmp / "a.CR3", 0, 0), thumb + "gap" + kJpegStart + "big\xFF\xD9");
    EXPECT_EQ(read_ok(tmp / "a.CR3", 0, 500), read_ok(tmp / "a.CR3", 0, 0));  // size 0 or offset 0

    // A preview running past 2 MiB without an end marker inside: cut at 2 MiB.
    std::string runs = "hdr" + kJpegStart;
    runs.resize(3u << 20, 'r');
    testing::write_file(tmp / "b.ARW", runs);
    EXPECT_EQ(read_ok(tmp / "b.ARW", 0, 0), runs.substr(3, kRawHeadSearchLimit - 3));
    // An end marker past 2 MiB is never seen; one inside ends the result there.
    runs.replace(1000, 2, "\xFF\xD9");
    testing::write_file(tmp / "c.ARW", runs);
    EXPECT_EQ(read_ok(tmp / "c.ARW", 0, 0), runs.substr(3, 999));

    // This JPEG is complete but begins exactly at the search limit, one byte beyond the last one
    // looked at.
    std::string late(kRawHeadSearchLimit, 'z');
    late += kJpegStart + "\xFF\xD9";
    testing::write_file(tmp / "d.NEF", late);
    EXPECT_EQ(read_error(tmp / "d.NEF", 0, 0), "Không tìm thấy dữ liệu JPEG nhúng trong file RAW");
}

TEST(EmbeddedPreview, RawPreviewUsesALargeEmbeddedJpegElseTheTool) {
    const TempDir tmp;
    StubVisionTool tool;
    for (const auto& [name, size] : {std::pair{"big.NEF", 200 * 1024}, {"small.NEF", 3 * 1024}}) {
        testing::write_file(tmp / name, testing::tiff_raw_file(testing::ExifFacts{}, size));
        // Make the stored preview start like a real JPEG (FF D8 FF).
        const auto at = probe_photo_file(tmp / name).value().preview_offset;
        // The third byte has to be patched in the written file, because the offset is known only
        // after probing it.
        std::string bytes = testing::read_file(tmp / name);
        bytes[at + 2] = '\xFF';
        testing::write_file(tmp / name, bytes);
    }
    {
        // The tool would fail: a large preview never reaches it.
        ScopedEnv mode("TAVO_STUB_MODE", "fail");
        const auto probed = probe_photo_file(tmp / "big.NEF").value();
        const auto big = load_raw_preview(tmp / "big.NEF", tool.path());
        ASSERT_TRUE(big.has_value());
        EXPECT_EQ(big->size(), probed.preview_length);
        // The same failing tool gives nothing here, which shows that a 3 KiB preview is not used
        // and the tool is asked instead.
        EXPECT_EQ(load_raw_preview(tmp / "small.NEF", tool.path()), std::nullopt);
    }
    ScopedEnv mode("TAVO_STUB_MODE", "jpeg");
    EXPECT_EQ(load_raw_preview(tmp / "small.NEF", tool.path()), kStubJpeg);
    EXPECT_EQ(load_raw_preview(tmp / "small.NEF", std::nullopt), std::nullopt);
    // A tool run that yields no bytes counts as no preview, not as an empty one.
    ScopedEnv empty("TAVO_STUB_MODE", "empty");
    EXPECT_EQ(load_raw_preview(tmp / "small.NEF", tool.path()), std::nullopt);
}

}  // namespace
}  // namespace tavo::desktop
