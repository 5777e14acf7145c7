// The training and correction jobs of the edit operator against an in-process cloud service:
// the preparation gate and its progress events, the task that reports one
// "edit_upload_completed", the correction upload's minimum, cap, events and deletions, the
// dry-run count over a real manifest and catalog index, the bulk catalog fetch and the style
// thumbnail stream.

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/concurrency/stop.hpp"
#include "base/log.hpp"
#include "base/request_path.hpp"
#include "base/tests/run_coroutine.hpp"
#include "base/tests/temp_dir.hpp"
#include "cloud/tests/training_cloud_fake.hpp"
#include "edit/corrections/correction_data.hpp"
#include "edit/tests/training_fixture.hpp"
#include "edit/training/manifest.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/operators/edit/catalog_fetch.hpp"
#include "engine/operators/edit/correction_upload.hpp"
#include "engine/operators/edit/thumbnail_stream.hpp"
#include "engine/operators/edit/training_count.hpp"
#include "engine/operators/edit/training_upload.hpp"
#include "engine/sse/notifier.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"

namespace tavo::engine::operators {
namespace {

// A catalog path as the route hands it over, checked at the door.
base::RequestPath checked(const std::filesystem::path& path) {
    // The parsed value is taken without a check, so a test must pass a path that
    // parse_request_path accepts.
    return *base::parse_request_path("lrcat_path", path.native());
}

namespace fs = std::filesystem;
namespace training = ::tavo::edit::training;
using base::log::Level;
using cloud::testing::RecordingCloud;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

using base::testing::run_on;

// Copies the source as its "DNG", and fails for the sources named in `failing`. It is
// handed the staged link, which has the pipeline's own name: a source is known by its file.
class CopyingConverter final : public ::tavo::edit::DngConverter {
  public:
    // A test fills this before its run. An empty set makes every conversion a plain copy.
    std::set<std::string> failing;  // file names in `sources`
    // Folder in which the names of `failing` are looked up. It has to be set before a run with
    // failing names, since a staged input does not carry its source's own name and can only be
    // matched against the file in this folder.
    fs::path sources;
    boost::asio::awaitable<base::Result<void>> convert(
        const ::tavo::edit::DngConversionRequest& request, bool) override {
        // The name alone matches when the input is the source itself. A staged link needs the loop
        // below, which asks whether input and source are the same file on disk.
        bool fails = failing.contains(request.input.filename().native());
        for (const auto& name : failing) {
            std::error_code ec;
            // The overload with an error code returns false when a file cannot be looked up, where
            // the other would throw out of the coroutine. A match found earlier is kept by the
            // left side of the `||`.
            fails = fails || fs::equivalent(request.input, sources / name, ec);
        }
        // The failure comes before the copy, so a failing source leaves no output behind.
        if (fails) co_return base::Error("unreadable raw file");
        std::error_code ec;
        // Overwriting lets the same request be converted twice; without it a second copy to the
        // same output would report an error.
        fs::copy_file(request.input, request.output_path(), fs::copy_options::overwrite_existing,
                      ec);
        if (ec) co_return base::Error("copy failed: " + ec.message());
        co_return base::Result<void>();
    }
};

// Replaces the sleep with a coroutine that ends at once, so code that waits through this timing
// costs a test no real time. The other timing values keep their defaults.
training::SharelinkUploadTiming instant() {
    training::SharelinkUploadTiming timing;
    timing.sleep = [](std::chrono::seconds) -> boost::asio::awaitable<void> { co_return; };
    return timing;
}

// Common ground of the job tests: a workspace in a temporary folder, the recording cloud, a
// converter that copies, and a subscription to the notifier whose events are read back by name.
class JobsTest : public ::testing::Test {
  protected:
    // The subscription is made here, before a test can start a job, so that events sent by the job
    // are there to be read afterwards. Workspace and derived data share one folder.
    JobsTest() {
        env_->edit_workspace_dir = dir_.path() / "edit";
        env_->derived_data_dir = dir_.path() / "edit";
        env_->converter = converter_;
        receiver_ = notifier_->sender().subscribe();
    }

    // Returns the events of one name sent since the fixture was built, as parsed JSON. Receiving
    // takes an event off the channel, so each is first kept in `seen_`; a test can then ask for
    // one name after another without losing the rest. Counts are therefore cumulative over a test,
    // and the call does not wait for events still to come.
    std::vector<Json> events(const std::string& name) {
        std::vector<Json> out;
        for (auto r = receiver_.try_recv(); r.ok(); r = receiver_.try_recv()) {
            seen_.push_back(*r);
        }
        for (const auto& e : seen_) {
            if (e.name == name)
                out.push_back(Json::parse(http::serialize_jsonapi_document(e.document)));
        }
        return out;
    }

    // Counts the uploads by file; the files named in `failing_uploads_` fail every attempt.
    training::SingleAssetUpload uploads() {
        // The callback holds `this`, so it must not outlive the fixture. Nothing is awaited while
        // the lock is held, so the coroutine cannot be suspended with the mutex taken.
        return [this](const training::AssetUploadRequest& request)
                   -> boost::asio::awaitable<base::Result<void>> {
            std::lock_guard lock(mu_);
            // The name goes in before the refusal is decided, so `uploaded_` lists attempted
            // files, refused ones too. As a set it counts a file once however often it is tried.
            uploaded_.insert(request.path.filename().native());
            if (failing_uploads_.contains(request.path.filename().native())) {
                co_return base::Error("PUT refused");
            }
            co_return base::Result<void>();
        };
    }

    // The tests drive their coroutines on this context through run_on, and the services get its
    // executor.
    boost::asio::io_context ioc_;
    base::testing::TempDir dir_{"training-jobs"};
    std::shared_ptr<CopyingConverter> converter_ = std::make_shared<CopyingConverter>();
    std::shared_ptr<scan::EditEnvironment> env_ = std::make_shared<scan::EditEnvironment>();
    std::shared_ptr<base::BlockingPool> blocking_ =
        std::make_shared<base::BlockingPool>("training-jobs", 2);
    std::shared_ptr<RecordingCloud> cloud_ = std::make_shared<RecordingCloud>();
    // Declared before `notifier_`, whose initializer takes this source's token; members are
    // initialized in the order of their declaration.
    base::StopSource shutdown_;
    std::shared_ptr<sse::SseNotifier> notifier_ = sse::SseNotifier::create(shutdown_.token());
    // The type is read from the subscribe call without running it. The member starts out
    // default-constructed and gets its real subscription in the constructor body.
    decltype(notifier_->sender().subscribe()) receiver_;
    // Everything received so far, in order of arrival; events() adds to it and never clears it.
    std::vector<sse::SseEvent> seen_;
    // Guards `uploaded_`, which the upload callbacks write and the cloud's `required_now` callback
    // reads.
    std::mutex mu_;
    std::set<std::string> uploaded_;
    // Filled before the run starts and only read while uploads are going on.
    std::set<std::string> failing_uploads_;
};

// Two ways to pass: 2000 files prepared, or four fifths of the total. So 4 of 5 passes at exactly
// 80 percent and 3 of 4 fails at 75; 2000 of 10000 is just 20 percent but passes by number, while
// 1999 fails on both. An empty total does not count as complete.
TEST(TrainingPreparationGate, PassesAboveNineteenNinetyNineOrAtEightyPercent) {
    struct Case {
        std::uint64_t succeeded, total;
        bool passes;
    };
    for (const auto& c : std::vector<Case>{{8, 10, true},
                                           {7, 10, false},
                                           {4, 5, true},
                                           {3, 4, false},
                                           {2000, 10000, true},
                                           {1999, 10000, false},
                                           {0, 0, false},
                                           {1, 1, true}}) {
        EXPECT_EQ(edit::enough_training_files_prepared(c.succeeded, c.total), c.passes)
            << c.succeeded << " of " << c.total;
    }
}

// Runs the preparation and upload stage over a made-up selection of photos, with one style and one
// sharelink per test.
class TrainingStageTest : public JobsTest {
  protected:
    // `count` edited photos of a catalog, each its own asset.
    training::TrainingUploadTarget target(int count) {
        // A count of 0 gives a target without files, which is how a test presents an unchanged
        // selection.
        training::TrainingUploadTarget t;
        const fs::path catalog = rurerizivo::testing::write_edited_catalog(
            dir_.path() / "photos", {{count, "s = { Exposure2012 = 0.5 }", false}});
        // Counting from 1 ties ids and names together: for i = 3 the image id is 20003 and the
        // file IMG_00003.CR3, the form in which tests name the files that are to fail.
        for (int i = 1; i <= count; ++i) {
            training::TrainingFile file;
            file.lrcat_path = catalog;
            file.source.image_id = 20000 + i;
            file.source.image_uuid = base::Uuid::new_v4();
            file.source.file_path =
                dir_.path() / "photos" / "Shoot" / "Ceremony" / fmt::format("IMG_{:05}.CR3", i);
            t.files.push_back(std::move(file));
        }
        // Must be the folder the file paths above point into, or the converter could not recognise
        // a staged link as one of its failing sources.
        converter_->sources = dir_.path() / "photos" / "Shoot" / "Ceremony";
        t.project.project.id = style_;
        t.project.sharelink_id = sharelink_;
        return t;
    }

    // Takes the target by value and moves it into the stage, so a test that needs asset ids has to
    // collect them before calling this.
    base::Result<void> run(training::TrainingUploadTarget t) {
        // The services are filled by position, so this list has to follow the order of the
        // struct's fields.
        edit::TrainingUploadServices services{cloud_,    blocking_, ioc_.get_executor(),
                                              env_,      style_,    notifier_,
                                              instant(), uploads(), {}};
        // The first call only binds the services and returns the stage; the work happens when the
        // stage is called with the target and run to its end on `ioc_`.
        auto stage = prepare_upload_training_data(std::move(services));
        return run_on(ioc_, stage(std::move(t)));
    }

    base::Uuid style_ = base::Uuid::new_v4();
    base::Uuid sharelink_ = base::Uuid::new_v4();
};

TEST_F(TrainingStageTest, PreparesReportsEachFileAndUploadsWhatWasPrepared) {
    auto t = target(10);
    // Two failures out of ten leave 8 of 10, exactly the 80 percent at which the gate still
    // passes.
    converter_->failing = {"IMG_00003.CR3", "IMG_00007.CR3"};
    std::vector<base::Uuid> prepared;
    // Asset ids are gathered now because the target is moved away by the run. The two failing
    // files are left out, which leaves the eight ids the cloud will ask for and the events must
    // name.
    for (const auto& file : t.files) {
        const auto name = file.source.file_path.filename().native();
        if (!converter_->failing.contains(name)) prepared.push_back(file.asset_id());
    }
    // The scripted status asks for the eight prepared assets first and for nothing at the next
    // look, which lets the upload finish.
    cloud_->status_script = {prepared, {}};
    base::log::ScopedCapture capture(Level::Info);
    const auto result = run(std::move(t));
    ASSERT_TRUE(result.ok()) << result.error().chain();

    // Ten files give a step of one: every finished preparation is reported.
    const auto progress = events("edit_training_preprocessing_progress");
    ASSERT_EQ(progress.size(), 10u);
    const auto& last = progress.back()["data"];
    EXPECT_EQ(last["id"], style_.to_hyphenated());
    // Failed preparations count as processed too: the last event says 10 of 10 although two files
    // failed.
    EXPECT_EQ(last["attributes"]["processed"], 10);
    EXPECT_EQ(last["attributes"]["total"], 10);
    EXPECT_EQ(last["attributes"]["remaining_seconds"], 0);
    EXPECT_EQ(uploaded_.size(), 8u);
    EXPECT_EQ(events("edit_training_upload_progress").size(), 8u);
    // Each uploaded asset is told of with its own id and the style's sharelink.
    const auto processed = events("edit_image_processed");
    ASSERT_EQ(processed.size(), 8u);
    std::set<std::string> told;
    for (const auto& event : processed) {
        const auto& data = event["data"];
        EXPECT_EQ(data["type"], "edit_upload_asset");
        EXPECT_EQ(data["attributes"]["asset_id"], data["id"]);
        EXPECT_EQ(data["attributes"]["style_id"], style_.to_hyphenated());
        EXPECT_EQ(data["attributes"]["sharelink_id"], sharelink_.to_hyphenated());
        EXPECT_EQ(data["attributes"]["training_type"], "full");
        EXPECT_TRUE(data["attributes"].contains("exif_data"));
        told.insert(data["id"].get<std::string>());
    }
    // Compared as sets because the order in which uploads finish is not fixed. Eight events
    // carrying eight different ids also mean that no asset is reported twice.
    std::set<std::string> expected_ids;
    for (const auto& id : prepared) expected_ids.insert(id.to_hyphenated());
    EXPECT_EQ(told, expected_ids);
    EXPECT_TRUE(capture->contains(
        Level::Info,
        "Training data preparation succeeded with 8 assets prepared (10 in total, 2 "
        "failed, style_id: " +
            style_.to_hyphenated() + ")"));
    EXPECT_TRUE(capture->contains(Level::Warn, "Ignoring training data preparation failure: "));
    // The converted files do not stay.
    EXPECT_FALSE(fs::exists(
        training::training_assets_manifest_path(env_->edit_workspace_dir, style_).parent_path() /
        "training-data"));
}

// Three of four is 75 percent and far below 2000 files, so both ways through the gate are closed.
// The stage must then stop before the first cloud call, even though three files are ready.
TEST_F(TrainingStageTest, TooFewPreparedFilesUploadNothing) {
    auto t = target(4);
    converter_->failing = {"IMG_00002.CR3"};
    base::log::ScopedCapture capture(Level::Warn);
    const auto result = run(std::move(t));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Failed to prepare assets for training data upload");
    EXPECT_TRUE(capture->contains(
        Level::Warn, "Training data preparation failed with 1 failures (4 in total, 3 succeeded)"));
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "First preparation failure: Failed to prepare "
                                  "training data"));
    EXPECT_TRUE(uploaded_.empty());
    EXPECT_TRUE(cloud_->calls().empty());
}

// An empty selection ends in success and has to be caught ahead of the gate, which would refuse 0
// of 0 as a failed preparation.
TEST_F(TrainingStageTest, AnUnchangedSelectionDoesNothing) {
    base::log::ScopedCapture capture(Level::Info);
    EXPECT_TRUE(run(target(0)).ok());
    EXPECT_TRUE(capture->contains(Level::Info, "Training data hasn't changed for style " +
                                                   style_.to_hyphenated() +
                                                   ", skipping upload & training steps"));
    EXPECT_TRUE(events("edit_training_preprocessing_progress").empty());
    EXPECT_TRUE(cloud_->calls().empty());
}

// Both files are prepared, so the gate passes and the error can only come from the cloud, at the
// first status request. The message holds the stage's own words; the cause beneath it shows up in
// the chain.
TEST_F(TrainingStageTest, AFailedSharelinkUploadIsTheStagesError) {
    auto t = target(2);
    cloud_->fail = "get_project_sharelink_status";
    const auto result = run(std::move(t));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Failed to upload training data to the cloud");
    EXPECT_THAT(result.error().chain(), HasSubstr("Failed to upload assets to sharelink"));
    // Training mode takes nothing back from the cloud.
    EXPECT_THAT(cloud_->calls(), ElementsAre("get_project_sharelink_status"));
}

// Success, a returned error and a thrown exception must each end in one completion event. run_on
// returns normally in all three cases, so the task itself has to absorb the exception.
TEST_F(JobsTest, TheTrainingUploadTaskReportsEveryOutcomeOnce) {
    const auto style = base::Uuid::new_v4();
    struct Case {
        edit::TrainingUploadJob job;
        bool succeeded;
        std::string warning;
    };
    std::vector<Case> cases;
    cases.push_back(
        {[]() -> boost::asio::awaitable<base::Result<void>> { co_return base::Result<void>(); },
         true, ""});
    cases.push_back({[]() -> boost::asio::awaitable<base::Result<void>> {
                         co_return base::Error("no sharelink");
                     },
                     false, "Failed to upload training data"});
    cases.push_back({[]() -> boost::asio::awaitable<base::Result<void>> {
                         // The co_return after the throw is not reached, but it makes the lambda a
                         // coroutine: the exception then arises when the job is awaited, inside
                         // the task, and not at the moment the job is called.
                         throw std::runtime_error("boom");
                         co_return base::Result<void>();
                     },
                     false, "Caught panic in training data upload task: "});
    // events() returns everything since the start of the test, so the expected number grows by one
    // per case: 1, 2, 3.
    std::size_t sent = 0;
    for (auto& c : cases) {
        base::log::ScopedCapture capture(Level::Info);
        run_on(ioc_, edit::run_training_upload_task(style, notifier_, std::move(c.job)));
        const auto completed = events("edit_upload_completed");
        ASSERT_EQ(completed.size(), ++sent);
        EXPECT_EQ(completed.back()["data"]["attributes"]["upload_succeeded"], c.succeeded);
        if (c.succeeded) {
            EXPECT_TRUE(capture->contains(
                Level::Info, "Finished uploading assets for Edit style " + style.to_hyphenated()));
        } else {
            EXPECT_TRUE(capture->contains(Level::Warn, "Failed to upload assets for Edit style " +
                                                           style.to_hyphenated() + ": " +
                                                           c.warning));
        }
    }
}

// Puts correction files on disk, one folder per style, and runs the upload over all of them with a
// chosen minimum.
class CorrectionUploadTest : public JobsTest {
  protected:
    // `count` correction files of the style in the training-data folder.
    std::vector<base::Uuid> corrections(const base::Uuid& style, int count) {
        // The ids come back in the order of creation, which need not be the order in which a
        // directory listing gives the files.
        std::vector<base::Uuid> ids;
        for (int i = 0; i < count; ++i) {
            const auto id = base::Uuid::new_v4();
            const fs::path file = ::tavo::edit::corrections::correction_training_data_path(
                env_->edit_workspace_dir, style, id);
            // The folder has to exist first, as an output stream creates a file but no
            // directories. The stream in the next statement is a temporary, so the file is written
            // and closed before the loop goes on.
            fs::create_directories(file.parent_path());
            std::ofstream(file) << "dng";
            ids.push_back(id);
        }
        return ids;
    }
    fs::path folder() const {
        return ::tavo::edit::corrections::training_data_dir(env_->edit_workspace_dir);
    }

    // Without a value the feature map stays empty and the default minimum applies. A 0 is a real
    // setting and differs from no value.
    void run(std::optional<std::uint32_t> minimum) {
        feature_flags::FeatureMap map;
        if (minimum) {
            map[feature_flags::Feature(feature_flags::KnownFeature::AiPresetCorrections)] =
                *minimum;
        }
        // The flags are replaced before `features_` goes into the input, so the run sees the
        // minimum of this call.
        features_.replace(std::move(map));
        edit::CorrectionUploadInput input;
        input.correction_folder = folder();
        input.cloud = cloud_;
        input.features = features_;
        input.notifier = notifier_;
        input.account_id = base::Uuid::new_v4();
        input.blocking = blocking_;
        input.executor = ioc_.get_executor();
        input.timing = instant();
        input.upload = uploads();
        run_on(ioc_, upload_edit_corrections(std::move(input)));
    }

    // A folder that is gone and a folder that is empty both give 0. The existence check is needed
    // because listing a missing directory throws.
    std::size_t files_of(const base::Uuid& style) const {
        const fs::path dir = folder() / style.to_hyphenated();
        if (!fs::exists(dir)) return 0;
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }

    feature_flags::Features features_;
};

// A feature that is present but carries no number is treated like an absent one; only a number
// replaces the 1000.
TEST(CorrectionMinimum, ComesFromTheFeatureElseAThousand) {
    feature_flags::FeatureMap map;
    EXPECT_EQ(edit::minimum_corrections(map), 1000u);
    const feature_flags::Feature corrections(feature_flags::KnownFeature::AiPresetCorrections);
    map[corrections] = std::nullopt;
    EXPECT_EQ(edit::minimum_corrections(map), 1000u);
    map[corrections] = 5;
    EXPECT_EQ(edit::minimum_corrections(map), 5u);
}

// Three styles against a minimum of 3: one meets it exactly and succeeds, one has 2 files and is
// skipped, and one has 3 files of which one upload is refused. The failure of one style must not
// stop the others.
TEST_F(CorrectionUploadTest, UploadsEachStyleWithEnoughCorrectionsAndDeletesItsFiles) {
    const auto enough = base::Uuid::new_v4();
    const auto too_few = base::Uuid::new_v4();
    const auto refused = base::Uuid::new_v4();
    const auto ok_ids = corrections(enough, 3);
    corrections(too_few, 2);
    const auto refused_ids = corrections(refused, 3);
    // The upload callback compares bare file names, and a correction file is named by its id with
    // the extension .dng.
    failing_uploads_.insert(refused_ids[0].to_hyphenated() + ".dng");
    // Each set-up's sharelink asks for the files registered last that were not uploaded yet
    // (the styles go one after the other, in the folder's order).
    cloud_->required_now = [this] {
        std::vector<base::Uuid> wanted;
        const auto added = cloud_->added();
        // Before anything is registered there is no last batch, and back() on an empty list is
        // undefined.
        if (added.empty()) return wanted;
        std::lock_guard lock(mu_);
        for (const auto& asset : added.back()) {
            // A refused file is in `uploaded_` as well, since attempts are recorded, so the
            // failing names need their own test. Without it the refused file would look delivered
            // and its style would complete.
            if (!uploaded_.contains(asset.id.to_hyphenated() + ".dng") ||
                failing_uploads_.contains(asset.id.to_hyphenated() + ".dng")) {
                wanted.push_back(asset.id);
            }
        }
        return wanted;
    };
    base::log::ScopedCapture capture(Level::Info);
    run(3);

    const auto completed = events("edit_correction_upload_completed");
    ASSERT_EQ(completed.size(), 1u);
    const auto& data = completed[0]["data"];
    EXPECT_EQ(data["type"], "style");
    EXPECT_EQ(data["id"], enough.to_hyphenated());
    EXPECT_EQ(data["attributes"]["image_count"], 3);
    EXPECT_EQ(data["attributes"]["sharelink_id"], cloud_->created_sharelink.to_hyphenated());
    EXPECT_EQ(data["attributes"]["asset_location_id"], cloud_->created_location.to_hyphenated());
    // Files are deleted only once their whole style has gone up: the refused style keeps all
    // three, including the two whose uploads were accepted.
    EXPECT_EQ(files_of(enough), 0u);
    EXPECT_EQ(files_of(too_few), 2u);
    EXPECT_EQ(files_of(refused), 3u);
    EXPECT_TRUE(capture->contains(
        Level::Info, "Skipping correction upload for style " + too_few.to_hyphenated() +
                         ": requires at least 3 corrections, found only 2"));
    EXPECT_TRUE(capture->contains(
        Level::Warn, "Failed to upload edit corrections for style " + refused.to_hyphenated()));
    EXPECT_TRUE(capture->contains(Level::Info, "Finished uploading all edit corrections"));
    // The refused style's registrations are taken back; only its own assets.
    ASSERT_EQ(cloud_->removed_assets().size(), 3u);
    std::set<base::Uuid> removed;
    for (const auto& asset : cloud_->removed_assets()) removed.insert(asset.id);
    EXPECT_EQ(removed, std::set<base::Uuid>(refused_ids.begin(), refused_ids.end()));
}

// One file more than the cap shows both sides of it: 10000 are registered and deleted, and one is
// left.
TEST_F(CorrectionUploadTest, TakesTenThousandFilesOfAStyleAtMost) {
    const auto style = base::Uuid::new_v4();
    const auto ids = corrections(style, 10001);
    // The sharelink has what it needs at once, and still at the first look.
    cloud_->status_script = {{}, {}};
    // A minimum of 0 is met by any number of files, so only the cap limits this run.
    run(0);
    // Registrations arrive in chunks, so the total is the sum over them.
    std::size_t added = 0;
    for (const auto& chunk : cloud_->added()) added += chunk.size();
    EXPECT_EQ(added, 10000u);
    const auto completed = events("edit_correction_upload_completed");
    ASSERT_EQ(completed.size(), 1u);
    // The event counts the files found for the style, 10001, not the 10000 that were registered.
    EXPECT_EQ(completed[0]["data"]["attributes"]["image_count"], 10001);
    // The file left out of the upload stays for the next run.
    EXPECT_EQ(files_of(style), 1u);
}

// The minimum is left unset here. With no style folder to go through, the run still logs its start
// and its end, but neither calls the cloud nor sends an event.
TEST_F(CorrectionUploadTest, AnEmptyFolderTouchesNoCloud) {
    fs::create_directories(folder());
    base::log::ScopedCapture capture(Level::Info);
    run(std::nullopt);
    EXPECT_TRUE(capture->contains(Level::Info, "Uploading edit corrections"));
    EXPECT_TRUE(capture->contains(Level::Info, "Finished uploading all edit corrections"));
    EXPECT_TRUE(cloud_->calls().empty());
    EXPECT_TRUE(events("edit_correction_upload_completed").empty());
}

// Sets up one indexed catalog and counts selections of it, with or without a style whose manifest
// already holds a folder.
class TrainingCountTest : public JobsTest {
  protected:
    TrainingCountTest() {
        // Folder 1 holds images 1-3, folder 2 images 4-5 (image 5 has neither file nor smart
        // preview); collection 7 holds images 2 and 4.
        lrcat_ = training::testing::write_indexed_catalog(
            dir_.path(), env_->derived_data_dir, "Main",
            {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2, true, false}}, {{7, 2}, {7, 4}});
        // The catalog file has to exist, because a missing catalog is left out of the counts. Its
        // text is no database, so the numbers can only come from the index and the manifest.
        std::ofstream(lrcat_) << "catalog";
        roots_ = {env_->edit_workspace_dir, env_->derived_data_dir};
    }

    // The style's manifest records folder 1 of the catalog.
    void record_folder_one() {
        // Needs the catalog's index, which the constructor has written; the catalog map is built
        // from the derived-data folder.
        const auto request = training::testing::training_request(lrcat_, {1});
        auto built = training::build_training_assets_manifest(
            training::training_assets_manifest_path(env_->edit_workspace_dir, style_), style_,
            {request}, training::training_catalog_map({request}, env_->derived_data_dir));
        // A failed ASSERT leaves only this helper and not the test that called it, so the test
        // would go on and its counts would fail as well.
        ASSERT_TRUE(built.ok()) << built.error().chain();
    }

    // An absent list and an empty one are different inputs: absent means that no choice was made,
    // empty that nothing was chosen.
    edit::TrainingDataSelection selection(std::optional<std::vector<std::int64_t>> folders,
                                          std::optional<std::vector<std::int64_t>> collections) {
        return edit::TrainingDataSelection{
            checked(lrcat_), std::move(folders), std::move(collections), {}};
    }

    std::uint64_t count(edit::TrainingDataSelection data, std::optional<base::Uuid> style) {
        const auto counts = count_training_data({std::move(data)}, roots_, style);
        EXPECT_EQ(counts.size(), 1u);
        // EXPECT_EQ does not stop the test, so an empty result has to be caught before the first
        // element is read.
        return counts.empty() ? 0 : counts[0].image_count;
    }

    fs::path lrcat_;
    edit::TrainingCountRoots roots_;
    base::Uuid style_ = base::Uuid::new_v4();
};

TEST_F(TrainingCountTest, CountsTheIndexAloneWithoutAStyle) {
    // Image 5 has no file: four images pass the base condition.
    EXPECT_EQ(count(selection(std::nullopt, std::nullopt), std::nullopt), 4u);
    // Folder 2 holds images 4 and 5, and only image 4 passes.
    EXPECT_EQ(count(selection(std::vector<std::int64_t>{2}, std::nullopt), std::nullopt), 1u);
    // With a collection given, the empty folder list adds nothing: images 2 and 4 make 2.
    EXPECT_EQ(
        count(selection(std::vector<std::int64_t>{}, std::vector<std::int64_t>{7}), std::nullopt),
        2u);
    // A photo in a chosen folder and a chosen collection counts once.
    EXPECT_EQ(
        count(selection(std::vector<std::int64_t>{1}, std::vector<std::int64_t>{7}), std::nullopt),
        4u);
}

TEST_F(TrainingCountTest, JoinsTheManifestsKeptPhotosWithTheNewlySelectedOnes) {
    // Recorded before any count, so that the cases for `style_` have manifest photos to join with.
    record_folder_one();
    struct Case {
        std::optional<std::vector<std::int64_t>> folders;
        std::optional<std::vector<std::int64_t>> collections;
        std::uint64_t expected;
    };
    // The parts are joined as sets of photos. In the last case folder 1 gives images 1 to 3 and
    // collection 7 gives 2 and 4; image 2 is in both, so the result is 4 and not 5. In the third
    // case only image 4 is left.
    const std::vector<Case> cases{
        // Both absent: the manifest's folder and every indexed image that passes.
        {std::nullopt, std::nullopt, 4},
        // Folder 1 kept from the manifest; with nothing newly selected the index part has no
        // folder or collection group and counts every passing image.
        {std::vector<std::int64_t>{1}, std::vector<std::int64_t>{}, 4},
        // Folder 1 withdrawn: only folder 2 from the index.
        {std::vector<std::int64_t>{2}, std::vector<std::int64_t>{}, 1},
        // Folder 1 from the manifest, collection 7 newly from the index.
        {std::vector<std::int64_t>{1}, std::vector<std::int64_t>{7}, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(count(selection(c.folders, c.collections), style_), c.expected);
    }
}

// A catalog that cannot be counted is left out (a 0 would read as an empty choice); the
// others keep their order.
TEST_F(TrainingCountTest, AMissingCatalogOrIndexIsLeftOutOfTheCounts) {
    const fs::path missing = dir_.path() / "Gone.lrcat";
    const fs::path unindexed = dir_.path() / "Unindexed.lrcat";
    // This catalog exists but has no index, while the first one has no file at all; the two are
    // left out for different reasons.
    std::ofstream(unindexed) << "catalog";
    const auto counts = count_training_data(
        {edit::TrainingDataSelection{checked(missing), std::nullopt, std::nullopt, {}},
         selection(std::nullopt, std::nullopt),
         edit::TrainingDataSelection{checked(unindexed), std::nullopt, std::nullopt, {}}},
        roots_, style_);
    // Only the middle selection remains. Nothing is recorded for this style in this test, so its 4
    // come from the index alone.
    EXPECT_THAT(counts, ElementsAre(edit::CatalogImageCount{lrcat_.native(), 4}));
}

TEST_F(JobsTest, BulkFetchesRunTenAtATimeAndKeepCompletionOrder) {
    std::vector<fs::path> paths;
    // These paths need not exist, as the fetch below uses nothing but their names.
    for (int i = 0; i < 25; ++i) paths.push_back("/catalogs/" + std::to_string(i) + ".lrcat");
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    auto fetch = [&](fs::path path) -> boost::asio::awaitable<std::string> {
        const int now = ++running;
        int seen = most.load();
        // Raises the maximum without a lock. When the exchange fails it reloads `seen`: with now =
        // 6 and a stored 4 that another thread has just made 5, the loop sees 5 and tries again.
        // It ends once 6 is stored or a value at least as high is found.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // The first catalog is the slowest.
        const auto delay =
            path.stem() == "0" ? std::chrono::milliseconds(40) : std::chrono::milliseconds(2);
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
        co_await timer.async_wait(boost::asio::use_awaitable);
        --running;
        co_return path.stem().native();
    };
    auto lost = [](const fs::path&) { return std::string("lost"); };
    const auto results =
        run_on(ioc_, edit::run_bulk_catalog_fetch<std::string>(paths, fetch, lost));
    ASSERT_EQ(results.size(), 25u);
    EXPECT_LE(most.load(), 10);
    // The bound above would also hold for fetches run one by one; equality shows that ten really
    // are under way together.
    EXPECT_EQ(most.load(), 10);
    // Catalog 0 starts among the first but takes 40 ms against 2 for the others, so it would be in
    // front only if results were put back into input order.
    EXPECT_NE(results.front(), "0");
    // Each fetch returns its own number, so 25 different strings show that no catalog was reported
    // twice.
    EXPECT_EQ(std::set<std::string>(results.begin(), results.end()).size(), 25u);
    EXPECT_TRUE(run_on(ioc_, edit::run_bulk_catalog_fetch<std::string>({}, fetch, lost)).empty());
}

TEST_F(JobsTest, TheThumbnailStreamKeepsItsLimitAndYieldsEverySource) {
    std::vector<edit::LrcatThumbnailSource> sources(5);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // The number in the file name is the only thing that tells the sources apart; the renderer
        // picks its failing one by it.
        sources[i].source_file.file_path = "/photos/" + std::to_string(i) + ".CR3";
    }
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    edit::ThumbnailRenderer render =
        [&](const edit::LrcatThumbnailSource& source,
            std::uint32_t size) -> boost::asio::awaitable<base::Result<edit::EncodedThumbnail>> {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(2));
        co_await timer.async_wait(boost::asio::use_awaitable);
        // Counted down before the failure is returned, so a failed render does not stay in the
        // running total.
        --running;
        if (source.source_file.file_path.stem() == "3") co_return base::Error("no preview");
        co_return edit::EncodedThumbnail(size, 1);
    };
    // The list is taken by value, so it lives in the coroutine's own frame until the stream is
    // built from it.
    auto drain = [&](std::vector<edit::LrcatThumbnailSource> list)
        -> boost::asio::awaitable<std::vector<base::Result<edit::EncodedThumbnail>>> {
        // 16 is the size handed to the renderer, and 2 is the number of renders allowed at once.
        edit::StyleThumbnailStream stream(std::move(list), render, 16, 2);
        std::vector<base::Result<edit::EncodedThumbnail>> out;
        for (;;) {
            auto next = co_await stream.next();
            // This tests whether the stream has another item, not whether the render succeeded. A
            // failed render is an item like any other, so it lands in `out` and the loop goes on.
            if (!next) break;
            out.push_back(std::move(*next));
        }
        co_return out;
    };
    const auto results = run_on(ioc_, drain(sources));
    ASSERT_EQ(results.size(), 5u);
    // Equality shows both that the limit of 2 is kept and that it is used.
    EXPECT_EQ(most.load(), 2);
    const auto failed =
        std::count_if(results.begin(), results.end(), [](const auto& r) { return !r.ok(); });
    // Source 3 alone fails, and the five results show that its error neither ended the stream nor
    // was dropped.
    EXPECT_EQ(failed, 1);
    // With no sources the first next() already reports the end, so nothing hangs waiting for a
    // render.
    EXPECT_TRUE(run_on(ioc_, drain({})).empty());
}

}  // namespace
}  // namespace tavo::engine::operators
