#pragma once
// The entry of one photo's scan: the asset runner calls `run` once for every job it
// takes. The photo goes through its stages one step at a time (metadata, then both
// machine-learning passes in one step) until its status holds every bit of the job's
// target or a step fails; the job is then answered exactly once. Each job's steps run in
// a task of their own, so that a panic inside one photo's step ends only that photo.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "base/concurrency/oneshot.hpp"
#include "base/error.hpp"
#include "data/asset.hpp"
#include "engine/scan/asset/stage_drivers.hpp"
#include "engine/scan/context.hpp"

namespace tavo::engine::scan::asset {

// A job for `group` with its receiver of the one answer.
std::pair<AssetScanTask, base::oneshot::Receiver<AssetScanCompletion>> make_asset_scan_job(
    data::AssetGroup group, data::AssetStatus target, bool generate_previews, bool sample_member);

// One step, chosen by the photo's status: the existence check ("Failed to connect to
// database while checking asset availability before assessment", or the asset-deleted
// error when its row is gone), then the metadata stage when METADATAREAD is missing; a
// bare "asset_status_changed" when both pass bits are set; both passes otherwise.
boost::asio::awaitable<base::Result<void>> advance_asset_state(
    std::shared_ptr<const ScanContext> context, const AssetScanServices& services,
    data::AssetGroup& group, bool sample_member);

// Steps until the status holds every bit of `target`; the group as the steps left it. A
// step that adds no bit while the target is still out of reach ends the loop with an
// error instead of repeating it.
boost::asio::awaitable<base::Result<data::AssetGroup>> run_stage_loop(
    std::shared_ptr<const ScanContext> context, AssetScanServices services, data::AssetGroup group,
    data::AssetStatus target, bool sample_member);

// Answers `job` once. Success: the group the steps produced. A step's error, a panic
// ("Caught panic while advancing asset state for asset {}", the panic as its cause) or a
// cancellation of the steps: the group as the job carried it, with the error. An answer
// whose receiver is gone is dropped quietly.
boost::asio::awaitable<void> run(AssetScanTask job, std::shared_ptr<const ScanContext> context,
                                 AssetScanServices services);

// `run` with the engine's own services: the asset runner's photo scan.
boost::asio::awaitable<void> run_asset_job(AssetScanTask job,
                                           std::shared_ptr<const ScanContext> context);

}  // namespace tavo::engine::scan::asset
