// The apply-snapshots job in process: imported images matched to requested files by name
// and size, the import wait running out against its time-out, and a catalog that is not the
// one the editor has open.

#include "engine/operators/edit/apply_snapshots.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/request_path.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/operators/edit_operator.hpp"
#include "query/stored_json.hpp"
#include "query/tests/test_db.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace tavo::engine::operators {
namespace apply_snapshots_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using rurerizivo::lrcat_query::LrcatImportedFile;

// Given to the plug-in as its expected hash and repeated in each reported state, so that the two
// agree.
constexpr const char* kHash = "0123456789abcdef0123456789abcdef";

// Stores events in arrival order for the tests to read back. The job sends from other threads
// while the test thread reads, hence the mutex. It answers ok to every event, so no test here
// covers a failing sink.
class RecordingAnalytics final : public analytics::AnalyticsSink {
  public:
    base::Result<void> send_event(std::string_view topic, nlohmann::json data) override {
        std::lock_guard lock(mu_);
        events_.emplace_back(std::string(topic), std::move(data));
        return base::ok();
    }
    std::vector<nlohmann::json> of(const std::string& topic) const {
        std::lock_guard lock(mu_);
        // Copies are returned, so a result stays valid while more events arrive.
        std::vector<nlohmann::json> out;
        for (const auto& [t, data] : events_) {
            if (t == topic) out.push_back(data);
        }
        return out;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

TEST(ImportMatcher, ImagesTakeTheFirstFileOfTheirNameAndSize) {
    const edit::FileSizes sizes = {{"/a/IMG_1.CR3", 10},
                                   {"/b/IMG_1.CR3", 10},
                                   {"/a/IMG_2.CR3", 20},
                                   {"/a/IMG_3.CR3", 30},
                                   {"/a/\xff\xfe.CR3", 40}};
    const edit::ImportMatcher matcher(sizes);
    edit::ImportMatches matches;
    matcher.match({{"I1", "IMG_1.CR3", 10, {}},
                   {"I2", "IMG_2.CR3", 21, {}},     // another size
                   {"I3", "img_3.cr3", 30, {}},     // names are compared byte for byte
                   {"I4", "\xff\xfe.CR3", 40, {}},  // not UTF-8: never matches
                   {"I5", "IMG_1.CR3", 10, {}}},
                  matches);
    EXPECT_EQ(matches.images, (std::set<std::string>{"I1", "I5"}));
    // Two images of one name and size both take the first such file.
    EXPECT_EQ(matches.image_files.at("I1"), "/a/IMG_1.CR3");
    EXPECT_EQ(matches.image_files.at("I5"), "/a/IMG_1.CR3");
    // A later pass that lists an image again changes nothing.
    matcher.match({{"I1", "IMG_1.CR3", 10, {}}}, matches);
    // Both calls fill the same ImportMatches, so results add up over passes; I1 is in the set
    // already and the count stays at 2.
    EXPECT_EQ(matches.images.size(), 2u);
}

// How many 10 ms steps a test waits for what the job logs or sends: a loaded machine can be
// slow to start the job, and a peer that stopped waiting early would act before the job looks.
constexpr int kWaitSteps = 6000;

// Runs the real job on an io_context served by two threads, while the test thread starts it, plays
// the plug-in or the editor where needed, and follows progress through the captured log. Blocking
// waits belong on the test thread: the loop's threads have to stay free to run the job and the
// heartbeats.
class ApplySnapshotsJob : public ::testing::Test {
  protected:
    void SetUp() override {
        // The work guard is a member and so exists before these threads start; without it run()
        // could return at once for lack of work.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
        catalog_ = dir_.path() / "Catalog.lrcat";
        rurerizivo::testing::load_small_catalog(catalog_);
        photo_ = dir_.path() / "IMG_0001.CR3";
        // The temporary stream closes at the end of the statement, so the 3 bytes are on disk
        // before a job looks at the file.
        std::ofstream(photo_) << "raw";
    }
    void TearDown() override {
        // Without the guard, run() returns once the remaining work is done, which lets the joins
        // below finish.
        work_.reset();
        // A test that failed may leave its job waiting for ever (an import it never saw):
        // stop the loop rather than hang in the join.
        if (HasFailure()) ioc_.stop();
        // The threads use ioc_, and destroying a joinable std::thread terminates the program, so
        // they are joined before the members go.
        for (auto& t : threads_) t.join();
    }

    // Starts a job and waits for its end, which the log names.
    void run(edit::ApplySnapshotParameters parameters, const std::string& end,
             const std::function<void()>& peer = {}) {
        // Short waits keep the job's polling within test time. The plug-in's 2 seconds are also
        // how long a test without an answering peer waits for its command to fail.
        edit::ApplySnapshotsTimings timings;
        timings.import_poll = 10ms;
        timings.state_wait = 50ms;
        timings.plugin_answer = 2s;
        auto started =
            base::spawn_task(ioc_.get_executor(),
                             start_apply_snapshots(runner_, blocking_, ioc_.get_executor(),
                                                   std::move(parameters), timings),
                             "start")
                .wait();
        // A fatal assertion leaves only this helper, not the calling test, whose own expectations
        // still run afterwards. The result checked here says that the job started; how it ended is
        // read from the log.
        ASSERT_TRUE(started.ok()) << started.error().chain();
        // The peer runs on the test thread once the job has started and before its end is awaited,
        // so it may block on the job without holding up the loop.
        if (peer) peer();
        // At most 6000 steps of 10 ms, about a minute; the assertion then tells a time-out from
        // success.
        for (int i = 0; i < kWaitSteps && !capture_->contains(end); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(capture_->contains(end));
        // The awaited line can appear before the runner is done, so this also waits for has_run()
        // to turn false before the test looks at the runner's state.
        for (int i = 0; i < kWaitSteps && runner_.has_run(); ++i) std::this_thread::sleep_for(10ms);
    }

    // The request's parameters for `files` in the fixture's catalog, each path checked at the
    // door as the route checks it.
    edit::ApplySnapshotParameters parameters(const std::vector<fs::path>& files) const {
        std::vector<base::RequestPath> checked;
        for (const auto& file : files) {
            checked.push_back(*base::parse_request_path("files", file.native()));
        }
        // Optional settings start unset, and a test fills in those it is about. With
        // wait_for_import left unset the job does wait for imports.
        return {.snapshot_name = "Wedding",
                .styles = {},
                .project_id = std::nullopt,
                .files = std::move(checked),
                .catalog_path = *base::parse_request_path("catalog_path", catalog_.native()),
                .timeout = std::nullopt,
                .wait_for_import = std::nullopt};
    }

    // Counts the records that contain the text anywhere, so a test can tell one occurrence from
    // several. A prefix such as "No files imported yet" counts such lines whatever number of
    // seconds they name.
    std::size_t logged(const std::string& text) {
        std::size_t n = 0;
        for (const auto& r : capture_->records()) n += r.message.find(text) != std::string::npos;
        return n;
    }

    // Declared first, so it is built before and destroyed after the other members, some of which
    // may log.
    base::log::ScopedCapture capture_{base::log::Level::Debug};
    base::testing::TempDir dir_{"apply-snapshots"};
    fs::path catalog_;
    fs::path photo_;
    boost::asio::io_context ioc_;
    // An optional, so that TearDown can release the guard while the io_context is still alive.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        ioc_.get_executor()};
    std::vector<std::thread> threads_;
    std::shared_ptr<RecordingAnalytics> analytics_ = std::make_shared<RecordingAnalytics>();
    std::shared_ptr<base::BlockingPool> blocking_ =
        std::make_shared<base::BlockingPool>("apply-snapshots-test", 2);
    // There is no database by default, which sends the job down its default-snapshot path; the
    // per-asset style test sets a pool before it starts its job.
    edit::EditJobRunner runner_{.lightroom_plugin = LightroomPlugin::with_expected_hash(kHash),
                                .events = base::broadcast::channel<sse::SseEvent>(64).first,
                                .analytics = analytics_,
                                .shared_extra = nullptr,
                                .db_pool = std::nullopt};
};

TEST_F(ApplySnapshotsJob, TheImportWaitEndsAtItsTimeOut) {
    // The catalog's only import is years old: nothing was imported since the job started.
    auto p = parameters({photo_});
    p.timeout = 5;
    run(p,
        "Failed to apply edit snapshots: Timeout reached while waiting for files to be imported");
    // Polls at 0, 2 and 4 seconds of waiting; after the third pause 6 seconds have passed.
    EXPECT_EQ(logged("Polled Lightroom catalog and found 0 imported files"), 3u);
    // At 4 seconds the wait is still below the time-out of 5, so the third poll pauses once more.
    // At 6 it is over, and the job ends without another poll or a line naming 6.
    EXPECT_EQ(logged("No files imported yet, waiting for 4 seconds..."), 1u);
    EXPECT_EQ(logged("No files imported yet, waiting for 6 seconds..."), 0u);
    // A time-out is a failure and not a cancellation: the task flag is down again and the cancel
    // flag was never raised.
    EXPECT_FALSE(runner_.current_task->value);
    EXPECT_FALSE(runner_.cancelled->load());
}

TEST_F(ApplySnapshotsJob, AnotherOpenCatalogSendsNothingToThePlugin) {
    // The editor reports another catalog.
    zivivuzev::LightroomState state;
    state.timestamp = base::from_unix_seconds(1700000000);
    state.lr_version = "13.3";
    state.current_catalog = "/photos/other.lrcat";
    state.module = "Library";
    state.hash = kHash;
    // The copy stands for the same plug-in: the state reported through it is the one the job,
    // which uses the runner's member, has to see. The heartbeat is awaited before the job starts,
    // so the other catalog is known by then.
    auto plugin = runner_.lightroom_plugin;
    (void)base::spawn_task(ioc_.get_executor(), plugin.handle_heartbeat(state, 0), "heartbeat")
        .wait();
    auto p = parameters({photo_});
    // Skips the import wait, so the job goes straight to matching and then to the catalog check.
    p.wait_for_import = false;
    run(p, "Failed to apply edit snapshots: Catalog mismatch: Expected Lightroom to have catalog " +
               catalog_.string() + " open, but it has /photos/other.lrcat open");
    // The fixture's catalog has no match for the 3-byte photo. Finding 0 of 1 does not end the job
    // early, so the catalog mismatch is still what it reports.
    EXPECT_EQ(logged("Found 0/1 matching files in Lightroom catalog (skipped import wait)"), 1u);
    // The next heartbeat hands out nothing.
    auto next =
        base::spawn_task(ioc_.get_executor(), plugin.handle_heartbeat(state, 0), "heartbeat")
            .wait();
    // An ok result with an empty optional means the heartbeat was accepted and no command was
    // waiting.
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(next->has_value());
}

TEST_F(ApplySnapshotsJob, APluginCancelledRunReportsEachImageAndItsCounts) {
    // Three photos the catalog imported, on disk with the sizes it recorded.
    std::vector<fs::path> files;
    for (const auto& [name, size] :
         std::vector<std::pair<std::string, int>>{{"A.CR3", 11}, {"B.CR3", 22}, {"C.CR3", 33}}) {
        files.push_back(dir_.path() / name);
        // Matching goes by name and size, so each file is filled to the size its catalog row ends
        // in: A.CR3 gets 11 bytes for 'x:A.CR3:11'.
        std::ofstream(files.back()) << std::string(static_cast<std::size_t>(size), 'x');
    }
    // The rows link up by id: import 2 lists image 2000, which points to file 110, named A.CR3.
    // The global id, IMG-A, is what commands and answers call the image. The import's old date
    // does no harm because the import wait is skipped.
    rurerizivo::testing::run_sql(
        catalog_,
        "INSERT INTO AgLibraryImport VALUES (2, '2024-03-01T10:00:00Z', 3);"
        "INSERT INTO AgLibraryFile VALUES (110, 'F10', 10, 'A.CR3', 1.0, 'x:A.CR3:11'),"
        " (111, 'F11', 10, 'B.CR3', 1.0, 'x:B.CR3:22'), (112, 'F12', 10, 'C.CR3', 1.0, "
        "'x:C.CR3:33');"
        "INSERT INTO Adobe_images (id_local, id_global, rootFile, fileFormat) VALUES"
        " (2000, 'IMG-A', 110, 'RAW'), (2001, 'IMG-B', 111, 'RAW'), (2002, 'IMG-C', 112, 'RAW');"
        "INSERT INTO AgLibraryImportImage (import, image) VALUES (2, 2000), (2, 2001), (2, "
        "2002);");
    auto p = parameters(files);
    // A style is requested, but without a database the job cannot tell which photos carry it, so
    // "Portrait" is not expected in any command.
    p.styles = {{base::Uuid::new_v4(), "Portrait"}};
    p.project_id = base::Uuid::new_v4();
    p.wait_for_import = false;
    auto plugin = runner_.lightroom_plugin;
    // Plays the plug-in: one heartbeat fetches the command, and an answer goes back under the
    // command's id. It needs the job to be running already, which run() ensures by calling it
    // after the start.
    const auto peer = [&] {
        zivivuzev::LightroomState state;
        state.timestamp = base::from_unix_seconds(1700000000);
        state.lr_version = "13.3";
        // Has to equal the catalog in the parameters, or the job ends with a mismatch before it
        // sends anything.
        state.current_catalog = catalog_.string();
        state.module = "Library";
        state.hash = kHash;
        auto polled =
            base::spawn_task(ioc_.get_executor(), plugin.handle_heartbeat(state, 5), "heartbeat")
                .wait();
        // Leaves only this lambda on failure. It also guards the dereferences of polled below.
        ASSERT_TRUE(polled.ok() && polled->has_value());
        const auto& command = std::get<zivivuzev::request::ApplyImageSnapshots>((*polled)->message);
        ASSERT_EQ(command.items.size(), 3u);
        // No library to look the photos' styles up in: every photo gets the default.
        for (const auto& item : command.items) {
            EXPECT_EQ(item.snapshot_name, "Wedding (via TavoCore )");
        }
        zivivuzev::ZivivuzevResponseMessage answer;
        // The answer carries the id of the command it belongs to, so the job waiting on that
        // command can receive it.
        answer.id = (*polled)->id;
        // The answer is a successful reply whose status is Cancelled. It names one image the job
        // sent, IMG-B, and one it did not, IMG-Z, to cover both ways a failure is reported.
        answer.message = zivivuzev::ResultOk{
            zivivuzev::ResultStatus::Cancelled,
            zivivuzev::response::ApplyImageSnapshots{{{"IMG-B", "locked"}, {"IMG-Z", "gone"}}}};
        (void)base::spawn_task(ioc_.get_executor(), plugin.deliver_response(answer), "answer")
            .wait();
    };
    // This line is logged before the command goes out, so it is present by the time the peer
    // returns. What really ends the wait is the runner finishing, and after that the completed
    // event awaited below.
    run(p, "Found 3/3 matching files in Lightroom catalog (skipped import wait)", peer);
    for (int i = 0; i < kWaitSteps && analytics_->of("apply_snapshots_completed").empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(logged("No database pool configured; applying the default snapshot to all files"),
              1u);
    const auto started = analytics_->of("apply_snapshots_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["file_count"], 3);
    EXPECT_EQ(started[0]["wait_for_import"], false);
    EXPECT_TRUE(started[0]["timeout"].is_null());
    const auto cancelled = analytics_->of("apply_snapshots_cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0]["reason"], "User cancelled the operation");
    // The successes are the matched images less those the answer names: A, B and C without B and Z
    // leaves A and C.
    std::set<std::string> succeeded;
    for (const auto& e : analytics_->of("apply_snapshot_image_success")) {
        succeeded.insert(e["image_id"].get<std::string>());
        // Events carry the requested name, without the suffix that the command's snapshot names
        // have.
        EXPECT_EQ(e["snapshot_name"], "Wedding");
    }
    EXPECT_EQ(succeeded, (std::set<std::string>{"IMG-A", "IMG-C"}));
    std::map<std::string, std::string> failed;
    for (const auto& e : analytics_->of("apply_snapshot_image_failure")) {
        failed[e["image_id"].get<std::string>()] = e["file_path"].get<std::string>();
    }
    // An image the job never matched is named by its id.
    EXPECT_EQ(failed, (std::map<std::string, std::string>{{"IMG-B", files[1].string()},
                                                          {"IMG-Z", "IMG-Z"}}));
    // A cancelled run sends this event as well as the cancelled one. Failures are counted as the
    // answer lists them, IMG-Z included, so 3 images less 2 failures gives 1.
    const auto completed = analytics_->of("apply_snapshots_completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["total_images"], 3);
    EXPECT_EQ(completed[0]["failed_images"], 2);
    EXPECT_EQ(completed[0]["successful_images"], 1);
    EXPECT_EQ(completed[0]["success"], true);
    EXPECT_TRUE(completed[0]["failure_reason"].is_null());
}

TEST_F(ApplySnapshotsJob, TheWaitMatchesLaterImportsAndGoesOnOnceTheQueuesStayEmpty) {
    // Two photos on disk and one that is not: the expected count drops to two. The catalog
    // holds the editor's two import work queues, both empty.
    std::vector<fs::path> files = {dir_.path() / "A.CR3", dir_.path() / "B.CR3",
                                   dir_.path() / "missing.CR3"};
    // Sizes 11 and 22 put both photos on disk, but only A.CR3 is imported later. The expected
    // count of 2 is therefore never reached, and only the empty queues can end the wait.
    std::ofstream(files[0]) << std::string(11, 'x');
    std::ofstream(files[1]) << std::string(22, 'x');
    rurerizivo::testing::run_sql(catalog_,
                                 "CREATE TABLE AgHarvestedMetadataWorklist (id_local INTEGER);"
                                 "CREATE TABLE AgLibraryImageXMPUpdater (id_local INTEGER);");
    auto p = parameters(files);
    // Stands in for the editor. It waits until the job has logged a poll that found nothing, so
    // the import can only be picked up by a later one.
    const auto import_now = [&] {
        // The editor imports one of the two photos while the job waits.
        for (int i = 0; i < kWaitSteps && logged("No files imported yet") == 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        // Dated now, because the wait counts only imports made since the job started; the older
        // dates used in the other tests would not be seen here. Size 11 matches A.CR3 on disk.
        rurerizivo::testing::run_sql(
            catalog_, "INSERT INTO AgLibraryImport VALUES (2, '" +
                          base::format_rfc3339(base::now_utc(), true) +
                          "', 1);"
                          "INSERT INTO AgLibraryFile VALUES (110, 'F10', 10, 'A.CR3', 1.0, "
                          "'x:A.CR3:11');"
                          "INSERT INTO Adobe_images (id_local, id_global, rootFile, fileFormat) "
                          "VALUES (2000, 'IMG-A', 110, 'RAW');"
                          "INSERT INTO AgLibraryImportImage (import, image) VALUES (2, 2000);");
    };
    // No plug-in answers: the command times out, which ends the job once it was sent.
    run(p, "Failed to apply edit snapshots: Failed to apply edit snapshots", import_now);
    EXPECT_EQ(logged("1 file(s) were not found and will be skipped, adjusting expected count "
                     "from 3 to 2"),
              1u);
    // One match out of two expected keeps the job waiting until the fifth of its 5 checks finds
    // the queues empty.
    EXPECT_EQ(logged("Lightroom import queues are empty (5 of 5 checks)"), 1u);
    EXPECT_EQ(logged("Lightroom import queues are empty, proceeding with apply snapshots"), 1u);
    // This line names the 3 files requested, not the count of 2 that the wait was adjusted to.
    EXPECT_EQ(logged("Expected 3 files to be imported, found 1 matching files in Lightroom"), 1u);
    EXPECT_EQ(logged("All 2 expected files have been imported"), 0u);
}

TEST_F(ApplySnapshotsJob, EachPhotoGetsTheSnapshotOfTheStyleItsAssetCarries) {
    std::vector<fs::path> files;
    for (const auto& [name, size] :
         std::vector<std::pair<std::string, int>>{{"A.CR3", 11}, {"B.CR3", 22}, {"C.CR3", 33}}) {
        files.push_back(dir_.path() / name);
        std::ofstream(files.back()) << std::string(static_cast<std::size_t>(size), 'x');
    }
    rurerizivo::testing::run_sql(
        catalog_,
        "INSERT INTO AgLibraryImport VALUES (2, '2024-03-01T10:00:00Z', 3);"
        "INSERT INTO AgLibraryFile VALUES (110, 'F10', 10, 'A.CR3', 1.0, 'x:A.CR3:11'),"
        " (111, 'F11', 10, 'B.CR3', 1.0, 'x:B.CR3:22'), (112, 'F12', 10, 'C.CR3', 1.0, "
        "'x:C.CR3:33');"
        "INSERT INTO Adobe_images (id_local, id_global, rootFile, fileFormat) VALUES"
        " (2000, 'IMG-A', 110, 'RAW'), (2001, 'IMG-B', 111, 'RAW'), (2002, 'IMG-C', 112, 'RAW');"
        "INSERT INTO AgLibraryImportImage (import, image) VALUES (2, 2000), (2, 2001), (2, "
        "2002);");
    // The library: A carries a requested style, B one the request does not name, C none.
    query::testing::TestDb db;
    const data::PreEditStyle portrait{query::testing::uid(40), std::nullopt};
    const data::PreEditStyle other{query::testing::uid(50), std::nullopt};
    db.project(1);
    // The second value goes into the SQL as it stands, so a stored style brings its own quotes
    // while NULL must have none.
    const std::vector<std::pair<fs::path, std::string>> assets = {
        {files[0], "'" + query::style_to_stored(portrait) + "'"},
        {files[1], "'" + query::style_to_stored(other) + "'"},
        {files[2], "NULL"}};
    for (std::size_t n = 0; n < assets.size(); ++n) {
        // Pads the number to 32 hex digits, a 16-byte blob. Assets count from 0x1000 and files
        // from 0x9000, which keeps the two sets of ids apart.
        const auto id = fmt::format("x'{:032x}'", 0x1000 + n);
        db.exec(fmt::format(
            "INSERT INTO assets (id, project_id, status, path, style) VALUES ({}, {}, 1, '{}', {})",
            id, query::testing::lit(1), assets[n].first.string(), assets[n].second));
        db.exec(fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '{}', 0)",
                            fmt::format("x'{:032x}'", 0x9000 + n), id, assets[n].first.string()));
    }
    // Has to be set before run() starts the job. The database is local to this test and goes
    // before TearDown, one more reason for run() to wait until the runner has finished.
    runner_.db_pool = db.pool();

    auto p = parameters(files);
    // The later entry of a style wins.
    p.styles = {{portrait.style_id, "Portrait"}, {portrait.style_id, "Portrait 2"}};
    // A fresh id, not that of project 1 that holds the assets; two styles are resolved all the
    // same, so the lookup does not depend on it.
    p.project_id = base::Uuid::new_v4();
    p.wait_for_import = false;
    auto plugin = runner_.lightroom_plugin;
    std::map<std::string, std::string> names;
    const auto peer = [&] {
        zivivuzev::LightroomState state;
        state.timestamp = base::from_unix_seconds(1700000000);
        state.lr_version = "13.3";
        state.current_catalog = catalog_.string();
        state.module = "Library";
        state.hash = kHash;
        auto polled =
            base::spawn_task(ioc_.get_executor(), plugin.handle_heartbeat(state, 5), "heartbeat")
                .wait();
        ASSERT_TRUE(polled.ok() && polled->has_value());
        for (const auto& item :
             std::get<zivivuzev::request::ApplyImageSnapshots>((*polled)->message).items) {
            // Written by the peer on the test thread and read after run() returns, so the map
            // needs no lock.
            names[item.image_uuid] = item.snapshot_name;
        }
        zivivuzev::ZivivuzevResponseMessage answer;
        answer.id = (*polled)->id;
        answer.message = zivivuzev::ResultOk{zivivuzev::ResultStatus::Completed,
                                             zivivuzev::response::ApplyImageSnapshots{}};
        (void)base::spawn_task(ioc_.get_executor(), plugin.deliver_response(answer), "answer")
            .wait();
    };
    run(p, "Found 3/3 matching files in Lightroom catalog (skipped import wait)", peer);
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"IMG-A", "Portrait 2 (via TavoCore )"},
                                                         {"IMG-B", "Wedding (via TavoCore )"},
                                                         {"IMG-C", "Wedding (via TavoCore )"}}));
    // B counts as resolved because its asset has a style, although the request has no snapshot for
    // that style and B gets the default name. Only C, whose style is NULL, is left out.
    EXPECT_EQ(logged("Resolved a per-asset style for 2 of 3 files"), 1u);
}

}  // namespace apply_snapshots_test
}  // namespace tavo::engine::operators
