/*
 * Checks how a photo's capture time is chosen from its file name, its own metadata and the XMP
 * sidecar beside it. The earlier tests call capture_time_from_file with fake readers, so a
 * decision can be checked without a real photo on disk. The fixture near the end repeats those
 * decisions with the real readers, over files it writes itself and through the awaitable form run
 * on a thread pool. In both, a raw name goes to the raw reader, while JPEG and HEIF names ask the
 * EXIF reader first and fall back to the sidecar. Error texts are compared word for word, so
 * rewording a message means changing it here too.
 */
#include "xmp/capture_time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <stdexcept>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "exif/tests/exif_builder.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "rodazoz/raw_file_cache.hpp"
#include "test_support.hpp"

namespace tavo::xmp {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testing::write_file;
using testing::xmp_doc;

// Dereferences the optional unchecked, so the arguments must form a real date and time within the
// supported range.
LocalDateTime at(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
    return *make_local_date_time(y, mo, d, h, mi, s, ns);
}

// Readers that record which path was taken.
struct FakeReaders {
    // One entry per call, in call order: the reader's kind and the file name without its
    // directory, as in "raw:a.NEF".
    std::vector<std::string> calls;
    // Two layers: the Result says whether the file could be read, the optional inside it whether a
    // time was found. The default is a success, so raw cases need no setup.
    base::Result<std::optional<LocalDateTime>> raw = std::optional(at(2022, 1, 2, 3, 4, 5));
    // Fails by default, which pushes JPEG and HEIF names on to the sidecar unless a test sets a
    // time.
    base::Result<LocalDateTime> exif = base::Error("could not read exif capture time");

    // Both lambdas hold this, so the FakeReaders object must stay alive and in place while the
    // readers are in use. They look up raw and exif when called, so a test may set those fields at
    // any point before the read.
    CaptureTimeReaders readers() {
        return {
            [this](const std::filesystem::path& p) {
                calls.push_back("raw:" + p.filename().string());
                return raw;
            },
            [this](const std::filesystem::path& p) {
                calls.push_back("exif:" + p.filename().string());
                return exif;
            },
        };
    }
};

// Checks the extension rules by which reader was called and which message came back.
TEST(CaptureTimeFromFile, ExtensionDecidesThePath) {
    struct Case {
        const char* path;
        const char* taken;  // first reader called, or nullptr
        const char* error;  // nullptr: success
    };
    // Shared by the .xmp row and compared verbatim, like the other messages.
    const char* xmp_text =
        "this won't happen because rediscovery matches the filename first, which will be an "
        "image";
    // Extensions match in any letter case. A name that only starts with a dot, "..", and "/" have
    // no extension under std::filesystem, while "IMG_0001." has the extension ".", so it fails
    // later, as an unsupported type. The byte 0xff is not valid UTF-8, hence "not str". The JPEG
    // and HEIF rows fail because the fake EXIF reader does and /p holds no sidecar.
    const Case cases[] = {
        {"/p/IMG_0001.CR3", "raw:IMG_0001.CR3", nullptr},
        {"/p/img_0001.cr3", "raw:img_0001.cr3", nullptr},
        {"/p/IMG_0001.Cr3", "raw:IMG_0001.Cr3", nullptr},
        {"/p/a.NEF", "raw:a.NEF", nullptr},
        {"/p/a.3fr", "raw:a.3fr", nullptr},
        {"/p/a.JPG", "exif:a.JPG", "exif does not contain capture time"},
        {"/p/a.jpeg", "exif:a.jpeg", "exif does not contain capture time"},
        {"/p/a.HEIC", "exif:a.HEIC", "heif does not contain capture time"},
        {"/p/a.heif", "exif:a.heif", "heif does not contain capture time"},
        {"/p/a.hif", "exif:a.hif", "heif does not contain capture time"},
        {"/p/IMG_0001", nullptr, "file has no extension"},
        {"/p/.hidden", nullptr, "file has no extension"},
        {"/p/..", nullptr, "file has no extension"},
        {"/", nullptr, "file has no extension"},
        {"/p/IMG_0001.", nullptr, "not a supported file type"},
        {"/p/a.png", nullptr, "not a supported file type"},
        {"/p/a.xmp", nullptr, xmp_text},
        {"/p/a.\xff", nullptr, "not str"},
    };
    for (const auto& c : cases) {
        // A new fake for each row, so that calls holds nothing from the row before.
        FakeReaders fake;
        auto t = capture_time_from_file(c.path, fake.readers());
        if (c.taken) {
            // Must stop the test here, since front() on an empty vector is undefined.
            ASSERT_FALSE(fake.calls.empty()) << c.path;
            EXPECT_EQ(fake.calls.front(), c.taken) << c.path;
        } else {
            // A refused name must not reach either reader.
            EXPECT_TRUE(fake.calls.empty()) << c.path;
        }
        if (c.error) {
            ASSERT_FALSE(t.ok()) << c.path;
            // message() is the outermost text alone; the causes beneath it appear only in chain().
            EXPECT_EQ(t.error().message(), c.error) << c.path;
        } else {
            ASSERT_TRUE(t.ok()) << c.path << ": " << t.error().chain();
            EXPECT_EQ(*t, at(2022, 1, 2, 3, 4, 5));
        }
    }
}

// Keeps two raw failures apart: a file that was read but holds no time, and one that could not be
// opened.
TEST(CaptureTimeFromFile, RawFailures) {
    FakeReaders missing;
    // A successful Result around an empty optional: the read worked and found no time.
    missing.raw = std::optional<LocalDateTime>();
    auto t = capture_time_from_file("/p/a.CR2", missing.readers());
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "raw file is missing capture time");
    // Nothing beneath failed in this case, so the error carries no cause.
    EXPECT_EQ(t.error().cause(), nullptr);

    FakeReaders damaged;
    damaged.raw = base::Error("LibRaw Error: Unsupported file format or not RAW file");
    t = capture_time_from_file("/p/a.CR2", damaged.readers());
    ASSERT_FALSE(t.ok());
    // The chain joins the outer message and its cause with ": ", so LibRaw's own text is kept.
    EXPECT_EQ(t.error().chain(),
              "could not open raw file to read capture time: LibRaw Error: Unsupported file "
              "format or not RAW file");
}

TEST(CaptureTimeFromFile, ExifWinsOverTheSidecarAndKeepsSubSeconds) {
    TempDir dir;
    // The sidecar's year differs from the EXIF one, so an answer from the wrong source would show
    // in the result.
    write_file(dir / "a.xmp", xmp_doc("exif:DateTimeOriginal=\"2020-01-01T00:00:00\""));
    FakeReaders fake;
    // 250,000,000 ns is a quarter of a second and prints as ".250".
    fake.exif = at(2023, 8, 15, 12, 0, 0, 250'000'000);
    auto t = capture_time_from_file(dir / "a.jpg", fake.readers());
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(format_local_date_time(*t), "2023-08-15T12:00:00.250");
}

TEST(CaptureTimeFromFile, SidecarAnswersWhenExifHasNoTime) {
    TempDir dir;
    // The offset is dropped rather than applied: 12:00:00+02:00 stays 12:00:00, the clock time
    // where the photo was taken.
    write_file(dir / "a.xmp", xmp_doc("exif:DateTimeOriginal=\"2023-08-15T12:00:00+02:00\""));
    FakeReaders fake;
    auto t = capture_time_from_file(dir / "a.jpg", fake.readers());
    ASSERT_TRUE(t.ok()) << t.error().chain();
    EXPECT_EQ(format_local_date_time(*t), "2023-08-15T12:00:00");
}

// When EXIF and sidecar both fail, the top message names the file kind and the chain keeps the
// reason from each source.
TEST(CaptureTimeFromFile, BothFailuresAreCarried) {
    TempDir dir;
    FakeReaders fake;
    auto t = capture_time_from_file(dir / "a.jpg", fake.readers());
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "exif does not contain capture time");
    EXPECT_THAT(t.error().chain(), HasSubstr("could not read exif capture time"));
    EXPECT_THAT(t.error().chain(), HasSubstr("could not read sidecar"));

    // This sidecar exists and parses, but its value is a date with no time of day, which is not
    // enough for a capture time.
    write_file(dir / "b.xmp", xmp_doc("exif:DateTimeOriginal=\"2023-08-15\""));
    t = capture_time_from_file(dir / "b.HEIC", fake.readers());
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "heif does not contain capture time");
    EXPECT_THAT(t.error().chain(),
                HasSubstr("Failed to read exif date time original value from XMP"));
}

// An exception thrown inside a reader must come back as an error Result instead of escaping to the
// caller.
TEST(CaptureTimeFromFile, AJobThatDoesNotCompleteIsReported) {
    // Only the EXIF reader is set, which is enough because both paths below are of kinds that go
    // to it.
    CaptureTimeReaders readers;
    readers.exif_capture_time = [](const std::filesystem::path&) -> base::Result<LocalDateTime> {
        throw std::runtime_error("worker gone");
    };
    auto t = capture_time_from_file("/p/a.jpg", readers);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "could not complete spawned jpeg capture time reading");
    EXPECT_THAT(t.error().chain(), HasSubstr("worker gone"));
    t = capture_time_from_file("/p/a.heic", readers);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "could not complete spawned heif capture time reading");
}

// The sidecar path is the photo path with its extension replaced, so a.jpg leads to a.xmp. None of
// the photos is created: this function needs just the name. Each step has its own message, from a
// missing file through broken XML to an unusable date.
TEST(SidecarCaptureTime, ReadsTheSidecarBesideThePhoto) {
    TempDir dir;
    auto t = read_sidecar_capture_time(dir / "a.jpg");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "could not read sidecar");
    // A missing sidecar keeps the underlying failure as its cause.
    ASSERT_NE(t.error().cause(), nullptr);

    // An unclosed tag: the file can be read but is not well-formed XML.
    write_file(dir / "b.xmp", "<x:xmpmeta");
    t = read_sidecar_capture_time(dir / "b.CR2");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "could not create xmp meta");

    // Month 13 has the right form but is no real date, so the message says "parse", not the "read"
    // given for a date without a time.
    write_file(dir / "c.xmp", xmp_doc("exif:DateTimeOriginal=\"2023-13-01T00:00:00\""));
    t = read_sidecar_capture_time(dir / "c.jpg");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "Failed to parse date time original value from XMP");

    // A year past what a time point holds is no date, never an overflow.
    write_file(dir / "e.xmp", xmp_doc("exif:DateTimeOriginal=\"4010-06-09T20:09:27\""));
    t = read_sidecar_capture_time(dir / "e.jpg");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "Failed to parse date time original value from XMP");

    // A single fraction digit counts as tenths: ".5" is 500 ms and prints as ".500".
    write_file(dir / "d.xmp", xmp_doc("exif:DateTimeOriginal=\"2023-08-15T12:00:00.5\""));
    t = read_sidecar_capture_time(dir / "d.HEIC");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(format_local_date_time(*t), "2023-08-15T12:00:00.500");
}

// The reading with the real photo file cache and EXIF reader, over files written here.
class CaptureTimeOfPhotoFiles : public ::testing::Test {
  protected:
    // Runs the awaitable form on the pool and blocks for its result, so tests can treat it as a
    // plain call. If the task takes longer than 60 seconds, the caller gets an error rather than a
    // test run that hangs.
    base::Result<LocalDateTime> read(const std::filesystem::path& path) {
        auto work = capture_time_from_file(blocking, path);
        auto handle = base::spawn_task(pool.executor(), std::move(work), "capture time test");
        auto r = handle.wait_for(std::chrono::seconds(60));
        if (!r) return base::Error("did not finish");
        return std::move(*r);
    }
    // Writes a DNG with the given EXIF-style date text, "2023:08:15 12:00:00" for example. Tests
    // pass an empty string to get a file without a capture time.
    std::filesystem::path dng(const std::string& name, const std::string& date_time_original) {
        libraw::testing::DngLayout layout;
        layout.date_time_original = date_time_original;
        auto path = dir / name;
        libraw::testing::write_file(path, libraw::testing::make_dng(layout).bytes);
        return path;
    }
    std::filesystem::path photo(const std::string& name, const exif::testing::Bytes& bytes) {
        auto path = dir / name;
        exif::testing::write_file(path.string(), bytes);
        return path;
    }
    // Builds an EXIF block in which a null argument leaves its tag out altogether: 36867 takes the
    // date text and 37521 the sub-second digits.
    static exif::testing::Bytes exif_with_time(const char* time, const char* sub_seconds) {
        using exif::testing::TiffBuilder;
        TiffBuilder b(exif::testing::Order::Little);
        // Written in every case, so the block still has an entry when both times are null.
        b.short_(TiffBuilder::Ifd::Ifd0, 274, {1});
        if (time) b.ascii(TiffBuilder::Ifd::Exif, 36867, time);
        if (sub_seconds) b.ascii(TiffBuilder::Ifd::Exif, 37521, sub_seconds);
        return b.build();
    }

    // Declared before the pools because members are destroyed in reverse order, which makes both
    // pools go before the directory their tasks read from.
    TempDir dir;
    base::ThreadPool pool{"capture-time", 2};
    base::BlockingPool blocking{"capture-time-blocking", 2};
};

TEST_F(CaptureTimeOfPhotoFiles, RawFilesAnswerFromTheFileCache) {
    const auto path = dng("IMG_0001.DNG", "2023:08:15 12:00:00");
    // Taken before the first read, so the original times can be put back once the file has been
    // overwritten.
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    auto t = read(path);
    ASSERT_TRUE(t.ok()) << t.error().chain();
    EXPECT_EQ(format_local_date_time(*t), "2023-08-15T12:00:00");
    // The cache is global to the process, so this entry outlives the test; the path inside this
    // test's own directory keeps it apart.
    EXPECT_TRUE(rodazoz::RawFileCache::global().contains(path));

    // Same modification time, content LibRaw cannot open: only a cache hit still answers.
    write_file(path, "not a raw file");
    // Has to follow the write, which sets a new modification time. utimensat takes the access time
    // first and the modification time second. The new content also has another length, so a hit
    // here shows that size plays no part in the match.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    t = read(path);
    ASSERT_TRUE(t.ok()) << t.error().chain();
    EXPECT_EQ(format_local_date_time(*t), "2023-08-15T12:00:00");

    // The blocking form shares the table.
    t = capture_time_from_file(path, photo_file_readers());
    ASSERT_TRUE(t.ok()) << t.error().chain();
    EXPECT_EQ(format_local_date_time(*t), "2023-08-15T12:00:00");
}

// The same outcomes as with the fake readers, now produced by real files.
TEST_F(CaptureTimeOfPhotoFiles, RawFailures) {
    auto t = read(dng("no_time.dng", ""));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "raw file is missing capture time");
    EXPECT_EQ(t.error().cause(), nullptr);

    write_file(dir / "broken.CR2", "this is no camera file at all");
    t = read(dir / "broken.CR2");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "could not open raw file to read capture time");
    EXPECT_NE(t.error().cause(), nullptr);

    // A file that does not exist gets the same top message as a damaged one.
    t = read(dir / "missing.NEF");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "could not open raw file to read capture time");
}

TEST_F(CaptureTimeOfPhotoFiles, JpegAndHeifFromExifThenSidecar) {
    using exif::testing::heif_with_exif;
    using exif::testing::jpeg_with_exif;
    // EXIF with sub-seconds; its sidecar says otherwise and is not consulted.
    const auto timed =
        photo("timed.jpg", jpeg_with_exif(exif_with_time("2023:08:15 12:00:00", "250")));
    // Another year again, so that reading the sidecar by mistake would be visible.
    write_file(dir / "timed.xmp", xmp_doc("exif:DateTimeOriginal=\"2001-01-01T00:00:00\""));
    auto t = read(timed);
    ASSERT_TRUE(t.ok()) << t.error().chain();
    EXPECT_EQ(format_local_date_time(*t), "2023-08-15T12:00:00.250");

    // Upper-case extension, no sub-seconds and no sidecar: the EXIF time alone is enough and
    // prints without a fraction.
    t = read(photo("plain.JPEG", jpeg_with_exif(exif_with_time("2023:08:15 12:00:00", nullptr))));
    ASSERT_TRUE(t.ok()) << t.error().chain();
    EXPECT_EQ(format_local_date_time(*t), "2023-08-15T12:00:00");

    // No EXIF time: the sidecar's wall-clock time, its zone ignored.
    const auto untimed = photo("untimed.jpg", jpeg_with_exif(exif_with_time(nullptr, nullptr)));
    // The sidecar must share the photo's stem to be found, which is also why the files in this
    // test have different names.
    write_file(dir / "untimed.xmp", xmp_doc("exif:DateTimeOriginal=\"2022-05-06T07:08:09+02:00\""));
    t = read(untimed);
    ASSERT_TRUE(t.ok()) << t.error().chain();
    EXPECT_EQ(format_local_date_time(*t), "2022-05-06T07:08:09");

    const auto heif =
        photo("a.HEIC", heif_with_exif(exif_with_time("2021:02:03 04:05:06", nullptr)));
    t = read(heif);
    ASSERT_TRUE(t.ok()) << t.error().chain();
    EXPECT_EQ(format_local_date_time(*t), "2021-02-03T04:05:06");

    // Neither source: both failures, in order, under the kind's message.
    t = read(photo("bare.jpg", jpeg_with_exif(exif_with_time(nullptr, nullptr))));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "exif does not contain capture time");
    const auto chain = t.error().chain();
    EXPECT_THAT(chain, HasSubstr("could not read exif capture time"));
    EXPECT_THAT(chain, HasSubstr("could not read sidecar"));
    // Comparing positions proves the order only because the two checks above establish that both
    // texts were found.
    EXPECT_LT(chain.find("could not read exif capture time"), chain.find("could not read sidecar"));

    // Shares the stem "bare" with the JPEG above, and no bare.xmp exists, so the sidecar fails for
    // this file too.
    t = read(photo("bare.hif", heif_with_exif(exif_with_time(nullptr, nullptr))));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "heif does not contain capture time");

    // A photo that cannot be opened is handled like one without a time: the sidecar is still
    // tried, and the open failure is kept in the chain.
    t = read(dir / "missing.jpg");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "exif does not contain capture time");
    EXPECT_THAT(t.error().chain(), HasSubstr("could not open jpeg to read capture time"));
}

// None of these files is created, so a message about the name instead of a failed open shows that
// the name is judged first.
TEST_F(CaptureTimeOfPhotoFiles, NamesRefusedBeforeAnyFileIsRead) {
    const std::pair<const char*, const char*> cases[] = {
        {"IMG_0001", "file has no extension"},
        {".hidden", "file has no extension"},
        {"IMG_0001.", "not a supported file type"},
        {"a.png", "not a supported file type"},
        {"a.xmp",
         "this won't happen because rediscovery matches the filename first, which will be an "
         "image"},
        {"a.\xff", "not str"},
    };
    for (const auto& [name, error] : cases) {
        auto t = read(dir / name);
        ASSERT_FALSE(t.ok()) << name;
        EXPECT_EQ(t.error().message(), error) << name;
    }
}

}  // namespace
}  // namespace tavo::xmp
