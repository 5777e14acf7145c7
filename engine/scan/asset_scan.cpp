#include "engine/scan/asset_scan.hpp"

#include "base/log.hpp"
#include "engine/scan/scan_model_warmup.hpp"

namespace tavo::engine::scan {

boost::asio::awaitable<void> run_asset_scan(AssetScanTask task,
                                            std::shared_ptr<const ScanContext> context) {
    co_await ensure_scan_models(context);
    // The per-photo assessment stages are not part of this build yet: the photo is left
    // as the project scan's earlier stages stored it.
    TAVO_DEBUG("tavo_revera_engin::scan::asset", "No photo assessment in this build for {}", task);
}

}  // namespace tavo::engine::scan
