#include "engine/scan/project/ml_upload.hpp"

#include "base/log.hpp"
#include "feature-flags/feature_flag.hpp"

namespace tavo::engine::scan::project {

boost::asio::awaitable<base::Result<void>> collect_ml_previews(
    std::shared_ptr<const scan::ScanContext> context, const data::Project& project,
    const std::vector<data::AssetGroup>& assets, std::shared_ptr<const cloud::Session> cloud) {
    (void)assets;
    (void)cloud;
    base::log::Span span(base::log::Level::Info, kMlUploadTarget, "collect_ml_previews");
    if (!context->flags.is_enabled(feature_flags::FeatureFlagKind::UploadMlPreviews)) {
        TAVO_INFO(kMlUploadTarget,
                  "Skipping ML preview collection for project {}, feature flag disabled",
                  project.id.to_simple());
        co_return base::Result<void>{};
    }
    co_return base::Error("ML preview collection is not available in this build");
}

}  // namespace tavo::engine::scan::project
