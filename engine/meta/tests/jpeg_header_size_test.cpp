#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/meta/metadata_read.hpp"
#include "engine/meta/photo_files.hpp"
#include "meta_fixtures.hpp"

namespace tavo::engine::meta {
namespace {

using namespace testing;

// A JPEG of `width` x `height` with `padding` bytes of APP9 segments between its start and
// its frame header, as a camera's maker notes and embedded previews put them.
Bytes padded_jpeg(std::uint32_t width, std::uint32_t height, std::size_t padding) {
    TiffBuilder exif(exif::testing::Order::Little);
    exif.short_(Ifd::Ifd0, 274, {1});
    Bytes jpeg = jpeg_with(exif, width, height);
    Bytes segments;
    while (padding > 0) {
        const std::size_t payload = std::min<std::size_t>(padding, 65533);
        const std::size_t length = payload + 2;
        segments.insert(segments.end(), {0xFF, 0xE9, static_cast<std::uint8_t>(length >> 8),
                                         static_cast<std::uint8_t>(length & 0xFF)});
        segments.insert(segments.end(), payload, 0x5A);
        padding -= payload;
    }
    jpeg.insert(jpeg.begin() + 2, segments.begin(), segments.end());
    return jpeg;
}

// The offset of the first start-of-scan marker: where the header ends.
std::size_t scan_start(const Bytes& jpeg) {
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i;
    }
    return jpeg.size();
}

// Bytes this process has read through read() and pread() so far.
long long bytes_read_by_process() {
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);) {
        if (line.starts_with("rchar:")) return std::stoll(line.substr(6));
    }
    return -1;
}

TEST(ReadJpegHeaderSize, GivesTheHeaderSizeFromAnyFirstRead) {
    const libraw::testing::TempDir dir;
    const auto path = dir.path() / "photo.jpg";
    struct Case {
        std::size_t padding;
        std::size_t first_read;
    };
    // Headers inside the first read, across it, and several times its size; a first read
    // of one byte grows to the whole header.
    for (const auto& c :
         {Case{0, kJpegHeaderFirstRead}, Case{0, 1}, Case{0, 10},
          Case{100'000, kJpegHeaderFirstRead}, Case{300'000, 4096}, Case{70'000, 65'536 + 10}}) {
        exif::testing::write_file(path.string(), padded_jpeg(48, 36, c.padding));
        const auto size = read_jpeg_header_size(path, c.first_read);
        ASSERT_TRUE(size.ok()) << size.error().chain();
        ASSERT_TRUE(size->has_value())
            << "padding " << c.padding << ", first read " << c.first_read;
        EXPECT_EQ(**size, (jaypeg::Dimensions{48, 36}))
            << "padding " << c.padding << ", first read " << c.first_read;
    }
}

// A photo of noise, a megabyte or more: its compressed data far beyond the first read.
Bytes noise_jpeg(std::uint32_t width, std::uint32_t height) {
    image::Rgb8Image pixels;
    pixels.width = width;
    pixels.height = height;
    pixels.pixels.resize(std::size_t{width} * height * 3);
    std::uint32_t state = 12345;
    for (auto& p : pixels.pixels) {
        state = state * 1664525U + 1013904223U;
        p = static_cast<std::uint8_t>(state >> 24);
    }
    return *image::encode_jpeg(std::move(pixels), 90);
}

TEST(ReadJpegHeaderSize, ReadsTheHeaderAndNotTheCompressedData) {
    const libraw::testing::TempDir dir;
    const auto path = dir.path() / "large.jpg";
    const Bytes jpeg = noise_jpeg(1500, 1000);
    ASSERT_GT(jpeg.size(), 8 * kJpegHeaderFirstRead);
    exif::testing::write_file(path.string(), jpeg);

    long long before = bytes_read_by_process();
    const auto size = read_jpeg_header_size(path);
    long long read = bytes_read_by_process() - before;
    ASSERT_TRUE(size.ok() && size->has_value());
    EXPECT_EQ(**size, (jaypeg::Dimensions{1500, 1000}));
    // One first read, and the read of /proc/self/io itself.
    EXPECT_LE(read, static_cast<long long>(kJpegHeaderFirstRead + 4096)) << "of " << jpeg.size();

    // The whole metadata read of the photo (size, EXIF, XMP) stays in its first bytes too.
    data::Asset asset;
    asset.id = base::Uuid::new_v4();
    const std::vector<data::File> files{entry(path, data::FileType::JPEG)};
    before = bytes_read_by_process();
    const AssetMetadata m = read_metadata_raw(asset, files);
    read = bytes_read_by_process() - before;
    EXPECT_EQ(m.width, 1500U);
    EXPECT_EQ(m.height, 1000U);
    EXPECT_LE(read, static_cast<long long>(jpeg.size() / 4)) << "of " << jpeg.size();
}

TEST(ReadJpegHeaderSize, FilesWithoutAWholeHeader) {
    const libraw::testing::TempDir dir;
    const Bytes jpeg = padded_jpeg(40, 30, 20'000);
    const std::size_t sos = scan_start(jpeg);
    ASSERT_LT(sos, jpeg.size());
    struct Case {
        const char* name;
        Bytes bytes;
        bool sized;
    };
    const Case cases[] = {
        // Cut inside its compressed data: the header is whole, so the size is known.
        {"cut in the scan", Bytes(jpeg.begin(), jpeg.begin() + sos + 40), true},
        // Cut before its scan: every larger read is tried, and none holds a header.
        {"cut before the scan", Bytes(jpeg.begin(), jpeg.begin() + sos - 1), false},
        {"cut in a segment", Bytes(jpeg.begin(), jpeg.begin() + 10'000), false},
        {"not a JPEG", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'}, false},
        {"empty", Bytes{}, false},
    };
    for (const auto& c : cases) {
        const auto path = dir.path() / "cut.jpg";
        exif::testing::write_file(path.string(), c.bytes);
        const auto size = read_jpeg_header_size(path, 1024);
        ASSERT_TRUE(size.ok()) << c.name << ": " << size.error().chain();
        EXPECT_EQ(size->has_value(), c.sized) << c.name;
        if (c.sized && size->has_value()) EXPECT_EQ(**size, (jaypeg::Dimensions{40, 30}));
    }
    EXPECT_FALSE(read_jpeg_header_size(dir.path() / "missing.jpg").ok());
    EXPECT_FALSE(read_jpeg_header_size(dir.path()).ok()) << "a folder is no file to read";
}

}  // namespace
}  // namespace tavo::engine::meta
