// Uploading a style's required training assets: retries per asset, the missing local file,
// the bound on uploads at once, and the real single upload to a loopback object store.

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/tests/style_cloud_fixture.hpp"
#include "edit/tests/style_test_support.hpp"
#include "edit/training/upload.hpp"

namespace tavo::edit::training {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using style::style_testing::run_sync;

// The URL follows from the id alone, so calling this again with the same id gives the location a
// result should carry.
cloud::SharelinkRequiredAsset required_asset(const base::Uuid& id) {
    cloud::SharelinkRequiredAsset asset;
    asset.asset_id = id;
    asset.upload_url = boost::urls::url("https://uploads.example/" + id.to_hyphenated());
    return asset;
}

// A single upload that fails each asset's first `failures` attempts, counting attempts and
// the uploads running at once.
struct ScriptedUploads {
    // A name without an entry never fails. With 3 here, attempts 1 to 3 are refused and attempt 4
    // succeeds.
    std::map<std::string, int> failures;  // by file name
    std::chrono::milliseconds delay{0};
    std::mutex mu;
    std::map<std::string, int> attempts;
    std::atomic<int> running{0};
    std::atomic<int> most{0};

    // The returned function keeps a pointer to this object, so the object has to outlive the
    // uploads that are run with it.
    SingleAssetUpload upload() {
        return [this](const AssetUploadRequest& request)
                   -> boost::asio::awaitable<base::Result<void>> {
            // The name is copied out before the first suspension, so nothing after the wait
            // depends on the request reference.
            const std::string name = request.path.filename().native();
            int attempt = 0;
            {
                // The lock covers just the count and is released before the coroutine can suspend;
                // a mutex held across co_await could block the thread that has to resume it.
                std::lock_guard lock(mu);
                attempt = ++attempts[name];
            }
            const int now = ++running;
            int seen = most.load();
            // Raises the highest count seen without a lock. A failed exchange reloads seen, so the
            // loop ends once this upload has stored its count or another has stored one at least
            // as high.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            if (delay.count() > 0) {
                // The wait suspends this upload and lets others start, which is what makes them
                // overlap. With no delay the upload runs through without suspending.
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            // Counted down before the outcome is decided, so refused and accepted attempts both
            // leave the count right.
            --running;
            const auto found = failures.find(name);
            if (found != failures.end() && attempt <= found->second) {
                co_return base::Error::format("refused attempt {}", attempt);
            }
            co_return base::Result<void>();
        };
    }
};

class TrainingUpload : public ::testing::Test {
  protected:
    // Each run gets its own copy of local_, so a change to the map counts from the next run on.
    // The io_context is driven until the uploads are finished.
    std::vector<base::Result<AssetUploadRequest>> run(
        std::vector<cloud::SharelinkRequiredAsset> required, SingleAssetUpload upload) {
        return run_sync(ioc_, upload_training_assets(std::move(required),
                                                     std::make_shared<const LocalAssets>(local_),
                                                     std::move(upload)));
    }
    // No file is written under /training: the scripted upload looks at the name alone, so these
    // tests need no disk.
    base::Uuid add_local(const std::string& name) {
        const auto id = base::Uuid::new_v4();
        local_[id] = LocalAssetInfo{fs::path("/training") / name};
        return id;
    }

    boost::asio::io_context ioc_;
    LocalAssets local_;
};

// The cases lie on both sides of the limit: three failures still leave a fourth attempt that
// succeeds, while four use up every attempt.
TEST_F(TrainingUpload, EachAssetIsTriedFourTimesAtMost) {
    struct Case {
        int failures;
        bool succeeds;
    };
    for (const Case c :
         {Case{0, true}, Case{1, true}, Case{3, true}, Case{4, false}, Case{9, false}}) {
        // Drops the asset of the case before, so the map holds just this one.
        local_.clear();
        const auto id = add_local("a.dng");
        ScriptedUploads uploads;
        uploads.failures["a.dng"] = c.failures;
        // Made anew for each case, so the warnings counted below belong to this case's run.
        base::log::ScopedCapture capture(Level::Warn);
        const auto results = run({required_asset(id)}, uploads.upload());
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].ok(), c.succeeds) << c.failures;
        // A warning goes with each failure that is followed by a retry. Nine scripted failures
        // give 3 warnings and 4 attempts, because the fourth failure ends the asset and is
        // reported in its result instead.
        const int warnings = std::min(c.failures, 3);
        EXPECT_EQ(capture->count(Level::Warn), static_cast<std::size_t>(warnings)) << c.failures;
        EXPECT_EQ(uploads.attempts["a.dng"], std::min(c.failures + 1, 4)) << c.failures;
        if (c.succeeds) {
            EXPECT_EQ(results[0]->path, "/training/a.dng");
            EXPECT_EQ(results[0]->upload_url, required_asset(id).upload_url);
        } else {
            // The count named is the retries, and the last upload error is not in it.
            EXPECT_EQ(results[0].error().chain(), "Failed to upload asset after 3 attempts");
        }
        // Both numbers count from 1 and agree: the warning for attempt 2 carries the error of the
        // second call.
        for (int attempt = 1; attempt <= warnings; ++attempt) {
            EXPECT_TRUE(capture->contains(
                Level::Warn, fmt::format("Failed to upload asset '/training/a.dng' on attempt {}: "
                                         "refused attempt {}",
                                         attempt, attempt)));
        }
    }
}

TEST_F(TrainingUpload, AnAssetWithoutItsLocalFileFailsAtOnce) {
    const auto here = add_local("here.dng");
    ScriptedUploads uploads;
    const auto results =
        run({required_asset(base::Uuid::new_v4()), required_asset(here)}, uploads.upload());
    ASSERT_EQ(results.size(), 2u);
    std::size_t failed = 0;
    // Counts failures instead of looking at a fixed index, so the test does not depend on the
    // order of the results.
    for (const auto& r : results) {
        if (r.ok()) continue;
        ++failed;
        EXPECT_EQ(r.error().message(), "Failed to get local asset info for require asset");
    }
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(uploads.attempts.size(), 1u);  // only the asset that has a file was sent

    // Nothing required is no error: the result is simply empty.
    EXPECT_TRUE(run({}, uploads.upload()).empty());
}

TEST_F(TrainingUpload, NoMoreThanTwentyUploadsAtOnce) {
    std::vector<cloud::SharelinkRequiredAsset> required;
    ScriptedUploads uploads;
    for (int i = 0; i < 50; ++i) {
        const std::string name = std::to_string(i) + ".dng";
        required.push_back(required_asset(add_local(name)));
        // Applies to 8 of the 50 files: 0, 7, 14 and so on up to 49.
        if (i % 7 == 0) uploads.failures[name] = 1;  // a retry keeps its slot
    }
    uploads.delay = std::chrono::milliseconds(5);
    const auto results = run(required, uploads.upload());
    EXPECT_EQ(results.size(), 50u);
    for (const auto& r : results) EXPECT_TRUE(r.ok());
    // Exactly 20, not merely at most 20: a lower number would mean that the uploads do not use the
    // slots they have.
    EXPECT_EQ(uploads.most.load(), 20);
}

TEST_F(TrainingUpload, TheRealUploadStreamsTheFileToItsLocation) {
    cloud::testing::FakeCloud fake;
    fake.act_as_object_store();
    base::testing::TempDir dir{"training-upload"};
    const fs::path file = dir / "asset.dng";
    const std::string bytes(250'000, 'd');  // more than one chunk
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the upload opens the file.
    std::ofstream(file, std::ios::binary) << bytes;
    const auto id = base::Uuid::new_v4();
    local_[id] = LocalAssetInfo{file};
    cloud::SharelinkRequiredAsset asset;
    asset.asset_id = id;
    // The path after the host is the key under which the object store is asked for the bytes
    // later.
    asset.upload_url = boost::urls::url(fake.base_url() + "/bucket/" + id.to_hyphenated());

    auto blocking = std::make_shared<base::BlockingPool>("upload-test", 4);
    const auto upload =
        cloud_asset_upload(style::style_testing::client_of(fake), blocking, ioc_.get_executor());
    // The upload function is passed by value, so the same one serves the second run below.
    const auto results = run({asset}, upload);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].ok()) << results[0].error().chain();
    EXPECT_EQ(fake.object("/bucket/" + id.to_hyphenated()), bytes);
    const auto put = fake.last();
    ASSERT_TRUE(put);
    EXPECT_EQ(put->header("content-type"), "image/x-adobe-dng");

    // A file that is not there fails each attempt, and then the asset.
    local_[id] = LocalAssetInfo{dir / "gone.dng"};
    base::log::ScopedCapture capture(Level::Warn);
    const auto gone = run({asset}, upload);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_FALSE(gone[0].ok());
    // The asset's own error names just the number of attempts, so the cause has to be looked for
    // in the warnings.
    EXPECT_TRUE(capture->contains(Level::Warn, "Failed to open asset file"));
}

}  // namespace
}  // namespace tavo::edit::training
