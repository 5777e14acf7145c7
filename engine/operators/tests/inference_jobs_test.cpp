// The edit-inference job and its task: the request's styles as the job uses them, where
// each style's model comes from, and the completion event on every way the job can end,
// with a planted inference run and a model loader that builds no network.

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/request_path.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/operators/edit/inference_jobs.hpp"

namespace tavo::engine::operators::inference_jobs_test {
namespace {

namespace fs = std::filesystem;

// A photo of the request as the route hands it over, checked at the door.
base::RequestPath checked(const fs::path& path) {
    // The result is dereferenced without a check, so this must only be given paths that
    // parse_request_path accepts.
    return *base::parse_request_path("files", path.native());
}
using namespace std::chrono_literals;
using base::log::Level;
using nlohmann::json;

// The number fills the last block as twelve hex digits, so id(20) ends in 14. Different small
// numbers always give different ids, and the same number gives the same id everywhere in these
// tests.
base::Uuid id(int n) {
    return base::Uuid::parse(fmt::format("67e55044-10b1-426f-9247-{:012x}", n)).value();
}

// The sharelink is left unset, and tests that need a pinned model fill it in afterwards.
edit::EditInferenceStyle style(int n, std::optional<std::string> snapshot = std::nullopt,
                               std::optional<bool> camera_raw = std::nullopt) {
    edit::EditInferenceStyle s{id(n), std::nullopt, std::nullopt, camera_raw};
    if (snapshot) s.snapshot_info = edit::LrcSnapshotInfo{*snapshot};
    return s;
}

TEST(InferenceStyles, CameraRawDefaultsAndUniqueSnapshotNames) {
    // A lone style with neither a snapshot nor a value of its own gets camera-raw switched on. The
    // next check shows that a snapshot name alone turns that default off.
    const auto one = resolve_inference_styles(style(1));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].camera_raw, true);
    EXPECT_EQ(resolve_inference_styles(style(1, "Wedding"))[0].camera_raw, false);
    // The only style of a list is a single style.
    EXPECT_EQ(resolve_inference_styles(std::vector{style(1)})[0].camera_raw, true);
    // Given values stay.
    EXPECT_EQ(resolve_inference_styles(style(1, std::nullopt, false))[0].camera_raw, false);
    // With two styles the default is off even without snapshots, and the value given for the
    // second style does not spread to the first.
    EXPECT_EQ(
        resolve_inference_styles(std::vector{style(1), style(2, std::nullopt, true)})[0].camera_raw,
        false);

    // Only repeated names get a number, counted per name: the first A stays, the later ones become
    // A (1) and A (2), and B is untouched. The style without a snapshot keeps its place and gets
    // no name.
    const auto three = resolve_inference_styles(
        std::vector{style(1, "A"), style(2), style(3, "A"), style(4, "B"), style(5, "A")});
    std::vector<std::optional<std::string>> names;
    for (const auto& s : three) {
        names.push_back(s.snapshot_info ? std::optional(s.snapshot_info->name) : std::nullopt);
        EXPECT_EQ(s.camera_raw, false);
    }
    EXPECT_EQ(names,
              (std::vector<std::optional<std::string>>{"A", std::nullopt, "A (1)", "B", "A (2)"}));
    // An empty list is accepted and gives an empty list back.
    EXPECT_TRUE(resolve_inference_styles(std::vector<edit::EditInferenceStyle>{}).empty());
}

cloud::SharelinkInfo sharelink(int n, cloud::SharelinkServerStatus status, int day) {
    cloud::SharelinkInfo s;
    s.id = id(n);
    s.status = status;
    // The day is counted from the clock's epoch, so a larger number means a newer sharelink.
    s.created_at = base::Timestamp(std::chrono::hours(24 * day));
    return s;
}

TEST(InferenceModelSource, SharelinksAndTheCacheDecide) {
    base::testing::TempDir dir;
    using S = cloud::SharelinkServerStatus;
    // The newest link, 11, is still training and must be passed over. Of the two active ones, 12
    // from day 5 beats 10 from day 1.
    const std::vector<cloud::SharelinkInfo> links{
        sharelink(10, S::Active, 1), sharelink(11, S::Training, 9), sharelink(12, S::Active, 5)};
    EXPECT_EQ(edit::choose_model_sharelink(links, dir.path(), id(1)), id(12));  // newest trained
    const auto cached = edit::user_model_cache_path(dir.path(), id(1), id(10));
    fs::create_directories(cached.parent_path());
    // The text is no real model. The choice below turns on the file being there, not on what it
    // contains.
    std::ofstream(cached) << "model";
    EXPECT_EQ(edit::choose_model_sharelink(links, dir.path(), id(1)), id(10));  // cached first
    // A link that is still training is not used as a last resort either, so there is no choice at
    // all.
    EXPECT_EQ(edit::choose_model_sharelink({sharelink(11, S::Training, 9)}, dir.path(), id(1)),
              std::nullopt);

    // Style 2 is in the catalogue and style 1 is not. That difference decides between the artist
    // and the user route in the calls below.
    tavo::edit::style::DownloadableStyleIndex index;
    tavo::edit::style::StyleInfo artist;
    artist.id = id(2);
    artist.version_id = id(20);
    index.styles.push_back(artist);
    int cloud_calls = 0;
    const auto resolve = [&](edit::EditInferenceStyle s, bool online) {
        // Every attempt to reach the cloud is counted and fails with a known message, so a cloud
        // call shows up both in the error and in the counter.
        const auto no_cloud = [&] {
            ++cloud_calls;
            return base::Result<std::shared_ptr<const cloud::CloudApi>>(
                base::Error("No cloud here"));
        };
        return http::testing::run_sync(
            resolve_inference_model_source(s, online, index, dir.path(), no_cloud));
    };
    // Offline with the sharelink named: the cached file, or an error naming the cache.
    edit::EditInferenceStyle pinned = style(1);
    pinned.sharelink_id = id(10);
    auto local = resolve(pinned, false);
    ASSERT_TRUE(local.ok()) << local.error().chain();
    EXPECT_EQ(std::get<edit::LocalEditModel>(*local).path, cached);
    // No file was written for sharelink 13, so the offline lookup finds nothing in the cache.
    pinned.sharelink_id = id(13);
    EXPECT_EQ(resolve(pinned, false).error().chain(),
              "Failed to resolve user model offline: The model file was not cached");
    // Online, the named sharelink is not used: the cloud is asked.
    EXPECT_EQ(resolve(pinned, true).error().message(), "No cloud here");
    // The single call came from the online request; the two offline ones before it never asked for
    // the cloud.
    EXPECT_EQ(cloud_calls, 1);
    // A catalogue style: its listed version, or offline its named version from the cache.
    auto listed = resolve(style(2), true);
    ASSERT_TRUE(listed.ok());
    // std::get throws if the source is of another kind, so this line also checks that a model to
    // download was chosen.
    const auto& remote = std::get<edit::RemoteArtistEditModel>(*listed);
    EXPECT_EQ(remote.version_id, id(20));
    EXPECT_EQ(remote.cache_path, edit::artist_model_cache_path(dir.path(), id(2), id(20)));
    edit::EditInferenceStyle artist_pinned = style(2);
    // For a catalogue style the sharelink id names the version. 21 is neither the listed version
    // 20 nor in the cache, so offline it cannot be resolved.
    artist_pinned.sharelink_id = id(21);
    EXPECT_EQ(resolve(artist_pinned, false).error().chain(),
              "Failed to resolve artist model offline: The model file was not cached");
    // Still one: the catalogue style was resolved both ways without the cloud.
    EXPECT_EQ(cloud_calls, 1);
}

// The job's task with everything but the run and the model networks real: models from the
// cache through the operator's loader, events on a notifier, the task on a thread pool.
class InferenceTask : public ::testing::Test {
  protected:
    void SetUp() override {
        // The threads can start before there is any work, because work_ keeps run() from returning
        // on an idle context.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
        // Subscribed before any job starts, so no completion can be sent while nobody is
        // listening.
        events_.emplace(notifier_->sender().subscribe());
        // Styles 1 to 3 get a cached model under sharelinks 101 to 103. Style 9, used further
        // down, has none on purpose.
        for (const int n : {1, 2, 3}) {
            const auto path = edit::user_model_cache_path(root(), id(n), id(100 + n));
            fs::create_directories(path.parent_path());
            std::ofstream(path) << "packed";
        }
    }
    void TearDown() override {
        // The guard has to go first. While it is held run() does not return, and the joins below
        // would wait forever.
        work_.reset();
        for (auto& t : threads_) t.join();
    }

    fs::path root() const { return dir_.path() / "models"; }

    // Uses the same 100 + n rule as SetUp, so it only finds a model for n from 1 to 3.
    edit::EditInferenceStyle cached_style(int n) const {
        edit::EditInferenceStyle s = style(n);
        s.sharelink_id = id(100 + n);
        return s;
    }

    edit::InferenceJob job(edit::StyleSpec styles, edit::InferenceRunner run) {
        edit::InferenceJob j;
        j.request.styles = std::move(styles);
        j.request.files = {checked(dir_.path() / "IMG_0001.CR3"),
                           checked(dir_.path() / "IMG_0002.CR3")};
        j.models_root = root();
        j.model_handles.notifier = notifier_;
        j.model_handles.blocking = blocking_;
        j.model_handles.downloads = std::make_shared<edit::JobHandles>();
        // Replaces the real loader: it notes the path and returns a model with no network in it,
        // passing on only the CoreML choice so that a test can see it.
        j.model_handles.load_file = [this](const fs::path& path, std::string_view,
                                           bool use_coreml) -> base::Result<edit::EditModel> {
            // Loads run on a pool of two threads and may overlap, so the shared list needs the
            // lock.
            const std::lock_guard lock(loaded_mu_);
            loaded_.push_back(path);
            edit::EditModel model;
            model.use_coreml = use_coreml;
            return model;
        };
        j.cpu_brand = "Test Silicon M2 Pro";
        j.notifier = notifier_;
        j.executor = ioc_.get_executor();
        j.run = std::move(run);
        return j;
    }

    // Runs the task and returns the completion events it sent.
    std::vector<json> run_task(edit::InferenceJob j) {
        auto task =
            base::spawn_task(ioc_.get_executor(), run_edit_inference_task(std::move(j)), "task");
        // The time limit turns a job that hangs into a failed expectation instead of a test that
        // never ends.
        EXPECT_TRUE(task.wait_for(20s).has_value());
        std::vector<json> completions;
        // Drains the events once the wait is over, stopping at the first receive that yields
        // nothing. Events with other names are skipped, so the size of the result shows how often
        // completion was announced.
        for (;;) {
            auto got = events_->try_recv();
            if (!got.ok()) break;
            if (got->name != "edit_inference_completed") continue;
            // The document is serialised and parsed again, so the checks see the JSON form and not
            // the objects behind it.
            completions.push_back(
                json::parse(http::serialize_jsonapi_document(got->document))["data"]);
        }
        return completions;
    }

    base::testing::TempDir dir_;
    boost::asio::io_context ioc_;
    // Made from ioc_, so it has to be declared after it.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(ioc_);
    std::vector<std::thread> threads_;
    std::shared_ptr<base::BlockingPool> blocking_ =
        std::make_shared<base::BlockingPool>("inference-task-test", 2);
    std::shared_ptr<sse::SseNotifier> notifier_ = sse::SseNotifier::create(base::StopToken{});
    std::optional<base::broadcast::Receiver<sse::SseEvent>> events_;
    std::mutex loaded_mu_;
    std::vector<fs::path> loaded_;
};

edit_inference::EditInferenceResultStats stats_with_rotated(std::uint64_t n) {
    edit_inference::EditInferenceResultStats stats;
    stats.total_images_rotated = n;
    return stats;
}

TEST_F(InferenceTask, ASuccessfulRunIsReportedOnceWithItsRotations) {
    base::log::ScopedCapture logs;
    // Holds what the job passed to the run. The inputs are moved here so they can be examined
    // after the task has ended.
    std::optional<edit_inference::RunInputs> seen;
    auto run = [&](edit_inference::RunInputs in)
        -> boost::asio::awaitable<base::Result<edit_inference::EditInferenceResultStats>> {
        seen = std::move(in);
        co_return stats_with_rotated(2);
    };
    auto j = job(std::vector{cached_style(1), cached_style(2)}, run);
    feature_flags::FlagSet flags;
    // The job's brand string contains M2, and one matching entry in the list is enough to switch
    // CoreML on. Intel does not match.
    flags.insert(feature_flags::FeatureFlag(feature_flags::CoreMlBrandList{{"Intel", "M2"}}));
    j.flags = flags;
    const auto completions = run_task(std::move(j));

    // Two styles still give one completion, and it carries the id of the first.
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0]["type"], "style");
    EXPECT_EQ(completions[0]["id"], id(1).to_hyphenated());
    EXPECT_EQ(completions[0]["attributes"]["inference_succeeded"], true);
    EXPECT_EQ(completions[0]["attributes"]["total_images_rotated"], 2);
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->styles.size(), 2u);
    EXPECT_EQ(seen->styles[0].style_id, id(1));
    EXPECT_EQ(seen->styles[1].style_id, id(2));
    EXPECT_FALSE(seen->styles[0].camera_raw);  // two styles: no camera-raw unless asked
    EXPECT_EQ(seen->photos.size(), 2u);
    EXPECT_TRUE(seen->coreml_enabled);
    // One load for each style.
    EXPECT_EQ(loaded_.size(), 2u);
    EXPECT_TRUE(logs->contains(Level::Info,
                               "Enabling CoreML for edit model on CPU brand "
                               "'Test Silicon M2 Pro'"));
    for (const char* line : {"Determining and downloading model if needed, style_id: ",
                             "Downloading model ", "Running inference task on 2 files",
                             "Inference task complete", "Edit inference result: "}) {
        EXPECT_TRUE(logs->contains(Level::Info, line)) << line;
    }
    bool multi_line = false;
    for (const auto& r : logs->records())
        if (r.message.starts_with("Edit inference result: "))
            multi_line = r.message.find('\n') != std::string::npos;
    // The result has to be logged in its spread-out form, with at least one line break in the
    // message.
    EXPECT_TRUE(multi_line);
}

TEST_F(InferenceTask, ARunErrorAndAnExceptionEachEndInOneFailedCompletion) {
    base::log::ScopedCapture logs;
    auto erring = [](edit_inference::RunInputs)
        -> boost::asio::awaitable<base::Result<edit_inference::EditInferenceResultStats>> {
        co_return base::Error("disk gone").context("Failed to write XMP for edited image");
    };
    auto failed = run_task(job(cached_style(1), erring));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["attributes"]["inference_succeeded"], false);
    // There are no statistics after an error, so the event reports zero rotations instead of
    // leaving the number out.
    EXPECT_EQ(failed[0]["attributes"]["total_images_rotated"], 0);
    // The run's error is the result's; the job itself succeeded.
    EXPECT_TRUE(logs->contains(Level::Info, "Edit inference result: "));

    auto throwing = [](edit_inference::RunInputs)
        -> boost::asio::awaitable<base::Result<edit_inference::EditInferenceResultStats>> {
        throw std::runtime_error("index out of range");
        // Never reached, but its presence is what makes the lambda a coroutine. Without it the
        // exception would leave the plain call itself and not come out of the awaited run.
        co_return stats_with_rotated(0);
    };
    auto panicked = run_task(job(cached_style(1), throwing));
    ASSERT_EQ(panicked.size(), 1u);
    EXPECT_EQ(panicked[0]["attributes"]["inference_succeeded"], false);
    EXPECT_EQ(panicked[0]["attributes"]["total_images_rotated"], 0);
    // The event still names the style, so the completion can be matched to its request even after
    // an exception.
    EXPECT_EQ(panicked[0]["id"], id(1).to_hyphenated());
    EXPECT_TRUE(logs->contains(Level::Warn, "Caught panic while running edit inference"));
}

TEST_F(InferenceTask, AStyleThatCannotBeResolvedEndsTheJobBeforeAnyPhoto) {
    base::log::ScopedCapture logs;
    bool ran = false;
    auto run = [&](edit_inference::RunInputs)
        -> boost::asio::awaitable<base::Result<edit_inference::EditInferenceResultStats>> {
        ran = true;
        co_return stats_with_rotated(0);
    };
    edit::EditInferenceStyle missing = style(9);
    missing.sharelink_id = id(109);  // not cached, and the request is offline
    // The style that fails stands between two that resolve, so one bad style is enough to stop the
    // whole job.
    auto completions = run_task(job(std::vector{cached_style(1), missing, cached_style(3)}, run));
    EXPECT_FALSE(ran);
    ASSERT_EQ(completions.size(), 1u);
    // The completion names the first style of the request, not the one that failed. Only the
    // warning below tells which one it was.
    EXPECT_EQ(completions[0]["id"], id(1).to_hyphenated());
    EXPECT_EQ(completions[0]["attributes"]["inference_succeeded"], false);
    std::string warning;
    for (const auto& r : logs->records())
        if (r.level == Level::Warn && r.message.starts_with("Running inference erred: "))
            warning = r.message;
    // Each layer adds its context in front, so the message reads from the style down to the
    // missing file.
    EXPECT_EQ(warning, "Running inference erred: Failed to resolve edit model for style " +
                           id(9).to_hyphenated() +
                           ": Failed to resolve user model offline: The model file was not cached");
}

}  // namespace
}  // namespace tavo::engine::operators::inference_jobs_test
