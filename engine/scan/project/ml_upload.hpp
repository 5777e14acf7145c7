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

// Collects and uploads the upright previews of `assets` not yet marked ML_UPLOADED, for a
// user who allows it: with the uploadMlPreviews flag off, or without the user's consent,
// it only logs and succeeds. The previews go as members "{uuid}.jpg" of tar archives;
// each uploaded archive marks its photos ML_UPLOADED. Low Data Mode cancels the run,
// which still succeeds. `cloud` none: the context's session.
boost::asio::awaitable<base::Result<void>> collect_ml_previews(
    std::shared_ptr<const scan::ScanContext> context, const data::Project& project,
    const std::vector<data::AssetGroup>& assets, std::shared_ptr<const cloud::Session> cloud);

}  // namespace tavo::engine::scan::project
