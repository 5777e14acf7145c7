// The folder analysis run: progress, ordering, bursts, result and cache files, reuse,
// checkpoints and the stop signals.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "fake_detector.hpp"
#include "test_support.hpp"
#include "vision-cull/analysis/folder_walk.hpp"
#include "vision-cull/analysis/photo_analysis.hpp"
#include "vision-cull/analysis/photo_identity.hpp"
#include "vision-cull/analysis/run.hpp"
#include "vision-cull/platform/text.hpp"

// POSIX leaves this declaration to the program; spawn_analyze copies the list to build the child's
// environment.
extern char** environ;

namespace tavo::vision_cull {
namespace {

using testing::CaptureIo;
using testing::TempDir;

// A run whose per-photo analysis is the real one with a detector that finds no faces, or a
// function chosen by the test; both count their calls.
struct Runner {
    TempDir cache;
    testing::FakeDetector detector;
    // Atomic because workers can analyse photos at the same time. It is not reset between runs, so
    // tests compare running totals.
    std::atomic<int> calls{0};
    // The earlier record each call was given, in the order the calls took the lock, which with
    // several workers need not be the photo order.
    std::vector<std::optional<PhotoMetaOut>> seeds;
    std::mutex seeds_mutex;
    PhotoAnalyzer custom;
    std::function<void()> prepare;
    unsigned workers = 2;
    std::optional<std::string> home;

    struct Outcome {
        int status = -1;
        std::string out;
        std::string err;
    };

    Outcome run(const std::filesystem::path& folder, std::vector<std::string> extra = {}) {
        CaptureIo io;
        AnalyzeOptions options;
        options.workers = workers;
        options.prepare = prepare;
        // Through this lookup every variable but these two reads as unset, so the real environment
        // of the test process does not decide the folders.
        options.getenv = [this](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "TAVO_CACHE_DIR") return (cache.path() / "c").string();
            if (std::string(name) == "HOME") return home;
            return std::nullopt;
        };
        // The lambda holds io by reference and io ends with this function, so it must not be
        // called once run_analyze has returned.
        options.analyze = [this, &io](const std::filesystem::path& photo, const std::string& f,
                                      const std::optional<PhotoMetaOut>& seed) {
            ++calls;
            {
                // The lock covers the list alone; holding it through the analysis would make the
                // workers take turns.
                std::lock_guard lock(seeds_mutex);
                seeds.push_back(seed);
            }
            if (custom) return custom(photo, f, seed);
            PhotoAnalysisContext context{detector, io};
            return analyze_photo(photo, f, seed, context);
        };
        std::vector<std::string> args = {"tavo-vision-cull", "analyze", folder.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        Outcome o;
        o.status = run_analyze(args, io, options);
        o.out = io.out;
        o.err = io.err;
        return o;
    }

    std::filesystem::path cache_dir() const { return cache.path() / "c"; }
};

// Text after the last newline is dropped: "PROGRESS 0 3", a newline and "PROG" give one line.
// Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    return lines;
}

// The EXIF is written into the finished JPEG. The pixels are the same in each photo, so a test
// varies the name, the time and the focal length. A subsec of "500" means half a second.
void small_jpeg(const std::filesystem::path& path, const std::string& date,
                const std::string& subsec, const std::string& focal) {
    testing::write_jpeg(path, testing::gradient_rgb(48, 32));
    testing::set_exif(path, {{"Exif.Photo.DateTimeOriginal", date},
                             {"Exif.Photo.SubSecTimeOriginal", subsec},
                             {"Exif.Photo.FocalLength", focal}});
}

// Builds the name the run is expected to give its cache file. The sizes must stand in the same
// order as the photos, and the folder must hold the same photos at the same sizes as during the
// run, or the hash names another file.
std::filesystem::path cache_file_for(const std::filesystem::path& cache_dir,
                                     const std::filesystem::path& folder, bool partial) {
    const auto photos = list_photos(folder.string());
    std::vector<std::uint64_t> sizes;
    for (const auto& p : photos) sizes.push_back(std::filesystem::file_size(p));
    return cache_dir / ("vision_v11_" + std::string(partial ? "partial_" : "") +
                        std::to_string(signature_hash(photos, sizes)) + ".json");
}

TEST(OrderAndGroupBursts, TimeAndFocalLengthGaps) {
    std::vector<PhotoMetaOut> records;
    auto add = [&](const std::string& name, std::int64_t t, float focal) {
        PhotoMetaOut r;
        r.file_name = name;
        r.capture_timestamp_ms = t;
        r.focal_length_mm = focal;
        records.push_back(r);
    };
    // Given out of order; equal times fall back to the natural name order.
    add("g.jpg", 40000, 50);
    // Added before IMG_9 with the same time. Natural order compares the digits as numbers, 9
    // before 10, where plain text order would put IMG_10 first.
    add("IMG_10.jpg", 0, 50);
    add("IMG_9.jpg", 0, 50);
    add("b.jpg", 4500, 50);     // exactly 4500 ms: same burst
    add("c.jpg", 9001, 50);     // 4501 ms: new burst
    add("d.jpg", 9002, 52);     // 2.0 mm: same burst
    add("e.jpg", 9003, 54.1f);  // 2.1 mm: new burst
    add("f.jpg", 20000, 54.1f);
    order_and_group_bursts(records);
    std::vector<std::string> names;
    std::vector<std::int64_t> bursts;
    std::vector<int> bins;
    for (const auto& r : records) {
        names.push_back(r.file_name);
        bursts.push_back(r.burst_group_id);
        bins.push_back(r.quick_bin);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"IMG_9.jpg", "IMG_10.jpg", "b.jpg", "c.jpg", "d.jpg",
                                               "e.jpg", "f.jpg", "g.jpg"}));
    // f has the focal length of e but comes 10997 ms later, and g comes 20000 ms after f, so each
    // starts a burst.
    EXPECT_EQ(bursts, (std::vector<std::int64_t>{1, 1, 1, 2, 2, 3, 4, 5}));
    // The bins run from 1 to 4 and start again: burst 5 gets (5 - 1) % 4 + 1 = 1.
    EXPECT_EQ(bins, (std::vector<int>{1, 1, 1, 2, 2, 3, 4, 1}));
}

TEST(WorkerCount, ByProcessorCount) {
    // The expected values fit half the processor count, rounded down and held between 1 and 3: 3
    // gives 1, 5 gives 2 and 64 gives 3.
    const std::pair<long, unsigned> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2},
                                               {5, 2}, {6, 3}, {8, 3}, {64, 3}};
    for (const auto& [n, workers] : cases) EXPECT_EQ(worker_count_for(n), workers) << n;
}

TEST(WorkerCount, FollowsTheAffinityMask) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // The one processor is picked from the current mask, since processor 0 may be outside it when
    // the tests run in a restricted set.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const long usable = usable_processor_count();
    // The mask goes back before the results are compared. New threads inherit the mask of the
    // thread that starts them, so a lasting pin would carry over to the workers of later tests.
    ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
    EXPECT_EQ(usable, 1);
    EXPECT_EQ(usable_processor_count(), CPU_COUNT(&before));
}

TEST(AnalyzeRun, NamesThatAreNotUtf8AreReportedOnOneLine) {
    TempDir dir;
    Runner runner;
    small_jpeg(dir / "ok.jpg", "2024:06:01 10:00:00", "0", "50/1");
    small_jpeg(dir / "bad\xFF.jpg", "2024:06:01 10:00:01", "0", "50/1");
    small_jpeg(dir / "two\nlines\xFE.jpg", "2024:06:01 10:00:02", "0", "50/1");
    const auto o = runner.run(dir.path());
    EXPECT_EQ(o.status, 0);
    const auto lines = lines_of(o.err);
    ASSERT_FALSE(lines.empty());
    // Bytes that would break the line or the encoding are shown as escapes: the newline as \x0A,
    // the others as \xFF and \xFE. The message therefore stays one line whatever the names hold.
    EXPECT_EQ(lines.front(),
              "skipped 2 entries whose name is not UTF-8: " + (dir.path() / "bad").string() +
                  "\\xFF.jpg " + (dir.path() / "two").string() + "\\x0Alines\\xFE.jpg");
    // Skipped names do not count in the total: one photo of three files is left.
    EXPECT_EQ(lines.back(), "PROGRESS 1 1");
}

TEST(AnalyzeRun, EmptyOrMissingFolder) {
    TempDir dir;
    Runner runner;
    std::ofstream(dir / "notes.txt") << "x";
    for (const auto& folder : {dir.path(), dir / "missing"}) {
        const auto o = runner.run(folder);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "PROGRESS 0 0\n");
        EXPECT_EQ(o.out, "[]\n");
    }
}

TEST(AnalyzeRun, TwentyPhotosInBurstsThenReusedThenFresh) {
    TempDir dir;
    // Times 4500 and 4501 ms apart, focal lengths 2 and 3 mm apart (whole millimetres).
    struct Shot {
        const char* name;
        const char* date;
        const char* subsec;
        const char* focal;
    };
    std::vector<Shot> shots;
    std::vector<std::string> names;
    std::vector<std::string> dates;
    const char* times[] = {"10:00:00", "10:00:04", "10:00:09", "10:00:13", "10:00:18"};
    // Bursts: [0,1 (4500 ms)], [2 (4501 ms)], [3 (+4500 but focal +3)], [4,...]
    for (int i = 0; i < 20; ++i) names.push_back("IMG_" + std::to_string(i + 1) + ".jpg");
    const std::string base = "2024:06:01 ";
    // The subsecond texts move the whole seconds onto the limits: the first five shots fall at 0,
    // 4500, 9001, 13501 and 18001 ms.
    small_jpeg(dir / names[0], base + times[0], "000", "50/1");
    small_jpeg(dir / names[1], base + times[1], "500", "50/1");  // +4500
    small_jpeg(dir / names[2], base + times[2], "001", "52/1");  // +4501, focal +2
    small_jpeg(dir / names[3], base + times[3], "501", "55/1");  // +4500, focal +3
    small_jpeg(dir / names[4], base + times[4], "001", "55/1");  // +4500
    for (int i = 5; i < 20; ++i) {
        small_jpeg(dir / names[i], base + "11:00:" + (i < 10 ? "0" : "") + std::to_string(i), "0",
                   "35/1");
    }
    Runner runner;
    const auto first = runner.run(dir.path());
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(runner.calls, 20);
    const auto err_lines = lines_of(first.err);
    // One line for 0 comes before any photo is done and one follows each photo, hence 21. The
    // counts must rise in order although two workers finish photos side by side.
    ASSERT_EQ(err_lines.size(), 21u);
    for (std::size_t i = 0; i < err_lines.size(); ++i) {
        EXPECT_EQ(err_lines[i], "PROGRESS " + std::to_string(i) + " 20");
    }

    const auto printed = decode_photo_records(first.out);
    ASSERT_TRUE(printed);
    ASSERT_EQ(printed->size(), 20u);
    std::vector<std::int64_t> bursts;
    for (const auto& r : *printed) bursts.push_back(r.burst_group_id);
    // IMG_3 is 4501 ms after IMG_2. IMG_4 leaves burst 2 for its focal length, 55 against 52 mm.
    // IMG_5 follows 4500 ms later at the same 55 mm and shares burst 3; IMG_6 is almost an hour
    // later.
    EXPECT_EQ(std::vector<std::int64_t>(bursts.begin(), bursts.begin() + 6),
              (std::vector<std::int64_t>{1, 1, 2, 3, 3, 4}));
    EXPECT_EQ((*printed)[0].file_name, "IMG_1.jpg");
    EXPECT_EQ((*printed)[5].file_name, "IMG_6.jpg");
    EXPECT_EQ((*printed)[19].file_name, "IMG_20.jpg");
    EXPECT_EQ((*printed)[4].quick_bin, 3);
    EXPECT_EQ((*printed)[5].quick_bin, 4);
    // IMG_6 to IMG_20 span 14 seconds and still form one burst: the gap is measured from the photo
    // before, not from the first of the burst.
    EXPECT_EQ((*printed)[19].quick_bin, 4);  // one second apart: still burst 4

    // The folder result holds the same records.
    const auto stored =
        decode_folder_analysis(testing::read_bytes(dir / ".tavo_cache" / "vision_analysis.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->version, 11);
    EXPECT_EQ(stored->photos, *printed);
    // The stored file is the printed array inside an object, byte for byte, so a newline after the
    // array would fail here.
    EXPECT_EQ(testing::read_bytes(dir / ".tavo_cache" / "vision_analysis.json"),
              R"({"version":11,"photos":)" + first.out + "}");

    // Unchanged: every record reused, nothing analysed, the same bytes printed.
    const auto second = runner.run(dir.path());
    EXPECT_EQ(runner.calls, 20);
    EXPECT_EQ(second.err, "PROGRESS 0 20\nPROGRESS 20 20\n");
    EXPECT_EQ(second.out, first.out);

    // One photo changed in size: only it is analysed again.
    small_jpeg(dir / names[7], base + "11:00:07", "0", "35/1");
    testing::write_bytes(dir / names[7],
                         testing::read_bytes(dir / names[7]) + std::string(10, '\0'));
    const auto third = runner.run(dir.path());
    EXPECT_EQ(runner.calls, 21);
    EXPECT_EQ(lines_of(third.err).front(), "PROGRESS 0 20");
    // The nineteen reused records are counted in one step, and the changed photo adds the last.
    EXPECT_EQ(lines_of(third.err)[1], "PROGRESS 19 20");
    EXPECT_EQ(lines_of(third.err).back(), "PROGRESS 20 20");

    // Fresh: everything again, nothing read.
    const auto fresh = runner.run(dir.path(), {"--fresh"});
    EXPECT_EQ(runner.calls, 41);
    EXPECT_EQ(fresh.out, third.out);
}

TEST(AnalyzeRun, SetUpRunsBesideTheFirstPhotosAndOnlyWhenPhotosAreAnalysed) {
    TempDir dir;
    for (int i = 0; i < 3; ++i) {
        small_jpeg(dir / ("IMG_" + std::to_string(i) + ".jpg"),
                   "2024:06:01 10:00:0" + std::to_string(i), "0", "50/1");
    }
    Runner runner;
    std::mutex mutex;
    std::condition_variable started;
    bool analysing = false;
    int prepared = 0;
    bool saw_analysis = false;
    runner.custom = [&](const std::filesystem::path& photo, const std::string& f,
                        const std::optional<PhotoMetaOut>& seed) {
        {
            std::lock_guard lock(mutex);
            analysing = true;
        }
        started.notify_all();
        CaptureIo io;
        PhotoAnalysisContext context{runner.detector, io};
        return analyze_photo(photo, f, seed, context);
    };
    // The set-up waits for a photo's analysis to begin: the workers do not wait for it.
    runner.prepare = [&] {
        std::unique_lock lock(mutex);
        ++prepared;
        // wait_for gives up the lock while it waits, so a worker can set analysing, and the
        // condition covers a photo that began before the wait. If the workers were held back until
        // the set-up ended, the wait would run out and saw_analysis would be false, so the test
        // fails instead of hanging.
        saw_analysis = started.wait_for(lock, std::chrono::seconds(60), [&] { return analysing; });
    };
    const auto first = runner.run(dir.path());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(runner.calls, 3);
    EXPECT_EQ(prepared, 1);
    EXPECT_TRUE(saw_analysis);

    // Everything reused: nothing is analysed, and nothing is set up.
    const auto second = runner.run(dir.path());
    ASSERT_EQ(second.status, 0);
    EXPECT_EQ(runner.calls, 3);
    EXPECT_EQ(prepared, 1);
    EXPECT_EQ(second.out, first.out);
}

TEST(AnalyzeRun, UnwritableFolderStoresInTheCacheFolderAndTakesTheFastPath) {
    TempDir dir;
    for (int i = 0; i < 3; ++i)
        small_jpeg(dir / ("p" + std::to_string(i) + ".jpg"), "2024:06:01 10:00:00", "0", "50/1");
    // A file where the cache folder should be: the folder result cannot be written.
    testing::write_bytes(dir / ".tavo_cache", "in the way");
    Runner runner;
    const auto first = runner.run(dir.path());
    ASSERT_EQ(first.status, 0);
    ASSERT_TRUE(decode_photo_records(first.out));
    EXPECT_EQ(runner.calls, 3);
    // With no place for it in the shoot, the whole result goes to the cache folder as the bare
    // printed array, without the version wrapper.
    const auto full = cache_file_for(runner.cache_dir(), dir.path(), false);
    ASSERT_TRUE(std::filesystem::exists(full));
    EXPECT_EQ(testing::read_bytes(full), first.out);
    struct stat st{};
    ASSERT_EQ(::stat(runner.cache_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(full.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto second = runner.run(dir.path());
    EXPECT_EQ(runner.calls, 3);
    EXPECT_EQ(second.err, "PROGRESS 0 3\nPROGRESS 3 3\n");
    EXPECT_EQ(second.out, first.out);

    // The full cache file is printed as it stands, whatever it holds.
    testing::write_bytes(full, "not even json");
    // The bytes go out without being decoded. The file's name, made from the photos and their
    // sizes, ties it to the folder. No photo is analysed here: calls is still 3 until the fresh
    // run brings it to 6.
    EXPECT_EQ(runner.run(dir.path()).out, "not even json");
    // Fresh does not read it.
    const auto fresh = runner.run(dir.path(), {"--fresh"});
    EXPECT_EQ(runner.calls, 6);
    EXPECT_EQ(fresh.out, first.out);
}

// The results kept in the shoot's hidden folder tell what its photos show: under the usual
// umask they are still the user's alone, while nothing else of the shoot changes mode.
TEST(AnalyzeRun, ResultsKeptInTheShootAreTheUsersAlone) {
    // umask holds for the whole process, so it is put back right after the run, before an ASSERT
    // could leave the function. Under 022 a plainly created folder gets 0755 and a file 0644, so
    // 0700 and 0600 below show that the run asks for narrower modes.
    const mode_t old_mask = ::umask(022);
    TempDir dir;
    for (int i = 0; i < 2; ++i)
        small_jpeg(dir / ("p" + std::to_string(i) + ".jpg"), "2024:06:01 10:00:00", "0", "50/1");
    Runner runner;
    const auto run = runner.run(dir.path());
    ::umask(old_mask);
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat st{};
    ASSERT_EQ(::stat((dir / ".tavo_cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / ".tavo_cache" / "vision_analysis.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "p0.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(AnalyzeRun, CorruptAndOtherVersionResultsAreIgnored) {
    TempDir dir;
    for (int i = 0; i < 2; ++i)
        small_jpeg(dir / ("p" + std::to_string(i) + ".jpg"), "2024:06:01 10:00:00", "0", "50/1");
    Runner runner;
    const auto first = runner.run(dir.path());
    const auto result = dir / ".tavo_cache" / "vision_analysis.json";
    const std::string good = testing::read_bytes(result);

    // Half the file is broken JSON. Nothing is taken from the readable part: both photos are
    // analysed again and calls goes from 2 to 4.
    testing::write_bytes(result, good.substr(0, good.size() / 2));
    EXPECT_EQ(runner.run(dir.path()).out, first.out);
    EXPECT_EQ(runner.calls, 4);
    EXPECT_EQ(testing::read_bytes(result), good);  // written again in full

    std::string v10 = good;
    // 12 is the length of the replaced text. If the encoding no longer held that text, find would
    // give npos and replace would throw, so the test cannot go on with an unchanged file.
    v10.replace(v10.find("\"version\":11"), 12, "\"version\":10");
    testing::write_bytes(result, v10);
    runner.run(dir.path());
    EXPECT_EQ(runner.calls, 6);

    std::string stars = good;
    // One out-of-range value in one record discards the whole result, the other record included:
    // calls rises by 2, not 1.
    stars.replace(stars.find("\"stars\":0"), 9, "\"stars\":300");
    testing::write_bytes(result, stars);
    runner.run(dir.path());
    EXPECT_EQ(runner.calls, 8);
}

TEST(AnalyzeRun, RecordWithoutCaptureTimeIsAnalysedAgainWithItsSeed) {
    TempDir dir;
    small_jpeg(dir / "a.jpg", "2024:06:01 10:00:00", "0", "50/1");
    small_jpeg(dir / "b.jpg", "2024:06:01 10:00:01", "0", "50/1");
    Runner runner;
    runner.run(dir.path());
    // Give a.jpg a stored capture time of 0.
    const auto result = dir / ".tavo_cache" / "vision_analysis.json";
    auto file = decode_folder_analysis(testing::read_bytes(result));
    ASSERT_TRUE(file);
    for (auto& r : file->photos) {
        // A stored time of 0 makes the record unfit for reuse although the photo is unchanged. The
        // 5 stars tell the stored record from a newly made one.
        if (r.file_name == "a.jpg") {
            r.capture_timestamp_ms = 0;
            r.stars = 5;
        }
    }
    testing::write_bytes(result, *encode_folder_analysis(file->photos));
    runner.seeds.clear();
    const auto o = runner.run(dir.path());
    EXPECT_EQ(runner.calls, 3);
    // b.jpg is reused without a call, so the one seed belongs to a.jpg.
    ASSERT_EQ(runner.seeds.size(), 1u);
    ASSERT_TRUE(runner.seeds[0]);
    EXPECT_EQ(runner.seeds[0]->stars, 5);
    const auto printed = decode_photo_records(o.out);
    ASSERT_TRUE(printed);
    // The EXIF time of a.jpg taken as UTC, in milliseconds since the Unix epoch.
    EXPECT_EQ(printed->at(0).capture_timestamp_ms, 1717236000000);  // read again from EXIF
    EXPECT_EQ(printed->at(0).stars, 5);                             // kept from the seed
}

// A JPEG with `packet` as its XMP: the segment goes right after the start-of-image marker,
// where a rewrite of the file's metadata puts it; the rest of the file is kept.
std::string with_xmp(const std::string& jpeg, const std::string& packet, bool extended = false) {
    // The explicit lengths, 35 and 29, keep the null byte that ends each signature; without them
    // the string would stop before it.
    const std::string signature = extended ? std::string("http://ns.adobe.com/xmp/extension/\0", 35)
                                           : std::string("http://ns.adobe.com/xap/1.0/\0", 29);
    // A JPEG segment length counts its own two bytes but not the marker, and is stored high byte
    // first. An extended packet of 300 bytes gives 2 + 35 + 300 = 337, written as 01 51. The sum
    // must fit 16 bits.
    const std::size_t length = 2 + signature.size() + packet.size();
    std::string segment = "\xFF\xE1";
    segment.push_back(static_cast<char>(length >> 8));
    segment.push_back(static_cast<char>(length & 0xFF));
    return jpeg.substr(0, 2) + segment + signature + packet + jpeg.substr(2);
}

// Serves the string as a reader of bytes at an offset. Like a file, it gives fewer bytes than
// asked near the end and 0 past it, which is how a cut segment shows.
std::optional<std::uint64_t> outside_xmp(const std::string& bytes) {
    return jpeg_bytes_outside_xmp(
        bytes.size(), [&](std::uint64_t at, unsigned char* out, std::size_t n) -> std::size_t {
            if (at >= bytes.size()) return 0;
            const std::size_t k = std::min<std::size_t>(n, bytes.size() - at);
            std::memcpy(out, bytes.data() + at, k);
            return k;
        });
}

TEST(PhotoIdentity, BytesOutsideXmp) {
    TempDir dir;
    testing::write_jpeg(dir / "p.jpg", testing::gradient_rgb(24, 16));
    const std::string plain = testing::read_bytes(dir / "p.jpg");
    const std::uint64_t n = plain.size();
    const std::string one = with_xmp(plain, "<x:xmpmeta xmp:Rating='1'/>");
    // n is the size of the plain file, and nullopt is expected for bytes that cannot be walked as
    // a JPEG. The segment with an empty packet takes 2 marker bytes + 2 + 29 = 33; writing Exif at
    // offset 6, where the signature starts, makes it ordinary data that counts. The cut file stops
    // at byte 40 inside a segment that would run to byte 62.
    const struct {
        const char* what;
        std::string bytes;
        std::optional<std::uint64_t> outside;
    } cases[] = {
        {"no XMP", plain, n},
        {"standard XMP", one, n},
        {"standard and extended XMP", with_xmp(one, std::string(300, 'x'), true), n},
        {"fill bytes before a marker", plain.substr(0, 2) + "\xFF\xFF" + plain.substr(2), n + 2},
        {"other APP1 (EXIF) counts", with_xmp(plain, "").replace(4 + 2, 4, "Exif"), n + 33},
        {"not a JPEG", "GIF89a" + plain, std::nullopt},
        {"segment runs past the end", one.substr(0, 40), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(outside_xmp(c.bytes), c.outside) << c.what;
}

TEST(AnalyzeRun, PhotoWhoseOnlyChangeIsItsXmpKeepsItsAnalysis) {
    TempDir dir;
    small_jpeg(dir / "a.jpg", "2024:06:01 10:00:00", "0", "50/1");
    small_jpeg(dir / "b.jpg", "2024:06:01 10:00:01", "0", "50/1");
    const std::string original = testing::read_bytes(dir / "a.jpg");
    Runner runner;
    ASSERT_EQ(runner.run(dir.path()).status, 0);
    EXPECT_EQ(runner.calls, 2);

    // Rated: an XMP segment appears, then grows; the picture is the same and is not
    // analysed again, and the records name the file's new size.
    for (const char* packet : {"<x:xmpmeta xmp:Rating='1'/>",
                               "<x:xmpmeta xmp:Rating='5' xmp:Label='Red' xmp:Extra='...'/>"}) {
        // Each packet goes into the original bytes, so the second replaces the first. The file
        // size differs each time; in the second round the file already had XMP when it was last
        // recorded.
        testing::write_bytes(dir / "a.jpg", with_xmp(original, packet));
        const auto o = runner.run(dir.path());
        EXPECT_EQ(runner.calls, 2) << packet;
        const auto printed = decode_photo_records(o.out);
        ASSERT_TRUE(printed);
        // The reused record must carry the new size, in the printed list and in the stored file
        // alike.
        EXPECT_EQ(printed->at(0).file_size_bytes, std::filesystem::file_size(dir / "a.jpg"));
        const auto stored = decode_folder_analysis(
            testing::read_bytes(dir / ".tavo_cache" / "vision_analysis.json"));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->photos.at(0).file_size_bytes, printed->at(0).file_size_bytes);
    }

    // A change outside the XMP is a changed photo.
    testing::write_bytes(dir / "a.jpg",
                         with_xmp(original, "<x:xmpmeta xmp:Rating='5'/>") + std::string(8, '\0'));
    // The 8 bytes lie after the image, outside the XMP segment, so a.jpg is analysed again while
    // b.jpg is reused.
    ASSERT_EQ(runner.run(dir.path()).status, 0);
    EXPECT_EQ(runner.calls, 3);
}

TEST(AnalyzeRun, RecordsOfAParentFolderAreReused) {
    TempDir dir;
    std::filesystem::create_directories(dir / "day1");
    small_jpeg(dir / "day1" / "a.jpg", "2024:06:01 10:00:00", "0", "50/1");
    small_jpeg(dir / "day1" / "b.jpg", "2024:06:01 10:00:01", "0", "50/1");
    Runner runner;
    const auto parent = runner.run(dir.path());
    EXPECT_EQ(runner.calls, 2);
    const auto child = runner.run(dir / "day1");
    EXPECT_EQ(runner.calls, 2);  // found through the parent's folder result
    const auto records = decode_photo_records(child.out);
    ASSERT_TRUE(records);
    // Ids are relative to the analysed folder, so the reused record is a.jpg here, with no day1 in
    // front.
    EXPECT_EQ(records->at(0).id, "a.jpg");
    // The child folder now has a result of its own.
    EXPECT_TRUE(std::filesystem::exists(dir / "day1" / ".tavo_cache" / "vision_analysis.json"));
}

TEST(AnalyzeRun, CheckpointEveryHundredAndFiftyPhotos) {
    TempDir dir;
    for (int i = 0; i < 152; ++i) {
        testing::write_bytes(dir / ("p" + std::to_string(1000 + i) + ".jpg"), "x");
    }
    // A folder that cannot take its result: the checkpoint goes to the cache folder.
    testing::write_bytes(dir / ".tavo_cache", "in the way");
    Runner runner;
    // With one worker, call 151 begins after 150 photos are done, so the number of records in the
    // checkpoint is certain.
    runner.workers = 1;
    std::size_t seen_at_151 = 0;
    bool partial_at_151 = false;
    runner.custom = [&](const std::filesystem::path& photo, const std::string&,
                        const std::optional<PhotoMetaOut>&) {
        // run adds to calls before it calls custom, so this is the 151st photo. The checkpoint
        // must be looked at from inside the run, because a complete run deletes it.
        if (runner.calls == 151) {
            const auto partial = cache_file_for(runner.cache_dir(), dir.path(), true);
            partial_at_151 = std::filesystem::exists(partial);
            if (auto records = decode_photo_records(testing::read_bytes(partial))) {
                seen_at_151 = records->size();
            }
        }
        PhotoMetaOut r;
        r.id = photo.filename().string();
        r.file_name = r.id;
        r.file_path = photo.string();
        r.file_size_bytes = 1;
        r.width = 10;
        r.height = 10;
        r.capture_timestamp_ms = 1000 + runner.calls;
        return r;
    };
    const auto o = runner.run(dir.path());
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(partial_at_151);
    EXPECT_EQ(seen_at_151, 150u);
    // A complete run deletes the checkpoint file and keeps the full result.
    EXPECT_FALSE(std::filesystem::exists(cache_file_for(runner.cache_dir(), dir.path(), true)));
    EXPECT_TRUE(std::filesystem::exists(cache_file_for(runner.cache_dir(), dir.path(), false)));
}

TEST(AnalyzeRun, RecordsWithoutSizeWriteNoFiles) {
    TempDir dir;
    testing::write_bytes(dir / "a.jpg", "x");
    Runner runner;
    runner.custom = [](const std::filesystem::path& photo, const std::string&,
                       const std::optional<PhotoMetaOut>&) {
        PhotoMetaOut r;
        // With a size of 0 the record is printed but not stored: the run makes neither the hidden
        // folder nor a full cache file.
        r.file_name = photo.filename().string();
        return r;  // file_size_bytes 0
    };
    const auto o = runner.run(dir.path());
    EXPECT_TRUE(decode_photo_records(o.out));
    EXPECT_FALSE(std::filesystem::exists(dir / ".tavo_cache"));
    EXPECT_FALSE(std::filesystem::exists(cache_file_for(runner.cache_dir(), dir.path(), false)));
}

TEST(AnalyzeRun, UnencodableResultPrintsAnEmptyArray) {
    TempDir dir;
    testing::write_bytes(dir / "a.jpg", "x");
    Runner runner;
    runner.custom = [](const std::filesystem::path& photo, const std::string&,
                       const std::optional<PhotoMetaOut>&) {
        PhotoMetaOut r;
        r.file_path = photo.string();
        r.file_size_bytes = 1;
        // JSON has no way to write infinity, so the array cannot be encoded. The size of 1 keeps
        // the zero-size case out of this test. The run still ends with status 0.
        r.focus_sharpness = std::numeric_limits<float>::infinity();
        return r;
    };
    const auto o = runner.run(dir.path());
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "[]\n");
}

TEST(ResolveCacheDir, EnvironmentThenHome) {
    TempDir dir;
    AnalyzeOptions options;
    options.getenv = [&](const char* name) -> std::optional<std::string> {
        // The blanks and the newline around the value are cut off, and both missing folder levels
        // are created.
        if (std::string(name) == "TAVO_CACHE_DIR") return "  " + (dir / "x" / "y").string() + "\n";
        return std::nullopt;
    };
    EXPECT_EQ(resolve_cache_dir(options), dir / "x" / "y");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "x" / "y"));
    options.getenv = [&](const char* name) -> std::optional<std::string> {
        // A value of blanks alone counts as unset, so the folder falls back to one under HOME.
        if (std::string(name) == "TAVO_CACHE_DIR") return " ";
        if (std::string(name) == "HOME") return dir.path().string();
        return std::nullopt;
    };
    EXPECT_EQ(resolve_cache_dir(options), dir / ".tavo_studio_v2" / "cache");
    EXPECT_TRUE(std::filesystem::is_directory(dir / ".tavo_studio_v2" / "cache"));
}

// ---- The stop signals, through the program --------------------------------------------------

struct Child {
    pid_t pid = -1;
    // The read ends of the child's output pipes. They belong to the caller, who closes both and
    // waits for pid.
    int err_fd = -1;
    int out_fd = -1;
};

Child spawn_analyze(const std::filesystem::path& folder, const std::filesystem::path& cache) {
    std::vector<std::string> args = {TAVO_VISION_CULL_BIN, "analyze", folder.string()};
    std::vector<char*> argv;
    // argv and envp point into the strings of args and env_s, so each list must be complete before
    // its pointers are taken and must live until posix_spawn returns. A null pointer ends each
    // array.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
    env_s.push_back("TAVO_CACHE_DIR=" + cache.string());
    // The run stops once three photos are done and waits there for the signal.
    env_s.push_back("TAVO_VISION_TEST_HOLD_AFTER=3");
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int err_pipe[2];
    int out_pipe[2];
    EXPECT_EQ(::pipe(err_pipe), 0);
    EXPECT_EQ(::pipe(out_pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    Child child;
    EXPECT_EQ(posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);
    ::close(out_pipe[1]);
    // The parent's copies of the write ends are closed by now. Were they open, reading would not
    // reach its end after the child exits.
    child.err_fd = err_pipe[0];
    child.out_fd = out_pipe[0];
    return child;
}

TEST(AnalyzeProgram, InterruptedRunSavesItsCompleteRecordsAndEndsWith130) {
    constexpr int kPhotos = 12;
    TempDir dir;
    TempDir cache;
    // Held after three photos, the run is mid-way when the signal comes: each of its
    // workers finishes at most the photo it had begun.
    const cv::Mat picture = testing::checkerboard_rgb(320, 240, 8);
    for (int i = 0; i < kPhotos; ++i)
        testing::write_jpeg(dir / ("p" + std::to_string(100 + i) + ".jpg"), picture);

    for (int sig : {SIGINT, SIGTERM}) {
        // The SIGTERM round must not find the records the SIGINT round saved, or its run would
        // begin with reused photos.
        std::filesystem::remove_all(dir / ".tavo_cache");
        Child child = spawn_analyze(dir.path(), cache.path());
        std::string err;
        char buf[4096];
        // Wait until three photos are done (the run is held there), then stop it.
        while (err.find("PROGRESS 3 " + std::to_string(kPhotos) + "\n") == std::string::npos) {
            // A read may return part of a line or several lines, so the text is collected and
            // searched as a whole. An early end means the program stopped before the third photo,
            // and the ASSERT then prints what it wrote.
            const ssize_t n = ::read(child.err_fd, buf, sizeof buf);
            if (n <= 0) break;
            err.append(buf, static_cast<std::size_t>(n));
        }
        ASSERT_NE(err.find("PROGRESS 3 " + std::to_string(kPhotos) + "\n"), std::string::npos)
            << err;
        ::kill(child.pid, sig);
        while (::read(child.err_fd, buf, sizeof buf) > 0) {
        }
        std::string out;
        ssize_t n;
        while ((n = ::read(child.out_fd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ::close(child.err_fd);
        ::close(child.out_fd);
        // This rules out death by the signal itself: the program has to catch it, save its records
        // and exit on its own.
        ASSERT_TRUE(WIFEXITED(status)) << sig;
        // 130 is 128 plus the number of SIGINT, the usual shell form; the program gives it for
        // SIGTERM too.
        EXPECT_EQ(WEXITSTATUS(status), 130) << sig;
        EXPECT_EQ(out, "");

        const auto saved = decode_folder_analysis(
            testing::read_bytes(dir / ".tavo_cache" / "vision_analysis.json"));
        ASSERT_TRUE(saved) << sig;
        EXPECT_GE(saved->photos.size(), 3u);
        EXPECT_LT(saved->photos.size(), static_cast<std::size_t>(kPhotos));
        for (const auto& r : saved->photos) {
            // Each saved record must have its file size and width: photos not finished are left
            // out, not stored half filled.
            EXPECT_NE(r.file_size_bytes, 0u);
            EXPECT_NE(r.width, 0u);
        }
    }

    // The next run continues: the saved photos are not analysed again.
    const auto saved =
        decode_folder_analysis(testing::read_bytes(dir / ".tavo_cache" / "vision_analysis.json"));
    // This Runner has a cache folder of its own, so the reused records come from the shoot's
    // .tavo_cache as the SIGTERM round left it.
    Runner runner;
    runner.custom = [](const std::filesystem::path& photo, const std::string& folder,
                       const std::optional<PhotoMetaOut>&) {
        PhotoMetaOut r;
        r.id = relative_photo_id(photo, folder);
        r.file_name = photo.filename().string();
        r.file_path = photo.string();
        r.file_size_bytes = std::filesystem::file_size(photo);
        r.width = 320;
        r.capture_timestamp_ms = 1;
        return r;
    };
    const auto o = runner.run(dir.path());
    // With 4 photos saved, for example, the run makes 8 calls and its second progress line reads 4
    // of 12.
    EXPECT_EQ(runner.calls, static_cast<int>(kPhotos - saved->photos.size()));
    EXPECT_EQ(lines_of(o.err)[1],
              "PROGRESS " + std::to_string(saved->photos.size()) + " " + std::to_string(kPhotos));
}

}  // namespace
}  // namespace tavo::vision_cull
