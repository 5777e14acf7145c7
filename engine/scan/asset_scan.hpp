#pragma once
// The scan of one photo, as the asset runner starts it.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "engine/scan/context.hpp"

namespace tavo::engine::scan {

// Waits until the scan models are settled (a warm-up in progress holds every photo
// scan), then runs the photo's scan. Handles its own failures; what it throws ends only
// the task that runs it.
boost::asio::awaitable<void> run_asset_scan(AssetScanTask task,
                                            std::shared_ptr<const ScanContext> context);

}  // namespace tavo::engine::scan
