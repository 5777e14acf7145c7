#pragma once
// Uploading the assets the cloud service still requires for a style: one upload per required
// asset, at most 20 at a time, each retried at once up to three times before that asset is
// given up. Results come back in the order the uploads finished.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/stop.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "cloud/cloud_api.hpp"
#include "cloud/sharelink.hpp"

namespace tavo::edit::training {

inline constexpr std::size_t kUploadsInFlight = 20;
// Retries after a failed upload: four attempts in all.
inline constexpr int kUploadRetries = 3;
// What an upload stopped by its cancel fails with.
inline constexpr const char* kUploadCancelled = "Training data upload was cancelled";

// A prepared training file, by the asset id the service knows it under.
struct LocalAssetInfo {
    std::filesystem::path path;
};
using LocalAssets = std::unordered_map<base::Uuid, LocalAssetInfo>;

// One upload: the file and where it goes.
struct AssetUploadRequest {
    boost::urls::url upload_url;
    std::filesystem::path path;
};

// A single attempt, from the start; it keeps nothing between attempts.
using SingleAssetUpload =
    std::function<boost::asio::awaitable<base::Result<void>>(const AssetUploadRequest&)>;

// Called with each asset's result as it finishes, on the uploading task.
using AssetUploadFinished = std::function<void(const base::Result<AssetUploadRequest>&)>;

// Each required asset's result, in completion order: its upload request on success, else
// "Failed to get local asset info for require asset" (no local file; not retried) or
// "Failed to upload asset after 3 attempts". Every failed attempt but the last is logged
// as a warning with its error. `in_flight` bounds the uploads running at once. Once `stop`
// fires no upload or attempt starts; each asset not yet uploaded fails with kUploadCancelled.
boost::asio::awaitable<std::vector<base::Result<AssetUploadRequest>>> upload_training_assets(
    std::vector<cloud::SharelinkRequiredAsset> required, std::shared_ptr<const LocalAssets> local,
    SingleAssetUpload upload, std::size_t in_flight = kUploadsInFlight,
    AssetUploadFinished on_finished = {}, base::StopToken stop = {});

// The real single upload: the file streamed to its location as "image/x-adobe-dng" through
// the cloud session, the file work on `blocking`, the request on `executor`. A fired `stop`
// ends a PUT still sending, between its chunks or while it waits for the service, with
// kUploadCancelled.
SingleAssetUpload cloud_asset_upload(std::shared_ptr<const cloud::CloudApi> cloud,
                                     std::shared_ptr<base::BlockingPool> blocking,
                                     boost::asio::any_io_executor executor,
                                     base::StopToken stop = {});

}  // namespace tavo::edit::training
