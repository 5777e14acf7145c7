// The cloud step of XMP clustering against an in-process cloud service: the archetype XMPs
// sent and their limits, the wait on the clustering task on a counted clock, the mapping of
// the cloud's groups back to photos, the automatic styles with their names and counter, the
// training upload of an automatic style, and the black-and-white collection's bounds.

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/concurrency/stop.hpp"
#include "base/log.hpp"
#include "base/tests/run_coroutine.hpp"
#include "base/tests/temp_dir.hpp"
#include "cloud/tests/training_cloud_fake.hpp"
#include "edit/tests/training_fixture.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/operators/edit/cloud_clustering.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace tavo::engine::operators {
namespace {

namespace fs = std::filesystem;
namespace training = ::tavo::edit::training;
using base::log::Level;
using cloud::testing::RecordingCloud;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using base::testing::run_on;

// Runs the cloud step of clustering on one io_context with a recording cloud, a converter that
// copies files and a clock that never really waits. The fixture fills the timing and the
// AutomaticStyleServices first; tests then pass photos and local clusters through the clustering
// run, the creation of styles, the training upload or the black-and-white collection. Results are
// read back from what the cloud recorded, the captured log, the error channel and the notifier's
// events. The decoder here turns a posted body back into its XMP text.
std::string base64_decode(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        // Padding marks the end of the data. Any other character outside the alphabet, such as a
        // line break, must not occur, since its lookup gives no valid index.
        if (c == '=') break;
        // Each character adds 6 bits and a byte leaves once 8 are waiting. For "TWFu", T (19) and
        // W (22) make 1238 with count 12; shifted right by 4 that is 77, 'M', and 4 bits stay for
        // the next byte. The count never passes 12, so old bits falling off the top of the 32 do
        // no harm.
        bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// Stands in for the DNG converter by copying the input to the output path, so the input file must
// exist but need not be a real raw photo.
class ClusterCopyingConverter final : public ::tavo::edit::DngConverter {
  public:
    boost::asio::awaitable<base::Result<void>> convert(
        const ::tavo::edit::DngConversionRequest& request, bool) override {
        std::error_code ec;
        // The error_code overload keeps a failed copy from throwing out of the coroutine; it
        // becomes an error Result instead. Overwriting lets the same output path be converted to
        // again.
        fs::copy_file(request.input, request.output_path(), fs::copy_options::overwrite_existing,
                      ec);
        if (ec) co_return base::Error("copy failed: " + ec.message());
        co_return base::Result<void>();
    }
};

class CloudClusteringTest : public ::testing::Test {
  protected:
    CloudClusteringTest() {
        rurerizivo::testing::load_small_catalog(catalog_);
        // The workspace and the derived data share one folder below the temporary directory, which
        // also keeps the tests' files apart from each other.
        env_->edit_workspace_dir = dir_.path() / "edit";
        env_->derived_data_dir = dir_.path() / "edit";
        env_->converter = std::make_shared<ClusterCopyingConverter>();
        services_->notifier = notifier_;
        services_->environment = env_;
        services_->blocking = blocking_;
        services_->executor = ioc_.get_executor();
        services_->upload_tasks = std::make_shared<edit::UploadOperations>();
        // Pauses asked for by the upload return at once, so its waiting costs the tests no time.
        services_->upload_timing.sleep = [](seconds) -> boost::asio::awaitable<void> { co_return; };
        // Reports each asset upload as done without sending anything, so what the tests see of an
        // upload comes from the cloud fake's calls, the events and the files on disk.
        services_->upload =
            [](const training::AssetUploadRequest&) -> boost::asio::awaitable<base::Result<void>> {
            co_return base::Result<void>();
        };
        services_->temp_root = dir_.path();
        // A clock that moves only by the pauses.
        timing_.sleep = [this](seconds d) -> boost::asio::awaitable<void> {
            // Noting the pause and moving the clock belong together: the list lets a test count
            // the pauses, and the clock lets a deadline be reached. With a clock that stood still,
            // a task that stays pending would be polled forever.
            slept_.push_back(d);
            clock_ += d;
            co_return;
        };
        timing_.now = [this] { return clock_; };
        // This is a copy, so it has to come after sleep and now are set; made earlier, the
        // services would hold empty functions.
        services_->clustering_timing = timing_;
        // Subscribed before a test does anything, so that events sent during the run reach this
        // receiver.
        receiver_ = notifier_->sender().subscribe();
    }

    // Makes a training file for one image of a catalog, by default the fixture's own. The file
    // path is only a name: nothing is written there, and a test that needs the photo on disk has
    // to create it. Each call gives a new image_uuid, even for the same image_id.
    edit::TrainingFile photo(std::int64_t image_id, fs::path catalog = {}) const {
        edit::TrainingFile file;
        file.lrcat_path = catalog.empty() ? catalog_ : catalog;
        file.source.image_id = image_id;
        file.source.image_uuid = base::Uuid::new_v4();
        file.source.file_path = dir_.path() / ("IMG_" + std::to_string(image_id) + ".CR3");
        return file;
    }

    // A completed task grouping the posted items as `groups` (positions in the post).
    static cloud::XmpClusteringTask completed(const std::vector<cloud::XmpClusterItem>& items,
                                              const std::vector<std::vector<int>>& groups) {
        cloud::XmpClusteringTask task;
        task.status = cloud::XmpClusteringTaskStatus::Completed;
        // The groups are optional in a task, so they are created even when no group follows.
        task.clusters.emplace();
        for (const auto& group : groups) {
            std::vector<base::Uuid> ids;
            for (const int at : group) {
                // A negative position becomes a fresh id that was never posted, which is how a
                // test plays a group the caller cannot map back.
                ids.push_back(at < 0 ? base::Uuid::new_v4()
                                     : items[static_cast<std::size_t>(at)].id);
            }
            task.clusters->push_back(std::move(ids));
        }
        return task;
    }
    // A task as it is default-made counts as unfinished, so the wait goes on after it.
    static cloud::XmpClusteringTask pending() { return cloud::XmpClusteringTask{}; }

    std::vector<nlohmann::json> events(const std::string& name) {
        // Receiving takes events out of the channel. They are kept in seen_, so a later call with
        // another name still finds those drained here.
        for (auto r = receiver_.try_recv(); r.ok(); r = receiver_.try_recv()) seen_.push_back(*r);
        std::vector<nlohmann::json> out;
        for (const auto& e : seen_) {
            if (e.name == name) {
                // The document is serialized and parsed again, so tests check the JSON itself and
                // not the C++ types behind it.
                out.push_back(nlohmann::json::parse(http::serialize_jsonapi_document(e.document)));
            }
        }
        return out;
    }

    // Declared first and therefore destroyed last: the services hold its executor and must not
    // outlive it.
    boost::asio::io_context ioc_;
    base::testing::TempDir dir_{"cloud-clustering"};
    // Needs dir_ to be built already, so the two must keep this order.
    fs::path catalog_ = dir_.path() / "Wedding.lrcat";
    std::shared_ptr<scan::EditEnvironment> env_ = std::make_shared<scan::EditEnvironment>();
    std::shared_ptr<base::BlockingPool> blocking_ =
        std::make_shared<base::BlockingPool>("cloud-clustering", 2);
    std::shared_ptr<RecordingCloud> cloud_ = std::make_shared<RecordingCloud>();
    base::StopSource shutdown_;
    std::shared_ptr<sse::SseNotifier> notifier_ = sse::SseNotifier::create(shutdown_.token());
    decltype(notifier_->sender().subscribe()) receiver_;
    std::vector<sse::SseEvent> seen_;
    std::shared_ptr<edit::AutomaticStyleServices> services_ =
        std::make_shared<edit::AutomaticStyleServices>();
    edit::CloudClusteringTiming timing_;
    std::chrono::steady_clock::time_point clock_{};
    std::vector<seconds> slept_;
};

TEST_F(CloudClusteringTest, SendsOneArchetypePerClusterAndMapsTheGroupsBack) {
    // The first and last entries share image id 1000 and differ in the catalog; the last one's was
    // never written, so opening it fails.
    const std::vector<edit::TrainingFile> images{photo(1000), photo(1001), photo(1002),
                                                 photo(1000, dir_.path() / "Gone.lrcat")};
    // Three clusters can be read; the fourth's catalog is gone.
    const std::vector<edit::LocalXmpCluster> clusters{{{0, 1}, 0}, {{2}, 2}, {{1}, 1}, {{3}, 3}};
    cloud_->on_clustering_poll = [](int poll, const std::vector<cloud::XmpClusterItem>& items)
        -> std::optional<cloud::XmpClusteringTask> {
        // Polls count from 0: polls 0 and 1 find the task unfinished and poll 2 finds it done,
        // which makes two pauses.
        if (poll < 2) return pending();
        // The cloud puts the second and first clusters together, and returns a group of an
        // id it never got.
        return completed(items, {{1, 0}, {-1}, {2}});
    };
    base::log::ScopedCapture capture(Level::Info);
    // The 4 is the least number of photos needed. The three readable clusters hold 2 + 1 + 1 = 4,
    // so the run just passes.
    auto outcome = run_on(ioc_, run_cloud_xmp_clustering(images, clusters, cloud_,
                                                         base::Uuid::new_v4(), 4, true, timing_));
    ASSERT_TRUE(outcome.ok()) << outcome.error().chain();
    EXPECT_EQ(outcome->task_id, cloud_->clustering_task_id);
    // Three groups came back but two remain: the one with the unknown id maps to no photos and is
    // dropped.
    ASSERT_EQ(outcome->clusters.size(), 2u);
    std::vector<std::int64_t> first;
    for (const auto& file : outcome->clusters[0]) first.push_back(file.source.image_id);
    // The order follows the cloud's group {1, 0}: posted item 1 is the cluster of image 1002, item
    // 0 the cluster of 1000 and 1001.
    EXPECT_THAT(first, ElementsAre(1002, 1000, 1001));
    // Polled at once, then after two pauses of 120 s.
    EXPECT_THAT(slept_, ElementsAre(seconds(120), seconds(120)));

    const auto posted = cloud_->posted_items();
    // The cluster with the missing catalog is left out of the post and does not fail the run; it
    // is only logged, as checked below.
    ASSERT_EQ(posted.size(), 3u);
    const std::string xmp = base64_decode(posted[0].body);
    EXPECT_THAT(xmp, HasSubstr("Exposure2012"));
    EXPECT_THAT(xmp, HasSubstr("\n\t"));
    EXPECT_EQ(xmp.find("<?xpacket"), std::string::npos);
    // Padded base64 always has a length divisible by 4.
    EXPECT_EQ(posted[0].body.size() % 4, 0u);
    EXPECT_TRUE(capture->contains(Level::Error,
                                  "Some clusters' archetypal XMP could not be read, 1 total:\n    "
                                  "Failed to open lrcat for XMP clustering"));
    EXPECT_TRUE(capture->contains(Level::Info,
                                  "Sending 3 clusters to the cloud for further "
                                  "clustering"));
}

TEST_F(CloudClusteringTest, TooFewAssetsInTheReadableClustersPostNothing) {
    const std::vector<edit::TrainingFile> images{photo(1000), photo(1001)};
    // One cluster with 2 photos against a minimum of 3. The check comes before the post, so the
    // cloud sees nothing.
    auto outcome = run_on(ioc_, run_cloud_xmp_clustering(images, {{{0, 1}, 0}}, cloud_,
                                                         base::Uuid::new_v4(), 3, true, timing_));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), "Insufficient assets in valid clusters");
    EXPECT_TRUE(cloud_->posted_items().empty());
}

TEST_F(CloudClusteringTest, AFailedMissingOrStuckTaskEndsTheWait) {
    struct Case {
        // Gets the number of the poll and answers with the task, or with nullopt when the cloud
        // does not know the task.
        std::function<std::optional<cloud::XmpClusteringTask>(int)> poll;
        std::string outer;
        std::string cause;
        std::size_t pauses;
    };
    const std::string task = cloud_->clustering_task_id.to_hyphenated();
    std::vector<Case> cases{
        {[](int) {
             auto t = pending();
             t.status = cloud::XmpClusteringTaskStatus::Failed;
             return std::optional(t);
         },
         "Clustering task failed", "Clustering failed for task " + task, 0},
        {[](int) { return std::optional<cloud::XmpClusteringTask>(); }, "Clustering task failed",
         "XMP clustering task " + task + " not found", 0},
        // Four hours of 120 s pauses.
        {[](int) { return std::optional(pending()); },
         "Timed out waiting for clustering to complete", "", 120},
    };
    const std::vector<edit::TrainingFile> images{photo(1000)};
    for (const auto& c : cases) {
        // The pauses are counted per case, so those of the previous one must go first.
        slept_.clear();
        // Holds c by reference, which works because the run that polls it ends within this round;
        // the next round puts its own hook in place.
        cloud_->on_clustering_poll = [&c](int poll, const std::vector<cloud::XmpClusterItem>&) {
            return c.poll(poll);
        };
        auto outcome =
            run_on(ioc_, run_cloud_xmp_clustering(images, {{{0}, 0}}, cloud_, base::Uuid::new_v4(),
                                                  1, false, timing_));
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().message(), c.outer);
        // The reason sits deeper in the chain, under the outer message. The timeout has no cause
        // listed, so that check is skipped for it.
        if (!c.cause.empty()) EXPECT_THAT(outcome.error().chain(), HasSubstr(c.cause));
        // A failed or unknown task ends the wait at the first poll without a pause. A stuck one
        // takes 4 × 3600 s / 120 s = 120 pauses.
        EXPECT_EQ(slept_.size(), c.pauses) << c.outer;
    }
}

TEST_F(CloudClusteringTest, TheLargestGroupsBecomeNumberedStyles) {
    edit::ArchetypalXmpOutcome outcome;
    outcome.task_id = base::Uuid::new_v4();
    // All four sizes reach the minimum of 500 and are given out of order, so the sorting and the
    // cap on the number of styles both show.
    for (const std::size_t size : {550, 900, 520, 600}) {
        // Builds a group of `size` copies of one photo; only the count matters here.
        outcome.clusters.emplace_back(size, photo(1000));
    }
    auto [tx, rx] = base::mpsc::unbounded<edit::SubmitClusterEgress>();
    // Passed by reference and holds the next free number: three styles take 4, 5 and 6 and leave
    // it at 7.
    std::uint64_t counter = 4;
    base::log::ScopedCapture capture(Level::Info);
    auto styles =
        run_on(ioc_, create_automatic_styles(outcome, true, 500, counter, base::Uuid::new_v4(),
                                             base::Uuid::new_v4(), base::Uuid::new_v4(), cloud_, tx,
                                             services_));
    ASSERT_TRUE(styles.ok()) << styles.error().chain();
    // At most three styles are made. The group of 520 is large enough but comes fourth by size, so
    // it gets none.
    EXPECT_EQ(styles->size(), 3u);
    EXPECT_EQ(counter, 7u);
    EXPECT_THAT(cloud_->created_styles(), ElementsAre("AI Preset 4", "AI Preset 5", "AI Preset 6"));
    EXPECT_TRUE(capture->contains(Level::Info, "Cluster sizes " + outcome.task_id.to_hyphenated() +
                                                   ": [900, 600, 550, 520]"));
    EXPECT_EQ(services_->upload_tasks->value.size(), 3u);
    // Each upload ran on its own and failed without the run's manifest: one event each.
    const auto completed = events("edit_upload_completed");
    ASSERT_EQ(completed.size(), 3u);
    for (const auto& event : completed) {
        EXPECT_EQ(event["data"]["attributes"]["upload_succeeded"], false);
    }
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "Failed to upload training data for new automatic "
                                  "style"));
}

TEST_F(CloudClusteringTest, NoLargeEnoughGroupOrAFailedCreationSendsAnError) {
    edit::ArchetypalXmpOutcome small;
    // 499 is one photo short of the minimum of 500, so neither group may become a style.
    small.clusters = {std::vector<edit::TrainingFile>(499, photo(1000)),
                      std::vector<edit::TrainingFile>(300, photo(1000))};
    auto [tx, rx] = base::mpsc::unbounded<edit::SubmitClusterEgress>();
    std::uint64_t counter = 1;
    auto none = run_on(ioc_, create_automatic_styles(small, true, 500, counter,
                                                     base::Uuid::new_v4(), base::Uuid::new_v4(),
                                                     base::Uuid::new_v4(), cloud_, tx, services_));
    ASSERT_FALSE(none.ok());
    // The failure is reported twice: as the returned error and as a message on the channel, which
    // a listener can tell apart by its error id.
    auto sent = rx.try_recv();
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(std::get<edit::ClusterError>(sent->message).error_id,
              edit::ClusterErrorId::InsufficientAssets);

    // The same groups for black and white (at least 100 photos): two styles, the second
    // refused.
    cloud_->failing_creation = 1;
    auto refused =
        run_on(ioc_, create_automatic_styles(small, false, 100, counter, base::Uuid::new_v4(),
                                             base::Uuid::new_v4(), base::Uuid::new_v4(), cloud_, tx,
                                             services_));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Failed to create automatic style 2");
    // Only the style that was created uses up a number; the refused one leaves the counter where
    // it was.
    EXPECT_EQ(counter, 2u);
    sent = rx.try_recv();
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(std::get<edit::ClusterError>(sent->message).error_id,
              edit::ClusterErrorId::StyleCreationFailed);
    // The first style is not undone when the second is refused: its upload task is still there.
    EXPECT_EQ(services_->upload_tasks->value.size(), 1u);
}

TEST_F(CloudClusteringTest, AnAutomaticStylesUploadSplitsTheRunsManifestAndCleansUp) {
    // The run's manifest holds folder 1 of an indexed catalog.
    const fs::path lrcat = training::testing::write_edited_indexed_catalog(
        dir_.path(), env_->derived_data_dir, "Main", {{1, 1}, {2, 1}, {3, 2}});
    const auto run_id = base::Uuid::new_v4();
    // Only folder 1 is asked for. The catalog's pairs are photo and folder, so photos 1 and 2 are
    // in and photo 3, in folder 2, is out.
    const auto request = training::testing::training_request(lrcat, {1});
    // The run's manifest has to be on disk before the upload starts, because the style's own
    // manifest is split off from it. Without it the upload fails, as in the numbered styles test.
    auto files = training::build_training_assets_manifest(
        training::training_assets_manifest_path(env_->edit_workspace_dir, run_id), run_id,
        {request}, training::training_catalog_map({request}, env_->derived_data_dir));
    ASSERT_TRUE(files.ok()) << files.error().chain();
    ASSERT_EQ(files->size(), 2u);
    std::vector<base::Uuid> ids;
    for (const auto& file : *files) ids.push_back(file.asset_id());
    cloud_->project.id = base::Uuid::new_v4();
    // Two status answers in order: the first names both assets, the second none.
    cloud_->status_script = {ids, {}};
    const auto style = base::Uuid::new_v4();

    run_on(ioc_, [&]() -> boost::asio::awaitable<int> {
        co_await upload_automatic_style_training_data(run_id, style, *files, cloud_,
                                                      base::Uuid::new_v4(), services_);
        co_return 0;
    }());
    const auto completed = events("edit_upload_completed");
    ASSERT_EQ(completed.size(), 1u);
    // The event carries the id of the style, not that of the run.
    EXPECT_EQ(completed[0]["data"]["id"], style.to_hyphenated());
    EXPECT_EQ(completed[0]["data"]["attributes"]["upload_succeeded"], true);
    // The style has a manifest of its own with the cluster's photos.
    auto split = training::read_manifest_training_files(
        training::training_assets_manifest_path(env_->edit_workspace_dir, style));
    ASSERT_TRUE(split.ok()) << split.error().chain();
    EXPECT_EQ(split->size(), 2u);
    // The style's folder of prepared files is gone after the upload, while its manifest, read just
    // above, stays.
    EXPECT_FALSE(fs::exists(env_->edit_workspace_dir / "training-data" / style.to_simple()));
}

TEST_F(CloudClusteringTest, BlackAndWhiteCollectionKeepsToItsBoundsAndAsksForConsent) {
    base::log::ScopedCapture capture(Level::Info);
    run_on(ioc_, [&]() -> boost::asio::awaitable<int> {
        // An empty list ends the collection at once with a log line, before any file is prepared.
        co_await collect_bw_training_data({}, cloud_, services_);
        co_return 0;
    }());
    EXPECT_TRUE(capture->contains(Level::Info, "No monochrome items to upload, skipping"));

    // No concurrency limit set.
    env_->dng_converter.batch_size = 0;

    std::vector<edit::TrainingFile> photos;
    // One photo more than the limit of 1000, so exactly one is cut off.
    for (int i = 0; i < 1001; ++i) {
        photos.push_back(photo(5000 + i));
        // The converter copies its input, so each photo needs a file on disk. The temporary stream
        // closes at the end of the statement, which writes the content out.
        std::ofstream(photos.back().source.file_path) << "raw";
    }
    run_on(ioc_, [&]() -> boost::asio::awaitable<int> {
        co_await collect_bw_training_data(photos, cloud_, services_);
        co_return 0;
    }());
    EXPECT_TRUE(
        capture->contains(Level::Info, "Limiting monochrome uploads from 1001 to 1000 items"));
    // A batch size of 0 turns into a number far above 1000, so all the photos fit into a single
    // batch.
    EXPECT_TRUE(
        capture->contains(Level::Info, "Preparing bw uploads in batches of 2305843009213693951"));
    // Without the uploadMlPreviews opt-in nothing is read or sent, and the prepared files go.
    EXPECT_TRUE(
        capture->contains(Level::Info, "Skipping ML bw data collection, feature flag disabled"));
    // is_empty throws for a path that does not exist, so this also shows that the folder itself
    // stays and only its contents are removed.
    EXPECT_TRUE(fs::is_empty(env_->edit_workspace_dir / "training-data"));
    // The recorded list covers the first, empty collection as well: neither of the two runs
    // reached the cloud.
    EXPECT_TRUE(cloud_->calls().empty());
}

}  // namespace
}  // namespace tavo::engine::operators
