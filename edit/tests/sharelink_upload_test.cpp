// Uploading a style's prepared files to its sharelink: the first pass with its progress
// reports, the waiting phases on a counted clock, the retry passes, and what a failed
// corrections upload takes back from the cloud.

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "cloud/tests/training_cloud_fake.hpp"
#include "edit/tests/style_test_support.hpp"
#include "edit/training/sharelink_upload.hpp"

namespace tavo::edit::training {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using cloud::testing::RecordingCloud;
using std::chrono::seconds;
using style::style_testing::run_sync;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives upload_assets_to_sharelink with three small files on disk, a recording cloud, and
// callbacks that stand in for the single upload, the report and the sleep. A test first scripts
// what the cloud still requires and which files fail, then starts the job and compares the
// recorded uploads, reports, pauses and cloud calls with the expected schedule. The upload
// alternates between passes and waiting phases: a look at the sharelink status, an upload pass,
// then pauses with a look after each. Because the sleep returns at once, minutes of waiting cost
// no time and the recorded durations become the evidence.
class SharelinkUploadTest : public ::testing::Test {
  protected:
    SharelinkUploadTest() {
        cloud_->project.id = style_;
        for (int i = 0; i < 3; ++i) {
            const auto id = base::Uuid::new_v4();
            // The file's stem is the asset id in hyphenated form. uploads() reads the id back from
            // the request path, so uploaded_ and failing_ are keyed by that text, and a different
            // file name would break both lookups.
            const fs::path file = dir_.path() / (id.to_hyphenated() + ".dng");
            // The temporary stream closes at the end of the statement, so the content is flushed
            // before the job can open the file.
            std::ofstream(file) << "dng";
            assets_.push_back(LocalAssetPath{file.native(), id});
            ids_.push_back(id);
        }
        target_.project.id = style_;
        target_.sharelink_id = base::Uuid::new_v4();
        target_.asset_location_id = base::Uuid::new_v4();
        // The registered assets carry the same ids in the same order as the files, which lets a
        // test compare what the cloud was told to remove with ids_ by position.
        for (const auto& id : ids_) {
            cloud::Asset asset;
            asset.id = id;
            target_.registered_assets.push_back(asset);
        }
    }

    // Counts the uploads per file; the files named in `failing` fail every attempt.
    SingleAssetUpload uploads() {
        return
            [this](
                const AssetUploadRequest& request) -> boost::asio::awaitable<base::Result<void>> {
                // The lock is held for the whole body, which is possible because the body never
                // awaits anything and so cannot be suspended while holding it.
                std::lock_guard lock(mu_);
                // Counted before the failure check, so a refused attempt counts as well.
                ++uploaded_[request.path.stem().native()];
                if (failing_.contains(request.path.stem().native())) {
                    co_return base::Error("PUT refused");
                }
                co_return base::Result<void>();
            };
    }

    // Builds a new job from the fixture's state on each call, so the cloud's script and failing_
    // have to be filled in before it.
    base::Result<void> run(bool corrections = false) {
        SharelinkUpload job;
        job.cloud = cloud_;
        job.target = target_;
        job.style_id = style_;
        job.assets = assets_;
        job.corrections = corrections;
        job.upload = uploads();
        // Keeps the pass size and the outcome of each report in the order they arrive; which
        // request it was is dropped.
        job.report = [this](std::size_t pass_size, const base::Result<AssetUploadRequest>& r) {
            reports_.emplace_back(pass_size, r.ok());
        };
        // Records the pause and completes at once. The whole wait of a test is therefore readable
        // from slept_, in order.
        job.timing.sleep = [this](seconds duration) -> boost::asio::awaitable<void> {
            slept_.push_back(duration);
            co_return;
        };
        return run_sync(ioc_, upload_assets_to_sharelink(std::move(job)));
    }

    // Reduces the call log to the status looks, so a test can count them whatever other calls the
    // cloud received.
    std::vector<std::string> status_calls() const {
        std::vector<std::string> calls;
        for (const auto& call : cloud_->calls()) {
            if (call == "get_project_sharelink_status") calls.push_back(call);
        }
        return calls;
    }

    boost::asio::io_context ioc_;
    base::testing::TempDir dir_;
    base::Uuid style_ = base::Uuid::new_v4();
    std::shared_ptr<RecordingCloud> cloud_ = std::make_shared<RecordingCloud>();
    CorrectionProject target_;
    std::vector<LocalAssetPath> assets_;
    std::vector<base::Uuid> ids_;
    std::mutex mu_;
    // Reading with operator[] gives 0 for a file that was never uploaded, so a missing upload
    // shows as a wrong count.
    std::map<std::string, int> uploaded_;
    std::set<std::string> failing_;
    std::vector<std::pair<std::size_t, bool>> reports_;
    std::vector<seconds> slept_;
};

TEST_F(SharelinkUploadTest, EndsAtTheFirstLookThatFindsNothingRequired) {
    // The first answer requires the three files and the second none. The run is then: look, upload
    // three, pause 15 s, look again, finish, which gives one pause and two status calls.
    cloud_->status_script = {ids_, {}};
    base::log::ScopedCapture capture(Level::Info);
    const auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(uploaded_.size(), 3u);
    EXPECT_THAT(slept_, ElementsAre(seconds(15)));
    EXPECT_EQ(status_calls().size(), 2u);
    const std::string style = style_.to_hyphenated();
    EXPECT_TRUE(capture->contains(Level::Info, "Checking required assets for style " + style +
                                                   " (attempt 1): 0 assets required"));
    EXPECT_TRUE(capture->contains(Level::Info, "All assets have been uploaded for " + style));
    // Every first-pass upload is reported with the pass size.
    EXPECT_THAT(reports_, ElementsAre(std::pair<std::size_t, bool>{3, true},
                                      std::pair<std::size_t, bool>{3, true},
                                      std::pair<std::size_t, bool>{3, true}));
}

TEST_F(SharelinkUploadTest, WhatStaysRequiredIsUploadedAgainTwiceThenTheUploadFails) {
    // The first answer asks for all three; every later one keeps asking for the first.
    cloud_->status_script = {ids_};
    // Takes over once the script's single answer is used up, so no later look ever finds the list
    // empty and the retries run out.
    cloud_->required = std::vector<base::Uuid>{ids_[0]};
    base::log::ScopedCapture capture(Level::Info);
    const auto result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().chain(), HasSubstr("Failed to upload assets to sharelink"));
    EXPECT_THAT(result.error().chain(),
                HasSubstr("Upload process failed: files failed to upload after retry"));
    // Three waiting phases of 15 s and four 120 s pauses: 495 s each.
    std::vector<seconds> phase{seconds(15), seconds(120), seconds(120), seconds(120), seconds(120)};
    std::vector<seconds> expected;
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), phase.begin(), phase.end());
    EXPECT_EQ(slept_, expected);
    // One look comes before the first pass, then one after each pause: 1 + 3 * 5 = 16.
    EXPECT_EQ(status_calls().size(), 1u + 3u * 5u);
    // The first pass and two retries of the one missing asset.
    EXPECT_EQ(uploaded_[ids_[0].to_hyphenated()], 3);
    // A retry pass uploads what the last look still required, so a file the cloud has stopped
    // asking for is sent once.
    EXPECT_EQ(uploaded_[ids_[1].to_hyphenated()], 1);
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "Failed to complete training data upload after retry: 3 files in "
                                  "total, 1 files failed"));
    EXPECT_TRUE(capture->contains(Level::Warn, "Timed out while waiting for upload for style " +
                                                   style_.to_hyphenated() +
                                                   " to complete after 5 attempts"));
    // Training mode takes nothing back.
    EXPECT_THAT(cloud_->calls(), Not(Contains("delete_project_sharelink")));
}

TEST_F(SharelinkUploadTest, AFirstPassFailureEndsTheUploadWithoutWaiting) {
    cloud_->status_script = {ids_};
    // One refusal does not cut the pass short: the other two files are still tried, which is why
    // three reports are expected below.
    failing_.insert(ids_[1].to_hyphenated());
    base::log::ScopedCapture capture(Level::Warn);
    const auto result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().chain(),
                HasSubstr("Training data upload failed during initial attempt"));
    // The chain holds two texts: the outer one names the stage that failed, this inner one the
    // reason.
    EXPECT_THAT(result.error().chain(),
                HasSubstr("Training data upload failed, not all upload requests were successful"));
    EXPECT_TRUE(capture->contains(Level::Warn, "Training data upload failed for 1 assets"));
    EXPECT_TRUE(slept_.empty());
    // A failed asset counts in the reports but only successes are counted by the reporter.
    EXPECT_EQ(reports_.size(), 3u);
}

TEST_F(SharelinkUploadTest, ARetryPassThatFailsEndsTheUpload) {
    cloud_->status_script = {ids_};
    // After the first pass this asset stays required through the waiting phase, so the retry pass
    // consists of it alone and begins with the fourth upload attempt.
    cloud_->required = std::vector<base::Uuid>{ids_[2]};
    int attempts = 0;
    // Built by hand instead of through run(), because the outcome has to depend on the attempt
    // number. A name in failing_ would already fail in the first pass and the retry would never be
    // reached.
    SharelinkUpload job;
    job.cloud = cloud_;
    job.target = target_;
    job.style_id = style_;
    job.assets = assets_;
    job.upload =
        [&attempts](const AssetUploadRequest&) -> boost::asio::awaitable<base::Result<void>> {
        // The three first-pass uploads succeed, the retry's attempts all fail.
        if (++attempts <= 3) co_return base::Result<void>();
        co_return base::Error("PUT refused");
    };
    job.timing.sleep = [](seconds) -> boost::asio::awaitable<void> { co_return; };
    const auto result = run_sync(ioc_, upload_assets_to_sharelink(std::move(job)));
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().chain(), HasSubstr("Training data upload failed during retry"));
}

TEST_F(SharelinkUploadTest, AFailedCorrectionsUploadTakesBackOnlyWhatItRegistered) {
    // The look before the first pass is the call that fails, so the job ends with no file
    // uploaded, yet the registered assets still have to be taken back.
    cloud_->fail = "get_project_sharelink_status";
    base::log::ScopedCapture capture(Level::Warn);
    const auto result = run(/*corrections=*/true);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().chain(),
                HasSubstr("Failed to get sharelink status to perform upload"));
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "corrections asset upload failed, removing assets from style"));
    // The order is exact: the sharelink goes first, then its assets, then the location that held
    // them. ElementsAre also rules out any further call.
    EXPECT_THAT(cloud_->calls(),
                ElementsAre("get_project_sharelink_status", "delete_project_sharelink",
                            "remove_asset_location_assets", "delete_asset_location"));
    // The save product's other assets are never listed, so they cannot be removed.
    ASSERT_EQ(cloud_->removed_assets().size(), 3u);
    // The removal follows the order of registered_assets, which the constructor filled from ids_.
    EXPECT_EQ(cloud_->removed_assets()[0].id, ids_[0]);
}

TEST_F(SharelinkUploadTest, RemovalStepsThatFailAreIgnored) {
    cloud_->status_script = {ids_};
    failing_.insert(ids_[0].to_hyphenated());
    // This is the first of the removal steps. Seeing delete_asset_location, the last one, in the
    // log shows that the steps after a failed one still run.
    cloud_->fail = "delete_project_sharelink";
    const auto result = run(/*corrections=*/true);
    ASSERT_FALSE(result.ok());
    // The caller gets the error of the upload itself; the failed removal does not replace it.
    EXPECT_THAT(result.error().chain(),
                HasSubstr("Training data upload failed during initial attempt"));
    EXPECT_THAT(cloud_->calls(), Contains("delete_asset_location"));
}

}  // namespace
}  // namespace tavo::edit::training
