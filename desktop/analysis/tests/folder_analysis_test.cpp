/*
 * Exercises the way from a shoot folder to a scored photo list, first in parts and then as a
 * whole. The focus tests feed raw thumbnail bytes to the scoring functions; the FolderAnalysis
 * tests run analyze_folder against a stub tool that is driven by files in a cache folder and logs
 * its calls. The LoadFolderCommand tests go through the app's commands and look at replies, events
 * and the shared cache. Cancelling rests on one idea throughout: a guard holds a number taken from
 * a helper slot, and a later stop of that slot makes the guard stale.
 */
#include "desktop/analysis/folder_analysis.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/analysis/auto_pick.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/photos/bursts.hpp"
#include "desktop/session/shared_state.hpp"
#include "desktop/tests/fake_app.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/stub_vision_tool.hpp"
#include "desktop/tests/test_home.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;
using testing::StubVisionTool;
using testing::TempDir;

// A plane with structure in both directions, so that two geometries of the same bytes
// measure differently.
std::string rgb_of(std::size_t width, std::size_t height, unsigned seed = 7) {
    // Only the middle byte of each pixel is filled below; the other two stay zero, as the measure
    // is taken from the green channel.
    std::string rgb(width * height * 3, '\0');
    unsigned state = seed;
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            // Unsigned arithmetic wraps by definition, so one seed gives the same bytes on every
            // call. Tests rely on this when they build a plane a second time to compute the
            // expected value.
            state = state * 1103515245u + 12345u;
            // Cells of 5 by 3 pixels alternate between 0 and 160, and the state adds 0 to 59, so
            // the largest value is 219 and still fits in a byte.
            const auto edge = static_cast<unsigned>(((x / 5 + y / 3) % 2) * 160);
            const auto v = static_cast<char>((edge + (state >> 24) % 60) & 0xFF);
            rgb[(y * width + x) * 3 + 1] = v;
        }
    }
    return rgb;
}

// Gives the expected value for a geometry that the test states itself, so a wrongly inferred width
// and height shows up as a different number.
float sharpness_as(const std::string& rgb, std::size_t w, std::size_t h) {
    std::vector<std::uint8_t> green(rgb.size() / 3);
    for (std::size_t i = 0; i < green.size(); ++i)
        green[i] = static_cast<std::uint8_t>(rgb[3 * i + 1]);
    return measure_sharpness(green.data(), green.size(), w, h);
}

// Sets the photo's size and leaves the other fields at their defaults, so whatever else a test
// finds in the record was put there by the scoring.
PhotoItemMetadata sized(std::uint32_t w, std::uint32_t h) {
    PhotoItemMetadata p;
    p.width = w;
    p.height = h;
    return p;
}

TEST(FocusFromThumbnail, TheThumbnailSizeIsInferredFromItsBytesAndThePhoto) {
    // The photo's size and the thumbnail's size are kept apart because the scoring function
    // receives only bytes. For a 6000 x 4000 photo the long side of 256 gives 256 * 4000 / 6000 =
    // 170.7, hence the 171 rows in the table.
    struct Case {
        const char* what;
        std::uint32_t photo_w, photo_h;
        std::size_t thumb_w, thumb_h;  // as the tool sends it
        std::size_t as_w, as_h;        // as it must be measured
    } cases[] = {
        {"a full square whatever the photo", 200, 150, 256, 256, 256, 256},
        {"landscape, photo size not matching", 6000, 4000, 256, 171, 256, 171},
        {"portrait, photo size not matching", 4000, 6000, 171, 256, 171, 256},
        {"a small photo of its own size", 200, 150, 200, 150, 200, 150},
        {"an unknown photo size, a square", 0, 0, 100, 100, 100, 100},
    };
    for (const auto& c : cases) {
        const std::string rgb = rgb_of(c.thumb_w, c.thumb_h);
        PhotoItemMetadata p = sized(c.photo_w, c.photo_h);
        score_focus_from_thumbnail(p, rgb);
        const float expected = sharpness_as(rgb, c.as_w, c.as_h);
        // An expected value of 0 would also match a record that was never measured, so the case
        // stops here unless the plane has measurable structure.
        ASSERT_GT(expected, 0) << c.what;
        EXPECT_FLOAT_EQ(p.green_sharpness, expected) << c.what;
        EXPECT_FLOAT_EQ(p.focus_sharpness, expected) << c.what;
        ASSERT_TRUE(p.focus_score) << c.what;
        // The score is a tenth of the sharpness, held between 1 and 10 and rounded to one decimal:
        // 45 gives 4.5, 3 gives 1.0 and 180 gives 10.0.
        EXPECT_FLOAT_EQ(*p.focus_score,
                        std::round(std::clamp(expected / 10.0f, 1.0f, 10.0f) * 10.0f) / 10.0f);
        // The overall score rounds the sharpness to a whole number before dividing, so 45.4 gives
        // 0.45 and not 0.454.
        EXPECT_FLOAT_EQ(p.overall_cull_score, std::round(expected) / 100.0f) << c.what;
    }
}

TEST(FocusFromThumbnail, UnusableBytesLeaveTheRecordAsProbed) {
    PhotoItemMetadata probed = sized(6000, 4000);
    // With a marker in this field, the comparison of whole records also notices an issue that was
    // cleared or replaced.
    probed.focus_issue = "kept";
    // 191 and 193 bytes are no whole number of three-byte pixels. 300 bytes make 100 pixels, and
    // the 15 x 15 plane makes 225, so these fail by their dimensions instead.
    for (const std::string& bytes :
         {std::string(191, 'x'), std::string(300, 'x'), std::string(193, 'x'),
          // 20 x 10 pixels: a side under 16
          std::string(600, 'x'), rgb_of(15, 15)}) {
        PhotoItemMetadata p = probed;
        score_focus_from_thumbnail(p, bytes);
        EXPECT_EQ(p, probed) << bytes.size();
    }
    // Nothing measurable: no score, no issue, an overall score of 0.
    PhotoItemMetadata flat = probed;
    // A uniform square has a valid size, so it is analysed, unlike the inputs above. That is why
    // the marker in focus_issue must be gone here, while it had to survive there.
    score_focus_from_thumbnail(flat, std::string(256 * 256 * 3, '\x40'));
    EXPECT_EQ(flat.green_sharpness, 0);
    EXPECT_FALSE(flat.focus_score);
    EXPECT_FALSE(flat.focus_issue);
    EXPECT_EQ(flat.overall_cull_score, 0);
}

TEST(FocusFromThumbnail, ASoftPictureIsToldApartByItsRegionsAndEdges) {
    // Both lists hold twelve values in ascending order. The middle pair is 30 and 50 in the first,
    // whose top is 90, and 66 and 70 in the second, whose top is 80. The first and third rows
    // differ only in the list, so the list alone turns missed_focus into soft.
    const std::vector<float> one_sharp = {10, 10, 20, 20, 30, 30, 50, 50, 55, 60, 60, 90};
    const std::vector<float> even = {60, 60, 60, 62, 64, 66, 70, 70, 72, 74, 76, 80};
    struct Case {
        float s;
        std::vector<float> regions;
        // The imbalance of the two edge values is |h - v| / (h + v), but it counts only with
        // enough edges: 20 and 10 give 10 / 30 = 0.33 and still mean soft, whereas 0 and 33 mean
        // camera_shake.
        double horizontal, vertical;
        const char* issue;
    } cases[] = {
        {40, one_sharp, 100, 100, "missed_focus"},
        // The sharp region is not far enough above the whole, or the middle.
        {79, one_sharp, 100, 100, "soft"},
        {40, even, 100, 100, "soft"},
        {40, even, 100, 60, "camera_shake"},  // |40| / 160 = 0.25
        {40, even, 100, 62, "soft"},          // 38 / 162 < 0.24
        {40, even, 20, 10, "soft"},           // too few edges to tell
        {40, even, 0, 33, "camera_shake"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(focus_issue_from(c.s, c.regions, c.horizontal, c.vertical), c.issue)
            << c.s << " " << c.horizontal << "/" << c.vertical;
    }
    // Vertical stripes smeared sideways: the edges run one way only.
    std::string stripes(256 * 256 * 3, '\0');
    // Every row is the same, with stripes 8 pixels wide at 100 and 140, so values change along x
    // and never along y.
    for (std::size_t y = 0; y < 256; ++y)
        for (std::size_t x = 0; x < 256; ++x)
            stripes[(y * 256 + x) * 3 + 1] = static_cast<char>((x / 8) % 2 ? 140 : 100);
    PhotoItemMetadata p = sized(6000, 4000);
    score_focus_from_thumbnail(p, stripes);
    if (p.green_sharpness > 0 && p.green_sharpness < 72) EXPECT_EQ(p.focus_issue, "camera_shake");
}

// A shoot folder and the scripted tool; the tool's files live in the test home's cache.
class FolderAnalysis : public ::testing::Test {
  protected:
    void SetUp() override {
        // The cache belongs to the test home and not to this test's temporary folder, so scripts
        // and logs left by an earlier test would otherwise steer the stub here.
        fs::remove_all(cache());
        fs::create_directories(cache() / "rgb");
        testing::ExifFacts facts;
        // A and B are one second apart and C follows half an hour later. The regrouping test
        // depends on these gaps to get A and B into one burst.
        const char* times[] = {"2024:06:10 14:30:05", "2024:06:10 14:30:06", "2024:06:10 15:00:00"};
        const char* names[] = {"A.JPG", "Ceremony/B.JPG", "C.JPG"};
        for (int i = 0; i < 3; ++i) {
            facts.date_time = times[i];
            testing::write_file(shoot() / names[i], testing::jpeg_file(facts));
        }
    }
    void TearDown() override { fs::remove_all(cache()); }
    static fs::path cache() { return testing::test_home() / ".tavo_raw/cache"; }
    fs::path shoot() const { return m_tmp / "Shoot"; }
    std::string folder() const { return shoot().string(); }
    // Writes one of the files the stub tool acts on, such as analyze.json for its output or
    // analyze.exit for its exit code. The file stays in place for later runs within the same test.
    static void script(const std::string& name, std::string_view text) {
        testing::write_file(cache() / name, text);
    }
    static std::vector<std::string> argv_log() { return testing::scripted_calls(cache()); }
    base::Result<std::vector<PhotoItemMetadata>> analyze(
        std::optional<CancelGuard> guard = std::nullopt, bool fresh = false,
        std::vector<std::pair<std::uint64_t, std::uint64_t>>* progress = nullptr) {
        // The lock lets the callback be called from another thread than the test's. The callback
        // refers to locals of this frame, which is sound because analyze_folder returns before
        // they go.
        std::mutex m;
        AnalysisProgress on_progress = [&](std::uint64_t d, std::uint64_t t) {
            std::lock_guard lock(m);
            if (progress) progress->emplace_back(d, t);
        };
        return analyze_folder(folder(), tool.path(), guard, on_progress, fresh);
    }
    // A record as the tool would print it. focus_sharpness is 0 so that a value copied from
    // green_sharpness is visible, and burst 7 and bin 3 are there to show whether the tool's own
    // values were kept.
    json record(const std::string& id, float green) const {
        return {{"id", id},
                {"file_name", fs::path(id).filename().string()},
                {"file_path", (shoot() / id).string()},
                {"green_sharpness", green},
                {"focus_sharpness", 0},
                {"capture_timestamp_ms", 1000},
                {"burst_group_id", 7},
                {"quick_bin", 3}};
    }

    TempDir m_tmp;
    StubVisionTool tool;
    // As a member, the setting is in force before SetUp runs and until after TearDown, for each
    // test's own fixture object.
    ScopedEnv mode{"TAVO_STUB_MODE", "scripted"};
};

TEST_F(FolderAnalysis, TheToolsRecordsAreCompletedFromTheGreenChannel) {
    const json records = {record("A.JPG", 45), record("Ceremony/B.JPG", 5), record("C.JPG", 180)};
    // White space around the list is accepted, in contrast to the stray "x" after a list in the
    // failure cases further down.
    script("analyze.json", " \n" + records.dump() + "\r\n\t");
    // The line "note" is no progress report, so two calls of the callback are expected and not
    // three.
    script("analyze.progress", "PROGRESS 1 3\nnote\nPROGRESS 3 3\n");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    auto listed = analyze(std::nullopt, false, &progress);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    ASSERT_EQ(listed->size(), 3u);
    // Scores follow from the green values 45, 5 and 180: 4.5 as it is, 0.5 raised to the minimum
    // of 1, and 18 cut to the maximum of 10.
    const std::pair<const char*, float> scores[] = {
        {"A.JPG", 4.5f}, {"Ceremony/B.JPG", 1.0f}, {"C.JPG", 10.0f}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& p = (*listed)[i];
        EXPECT_EQ(p.id, scores[i].first);  // the tool's order stays
        EXPECT_FLOAT_EQ(p.focus_sharpness, p.green_sharpness);
        ASSERT_TRUE(p.focus_score);
        EXPECT_FLOAT_EQ(*p.focus_score, scores[i].second) << p.id;
        EXPECT_EQ(p.burst_group_id, 7u);  // nothing appended: the tool's bursts stay
        EXPECT_EQ(p.quick_bin, 3);
    }
    EXPECT_THAT(progress, ::testing::ElementsAre(std::pair<std::uint64_t, std::uint64_t>(1, 3),
                                                 std::pair<std::uint64_t, std::uint64_t>(3, 3)));
    // The log gathers the calls of both runs, so the check below shows that --fresh is passed for
    // the second run and left out of the first.
    ASSERT_TRUE(analyze(std::nullopt, true).ok());
    EXPECT_THAT(argv_log(),
                ::testing::ElementsAre("analyze " + folder(), "analyze " + folder() + " --fresh"));
}

TEST_F(FolderAnalysis, PhotosTheToolLeftOutAreProbedAndTheListRegrouped) {
    script("analyze.json", json::array({record("C.JPG", 50)}).dump());
    auto listed = analyze();
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    std::vector<std::string> ids;
    for (const auto& p : *listed) ids.push_back(p.id);
    // C's tool time (1000 ms) sorts it first; A and B, 1 s apart, form the next burst.
    EXPECT_THAT(ids, ::testing::ElementsAre("C.JPG", "A.JPG", "Ceremony/B.JPG"));
    // The record said burst 7, yet 1 is expected: once photos are added, the bursts of the whole
    // list are numbered anew from 1.
    EXPECT_EQ((*listed)[0].burst_group_id, 1u);
    EXPECT_EQ((*listed)[1].burst_group_id, 2u);
    EXPECT_EQ((*listed)[2].burst_group_id, 2u);
    EXPECT_EQ((*listed)[2].file_path, (shoot() / "Ceremony/B.JPG").string());
    EXPECT_EQ((*listed)[1].green_sharpness, 0);  // appended photos get no focus analysis
    EXPECT_THAT(argv_log(), ::testing::ElementsAre("analyze " + folder()));
}

TEST_F(FolderAnalysis, AToolThatFailsOrPrintsNoListGivesWayToTheBuiltInMeasure) {
    const std::string valid = json::array({record("A.JPG", 50)}).dump();
    struct Case {
        const char* what;
        std::string output;
        const char* exit;
    } cases[] = {
        {"valid JSON but exit 1", valid, "1"},
        {"empty output", "", "0"},
        {"not JSON", "[{\"id\": ", "0"},
        {"an object, not a list", "{}", "0"},
        {"a repeated key", R"([{"id":"A.JPG","id":"B.JPG"}])", "0"},
        {"stars as a fraction", R"([{"stars":4.5}])", "0"},
        {"trailing bytes", valid + "x", "0"},
    };
    // A alone gets thumbnail bytes. The stub has none for B and C, so each case covers a
    // successful thumbnail and two failed ones at the same time.
    testing::write_file(cache() / "rgb/A.JPG.rgb", rgb_of(256, 170));
    for (const auto& c : cases) {
        // The log grows with each call, so it is removed before every case; otherwise the exact
        // list of calls would match in the first case only.
        fs::remove(cache() / "argv.log");
        script("analyze.json", c.output);
        script("analyze.exit", c.exit);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
        // Path order differs from the order the files were written in: "C.JPG" comes before
        // "Ceremony/B.JPG" because '.' sorts before 'e'. Progress counts all three photos,
        // including those whose thumbnail fails.
        auto listed = analyze(std::nullopt, false, &progress);
        ASSERT_TRUE(listed.ok()) << c.what;
        ASSERT_EQ(listed->size(), 3u) << c.what;
        // One thumbnail per photo, in path order.
        EXPECT_THAT(argv_log(),
                    ::testing::ElementsAre("analyze " + folder(),
                                           "rgb " + (shoot() / "A.JPG").string() + " 256",
                                           "rgb " + (shoot() / "C.JPG").string() + " 256",
                                           "rgb " + (shoot() / "Ceremony/B.JPG").string() + " 256"))
            << c.what;
        EXPECT_THAT(progress, ::testing::ElementsAre(std::pair<std::uint64_t, std::uint64_t>(1, 3),
                                                     std::pair<std::uint64_t, std::uint64_t>(2, 3),
                                                     std::pair<std::uint64_t, std::uint64_t>(3, 3)))
            << c.what;
        for (const auto& p : *listed) {
            if (p.id == "A.JPG") {
                EXPECT_FLOAT_EQ(p.green_sharpness, sharpness_as(rgb_of(256, 170), 256, 170));
            } else {
                EXPECT_EQ(p.green_sharpness, 0) << p.id;  // its thumbnail failed: as probed
            }
        }
    }
    // No tool at all: the same list, without any thumbnail.
    auto without = analyze_folder(folder(), std::nullopt, std::nullopt, {}, false);
    // A missing tool is no error: the call succeeds and still lists each photo.
    ASSERT_TRUE(without.ok());
    EXPECT_EQ(without->size(), 3u);
}

TEST_F(FolderAnalysis, ABadFolderOrAStaleGuardStopsBeforeTheTool) {
    HelperSlot slot;
    // The guard stores the number that kill_helper_child returns. The second call moves the slot
    // on, so the guard is already stale when the analysis begins.
    const CancelGuard guard{&slot, kill_helper_child(slot)};
    (void)kill_helper_child(slot);
    auto stale = analyze(guard);
    EXPECT_EQ(stale.error().message(), "Đã hủy phân tích thư mục cũ");
    // The message repeats the path as it was given, with its trailing slash, so the expected text
    // is built from the same expression.
    auto missing = analyze_folder((m_tmp / "gone/").string(), tool.path(), std::nullopt, {}, false);
    EXPECT_EQ(missing.error().message(), "Thư mục không tồn tại: " + (m_tmp / "gone/").string());
    auto drive = analyze_folder("/", tool.path(), std::nullopt, {}, false);
    EXPECT_EQ(drive.error().message(), "Vui lòng chọn thư mục bộ ảnh cụ thể thay vì toàn bộ ổ đĩa");
    // One check covers the three refusals above: an empty log means that none of them got as far
    // as starting the tool.
    EXPECT_TRUE(argv_log().empty());
    fs::create_directories(m_tmp / "Empty");
    // A folder without photos is a valid choice and gives an empty list, unlike a folder that does
    // not exist.
    auto empty = analyze_folder((m_tmp / "Empty").string(), tool.path(), std::nullopt, {}, false);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST_F(FolderAnalysis, ALaterStopEndsARunningAnalysisAsCancelled) {
    // The tool reports a progress line before its long sleep; the line reaching the
    // callback shows that the child runs and sits in the slot, so the stop lands on a
    // running analysis rather than on one that has not started yet.
    script("analyze.progress", "PROGRESS 0 3\n");
    // The sleep must stay longer than the 20 seconds allowed at the end. Only then does an early
    // return prove that the child was ended and not waited for.
    script("analyze.sleep", "30");
    script("analyze.json", json::array({record("A.JPG", 50)}).dump());
    HelperSlot slot;
    const CancelGuard guard{&slot, kill_helper_child(slot)};
    std::promise<void> running;
    std::atomic<bool> reported{false};
    const AnalysisProgress on_progress = [&](std::uint64_t, std::uint64_t) {
        // A promise can be set once, and a second set_value throws. The exchange lets the first
        // report through and turns later ones into nothing.
        if (!reported.exchange(true)) running.set_value();
    };
    // The stop has to come from a second thread, since this one is blocked inside analyze_folder
    // until the analysis ends.
    std::thread stopper([&, started = running.get_future()] {
        started.wait();
        (void)kill_helper_child(slot);
    });
    const auto begun = std::chrono::steady_clock::now();
    auto cancelled = analyze_folder(folder(), tool.path(), guard, on_progress, false);
    // An analysis that ended without reporting releases the stopper and fails here.
    const bool ended_unreported = !reported.exchange(true);
    // This has to come before the join: with no report the stopper would wait for ever on its
    // future, and the test would hang where it should fail.
    if (ended_unreported) running.set_value();
    stopper.join();
    EXPECT_FALSE(ended_unreported);
    EXPECT_EQ(cancelled.error().message(), "Đã hủy phân tích thư mục cũ");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
}

TEST_F(FolderAnalysis, TheBuiltInMeasureStopsBeforeItsNextFileOnceStopped) {
    HelperSlot slot;
    const CancelGuard guard{&slot, kill_helper_child(slot)};
    std::vector<std::uint64_t> done;
    // The stop is issued from within the report on the first file, so its timing does not depend
    // on threads. The loop then finds its guard stale before file two, and the list of reports
    // ends at 1.
    const AnalysisProgress stop_after_first = [&](std::uint64_t d, std::uint64_t) {
        done.push_back(d);
        (void)kill_helper_child(slot);  // a newer load begins
    };
    auto cancelled = analyze_folder(folder(), std::nullopt, guard, stop_after_first, false);
    EXPECT_EQ(cancelled.error().message(), "Đã hủy phân tích thư mục cũ");
    EXPECT_THAT(done, ::testing::ElementsAre(1u));
}

// The command as the page calls it: without a tool beside the test binary the folder is
// measured by the built-in route.
class LoadFolderCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        // The states are registered without their background threads, so only the commands a test
        // calls act on them.
        shared = register_desktop_states(app->states(), /*start_threads=*/false);
        for (const char* name : {"A.JPG", "B.JPG"})
            testing::write_file(m_tmp / "Shoot" / name, testing::jpeg_file(testing::ExifFacts{}));
    }
    // Picks the payloads of one event name and keeps their order, so that tests can compare them
    // by index.
    std::vector<json> progress_events() {
        std::vector<json> out;
        for (const auto& [name, payload] : app->events())
            if (name == "analyze-progress") out.push_back(payload);
        return out;
    }
    TempDir m_tmp;
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    std::shared_ptr<AppSharedState> shared;
};

TEST_F(LoadFolderCommand, LoadsCachesAndReportsProgressUnderTheFolderAsSent) {
    // The trailing slash matters: events must carry the folder exactly as sent, while the cache
    // entry is looked up without the slash.
    const std::string sent = (m_tmp / "Shoot").string() + "/";
    const auto reply = testing::call(app, "load_folder_photos", json{{"folderPath", sent}});
    ASSERT_TRUE(reply && reply->outcome.ok()) << reply->text();
    const json list = json::parse(command_reply_text(reply->outcome));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "A.JPG");
    // Pins the number of fields in a record, so a field added to or dropped from the reply has to
    // be matched here.
    EXPECT_EQ(list[0].size(), 37u);
    const auto events = progress_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (json{{"folder", sent}, {"done", 1}, {"total", 2}}));
    EXPECT_EQ(events[1], (json{{"folder", sent}, {"done", 2}, {"total", 2}}));
    // The size check matters as much as the key: a second entry under the spelling with the slash
    // would make it 2.
    const bool cached = shared->photo_list_cache
                            .with([&](PhotoListMap& c) {
                                return c.contains((m_tmp / "Shoot").string()) && c.size() == 1;
                            })
                            .value();
    EXPECT_TRUE(cached);
    // The folder is opened: a rating of it is accepted.
    const auto rated = testing::call(app, "save_photo_rating",
                                     json{{"folderPath", sent},
                                          {"photoId", "B.JPG"},
                                          {"stars", 4},
                                          {"pickFlag", 1},
                                          {"colorLabel", ""},
                                          {"quickBin", 1}});
    EXPECT_TRUE(rated->outcome.ok()) << rated->text();
}

// A card with raw files of cameras the listing does not read: the list holds the photos it
// reads, and the window is told how many files were left out and of which kinds. Sidecars,
// hidden files, other files, folders and skipped folders are nobody's missing photos.
TEST_F(LoadFolderCommand, NamesTheCameraFilesOfKindsItDoesNotRead) {
    const fs::path shoot = m_tmp / "Shoot";
    // Four files but three kinds: the extension is compared without regard to case, so E.X3F and
    // F.x3f share one entry, and D.iiq is reported as IIQ. The one in sub counts because
    // subfolders are listed too.
    for (const char* name : {"C.MRW", "D.iiq", "sub/E.X3F", "sub/F.x3f"})
        testing::write_file(shoot / name, "raw bytes of a camera this list cannot read");
    // Several of these do have a camera extension and are passed over for another reason: a
    // leading dot in the name, or a folder that the listing skips.
    for (const char* name : {"A.xmp", ".G.MRW", "._C.MRW", "notes.txt", "clip.MOV",
                             "_Loai_Bo/H.MRW", ".tavo_cache/I.IIQ"})
        testing::write_file(shoot / name, "not a photo left out");
    // A directory whose name looks like a raw file must not raise the count to 5.
    fs::create_directories(shoot / "J.MRW");
    const auto left_out_events = [&] {
        std::vector<json> out;
        for (const auto& [name, payload] : app->events())
            if (name == "folder-left-out") out.push_back(payload);
        return out;
    };

    const std::string sent = shoot.string() + "/";
    const auto reply = testing::call(app, "load_folder_photos", json{{"folderPath", sent}});
    ASSERT_TRUE(reply && reply->outcome.ok()) << reply->text();
    // The reply is the photo list as before.
    const json list = json::parse(command_reply_text(reply->outcome));
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "A.JPG");
    EXPECT_EQ(list[1]["id"], "B.JPG");
    EXPECT_EQ(left_out_events(),
              (std::vector<json>{json{
                  {"folder", sent}, {"count", 4}, {"kinds", json::array({"IIQ", "MRW", "X3F"})}}}));

    // The whole quick listing, which every open of a folder makes, says the same; its first
    // page alone says nothing.
    ASSERT_TRUE(
        testing::call(app, "scan_folder_fast", json{{"folderPath", sent}, {"firstCount", 1}})
            ->outcome.ok());
    // Still one event, the one from the load: a listing limited by firstCount sends none.
    ASSERT_EQ(left_out_events().size(), 1u);
    const auto listed = testing::call(app, "scan_folder_fast", json{{"folderPath", sent}});
    ASSERT_TRUE(listed && listed->outcome.ok()) << listed->text();
    EXPECT_EQ(json::parse(command_reply_text(listed->outcome)).size(), 2u);
    ASSERT_EQ(left_out_events().size(), 2u);
    // The quick listing names the folder without the trailing slash, although the same string was
    // sent; the load's event above keeps it as sent.
    EXPECT_EQ(left_out_events()[1], (json{{"folder", shoot.string()},
                                          {"count", 4},
                                          {"kinds", json::array({"IIQ", "MRW", "X3F"})}}));

    // A folder of photos only says so, so that a notice of the folder before goes away.
    const fs::path plain = m_tmp / "Plain";
    // A count of 0 is sent as an event of its own and not left out, which is what lets the window
    // clear its notice.
    testing::write_file(plain / "K.JPG", testing::jpeg_file(testing::ExifFacts{}));
    const auto second =
        testing::call(app, "load_folder_photos", json{{"folderPath", plain.string()}});
    ASSERT_TRUE(second && second->outcome.ok()) << second->text();
    ASSERT_EQ(left_out_events().size(), 3u);
    EXPECT_EQ(left_out_events()[2],
              (json{{"folder", plain.string()}, {"count", 0}, {"kinds", json::array()}}));
}

TEST_F(LoadFolderCommand, BlankRelativeAndMissingFoldersFail) {
    // The generation is read under the slot's mutex, the lock that goes with the number a stop
    // changes.
    const auto generation = [&] {
        std::lock_guard lock(shared->analysis_helper_slot.mutex);
        return shared->analysis_helper_slot.generation;
    };
    const auto before = generation();
    EXPECT_EQ(testing::call(app, "load_folder_photos", json{{"folderPath", "   "}})->text(),
              "Đường dẫn thư mục trống");
    EXPECT_EQ(generation(), before);  // a refused load stops no running analysis
    EXPECT_EQ(testing::call(app, "load_folder_photos", json{{"folderPath", "Shoot"}})->text(),
              "Thư mục ảnh không hợp lệ hoặc không được cấp quyền");
    // Unlike "Shoot", this path is absolute, so it gets past the check on the form of the path and
    // fails because nothing is there.
    const std::string gone = (m_tmp / "gone").string();
    EXPECT_EQ(testing::call(app, "load_folder_photos", json{{"folderPath", gone}, {"fresh", true}})
                  ->text(),
              "Thư mục không tồn tại: " + gone);
    // A number is not taken for a boolean. The folder is missing here as well, yet the reply is
    // about the argument, so arguments are checked first.
    EXPECT_THAT(
        testing::call(app, "load_folder_photos", json{{"folderPath", gone}, {"fresh", 1}})->text(),
        ::testing::HasSubstr("invalid args `fresh`"));
    // None of the refused loads may leave an entry behind, not even an empty list for the missing
    // folder.
    EXPECT_TRUE(shared->photo_list_cache.with([](PhotoListMap& c) { return c.empty(); }).value());
}

#ifdef TAVO_VISION_TOOL
// Debian's example photos of faces, loaded and picked with the real vision tool.
TEST(VisionToolRoad, AFolderOfFacesIsAnalysedAndPicked) {
    const fs::path faces = "/usr/share/doc/libdlib19.1/examples/faces";
    ASSERT_TRUE(fs::is_directory(faces)) << "libdlib19.1's examples are needed";
    const TempDir tmp;
    const fs::path shoot = tmp / "Faces";
    fs::create_directories(shoot);
    std::size_t copied = 0;
    for (const auto& entry : fs::directory_iterator(faces)) {
        // Other files in the directory are skipped, so copied equals the number of photos the load
        // must return.
        if (entry.path().extension() != ".jpg") continue;
        fs::copy_file(entry.path(), shoot / entry.path().filename());
        ++copied;
    }
    ASSERT_GT(copied, 5u);
    auto app = std::make_shared<testing::FakeApp>();
    auto shared = register_desktop_states(app->states(), /*start_threads=*/false);
    const std::string sent = shoot.string() + "/";
    // The guard is taken from the slot that belongs to the shared state, and nothing stops that
    // slot afterwards, so it stays current for the whole load.
    const CancelGuard guard{&shared->analysis_helper_slot,
                            kill_helper_child(shared->analysis_helper_slot)};
    const AnalysisProgress progress = [&](std::uint64_t done, std::uint64_t total) {
        emit_analyze_progress(*app, sent, done, total);
    };
    auto loaded =
        load_folder_photos(*shared, sent, guard, true, fs::path(TAVO_VISION_TOOL), progress);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    ASSERT_EQ(loaded->size(), copied);
    std::size_t with_faces = 0;
    std::size_t measured = 0;
    for (const auto& p : *loaded) {
        with_faces += p.faces.empty() ? 0 : 1;
        measured += p.green_sharpness > 0 && p.overall_cull_score > 0 ? 1 : 0;
        // The photos lie directly in the folder, so the relative path used as id is just the file
        // name.
        EXPECT_EQ(p.id, p.file_name);
    }
    EXPECT_GT(with_faces, 0u);  // the tool's own records, not the built-in measure
    EXPECT_GT(measured, 0u);
    std::size_t events = 0;
    for (const auto& [name, payload] : app->events()) {
        if (name != "analyze-progress") continue;
        ++events;
        EXPECT_EQ(payload["folder"], sent);
        EXPECT_EQ(payload["total"], copied);
    }
    EXPECT_GT(events, 0u);

    auto picked = spray_can_pick(*shared, shoot.string(), 30, "lenient", std::nullopt);
    ASSERT_TRUE(picked.ok()) << picked.error().message();
    // The ratings are read back from the folder's stored state, so the comparisons below show that
    // the pick was saved and not only returned.
    const FolderCullState stored = load_folder_cull_state(shoot.string(), false).value();
    std::size_t picks = 0;
    std::size_t blinking = 0;
    for (const auto& p : *picked) {
        blinking += p.is_blink ? 1 : 0;
        // The rating checks cover measured photos only. Blinks are counted before this line, so a
        // blinking photo without a measure still counts.
        if (!(p.green_sharpness > 0 && p.overall_cull_score > 0)) continue;
        EXPECT_EQ(p.rating_source, "auto") << p.id;
        // Closed eyes outweigh sharpness: such a photo gets one star and the reject flag -1, while
        // any other measured photo gets at least two stars.
        if (p.is_blink) {
            EXPECT_EQ(p.stars, 1) << p.id;
            EXPECT_EQ(p.pick_flag, -1) << p.id;
        } else {
            EXPECT_GE(p.stars, 2) << p.id;
        }
        picks += p.pick_flag == 1 ? 1 : 0;
        ASSERT_TRUE(stored.contains(p.id)) << p.id;
        EXPECT_EQ(stored.at(p.id).stars, p.stars) << p.id;
    }
    EXPECT_GE(picks, 1u);
    EXPECT_GT(blinking, 0u);  // closed eyes in one of the group photos
}
#endif

}  // namespace
}  // namespace tavo::desktop
