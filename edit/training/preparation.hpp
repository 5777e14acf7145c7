#pragma once
// Preparing a style's training data from Lightroom Classic catalogs: the requested folders,
// collections and filters become the style's manifest and its list of training files; the
// files the style's cloud project already holds are left out, the rest are registered with
// a new asset location and sharelink, and exactly those the service then says it requires
// are handed to the upload stage.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "cloud/asset.hpp"
#include "cloud/cloud_api.hpp"
#include "cloud/sharelink.hpp"
#include "edit/training/manifest.hpp"
#include "edit/training/project_setup.hpp"

namespace tavo::edit::training {

inline constexpr const char* kOperatorTarget = "tavo_revera_engin::operators::edit";
inline constexpr std::size_t kAssetListingsInFlight = 10;

struct StyleTrainingRequest {
    base::Uuid account_id;
    base::Uuid style_id;
    base::Uuid project_id;  // the style's project in the cloud
    std::vector<TrainingData> lrcats;
    std::filesystem::path workspace;         // holds style-assets/
    std::filesystem::path derived_data_dir;  // holds the catalog indexes
};

// What the upload stage gets: the files to convert and upload, the set-up project and the
// sharelink's status with the upload location of each required asset.
struct TrainingUploadTarget {
    std::vector<TrainingFile> files;
    CorrectionProject project;
    cloud::SharelinkStatus status;
};
using TrainingUploadStage =
    std::function<boost::asio::awaitable<base::Result<void>>(TrainingUploadTarget)>;

// The asset ids of the training files that the listed cloud assets already hold.
std::unordered_set<base::Uuid> identify_existing_assets(const std::vector<TrainingFile>& files,
                                                        const std::vector<cloud::Asset>& assets);

// Runs the whole preparation and then the upload stage, whose result it returns. Errors:
// "Failed to collect training data to be added to style" (the manifest), "Failed to
// reconcile training data with style assets" (the cloud's asset listings), the project
// set-up's, the sharelink status's and the upload stage's own.
boost::asio::awaitable<base::Result<void>> prepare_style_training_data(
    std::shared_ptr<const cloud::CloudApi> cloud, std::shared_ptr<base::BlockingPool> blocking,
    StyleTrainingRequest request, TrainingUploadStage upload);

}  // namespace tavo::edit::training
