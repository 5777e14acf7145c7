#pragma once
// Setting up a style's cloud project before its training files are uploaded: the project
// is marked with its training type, gets a new asset location (under the account's save
// product and the engine's own save source) listing the files, and a new sharelink through
// which the service then names the files it still needs. The requests go one after
// another; nothing is undone in the cloud when a later one fails.

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "cloud/asset.hpp"
#include "cloud/cloud_api.hpp"
#include "cloud/preset.hpp"
#include "edit/training/manifest.hpp"

namespace tavo::edit::training {

inline constexpr const char* kSaveSourceName = "Edit Dummy Source";
inline constexpr const char* kSaveSourceKind = "internal";
inline constexpr const char* kSaveDeviceName = "Edit Dummy Device";
inline constexpr const char* kSaveDeviceKind = "dummy";
inline constexpr const char* kAssetLocationName = "Edit Upload Project";
inline constexpr std::size_t kAssetsPerRequest = 1000;

struct CorrectionProject {
    cloud::Preset project;  // as written back
    base::Uuid save_product_id;
    base::Uuid asset_location_id;
    base::Uuid sharelink_id;
    // The asset records this set-up added to the asset location, so that a failed
    // corrections upload can take back exactly what it registered.
    std::vector<cloud::Asset> registered_assets;
};

// The cloud's record of one training file: its asset id, the DNG media type and a hash of
// 32 "0" characters (the file is not hashed before it is uploaded).
cloud::Asset training_asset_record(const TrainingFile& file);

// Errors, each over the cloud's: "Failed to get save product ID", "Failed to get project
// detail", "Failed to update project training type", "Failed to create save source for
// 'Edit'", "Failed to create asset location", "Failed to update project asset locations",
// "Failed to add asset location assets", "Failed to create sharelink".
boost::asio::awaitable<base::Result<CorrectionProject>> prepare_correction_project(
    std::shared_ptr<const cloud::CloudApi> cloud, base::Uuid account_id, base::Uuid project_id,
    cloud::TrainingType training_type, std::vector<TrainingFile> files);

}  // namespace tavo::edit::training
