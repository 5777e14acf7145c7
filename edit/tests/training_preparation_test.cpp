// A style's cloud project set-up and the whole training-data preparation, against an
// in-process cloud service that records its operations in order, with real catalog indexes
// and a real manifest.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "cloud/tests/training_cloud_fake.hpp"
#include "edit/tests/style_test_support.hpp"
#include "edit/tests/training_fixture.hpp"
#include "edit/training/preparation.hpp"
#include "edit/training/project_setup.hpp"

namespace tavo::edit::training {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using cloud::testing::RecordingCloud;
using style::style_testing::run_sync;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::training_request;

// Describes files without creating them: image ids run from 1 to `count`, and each file gets a
// fresh image_uuid so that the files can be told apart by asset id.
std::vector<TrainingFile> training_files(std::size_t count) {
    std::vector<TrainingFile> files;
    for (std::size_t i = 0; i < count; ++i) {
        TrainingFile file;
        file.lrcat_path = "/Catalogs/Main.lrcat";
        file.source.image_id = static_cast<std::int64_t>(i + 1);
        file.source.image_uuid = base::Uuid::new_v4();
        file.source.file_path = "/Photos/IMG_" + std::to_string(i + 1) + ".CR3";
        files.push_back(std::move(file));
    }
    return files;
}

cloud::Preset style_project() {
    cloud::Preset project;
    project.id = base::Uuid::new_v4();
    project.version_id = base::Uuid::new_v4();
    project.name = "Warm weddings";
    // Starts as Correction, so a test that asks for Full can see that the type was really changed.
    project.select_info = cloud::PresetSelectInfo{cloud::TrainingType::Correction, std::nullopt};
    return project;
}

// The result is the overlap by asset id, so an empty list on either side gives an empty set.
TEST(ExistingAssets, AreTheTrainingFilesTheLocationAlreadyHolds) {
    const auto files = training_files(3);
    auto stored = [](const TrainingFile& file) {
        cloud::Asset asset;
        asset.id = file.asset_id();
        return asset;
    };
    cloud::Asset elsewhere;
    elsewhere.id = base::Uuid::new_v4();
    EXPECT_TRUE(identify_existing_assets(files, {}).empty());
    EXPECT_TRUE(identify_existing_assets({}, {stored(files[0])}).empty());
    // A file listed twice is found once.
    auto twice = files;
    twice.push_back(files[1]);
    // `elsewhere` belongs to no training file and must not show up in the result, although the
    // location holds it.
    EXPECT_EQ(identify_existing_assets(twice, {stored(files[1]), elsewhere}),
              std::unordered_set<base::Uuid>{files[1].asset_id()});
    // Everything stored: the caller uploads nothing.
    EXPECT_EQ(identify_existing_assets(
                  files, {stored(files[0]), stored(files[1]), stored(files[2]), elsewhere}),
              (std::unordered_set<base::Uuid>{files[0].asset_id(), files[1].asset_id(),
                                              files[2].asset_id()}));
}

class ProjectSetup : public ::testing::Test {
  protected:
    // Runs the whole set-up to its end before returning. The project id is read from `cloud_` at
    // the call, so a test that swaps in a new cloud has to give it a project first.
    base::Result<CorrectionProject> set_up(std::vector<TrainingFile> files,
                                           cloud::TrainingType type = cloud::TrainingType::Full) {
        return run_sync(ioc_, prepare_correction_project(cloud_, account_, cloud_->project.id, type,
                                                         std::move(files)));
    }

    boost::asio::io_context ioc_;
    // The project is filled in while the fixture is built, so a test can call `set_up` straight
    // away.
    std::shared_ptr<RecordingCloud> cloud_ = [] {
        auto c = std::make_shared<RecordingCloud>();
        c->project = style_project();
        return c;
    }();
    base::Uuid account_ = base::Uuid::new_v4();
};

// 2500 files make three requests of 1000, 1000 and 500 assets, which is why the asset call stands
// three times in the expected order. The save source is made along the way because this cloud
// starts without one.
TEST_F(ProjectSetup, TheRequestsGoInOrderAndTheAssetsInChunksOfAThousand) {
    const auto files = training_files(2500);
    base::log::ScopedCapture capture(Level::Info);
    // Passes a copy, since the checks below compare the recorded assets with `files`.
    auto made = set_up(files);
    ASSERT_TRUE(made.ok()) << made.error().chain();
    EXPECT_THAT(cloud_->calls(),
                ElementsAre("get_account_product_id", "get_select_project", "update_select_project",
                            "get_save_sources", "create_save_device", "create_save_source",
                            "update_save_source_devices", "create_save_asset_location",
                            "update_project_asset_locations", "add_asset_location_assets",
                            "add_asset_location_assets", "add_asset_location_assets",
                            "create_project_sharelink"));
    const auto added = cloud_->added();
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[0].size(), 1000u);
    EXPECT_EQ(added[1].size(), 1000u);
    EXPECT_EQ(added[2].size(), 500u);
    // The records keep the files' order and carry the DNG type and the zero hash.
    EXPECT_EQ(added[0][0].id, files[0].asset_id());
    // The last file, index 2499, lands in the third chunk at 2499 - 2 * 1000 = 499.
    EXPECT_EQ(added[2][499].id, files[2499].asset_id());
    EXPECT_EQ(added[1][0].mimetype, "image/x-adobe-dng");
    EXPECT_EQ(added[1][0].hash, std::string(32, '0'));
    const std::string style = cloud_->project.id.to_hyphenated();
    // Five fits one line for each of the three chunks plus the two about the sharelink; a further
    // Info line in the set-up would break this count.
    EXPECT_EQ(capture->count(Level::Info), 5u);
    EXPECT_TRUE(capture->contains(Level::Info, "Adding 500 assets to style " + style));
    EXPECT_TRUE(capture->contains(Level::Info, "Creating new sharelink for style " + style));
    EXPECT_TRUE(capture->contains(
        Level::Info, "Sharelink " + cloud_->created_sharelink.to_hyphenated() + " created"));

    // The project is marked with the caller's training type, the only asset location is
    // the new one, and the result names what was made.
    const auto update = cloud_->last_update();
    // Both the recorded update and its selection block are optional, so they are checked before
    // the next line reads through them.
    ASSERT_TRUE(update && update->select_info);
    EXPECT_EQ(update->select_info->training_type, cloud::TrainingType::Full);
    EXPECT_THAT(cloud_->set_locations(), ElementsAre(cloud_->created_location));
    EXPECT_EQ(made->save_product_id, cloud_->save_id);
    EXPECT_EQ(made->asset_location_id, cloud_->created_location);
    EXPECT_EQ(made->sharelink_id, cloud_->created_sharelink);
    EXPECT_EQ(made->project.select_info->training_type, cloud::TrainingType::Full);
}

// A source is reused when name and kind both match exactly. The other cases each miss by one
// thing: the kind, the letter case, or a trailing space.
TEST_F(ProjectSetup, OnlyTheExactSaveSourceIsReused) {
    struct Case {
        std::string name;
        std::string kind;
        bool reused;
    };
    for (const auto& c :
         {Case{"Edit Dummy Source", "internal", true}, Case{"Edit Dummy Source", "external", false},
          Case{"edit dummy source", "internal", false},
          Case{"Edit Dummy Source ", "internal", false}}) {
        // A fresh cloud for each case, because the calls are recorded cumulatively and an earlier
        // case's "create_save_source" would be found again.
        cloud_ = std::make_shared<RecordingCloud>();
        cloud_->project = style_project();
        const auto existing = base::Uuid::new_v4();
        // "Photos" has the right kind but the wrong name and comes first, so taking the first
        // internal source would not pass for a match by name.
        cloud_->sources = {cloud::SourceInfo{base::Uuid::new_v4(), "Photos", "internal"},
                           cloud::SourceInfo{existing, c.name, c.kind}};
        ASSERT_TRUE(set_up({}, cloud::TrainingType::Correction).ok());
        const auto calls = cloud_->calls();
        const bool created =
            std::find(calls.begin(), calls.end(), "create_save_source") != calls.end();
        EXPECT_EQ(created, !c.reused) << c.name << "/" << c.kind;
        // The device is made together with a new source, so reusing a source skips both calls.
        EXPECT_EQ(std::find(calls.begin(), calls.end(), "create_save_device") != calls.end(),
                  !c.reused);
        // No files: no asset request, but a location and a sharelink all the same.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "add_asset_location_assets"), 0);
        EXPECT_EQ(calls.back(), "create_project_sharelink");
        EXPECT_EQ(cloud_->last_update()->select_info->training_type,
                  cloud::TrainingType::Correction);
    }
}

// Makes one cloud operation fail at a time. The last recorded call must be the failing one, which
// shows that no later step was tried. Listing the sources, making the device and linking it to the
// source share one message, because together they form the save source step.
TEST_F(ProjectSetup, EachFailureNamesItsStepAndStopsThere) {
    struct Case {
        std::string failing;
        std::string message;
    };
    for (const auto& c :
         {Case{"get_account_product_id", "Failed to get save product ID"},
          Case{"get_select_project", "Failed to get project detail"},
          Case{"update_select_project", "Failed to update project training type"},
          Case{"get_save_sources", "Failed to create save source for 'Edit'"},
          Case{"create_save_device", "Failed to create save source for 'Edit'"},
          Case{"update_save_source_devices", "Failed to create save source for 'Edit'"},
          Case{"create_save_asset_location", "Failed to create asset location"},
          Case{"update_project_asset_locations", "Failed to update project asset locations"},
          Case{"add_asset_location_assets", "Failed to add asset location assets"},
          Case{"create_project_sharelink", "Failed to create sharelink"}}) {
        cloud_ = std::make_shared<RecordingCloud>();
        cloud_->project = style_project();
        cloud_->fail = c.failing;
        // At least one file is needed here: with none, "add_asset_location_assets" is never
        // requested and its case could not fail.
        auto failed = set_up(training_files(3));
        ASSERT_FALSE(failed.ok()) << c.failing;
        EXPECT_EQ(failed.error().message(), c.message);
        // The step's message wraps the underlying error, which must stay reachable as the cause.
        ASSERT_NE(failed.error().cause(), nullptr);
        EXPECT_EQ(cloud_->calls().back(), c.failing);
    }
    // A project without a selection block is written back as it is.
    cloud_ = std::make_shared<RecordingCloud>();
    cloud_->project = style_project();
    cloud_->project.select_info.reset();
    ASSERT_TRUE(set_up({}).ok());
    // `set_up` asks for Full by default, yet no selection block is made up to carry it.
    EXPECT_FALSE(cloud_->last_update()->select_info);
}

// Runs the preparation from catalog index to upload, with a callback in place of the real upload
// that keeps the target it is given. A set `uploaded_` therefore means the preparation got as far
// as uploading, and the recording cloud shows what happened before that.
class StylePreparation : public ::testing::Test {
  protected:
    void SetUp() override {
        cloud_->project = style_project();
        // Images 1 to 3 lie in folder 10 and image 4 in folder 11, each with a file on disk. The
        // index goes below the same "derived" folder that `request` passes on; with another folder
        // the preparation would not find it.
        lrcat_ = testing::write_indexed_catalog(dir_.path(), dir_ / "derived", "main",
                                                {{1, 10}, {2, 10}, {3, 10}, {4, 11}});
    }
    StyleTrainingRequest request(std::vector<TrainingData> lrcats) const {
        return StyleTrainingRequest{account_,          style_,      cloud_->project.id,
                                    std::move(lrcats), dir_ / "ws", dir_ / "derived"};
    }
    // Runs one preparation to its end. It can be called repeatedly in a test: cloud, manifest
    // folder and `uploaded_` carry over from call to call.
    base::Result<void> prepare(std::vector<TrainingData> lrcats) {
        // The coroutine reaches `this` through the lambda object, so that object has to live while
        // the coroutine runs; as a named local it lasts until run_sync has returned.
        auto upload =
            [this](TrainingUploadTarget target) -> boost::asio::awaitable<base::Result<void>> {
            uploaded_ = std::move(target);
            co_return base::Result<void>();
        };
        return run_sync(ioc_, prepare_style_training_data(cloud_, blocking_,
                                                          request(std::move(lrcats)), upload));
    }
    // Empty both when no upload was started and when one was started with no files; a test that
    // has to tell these apart checks `uploaded_` itself.
    std::vector<std::int64_t> uploaded_ids() const {
        std::vector<std::int64_t> ids;
        if (!uploaded_) return ids;
        for (const auto& file : uploaded_->files) ids.push_back(file.source.image_id);
        return ids;
    }
    // The index fixture gives image n the uuid text "UUID-n", so this yields the asset id of that
    // image's training file without reading the manifest.
    static base::Uuid asset_of(std::int64_t image) {
        return rurerizivo::lrcat_query::image_uuid_from_text("UUID-" + std::to_string(image));
    }
    // Adds a location to the project in the fake cloud, holding the assets of the given images.
    // The images need not be in the catalog, and an empty list makes a location without assets.
    // The returned id lets a test make this location's listing fail.
    cloud::AssetLocationInfo location(std::vector<std::int64_t> images) {
        cloud::AssetLocationInfo info;
        info.id = base::Uuid::new_v4();
        for (const auto image : images) {
            cloud::Asset asset;
            asset.id = asset_of(image);
            cloud_->location_assets[info.id].push_back(asset);
        }
        cloud_->project_locations.push_back(info);
        return info;
    }

    base::testing::TempDir dir_{"style-preparation"};
    boost::asio::io_context ioc_;
    std::shared_ptr<base::BlockingPool> blocking_ = std::make_shared<base::BlockingPool>("prep", 4);
    std::shared_ptr<RecordingCloud> cloud_ = std::make_shared<RecordingCloud>();
    base::Uuid account_ = base::Uuid::new_v4();
    base::Uuid style_ = base::Uuid::new_v4();
    fs::path lrcat_;
    // Not cleared by `prepare`, so a test that calls it twice resets this in between to see what
    // the second call did.
    std::optional<TrainingUploadTarget> uploaded_;
};

TEST_F(StylePreparation, AFreshStyleRegistersAndUploadsEveryFile) {
    base::log::ScopedCapture capture(Level::Info);
    // Folder 10 gives three images and folder 11 one, hence the four files counted in the checks
    // below.
    ASSERT_TRUE(prepare({training_request(lrcat_, {10, 11})}).ok());
    EXPECT_THAT(uploaded_ids(), ElementsAre(1, 2, 3, 4));
    const std::string style = style_.to_hyphenated();
    EXPECT_TRUE(
        capture->contains(Level::Info, "Preparing training data DNG files for style " + style));
    EXPECT_TRUE(capture->contains(Level::Info, "Training proposed on 4 files"));
    EXPECT_TRUE(capture->contains(Level::Info, "Fetching assets for 0 asset locations"));
    EXPECT_TRUE(capture->contains(Level::Info,
                                  "Skipping 0 of 4 training data for upload to style " + style));
    EXPECT_TRUE(fs::exists(training_assets_manifest_path(dir_ / "ws", style_)));
    // Four files fit into one chunk, so there is a single request.
    ASSERT_EQ(cloud_->added().size(), 1u);
    EXPECT_EQ(cloud_->added()[0].size(), 4u);
    EXPECT_EQ(uploaded_->project.sharelink_id, cloud_->created_sharelink);
    // `required` was left unset, and the status then asks for all four assets.
    EXPECT_EQ(uploaded_->status.required_assets.size(), 4u);
    // The existing locations are listed before anything is changed, and the sharelink's status is
    // asked for last, once the assets are registered, since it decides which files are uploaded.
    EXPECT_EQ(cloud_->calls().front(), "get_project_asset_locations");
    EXPECT_EQ(cloud_->calls().back(), "get_project_sharelink_status");
}

TEST_F(StylePreparation, FilesTheCloudHoldsOrDoesNotRequireAreLeftOut) {
    // Asset 99 matches no image of the catalog. It counts among the 3 assets found (1, 99 and 2)
    // but not among the 2 files skipped (1 and 2), which leaves 3 and 4 to register.
    location({1, 99});
    location({2});
    // Of the two files left, the service still wants only image 4 (and one it never had).
    cloud_->required = std::vector<base::Uuid>{asset_of(4), base::Uuid::new_v4()};
    base::log::ScopedCapture capture(Level::Info);
    ASSERT_TRUE(prepare({training_request(lrcat_, {10, 11})}).ok());
    EXPECT_TRUE(capture->contains(Level::Info, "Found 3 existing asset location assets for style"));
    EXPECT_TRUE(
        capture->contains(Level::Info, "Skipping 2 of 4 training data for upload to style"));
    ASSERT_EQ(cloud_->added().size(), 1u);
    std::vector<base::Uuid> registered;
    const auto added = cloud_->added();
    for (const auto& asset : added[0]) registered.push_back(asset.id);
    // Registration comes before the service's wishes are known, so image 3 is registered although
    // it is not uploaded.
    EXPECT_THAT(registered, ElementsAre(asset_of(3), asset_of(4)));
    EXPECT_THAT(uploaded_ids(), ElementsAre(4));

    // Everything already there: the set-up still runs, with nothing to add.
    uploaded_.reset();
    // Adds to the two locations above, so that all four images are now held by the cloud.
    location({3, 4});
    cloud_->required = std::vector<base::Uuid>{};
    ASSERT_TRUE(prepare({training_request(lrcat_, {10, 11})}).ok());
    // Still the one request of the first call: the cloud's record was not replaced, so a second
    // request would make this 2.
    EXPECT_EQ(cloud_->added().size(), 1u);
    // The upload callback is called even with no files to send, so it has to cope with an empty
    // list.
    EXPECT_TRUE(uploaded_);
    EXPECT_TRUE(uploaded_ids().empty());
    EXPECT_EQ(cloud_->calls().back(), "get_project_sharelink_status");
}

TEST_F(StylePreparation, FailuresEndThePreparationBeforeAnyUpload) {
    location({1});
    const auto broken = location({2});
    location({3});
    // The failing location is the second of three, so one refused listing ends the preparation
    // even though its neighbours can be read.
    cloud_->failing_locations.insert(broken.id);
    auto failed = prepare({training_request(lrcat_, {10})});
    ASSERT_FALSE(failed.ok());
    // Compares the whole chain, outermost step first, so rewording the message of any layer breaks
    // this check.
    EXPECT_EQ(failed.error().chain(),
              "Failed to reconcile training data with style assets: Failed to fetch style location "
              "assets: Failed to list asset location assets: location listing refused");
    EXPECT_FALSE(uploaded_);

    // Lifts the first failure, so that the next error can come from listing the project's
    // locations and not from their assets.
    cloud_->failing_locations.clear();
    cloud_->fail = "get_project_asset_locations";
    failed = prepare({training_request(lrcat_, {10})});
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().chain(), HasSubstr("Failed to list project asset locations"));

    // A manifest that cannot be made.
    cloud_->fail.reset();
    fs::create_directories(dir_ / "ws");
    // Clears whatever the calls above left at this path; a plain file then takes the folder's
    // place, and the manifest's folder can no longer be made below it.
    fs::remove_all(dir_ / "ws" / "style-assets");
    std::ofstream(dir_ / "ws" / "style-assets") << "x";
    failed = prepare({training_request(lrcat_, {10})});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Failed to collect training data to be added to style");
    EXPECT_THAT(failed.error().chain(), HasSubstr("Failed to build training assets manifest: "
                                                  "Failed to get current training dataset"));
    // `uploaded_` is never reset in this test, so this also covers the second call.
    EXPECT_FALSE(uploaded_);
}

TEST_F(StylePreparation, AtMostTenAssetListingsAtOnce) {
    // 25 locations are more than two full rounds of ten, so the limit has to hold while finished
    // listings are replaced by new ones.
    for (int i = 0; i < 25; ++i) location({});
    // Keeps each listing open for a moment; answered at once, they might never overlap and the
    // peak would stay below ten.
    cloud_->listing_delay = std::chrono::milliseconds(5);
    ASSERT_TRUE(prepare({training_request(lrcat_, {10})}).ok());
    // Checks for exactly ten, so listing one after another fails the test just as exceeding the
    // limit does.
    EXPECT_EQ(cloud_->most_listings_at_once(), 10);
    EXPECT_THAT(uploaded_ids(), ElementsAre(1, 2, 3));
}

}  // namespace
}  // namespace tavo::edit::training
