/*
 * Uploads the files a sharelink requires and then keeps asking the service until it requires none.
 * After the first upload, waiting phases alternate with retry passes that send just the files
 * still listed, up to a fixed number of retries. The job sits in the outermost coroutine's frame
 * and the helpers borrow it by reference, while the map from image id to local file is shared
 * read-only by the passes. A stop request cuts waits short and turns the result into a
 * cancellation. If a corrections upload fails, its registrations are taken back before the error
 * is returned.
 */
#include "edit/training/sharelink_upload.hpp"

#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "edit/training/manifest.hpp"

namespace tavo::edit::training {
namespace {

using base::Error;
using base::Result;
using Required = std::vector<cloud::SharelinkRequiredAsset>;

boost::asio::awaitable<void> sleep_for(const SharelinkUploadTiming& timing,
                                       std::chrono::seconds duration) {
    // A sleep function in the timing takes the place of the real timer.
    if (timing.sleep) {
        co_await timing.sleep(duration);
        co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    // A timer cancelled because the other side of the race finished first reports into ec instead
    // of throwing. The code is not read, as wait_for looks at the stop token itself.
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// Waits the duration, or less when the upload is stopped meanwhile.
boost::asio::awaitable<Result<void>> wait_for(const SharelinkUpload& job,
                                              std::chrono::seconds duration) {
    using boost::asio::experimental::awaitable_operators::operator||;
    // Tested before the race so that a stop already requested starts no timer, and again after it
    // because the race's own result is discarded.
    if (job.stop.stop_requested()) co_return Error(kUploadCancelled);
    (void)co_await (sleep_for(job.timing, duration) || base::async_wait(job.stop));
    if (job.stop.stop_requested()) co_return Error(kUploadCancelled);
    co_return Result<void>();
}

std::size_t failures_of(const std::vector<Result<AssetUploadRequest>>& results) {
    std::size_t failed = 0;
    for (const auto& result : results) {
        if (!result.ok()) ++failed;
    }
    return failed;
}

// One waiting phase: the required assets after the last look, empty once nothing is
// required.
boost::asio::awaitable<Result<Required>> await_sharelink_assets(const SharelinkUpload& job,
                                                                const base::Uuid& project_id,
                                                                const std::string& style) {
    // Gives the service time to take in the uploads before the first look.
    TAVO_CO_TRY_VOID(co_await wait_for(job, job.timing.first_check));
    Required required;
    // The limit counts looks, not pauses. With a limit of 3 the order is look, pause, look, pause,
    // look, and the break then leaves without a further pause.
    for (std::size_t attempt = 1;; ++attempt) {
        auto status =
            co_await job.cloud->get_project_sharelink_status(project_id, job.target.sharelink_id);
        if (!status.ok()) {
            co_return std::move(status)
                .error()
                .context("Failed to get sharelink status while waiting for upload to complete")
                .context("Failed to check missing files when uploading assets");
        }
        // Each look replaces the list, so the caller gets the state of the last one.
        required = std::move(status->required_assets);
        TAVO_INFO(kStyleTarget,
                  "Checking required assets for style {} (attempt {}): {} assets required", style,
                  attempt, required.size());
        if (required.empty()) {
            TAVO_INFO(kStyleTarget, "All assets have been uploaded for {}", style);
            co_return required;
        }
        if (attempt >= kStatusChecksPerWait) break;
        TAVO_CO_TRY_VOID(co_await wait_for(job, job.timing.between_checks));
    }
    // Running out of looks is not an error here: the non-empty list goes back to upload_passes,
    // which decides between another pass and giving up.
    TAVO_WARN(kStyleTarget,
              "Timed out while waiting for upload for style {} to complete after {} attempts",
              style, kStatusChecksPerWait);
    co_return required;
}

boost::asio::awaitable<Result<void>> upload_passes(const SharelinkUpload& job,
                                                   std::shared_ptr<const LocalAssets> local) {
    const std::string style = job.style_id.to_hyphenated();
    const base::Uuid project_id = target_project_id(job.target, job.style_id);
    TAVO_INFO(kStyleTarget, "Uploading assets for style {}", style);
    auto status =
        co_await job.cloud->get_project_sharelink_status(project_id, job.target.sharelink_id);
    if (!status.ok()) {
        co_return std::move(status).error().context(
            "Failed to get sharelink status to perform upload");
    }
    Required required = std::move(status->required_assets);
    // Counted before the list is moved into the upload. This total stays the same for the progress
    // reports and for the final warning, even as the list of missing files shrinks.
    const std::size_t files_in_total = required.size();

    AssetUploadFinished on_finished;
    if (job.report) {
        // Holding the job by reference works because upload_assets_to_sharelink keeps it alive for
        // as long as this coroutine runs. Without a report function the callback stays empty.
        on_finished = [&job, files_in_total](const Result<AssetUploadRequest>& outcome) {
            job.report(files_in_total, outcome);
        };
    }
    auto first = co_await upload_training_assets(
        std::move(required), local, job.upload, kUploadsInFlight, std::move(on_finished), job.stop);
    // The stop is tested before the failures are counted, so a cancelled upload is reported as
    // cancelled and not as a number of failed files.
    if (job.stop.stop_requested()) co_return Error(kUploadCancelled);
    // One failed request is enough to end the run. The retry passes below are for files whose
    // requests succeeded but which the service still lists as required.
    if (const auto failed = failures_of(first); failed != 0) {
        TAVO_WARN(kStyleTarget, "Training data upload failed for {} assets", failed);
        co_return Error("Training data upload failed, not all upload requests were successful")
            .context("Training data upload failed during initial attempt");
    }

    // There is one more waiting phase than there are retries. With kRetryPasses at 2 the order is
    // wait, upload, wait, upload, wait, and if files are still missing after the third wait the
    // run fails.
    for (std::size_t retries = 0;; ++retries) {
        auto still = co_await await_sharelink_assets(job, project_id, style);
        if (!still.ok()) co_return std::move(still).error();
        if (still->empty()) co_return Result<void>();
        if (retries >= kRetryPasses) {
            TAVO_WARN(kStyleTarget,
                      "Failed to complete training data upload after retry: {} files in total, "
                      "{} files failed",
                      files_in_total, still->size());
            co_return Error("Upload process failed: files failed to upload after retry");
        }
        // Sends just the files still listed. The empty callback means retries are not reported, so
        // a file sent twice does not count twice towards the total.
        auto again = co_await upload_training_assets(std::move(*still), local, job.upload,
                                                     kUploadsInFlight, {}, job.stop);
        if (job.stop.stop_requested()) co_return Error(kUploadCancelled);
        if (const auto failed = failures_of(again); failed != 0) {
            TAVO_WARN(kStyleTarget, "Training data upload failed for {} assets", failed);
            co_return Error("Training data upload failed, not all upload requests were successful")
                .context("Training data upload failed during retry");
        }
    }
}

// Takes back what this run's set-up registered for a corrections upload. Each step's failure
// is logged and the next step runs anyway.
boost::asio::awaitable<void> remove_registered(const SharelinkUpload& job) {
    // Returns nothing, so problems during the removal reach the log but cannot replace the
    // upload's own error. The stop token is not consulted either, which lets the removal run after
    // a cancelled upload as well.
    TAVO_WARN(kStyleTarget, "corrections asset upload failed, removing assets from style");
    const auto& target = job.target;
    auto sharelink = co_await job.cloud->delete_project_sharelink(
        target_project_id(target, job.style_id), target.sharelink_id);
    if (!sharelink.ok()) {
        TAVO_DEBUG(kStyleTarget, "Failed to remove sharelink {}: {}",
                   target.sharelink_id.to_hyphenated(), sharelink.error().chain());
    }
    // Uses the records kept by the project set-up, so assets registered by other runs are not
    // named in the request. With no records the request is skipped.
    if (!target.registered_assets.empty()) {
        auto assets = co_await job.cloud->remove_asset_location_assets(target.asset_location_id,
                                                                       target.registered_assets);
        if (!assets.ok()) {
            TAVO_DEBUG(kStyleTarget, "Failed to remove assets from asset location {}: {}",
                       target.asset_location_id.to_hyphenated(), assets.error().chain());
        }
    }
    // The location goes last, after the sharelink and the assets listed in it.
    auto location = co_await job.cloud->delete_asset_location(target.asset_location_id);
    if (!location.ok()) {
        TAVO_DEBUG(kStyleTarget, "Failed to delete asset location {}: {}",
                   target.asset_location_id.to_hyphenated(), location.error().chain());
    }
}

}  // namespace

// The status requests and the sharelink's removal both get their project id here, so they address
// the same project even when the set-up's answer had a nil id.
base::Uuid target_project_id(const CorrectionProject& target, const base::Uuid& style_id) {
    return target.project.id.is_nil() ? style_id : target.project.id;
}

// The job is taken by value because the passes, the progress callback and the removal all refer to
// it across suspensions.
boost::asio::awaitable<Result<void>> upload_assets_to_sharelink(SharelinkUpload job) {
    TAVO_INFO(kStyleTarget, "Uploading {} assets to edit training service for style {}",
              job.assets.size(), job.style_id.to_hyphenated());
    auto local = std::make_shared<LocalAssets>();
    local->reserve(job.assets.size());
    // If two assets share an image id, the later one's path replaces the earlier one's.
    for (const auto& asset : job.assets) {
        (*local)[asset.image_id] = LocalAssetInfo{std::filesystem::path(asset.path)};
    }
    auto uploaded = co_await upload_passes(job, std::move(local));
    if (uploaded.ok()) co_return uploaded;
    // The error is taken out before the removal starts, and the caller gets it once the removal
    // has finished. Cancellation arrives here as an error too, so it also triggers the removal for
    // corrections.
    auto error = std::move(uploaded).error().context("Failed to upload assets to sharelink");
    if (job.corrections) co_await remove_registered(job);
    co_return error;
}

}  // namespace tavo::edit::training
