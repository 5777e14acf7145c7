// Loading the JPEG of a photo from its files: which file is chosen, what is skipped, and
// the failures of the HEIF and RAW roads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"
#include "heif/tests/heif_fixtures.hpp"
#include "image/asset_jpeg.hpp"
#include "image/tests/raw_fixtures.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::image {
namespace {

using Bytes = std::vector<std::uint8_t>;
using data::FileType;
using libraw::testing::TempDir;

// Gives the tests one directory of sample photos, made once for the suite, and fresh thread pools
// for each test. Tests add files to the shared directory, so a name one of them creates must not
// collide with what another expects to be missing or intact.
class AssetJpegTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        write(dir->path() / "photo.jpg", jpeg_bytes());
        testing::write_raw(dir->path(), "photo.dng", 320, 240);
        // 64 x 48 differs from the 40 x 30 of the JPEG and the 320 x 240 of the RAW preview, so a
        // result's size alone tells which file it came from.
        write(dir->path() / "photo.heic",
              heif::testing::encode_heif(heif::testing::two_colour_image(64, 48)));
        // Exists and can be read but holds plain text, so the failure comes from parsing the HEIF
        // and not from opening the file.
        write(dir->path() / "broken.heic", Bytes{'n', 'o', 't', ' ', 'h', 'e', 'i', 'f'});
        write(dir->path() / "photo.xmp", Bytes{'<', 'x', '/', '>'});
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static void write(const std::filesystem::path& path, const Bytes& bytes) {
        libraw::testing::write_file(path, bytes);
    }
    // Built once and reused, so the bytes on disk and the bytes a test compares against are the
    // same.
    static const Bytes& jpeg_bytes() {
        static const Bytes bytes = testing::flat_jpeg(40, 30);
        return bytes;
    }
    static std::string at(const std::string& name) { return (dir->path() / name).string(); }

    // Runs a coroutine on the pool and blocks the test thread until it ends. After 60 seconds it
    // gives up with an error, so a load that hangs shows as a failed expectation instead of a
    // stuck test run.
    base::Result<Bytes> run(boost::asio::awaitable<base::Result<Bytes>> work) {
        auto handle = base::spawn_task(pool.executor(), std::move(work), "asset jpeg test");
        auto r = handle.wait_for(std::chrono::seconds(60));
        if (!r) return base::Error("did not finish");
        return std::move(*r);
    }

    static inline TempDir* dir = nullptr;
    // Members are destroyed in reverse order, so the blocking pool goes first and this one, which
    // runs the coroutines, after it.
    base::ThreadPool pool{"asset-jpeg", 2};
    base::BlockingPool blocking{"asset-jpeg-blocking", 2};
};

// An unreadable header gives default dimensions, so the comparison in the test fails there without
// a separate check.
jaypeg::Dimensions jpeg_size(const Bytes& jpeg) {
    jaypeg::Decompressor dec;
    auto header = dec.read_header(jpeg);
    return header.ok() ? *header : jaypeg::Dimensions{};
}

// Builds a file record without touching the disk, so a record may name a missing file. A styled
// one gets a random style id, which is what makes the unstyled file set pass over it.
data::File file(const std::string& path, FileType type, bool styled = false) {
    data::File f;
    f.path = path;
    f.file_type = type;
    if (styled) f.style_id = base::Uuid::new_v4();
    return f;
}

// The outcome a case expects. The first three name the file kind the bytes must come from. The
// last two are failures kept apart on purpose: NoImage means that no candidate was left, HeifError
// that the search ended at a HEIF file that could not be decoded.
enum class From { Jpeg, Heif, Raw, NoImage, HeifError };

// Pins the order JPEG, HEIF, RAW for the coroutine loader, whatever order the files are listed in.
// A missing JPEG lets the search go on to the next kind, while a broken HEIF ends it.
TEST_F(AssetJpegTest, ChoosesAmongTheAssetsFiles) {
    const auto jpg = file(at("photo.jpg"), FileType::JPEG);
    const auto missing_jpg = file(at("missing.jpg"), FileType::JPEG);
    const auto styled_jpg = file(at("photo.jpg"), FileType::JPEG, true);
    const auto raw = file(at("photo.dng"), FileType::RAW);
    const auto missing_raw = file(at("missing.dng"), FileType::RAW);
    const auto heic = file(at("photo.heic"), FileType::HEIF);
    const auto broken_heic = file(at("broken.heic"), FileType::HEIF);
    const auto xmp = file(at("photo.xmp"), FileType::Sidecar);
    // The path is that of a good JPEG, so this record shows that the recorded type decides here
    // and not the extension.
    const auto unknown = file(at("photo.jpg"), FileType::Unknown);
    struct Case {
        const char* name;
        std::vector<data::File> files;
        From from;
    };
    // Cases with two files of one kind show that only the first counts: a missing JPEG followed by
    // a good one still falls through to the RAW file.
    const Case cases[] = {
        {"jpeg and raw", {jpg, raw}, From::Jpeg},
        {"raw listed first", {raw, jpg}, From::Jpeg},
        {"missing jpeg next to raw", {missing_jpg, raw}, From::Raw},
        {"styled jpeg next to raw", {styled_jpg, raw}, From::Raw},
        {"only the first jpeg is tried", {missing_jpg, jpg, raw}, From::Raw},
        {"heif before raw", {raw, heic}, From::Heif},
        {"missing jpeg then heif", {missing_jpg, heic}, From::Heif},
        {"failing heif stops before raw", {broken_heic, raw}, From::HeifError},
        {"only the first heif is tried", {broken_heic, heic}, From::HeifError},
        {"raw alone", {xmp, raw}, From::Raw},
        {"sidecar alone", {xmp}, From::NoImage},
        {"unknown kind", {unknown}, From::NoImage},
        {"styled jpeg alone", {styled_jpg}, From::NoImage},
        {"missing jpeg alone", {missing_jpg}, From::NoImage},
        {"no files", {}, From::NoImage},
    };
    // Only the path is set, and the files are passed separately. The group's debug text is part of
    // the message expected when no image is found.
    data::AssetGroup group;
    group.asset.path = at("photo");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(load_jpeg_data(blocking, JpegFileSet::unstyled_files(group, c.files)));
        switch (c.from) {
            case From::Jpeg:
                ASSERT_TRUE(r.ok()) << r.error().chain();
                EXPECT_EQ(*r, jpeg_bytes());  // byte for byte, not re-encoded
                break;
            case From::Raw:
                ASSERT_TRUE(r.ok()) << r.error().chain();
                // The RAW road returns the preview embedded in the DNG, which here equals a flat
                // JPEG of the DNG's size.
                EXPECT_EQ(*r, testing::flat_jpeg(320, 240));
                break;
            case From::Heif:
                ASSERT_TRUE(r.ok()) << r.error().chain();
                // The HEIF is converted to a new JPEG, so its size is compared and not its bytes.
                // At 64 x 48 it keeps its dimensions.
                EXPECT_EQ(jpeg_size(*r), (jaypeg::Dimensions{64, 48}));
                break;
            case From::HeifError:
                ASSERT_FALSE(r.ok());
                // The step that failed, and why, in words a user can act on.
                EXPECT_EQ(r.error().message(), "CGImageSourceCopyPropertiesAtIndex returned null");
                EXPECT_THAT(r.error().chain(),
                            ::testing::HasSubstr(": not a readable HEIF file ("));
                break;
            case From::NoImage:
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(
                    r.error().message(),
                    "Couldn't find a valid image for asset UnstyledFiles(" + group.debug() + ")");
                break;
        }
    }
    // A missing RAW file is reported by name, unlike a missing JPEG, which ends in the general
    // message that no image was found.
    auto missing =
        run(load_jpeg_data(blocking, JpegFileSet::unstyled_files(group, {{missing_raw}})));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Failed to open RAW file " + at("missing.dng"));
}

// Without a file record the kind comes from the extension alone, in any letter case. Missing
// JPEGs, other extensions and names without one all end in NoImage.
TEST_F(AssetJpegTest, SingleFileByExtension) {
    const auto upper = at("upper.JPEG");
    // copy_file fails if the target exists, so these names have to stay unused by the other tests
    // of the suite.
    std::filesystem::copy_file(at("photo.jpg"), upper);
    const auto cr3 = at("camera.Cr3");  // LibRaw reads the content, not the name
    std::filesystem::copy_file(at("photo.dng"), cr3);
    // A leading dot starts a hidden file's name and not an extension, so std::filesystem finds
    // none in ".jpg" and the good JPEG inside is not loaded.
    const auto dot_jpg = at(".jpg");
    std::filesystem::copy_file(at("photo.jpg"), dot_jpg);
    struct Case {
        std::string path;
        From from;
    };
    const Case cases[] = {
        {upper, From::Jpeg},
        {cr3, From::Raw},
        {at("photo.heic"), From::Heif},
        {at("broken.heic"), From::HeifError},
        {dot_jpg, From::NoImage},
        {at("missing.jpg"), From::NoImage},
        {at("photo.xmp"), From::NoImage},
        {at("photo"), From::NoImage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = run(load_jpeg_data(blocking, JpegFileSet::single_file(c.path)));
        switch (c.from) {
            case From::Jpeg:
                ASSERT_TRUE(r.ok()) << r.error().chain();
                EXPECT_EQ(*r, jpeg_bytes());
                break;
            case From::Raw:
                ASSERT_TRUE(r.ok()) << r.error().chain();
                EXPECT_EQ(*r, testing::flat_jpeg(320, 240));
                break;
            case From::Heif:
                ASSERT_TRUE(r.ok()) << r.error().chain();
                EXPECT_EQ(jpeg_size(*r), (jaypeg::Dimensions{64, 48}));
                break;
            case From::HeifError:
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error().message(), "CGImageSourceCopyPropertiesAtIndex returned null");
                break;
            case From::NoImage:
                ASSERT_FALSE(r.ok());
                // The single file set is described by its quoted path here, where a group is
                // described by its debug text.
                EXPECT_EQ(r.error().message(),
                          "Couldn't find a valid image for asset SingleFile(\"" + c.path + "\")");
                break;
        }
    }
}

// The synchronous loader keeps the order JPEG, HEIF, RAW but differs in two ways: an unreadable
// JPEG makes it try the next JPEG, and a large HEIF is reduced.
TEST_F(AssetJpegTest, TheBlockingLoaderTriesEveryJpegAndShrinksHeif) {
    const auto jpg = file(at("photo.jpg"), FileType::JPEG);
    const auto missing_jpg = file(at("missing.jpg"), FileType::JPEG);
    const auto styled_jpg = file(at("photo.jpg"), FileType::JPEG, true);
    const auto raw = file(at("photo.dng"), FileType::RAW);
    const auto styled_raw = file(at("photo.dng"), FileType::RAW, true);
    const auto heic = file(at("photo.heic"), FileType::HEIF);
    const auto broken_heic = file(at("broken.heic"), FileType::HEIF);
    const auto xmp = file(at("photo.xmp"), FileType::Sidecar);
    struct Case {
        const char* name;
        std::vector<data::File> files;
        From from;
    };
    // The second case sets the loaders apart: a missing JPEG followed by a good one gives the good
    // one, although a HEIF is listed too. For HEIF the first file still decides.
    const Case cases[] = {
        {"jpeg before raw", {raw, jpg}, From::Jpeg},
        {"unreadable jpeg, then a readable one", {missing_jpg, jpg, heic}, From::Jpeg},
        {"styled jpeg next to raw", {styled_jpg, raw}, From::Raw},
        {"missing jpeg then heif", {missing_jpg, heic, raw}, From::Heif},
        {"failing heif stops before raw", {broken_heic, raw}, From::HeifError},
        {"only the first heif is tried", {broken_heic, heic}, From::HeifError},
        {"raw alone", {xmp, raw}, From::Raw},
        {"styled raw alone", {styled_raw}, From::NoImage},
        {"missing jpeg alone", {missing_jpg}, From::NoImage},
        {"no files", {}, From::NoImage},
    };
    data::AssetGroup group;
    group.asset.path = at("photo");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = load_jpeg_data_sync(JpegFileSet::unstyled_files(group, c.files));
        switch (c.from) {
            case From::Jpeg:
                ASSERT_TRUE(r.ok()) << r.error().chain();
                EXPECT_EQ(*r, jpeg_bytes());
                break;
            case From::Raw:
                ASSERT_TRUE(r.ok()) << r.error().chain();
                EXPECT_EQ(*r, testing::flat_jpeg(320, 240));
                break;
            case From::Heif:
                ASSERT_TRUE(r.ok()) << r.error().chain();
                EXPECT_EQ(jpeg_size(*r), (jaypeg::Dimensions{64, 48}));
                break;
            case From::HeifError:
                ASSERT_FALSE(r.ok());
                // This loader puts the file's path in front of the decoding error, so the whole
                // chain is compared. The match stops at the bracket, leaving the decoder's own
                // wording free to change.
                EXPECT_THAT(
                    r.error().chain(),
                    ::testing::StartsWith("Failed to decode HEIF preview " + at("broken.heic") +
                                          ": CGImageSourceCopyPropertiesAtIndex returned "
                                          "null: not a readable HEIF file ("));
                break;
            case From::NoImage:
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(
                    r.error().message(),
                    "Couldn't find a valid image for asset UnstyledFiles(" + group.debug() + ")");
                break;
        }
    }

    // A HEIF photo larger than 1920 pixels is reduced to 1920 on its longer side.
    write(dir->path() / "wide.heic",
          heif::testing::encode_heif(heif::testing::two_colour_image(2400, 64)));
    // 2400 x 64 is wide enough to need the reduction yet cheap to encode. Only the width is
    // checked, as the longer side is the one with the limit.
    auto wide = load_jpeg_data_sync(
        JpegFileSet::unstyled_files(group, {{file(at("wide.heic"), FileType::HEIF)}}));
    ASSERT_TRUE(wide.ok()) << wide.error().chain();
    EXPECT_EQ(jpeg_size(*wide).width, 1920U);

    auto missing_raw = load_jpeg_data_sync(
        JpegFileSet::unstyled_files(group, {{file(at("missing.dng"), FileType::RAW)}}));
    ASSERT_FALSE(missing_raw.ok());
    EXPECT_EQ(missing_raw.error().message(), "Failed to open RAW file " + at("missing.dng"));
}

// A JPEG that is passed over leaves no trace in the result, so the log is the only place to learn
// of it. The test fixes its level, target and span.
TEST_F(AssetJpegTest, TheBlockingLoaderLogsTheJpegsItPassesOver) {
    data::AssetGroup group;
    const auto missing = file(at("missing.jpg"), FileType::JPEG);
    // Has to exist before the load, since it collects the records written while it is alive.
    base::log::ScopedCapture capture;
    auto r = load_jpeg_data_sync(
        JpegFileSet::unstyled_files(group, {{missing, file(at("photo.jpg"), FileType::JPEG)}}));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    const auto records = capture->records();
    // Matches up to the colon only, because the reason after it comes from the system. Other
    // records may be logged as well, hence the search instead of a fixed index.
    const auto skipped = std::find_if(records.begin(), records.end(), [&](const auto& record) {
        return record.message.starts_with("Ignoring unreadable JPEG file " + at("missing.jpg") +
                                          ": ");
    });
    ASSERT_NE(skipped, records.end());
    EXPECT_EQ(skipped->level, base::log::Level::Debug);
    EXPECT_EQ(skipped->target, "tavo_ai_image");
    EXPECT_EQ(skipped->span_path, "load_jpeg_data_sync");
}

// Covers the two ways a preview can fail to load: the RAW file can't be opened, or it opens but
// ends before the preview does.
TEST_F(AssetJpegTest, RawPreviewErrors) {
    const auto missing = at("gone.dng");
    auto not_there = run(load_jpeg_from_raw(blocking, missing));
    ASSERT_FALSE(not_there.ok());
    EXPECT_EQ(not_there.error().message(), "Failed to open RAW file " + missing);
    // The message names only the path, so the underlying reason must still be attached as the
    // cause.
    ASSERT_NE(not_there.error().cause(), nullptr);

    // The preview record points past the end of a cut file.
    libraw::testing::Dng dng;
    const auto cut = testing::write_raw(dir->path(), "cut.dng", 320, 240, &dng);
    // Makes sure that cutting 10 bytes leaves the start of the preview in the file. With a shorter
    // preview the cut would reach into the data before it and test another failure.
    ASSERT_GT(dng.jpeg_length, 10U);
    std::filesystem::resize_file(cut, dng.jpeg_offset + dng.jpeg_length - 10);
    auto short_file = run(load_jpeg_from_raw(blocking, cut));
    ASSERT_FALSE(short_file.ok());
    EXPECT_EQ(short_file.error().chain(),
              "Failed to get preview for " + cut.string() + ": early eof");
}

// Checks offset and length against the size of a 6 byte file, at the edges and where their sum
// overflows.
TEST(ReadPreviewBytes, ChecksTheRangeAgainstTheFile) {
    TempDir dir;
    const auto path = dir.path() / "f.bin";
    libraw::testing::write_file(path, Bytes{1, 2, 3, 4, 5, 6});
    struct Case {
        std::uint64_t offset, length;
        std::optional<Bytes> bytes;  // none: "early eof"
    };
    // An empty range is fine at offset 6, the very end, but not at 7. In the last two cases offset
    // + length wraps, to 0 and to 1, so a plain comparison of the sum with the file size would let
    // them through.
    const Case cases[] = {
        {0, 6, Bytes{1, 2, 3, 4, 5, 6}},
        {2, 3, Bytes{3, 4, 5}},
        {6, 0, Bytes{}},
        {4, 3, std::nullopt},
        {7, 0, std::nullopt},
        {1, UINT64_MAX, std::nullopt},
        {UINT64_MAX, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
        auto r = read_preview_bytes(path, c.offset, c.length);
        // An empty Bytes still counts as a value here, so the case of length 0 expects success
        // with no bytes. Only nullopt expects the error.
        if (c.bytes) {
            ASSERT_TRUE(r.ok()) << r.error().chain();
            EXPECT_EQ(*r, *c.bytes);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), "early eof");
        }
    }
    EXPECT_FALSE(read_preview_bytes(dir.path() / "none.bin", 0, 1).ok());
}

}  // namespace
// Every byte of the file whatever its size says: nothing, less than the read's chunk, more
// than several chunks, on either side of the sizes whose reads reserve more room than the
// file needs, and a pipe, whose size is 0 however much it holds.
TEST(ReadWholeFile, ReadsEveryByteWhateverTheSizeSays) {
    TempDir dir;
    const auto pattern = [](std::size_t n) {
        Bytes bytes(n);
        // i * 7 alone repeats every 256 bytes, so a chunk read twice or dropped could go
        // unnoticed. The i / 251 term breaks the repetition: byte 0 is 0, while byte 131072 is 522
        // modulo 256, which is 10.
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        return bytes;
    };
    for (const std::size_t n :
         {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{(128 << 10) - 1},
          std::size_t{128 << 10}, std::size_t{(128 << 10) + 1}, std::size_t{1'000'003},
          std::size_t{(1 << 20) - 2}, std::size_t{(1 << 20) - 1}, std::size_t{1 << 20},
          std::size_t{(8 << 20) - 1}, std::size_t{8 << 20}, std::size_t{7'759'281}}) {
        SCOPED_TRACE(n);
        const auto path = dir.path() / "f.bin";
        libraw::testing::write_file(path, pattern(n));
        auto r = read_whole_file(path);
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_EQ(*r, pattern(n));
    }
    const auto fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Bytes piped = pattern(300'001);
    // Opening a pipe blocks until the other end is opened too, so writing needs a thread of its
    // own. The 300,001 bytes are also more than a pipe holds by default on Linux, so the writer
    // can finish only while the reader drains it.
    std::thread writer([&] { libraw::testing::write_file(fifo, piped); });
    auto r = read_whole_file(fifo);
    // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
    // is still joinable would terminate the whole test program.
    writer.join();
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(*r, piped);
}

// A shoot's photos differ by a few hundred kilobytes: each read's block must fit in the one
// the last read of another photo let go, or the freed blocks split and the heap grows
// photo after photo.
TEST(ReadWholeFile, ReadsOfSimilarSizesTakeBlocksOfOneSize) {
    TempDir dir;
    std::size_t capacity = 0;
    // The four sizes lie between 7 MiB (7,340,032) and 8 MiB (8,388,608) and are not in ascending
    // order, so the equal capacity can't come from growth over time.
    for (const std::size_t n : {std::size_t{7'340'111}, std::size_t{7'759'281},
                                std::size_t{7'512'003}, std::size_t{7'998'000}}) {
        SCOPED_TRACE(n);
        const auto path = dir.path() / "photo.jpg";
        libraw::testing::write_file(path, Bytes(n, 0x5a));
        auto r = read_whole_file(path);
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_EQ(r->size(), n);
        // The first read sets the reference, with 0 meaning that none is set yet. The test asks
        // only that the capacities agree and leaves the amount open.
        if (capacity == 0) capacity = r->capacity();
        EXPECT_EQ(r->capacity(), capacity);
    }
}

// Expects the system's error text followed by its number, without the path.
TEST(ReadWholeFile, NamesTheSystemsError) {
    TempDir dir;
    auto missing = read_whole_file(dir.path() / "none.bin");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    // Linux lets a directory be opened for reading and refuses the read itself, so this covers a
    // failure after a successful open, with error 21 (EISDIR).
    auto directory = read_whole_file(dir.path());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");
}

}  // namespace tavo::image
