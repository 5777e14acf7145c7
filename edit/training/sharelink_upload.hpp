#pragma once
// Uploading a style's prepared files to its sharelink: the service is asked which assets the
// sharelink still misses, those are uploaded, and the service is given time to take them in
// (a first look after 15 s, then every 120 s, five looks in all) before what is still missing
// is uploaded again, twice at most. The training upload and the corrections upload both go
// through here; a failed corrections upload also takes back what its set-up registered.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "cloud/cloud_api.hpp"
#include "edit/training/project_setup.hpp"
#include "edit/training/upload.hpp"

namespace tavo::edit::training {

inline constexpr std::size_t kStatusChecksPerWait = 5;
inline constexpr std::size_t kRetryPasses = 2;

// One prepared file: its path as UTF-8 text (empty when the path is not UTF-8) and the id of
// the asset it is.
struct LocalAssetPath {
    std::string path;
    base::Uuid image_id;
};

// The waits of the upload, and how a wait is made: tests count them instead of sleeping.
struct SharelinkUploadTiming {
    std::chrono::seconds first_check{15};
    std::chrono::seconds between_checks{120};
    // Empty: a timer on the calling task's executor.
    std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
};

// Called after every finished upload of the first pass with the pass's size and the
// asset's result.
using FirstPassReport =
    std::function<void(std::size_t pass_size, const base::Result<AssetUploadRequest>&)>;

struct SharelinkUpload {
    std::shared_ptr<const cloud::CloudApi> cloud;
    CorrectionProject target;
    base::Uuid style_id;
    std::vector<LocalAssetPath> assets;
    bool corrections = false;
    SingleAssetUpload upload;
    FirstPassReport report;
    SharelinkUploadTiming timing;
    // Fired by the upload's cancel: nothing more is sent or awaited, and the upload fails
    // with kUploadCancelled.
    base::StopToken stop;
};

// The select project a target's sharelink belongs to: the project as written back, else the
// style itself (a user style's project has the style's id).
base::Uuid target_project_id(const CorrectionProject& target, const base::Uuid& style_id);

// Success once the sharelink requires nothing more. Every failure comes back under
// "Failed to upload assets to sharelink", over "Failed to get sharelink status to perform
// upload", "Training data upload failed during initial attempt" / "... during retry"
// (over "Training data upload failed, not all upload requests were successful"), "Failed to
// check missing files when uploading assets" or "Upload process failed: files failed to
// upload after retry", or kUploadCancelled once stopped. In corrections mode a failure first
// removes the sharelink, the assets this run's set-up registered (and only those) and the asset
// location it created, each removal's own failure ignored.
boost::asio::awaitable<base::Result<void>> upload_assets_to_sharelink(SharelinkUpload job);

}  // namespace tavo::edit::training
