// Embedded previews of RAW files: reading them through the photo file cache, their size
// for downscaled renders, and whether they can stand in for the RAW data.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "image/raw_preview.hpp"
#include "image/tests/raw_fixtures.hpp"

namespace tavo::image {
namespace {

using libraw::testing::TempDir;

void set_mtime(const std::filesystem::path& path, std::int64_t sec) {
    // Access and modification time both get whole seconds with zero nanoseconds, so two calls with
    // the same value leave identical stamps. A failed ASSERT here leaves only this helper, not the
    // calling test.
    timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ReadFileRangeTest, RangesPastTheEndAreRefusedBeforeReading) {
    TempDir dir;
    const auto path = dir.path() / "f.bin";
    libraw::testing::write_file(path, {1, 2, 3, 4, 5});
    EXPECT_EQ(*read_file_range(path, 1, 3), (std::vector<std::uint8_t>{2, 3, 4}));
    // An empty range exactly at the end is valid, while the same length at offset 6 is refused
    // below.
    EXPECT_TRUE(read_file_range(path, 5, 0)->empty());
    for (auto [offset, length] :
         {std::pair<std::int64_t, std::uint64_t>{3, 3}, {6, 0}, {-1, 1}, {0, 0xFFFFFFFFFFull}}) {
        // The last pair asks for about a tebibyte from a file of 5 bytes. It has to be turned down
        // by comparing with the file size, before a buffer of that length is allocated. With {3,
        // 3} the end would be 6, one past the file.
        auto r = read_file_range(path, offset, length);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
    }
}

TEST(LoadEmbeddedJpegTest, ReturnsThePreviewBytesAndUsesTheCache) {
    TempDir dir;
    libraw::testing::Dng dng;
    const auto path = testing::write_raw(dir.path(), "a.dng", 320, 240, &dng);
    auto jpeg = load_embedded_jpeg_from_raw(path);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().chain();
    EXPECT_EQ(*jpeg, testing::flat_jpeg(320, 240));

    // The first load has filled the cache before the capture starts, so the recorded hit must
    // belong to the second load.
    base::log::ScopedCapture capture;
    ASSERT_TRUE(load_embedded_jpeg_from_raw(path).ok());
    EXPECT_TRUE(capture->contains(base::log::Level::Trace, "Cache hit"));
}

TEST(LoadEmbeddedJpegTest, BitmapPreviewIsEncoded) {
    TempDir dir;
    const auto path = testing::write_raw(dir.path(), "b.dng");
    auto jpeg = load_embedded_jpeg_from_raw(path);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().chain();
    // Only the size is compared, since the bytes depend on the encoder. 160 x 120 is the bitmap
    // that the generated file carries when no JPEG is requested.
    EXPECT_EQ(*jpeg_size(*jpeg), (Dimensions{160, 120}));
}

TEST(LoadEmbeddedJpegTest, FailuresNameTheFile) {
    TempDir dir;
    auto missing = load_embedded_jpeg_from_raw(dir.path() / "missing.dng");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "Failed to open RAW file " + (dir.path() / "missing.dng").string());

    // Cut inside the preview while keeping the modification time: the cached record still
    // points past the new end of the file.
    libraw::testing::Dng dng;
    const auto path = testing::write_raw(dir.path(), "c.dng", 320, 240, &dng);
    set_mtime(path, 1'700'000'000);
    // This load stores the cache record, with the offset and length of the complete preview and
    // the modification time set just above.
    ASSERT_TRUE(load_embedded_jpeg_from_raw(path).ok());
    std::filesystem::resize_file(path, dng.jpeg_offset + dng.jpeg_length / 2);
    // Shortening the file updates its modification time. Without setting it back, the cached
    // record would no longer match and the file would be opened afresh.
    set_mtime(path, 1'700'000'000);
    auto cut = load_embedded_jpeg_from_raw(path);
    ASSERT_FALSE(cut.ok());
    // The outer message speaks of getting the preview, not of opening the file, so the failure
    // came after the cached record had been accepted.
    EXPECT_EQ(cut.error().chain(),
              "Failed to get preview for " + path.string() + ": failed to fill whole buffer");
}

TEST(DownscaleTest, TargetFromThePreviewSize) {
    TempDir dir;
    // The odd width makes division by 2 end in .5, which tests the rounding.
    const auto wide = testing::write_raw(dir.path(), "w.dng", 4001, 3000);
    EXPECT_EQ(raw_size_for_downscale(wide), (std::pair<std::uint32_t, std::uint32_t>{4001, 3000}));
    base::log::ScopedCapture capture;
    EXPECT_EQ(downscaled_target_size(2.5f, wide), 1600u);  // 1600.4
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "Downscale: original 4001x3000, factor 2.5, target size 1600"));
    EXPECT_EQ(downscaled_target_size(2.0f, wide), 2001u);  // 2000.5 rounds up
    // Dividing by 0 gives infinity, which is expected to end at the largest 32-bit value.
    EXPECT_EQ(downscaled_target_size(0.0f, wide), 4'294'967'295u);
    capture->clear();
    // Without a factor there is nothing to compute and the missing file goes unnoticed. The same
    // path with a factor of 2 produces a warning in the next test.
    EXPECT_EQ(downscaled_target_size(std::nullopt, dir.path() / "missing.dng"), std::nullopt);
    EXPECT_EQ(capture->count(base::log::Level::Warn), 0u);
}

TEST(DownscaleTest, NoSizeWithAWarningWhenThereIsNoJpegPreview) {
    TempDir dir;
    base::log::ScopedCapture capture;
    EXPECT_EQ(downscaled_target_size(2.0f, dir.path() / "missing.dng"), std::nullopt);
    EXPECT_EQ(capture->count(base::log::Level::Warn), 1u);
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "Failed to open RAW file for size calculation: LibRaw Error: "));

    const auto bitmap = testing::write_raw(dir.path(), "b.dng");
    capture->clear();
    // The bitmap's dimensions are known and even appear in the warning, yet they are not used as a
    // size.
    EXPECT_EQ(raw_size_for_downscale(bitmap), std::nullopt);
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        "Unsupported preview format for size calculation: Bitmap { width: 160, height: 120 }. "
        "Using full-size."));
}

TEST(LargePreviewTest, JpegAsLargeAsTheRawOrThreeThousandWide) {
    TempDir dir;
    // The pairs sit on either side of both limits. 64 x 64 just equals the RAW data, and 64 x 63
    // misses it by one row. 3000 x 20 is lower than the RAW data and passes by its width alone,
    // and 2999 x 20 fails both ways.
    struct Case {
        std::uint32_t w, h;
        bool large;
    };
    // The RAW data of the generated files is 64 x 64; the bitmap in IFD0 is kept smaller
    // than every JPEG so that LibRaw selects the JPEG.
    for (const Case& c : std::vector<Case>{{64, 64, true},
                                           {64, 63, false},
                                           {32, 32, false},
                                           {3000, 20, true},
                                           {2999, 20, false}}) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        libraw::testing::DngLayout layout;
        layout.rgb_width = 8;
        layout.rgb_height = 6;
        layout.jpeg_thumbnail = testing::flat_jpeg(c.w, c.h);
        const auto path = dir.path() / "p.dng";
        // The same path is overwritten in each round, so the answer has to follow the new content
        // and not the preview of the round before.
        libraw::testing::write_file(path, libraw::testing::make_dng(layout).bytes);
        auto r = has_large_jpeg_preview(path);
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_EQ(*r, c.large);
    }
    auto bitmap = has_large_jpeg_preview(testing::write_raw(dir.path(), "b.dng"));
    ASSERT_TRUE(bitmap.ok());
    // At 160 x 120 the bitmap is larger than the 64 x 64 RAW data, but it is not a JPEG, so the
    // answer is a plain false. Only a file that cannot be opened is an error.
    EXPECT_FALSE(*bitmap);
    auto missing = has_large_jpeg_preview(dir.path() / "missing.dng");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "Failed to open RAW file " + (dir.path() / "missing.dng").string());
}

}  // namespace
}  // namespace tavo::image
