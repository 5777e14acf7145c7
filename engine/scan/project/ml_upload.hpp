#pragma once
// Collecting a project's small previews as machine-learning training data for the cloud
// service while the project is scanned, when the user allows it.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "base/error.hpp"
#include "data/asset.hpp"
#include "data/project.hpp"
#include "engine/scan/context.hpp"

namespace tavo::cloud {
class Session;
}

namespace tavo::engine::scan::project {

inline constexpr const char* kMlUploadTarget = "tavo_revera_engin::upload::ml_upload";

// Collects and uploads the previews of `assets`. With the uploadMlPreviews flag off it
// logs "Skipping ML preview collection for project {}, feature flag disabled" (32-digit
// id) and succeeds without uploading. The collection itself is not part of this build
// yet: with the flag on it fails with "ML preview collection is not available in this
// build".
boost::asio::awaitable<base::Result<void>> collect_ml_previews(
    std::shared_ptr<const scan::ScanContext> context, const data::Project& project,
    const std::vector<data::AssetGroup>& assets, std::shared_ptr<const cloud::Session> cloud);

}  // namespace tavo::engine::scan::project
