/*
 * Checks how known photo files are paired with images that a catalog lists but whose files have
 * gone. A pair needs the same file name and the same capture second, and whichever side is added
 * second triggers the comparison. Most tests feed the index through FakeTimes, which answers from
 * maps and counts reads, so they can tell when a time is fetched and when it is remembered. The
 * last one runs the real sources against a JPEG and a SQLite catalog made in a temporary
 * directory. The index logs a summary when it is destroyed, so tests that check it close the
 * index's scope first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/log.hpp"
#include "db/tests/test_support.hpp"
#include "engine/catalogs/preset_assembly/rediscovery.hpp"
#include "exif/tests/exif_builder.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace tavo::engine::catalogs::preset_assembly {
namespace {

namespace fs = std::filesystem;

// A moment on one fixed day at 13 hours, with the milliseconds turned into nanoseconds: 340
// becomes 340,000,000. The result is dereferenced unchecked, so the arguments must form a valid
// time.
CaptureTime at(int second, int millis, int minute = 45) {
    return *xmp::make_local_date_time(2019, 5, 4, 13, minute, second, millis * 1'000'000LL);
}

// Moves the awaited result out to the caller. work is taken by value so that it lives in this
// coroutine's frame, while out is a reference and must outlive the coroutine.
template <typename T>
boost::asio::awaitable<void> keep(boost::asio::awaitable<T> work, std::optional<T>& out) {
    out.emplace(co_await std::move(work));
}

// Runs one awaitable to its end on a private io_context, so tests can stay plain functions.
// io.run() returns when no work is left, and keep() has filled out by then. Where T is itself an
// optional, the outer one means "finished" and the inner one carries the answer.
template <typename T>
T run(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, keep(std::move(work), out),
                          [](const std::exception_ptr& e) { ASSERT_FALSE(e); });
    io.run();
    return std::move(*out);
}

// Capture times the test decides, with a count of the reads.
struct FakeTimes {
    // Keyed by the exact spelling of the path: "/new//IMG_2.JPG" and "/new/IMG_2.JPG" are
    // different entries here.
    std::map<std::string, CaptureTime> files;
    std::map<LrcatIdLocal, std::string> catalog;
    // Both counters go up before the lookup, so attempts that end in an error are counted too.
    int file_reads = 0;
    int catalog_reads = 0;

    // The returned callbacks hold a pointer to this object, so a FakeTimes must outlive every
    // index built from it. The tests therefore declare it before the index.
    CaptureTimeSources sources() {
        CaptureTimeSources s;
        s.known = [this](const fs::path& p) -> boost::asio::awaitable<base::Result<CaptureTime>> {
            ++file_reads;
            if (auto it = files.find(p.string()); it != files.end()) co_return it->second;
            co_return base::Error("exif does not contain capture time");
        };
        s.catalog_text =
            [this](const MissingImageId& m) -> boost::asio::awaitable<base::Result<std::string>> {
            ++catalog_reads;
            if (auto it = catalog.find(m.lrcat_id); it != catalog.end()) co_return it->second;
            co_return base::Error("No such a row");
        };
        return s;
    }
};

// All images made here belong to the same catalog. Tests that need a second catalog spell out the
// record themselves.
MissingImageId missing(LrcatIdLocal id, std::string path) {
    return {"/cat/A.lrcat", id, fs::path(std::move(path))};
}

TEST(Rediscovery, FileNamesTimesAndTheirTexts) {
    // A trailing slash or "." still leaves the last real name, but a path ending in ".." has none,
    // since it points to a directory that the text does not name. The root and the empty path have
    // none either.
    const std::vector<std::pair<std::string, std::optional<std::string>>> names = {
        {"/a/IMG_1.JPG", "IMG_1.JPG"},
        {"/a/IMG_1.JPG/", "IMG_1.JPG"},
        {"/a/IMG_1.JPG/.", "IMG_1.JPG"},
        {"/a/b/..", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"IMG_2", "IMG_2"},
    };
    for (const auto& [path, name] : names) EXPECT_EQ(file_name_of(path), name) << path;

    struct Parse {
        const char* text;
        std::optional<CaptureTime> want;
    };
    // The fraction is read as decimal digits, so ".34" is 340 ms and nine digits reach down to one
    // nanosecond. A zone, a point without digits, a space in place of the T, month 13 and absent
    // seconds are all refused, not partly read.
    for (const auto& c : std::vector<Parse>{
             {"2019-05-04T13:45:12.34", at(12, 340)},
             {"2019-05-04T13:45:12", at(12, 0)},
             {"2019-05-04T13:45:12.000000001",
              *xmp::make_local_date_time(2019, 5, 4, 13, 45, 12, 1)},
             {"2019-05-04T13:45:12+02:00", std::nullopt},
             {"2019-05-04T13:45:12.", std::nullopt},
             {"2019-05-04 13:45:12", std::nullopt},
             {"2019-13-04T13:45:12", std::nullopt},
             {"2019-05-04T13:45", std::nullopt},
         }) {
        auto got = parse_catalog_capture_time(c.text);
        ASSERT_EQ(got.ok(), c.want.has_value()) << c.text;
        if (c.want) EXPECT_EQ(*got, *c.want) << c.text;
    }
    // The fraction is printed as three digits, and left out altogether when it is zero.
    EXPECT_EQ(capture_time_text(at(12, 340)), "2019-05-04 13:45:12.340");
    EXPECT_EQ(capture_time_text(at(12, 0)), "2019-05-04 13:45:12");
    // The seconds are compared, not the distance between the times: 12.100 and 12.900 agree
    // although they are 800 ms apart, while 12.900 and 13.100 differ at only 200 ms.
    EXPECT_TRUE(same_capture_second(at(12, 100), at(12, 900)));
    EXPECT_FALSE(same_capture_second(at(12, 900), at(13, 100)));
    EXPECT_EQ(debug_text(missing(7, "/old/a b.JPG")),
              R"(MissingImageId { lrcat_path: "/cat/A.lrcat", lrcat_id: LrcatIdLocal(7), )"
              R"(original_path: "/old/a b.JPG" })");
}

TEST(Rediscovery, MatchesOnTheFileNameAndTheCaptureSecond) {
    // An absent known_time or catalog_time leaves the fake without an entry, so that read fails.
    // known_first says which side goes in first and waits for the other.
    struct Case {
        const char* name;
        std::string known;
        std::optional<CaptureTime> known_time;
        std::string original;
        std::optional<std::string> catalog_time;
        bool known_first;
        bool matches;
    };
    // Names must agree in letter case and extension as well. In the last case both paths and both
    // times would fit, but a path ending in ".." has no file name to match on.
    const std::vector<Case> cases = {
        {"same second", "/new/IMG_1.JPG", at(12, 900), "/old/IMG_1.JPG", "2019-05-04T13:45:12.1",
         true, true},
        {"missing side second", "/new/IMG_1.JPG", at(12, 900), "/old/IMG_1.JPG",
         "2019-05-04T13:45:12.1", false, true},
        {"next second", "/new/IMG_1.JPG", at(12, 900), "/old/IMG_1.JPG", "2019-05-04T13:45:13.1",
         true, false},
        {"other case", "/new/img_1.jpg", at(12, 0), "/old/IMG_1.JPG", "2019-05-04T13:45:12", true,
         false},
        {"other extension", "/new/IMG_1.CR3", at(12, 0), "/old/IMG_1.JPG", "2019-05-04T13:45:12",
         false, false},
        {"file time unreadable", "/new/IMG_1.JPG", std::nullopt, "/old/IMG_1.JPG",
         "2019-05-04T13:45:12", true, false},
        {"catalog time with a zone", "/new/IMG_1.JPG", at(12, 0), "/old/IMG_1.JPG",
         "2019-05-04T13:45:12+02:00", false, false},
        {"not in the catalog", "/new/IMG_1.JPG", at(12, 0), "/old/IMG_1.JPG", std::nullopt, true,
         false},
        {"a path ending in ..", "/new/IMG_1.JPG/..", at(12, 0), "/old/IMG_1.JPG/..",
         "2019-05-04T13:45:12", true, false},
    };
    // Each case gets fresh times and a fresh index, so nothing cached by one can help the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTimes times;
        if (c.known_time) times.files[c.known] = *c.known_time;
        if (c.catalog_time) times.catalog[9] = *c.catalog_time;
        RediscoveryIndex index(times.sources());
        bool matched = false;
        // The first add finds nothing to pair with and must return empty. The second add returns
        // the other side of the pair: the known path when an image was added, the image's record
        // when a file was added.
        if (c.known_first) {
            EXPECT_FALSE(run(index.add_known_asset(c.known)));
            auto got = run(index.add_missing_asset(missing(9, c.original)));
            matched = got.has_value();
            if (got) EXPECT_EQ(*got, fs::path(c.known));
        } else {
            EXPECT_FALSE(run(index.add_missing_asset(missing(9, c.original))));
            auto got = run(index.add_known_asset(c.known));
            matched = got.has_value();
            if (got) EXPECT_EQ(*got, missing(9, c.original));
        }
        EXPECT_EQ(matched, c.matches);
        if (matched) {
            // Both sides are gone: neither can match again.
            EXPECT_EQ(index.known_count() + index.missing_count(), 0u);
            EXPECT_EQ(index.known_times_cached() + index.missing_times_cached(), 0u);
        }
    }
}

TEST(Rediscovery, TimesAreReadOnlyForCandidatesAndOnlyOnce) {
    // Capturing from Info upwards records both the mismatch warnings and the lines for matches and
    // the summary.
    base::log::ScopedCapture capture(base::log::Level::Info);
    FakeTimes times;
    times.files["/new/IMG_1.JPG"] = at(12, 0);
    times.files["/new//IMG_2.JPG"] = at(20, 0);
    times.catalog[1] = "2019-05-04T13:45:30";  // no match for IMG_1
    times.catalog[2] = "2019-05-04T13:45:20.5";
    {
        // The index lives in its own block because the summary checked after it is logged by its
        // destruction.
        RediscoveryIndex index(times.sources());
        // Without a missing image of its name, a file's time is not read.
        EXPECT_FALSE(run(index.add_known_asset("/new/IMG_1.JPG")));
        EXPECT_FALSE(run(index.add_known_asset("/new/IMG_1.JPG")));  // kept once
        EXPECT_EQ(index.known_count(), 1u);
        EXPECT_EQ(times.file_reads, 0);
        // A mismatch reads both and keeps both, with their times.
        EXPECT_FALSE(run(index.add_missing_asset(missing(1, "/old/IMG_1.JPG"))));
        // The name now has both sides, so one read of each is needed: 13:45:12 from the file
        // against 13:45:30 from the catalog.
        EXPECT_EQ(times.file_reads, 1);
        EXPECT_EQ(times.catalog_reads, 1);
        EXPECT_TRUE(capture->contains(
            base::log::Level::Warn,
            "missing \"/old/IMG_1.JPG\" capture time != known \"/new/IMG_1.JPG\" capture time, "
            "2019-05-04 13:45:30 != 2019-05-04 13:45:12"));
        // Asked again, nothing is read again.
        EXPECT_FALSE(run(index.add_known_asset("/old2/IMG_1.JPG")));
        // The image's time from the first comparison is reused. The new path has to be tried on
        // its own, and the fake has no entry for it.
        EXPECT_EQ(times.catalog_reads, 1);
        // The same original path from another catalog replaces the record.
        EXPECT_FALSE(run(index.add_missing_asset({"/cat/B.lrcat", 3, "/old/IMG_3.JPG"})));
        EXPECT_FALSE(run(index.add_missing_asset({"/cat/C.lrcat", 4, "/old/IMG_3.JPG"})));
        // The two are IMG_1, kept after its mismatch, and IMG_3, held once with the later
        // catalog's record.
        EXPECT_EQ(index.missing_count(), 2u);
        // A match among several waiting entries takes only its pair.
        EXPECT_FALSE(run(index.add_missing_asset(missing(2, "/old/IMG_2.JPG"))));
        // 20.0 s in the file and 20.5 s in the catalog fall in the same second.
        auto got = run(index.add_known_asset("/new//IMG_2.JPG"));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->lrcat_id, 2);
        EXPECT_TRUE(capture->contains(
            base::log::Level::Info, "found a missing asset /old/IMG_2.JPG => \"/new//IMG_2.JPG\""));
        // /old2/IMG_1.JPG's time could not be read: it was dropped.
        EXPECT_EQ(index.known_count(), 1u);
        EXPECT_EQ(index.missing_count(), 2u);
    }
    // Only IMG_1 had its time read. IMG_3 never met a file of its name, so it counts among the
    // paths but not among the times.
    EXPECT_TRUE(capture->contains("missing paths with capture times: 1/2 (50.00%)"));
    EXPECT_TRUE(capture->contains("known paths with capture times: 1/1 (100.00%)"));
    // Without this, lines from the first index could satisfy the check on the empty one.
    capture->clear();
    {
        RediscoveryIndex empty(times.sources());
    }
    // An empty index divides zero by zero, and the line shows the resulting NaN as it is.
    EXPECT_TRUE(capture->contains("missing paths with capture times: 0/0 (NaN%)"));
}

// A and B each meet a file of the same name taken 50 seconds apart, so both stay with their times
// cached. C has no candidate and stays without one, which gives two of three, rounded to two
// decimals.
TEST(Rediscovery, TheSummaryShowsTwoOfThree) {
    base::log::ScopedCapture capture(base::log::Level::Info);
    FakeTimes times;
    times.files["/new/A.JPG"] = at(1, 0);
    times.files["/new/B.JPG"] = at(2, 0);
    times.catalog[1] = "2019-05-04T13:45:51";
    times.catalog[2] = "2019-05-04T13:45:52";
    {
        RediscoveryIndex index(times.sources());
        (void)run(index.add_known_asset("/new/A.JPG"));
        (void)run(index.add_known_asset("/new/B.JPG"));
        (void)run(index.add_missing_asset(missing(1, "/old/A.JPG")));
        (void)run(index.add_missing_asset(missing(2, "/old/B.JPG")));
        (void)run(index.add_missing_asset(missing(3, "/old/C.JPG")));
    }
    EXPECT_TRUE(capture->contains("missing paths with capture times: 2/3 (66.67%)"));
}

// Runs the real sources end to end: the photo's EXIF and sidecar on one side, a catalog database
// on the other.
TEST(Rediscovery, TheEngineReadsPhotoFilesAndCatalogs) {
    ::tavo::db::testing::TempDir dir;
    // A JPEG whose EXIF carries the time with its fraction.
    using exif::testing::TiffBuilder;
    // The "25" holds the digits after the decimal point, so the time read back must be 12.250 and
    // not 12.025.
    TiffBuilder tiff;
    tiff.ascii(TiffBuilder::Ifd::Exif, 36867, "2019:05:04 13:45:12")
        .ascii(TiffBuilder::Ifd::Exif, 37521, "25");
    const auto photo = dir.path() / "new" / "IMG_0001.JPG";
    fs::create_directories(photo.parent_path());
    exif::testing::write_file(photo.string(), exif::testing::jpeg_with_exif(tiff.build()));
    // A catalog with its images by id and by root file; a path that a URI would read
    // specially.
    const auto catalog = dir.path() / "odd #1?.lrcat";
    // The ids 10 and 100 belong to the same row through different columns, so each can be looked
    // up separately. The second row carries a zone suffix, which the catalog parser refuses.
    rurerizivo::testing::run_sql(
        catalog,
        "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, captureTime, rootFile);"
        "INSERT INTO Adobe_images VALUES (10, '2019-05-04T13:45:12.34', 100);"
        "INSERT INTO Adobe_images VALUES (11, '2019-05-04T13:45:12+02:00', 101);");

    auto pool = std::make_shared<base::BlockingPool>("rediscovery-test", 2);
    const auto sources = CaptureTimeSources::engine(pool);
    auto file_time = run(sources.known(photo));
    ASSERT_TRUE(file_time.ok()) << file_time.error().chain();
    EXPECT_EQ(capture_time_text(*file_time), "2019-05-04 13:45:12.250");

    // Neither EXIF nor a sidecar: both reasons are kept, the EXIF one first.
    const auto bare = dir.path() / "new" / "IMG_0009.JPG";
    // The file has no EXIF and no sidecar beside it, so both ways of getting a time fail.
    exif::testing::write_file(bare.string(), exif::testing::fake_jpeg(64));
    auto no_time = run(sources.known(bare));
    ASSERT_FALSE(no_time.ok());
    // rfind with position 0 tests only the start of the string, which makes this a check that the
    // chain begins with the EXIF reason.
    EXPECT_EQ(no_time.error().chain().rfind("exif does not contain capture time: Could not read "
                                            "JPEG capture time:\nexif: ",
                                            0),
              0u)
        << no_time.error().chain();
    EXPECT_NE(no_time.error().chain().find("\n\nsidecar: could not read sidecar"),
              std::string::npos)
        << no_time.error().chain();

    // The source hands back the catalog's text unparsed, with its two-digit fraction.
    auto by_id = run(sources.catalog_text({catalog, 10, "/old/IMG_0001.JPG"}));
    ASSERT_TRUE(by_id.ok()) << by_id.error().chain();
    EXPECT_EQ(*by_id, "2019-05-04T13:45:12.34");
    // No id_local is 100, so this answer can only come through rootFile.
    auto by_root_file = run(sources.catalog_text({catalog, 100, "/old/IMG_0001.JPG"}));
    ASSERT_TRUE(by_root_file.ok()) << by_root_file.error().chain();
    EXPECT_EQ(*by_root_file, "2019-05-04T13:45:12.34");
    // 55 is in neither column. The catalog opens but has no such row, which must read differently
    // from a catalog that cannot be opened, as tested next.
    auto none = run(sources.catalog_text({catalog, 55, "/old/x.JPG"}));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "could not read capture time from LRC catalog");
    auto no_catalog = run(sources.catalog_text({dir.path() / "gone.lrcat", 10, "/old/x.JPG"}));
    ASSERT_FALSE(no_catalog.ok());
    EXPECT_EQ(no_catalog.error().message(), "could not open LRC catalog");

    // Put together: the moved photo is found again.
    RediscoveryIndex index(CaptureTimeSources::engine(pool));
    EXPECT_FALSE(run(index.add_known_asset(photo)));
    auto found = run(index.add_missing_asset({catalog, 10, "/old/IMG_0001.JPG"}));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, photo);
    // A zone suffix does not parse: that image is dropped.
    fs::copy_file(photo, dir.path() / "new" / "IMG_0002.JPG");
    // The copy has a readable time and the right name, so only the catalog's text can prevent a
    // match.
    EXPECT_FALSE(run(index.add_known_asset(dir.path() / "new" / "IMG_0002.JPG")));
    EXPECT_FALSE(run(index.add_missing_asset({catalog, 11, "/old/IMG_0002.JPG"})));
    // The first image left with its match and the second was dropped when its time would not
    // parse, so no image is waiting.
    EXPECT_EQ(index.missing_count(), 0u);
}

}  // namespace
}  // namespace tavo::engine::catalogs::preset_assembly
