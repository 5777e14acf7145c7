#pragma once
// The background task that renders missing previews around the photo the user looks at:
// it keeps the ids of the viewed project's photos in the current sort order, cuts out the
// (at most 20) photos nearest the viewed one, loads those photos and hands them one at a
// time to preview generation, nearest first.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/watch.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "engine/scan/requests.hpp"

namespace tavo::engine::scan::asset {

struct PreviewEnv;

// A photo the user is looking at, with its project: the message of the preview runner's
// channel. The channel is unbounded, so a send never waits; it fails only once the
// runner is gone.
struct PreviewHint {
    base::Uuid asset_id;
    base::Uuid project_id;
};

// The largest working set.
inline constexpr std::size_t kPreviewWorkingSetSize = 20;

// The positions of the working set around position `active` of a list of `count` photos,
// in the order they are rendered: active, active-1, active+1, active-2, active+2, ...;
// once one side runs out the other goes on alone; at most `limit` positions.
std::vector<std::size_t> working_set_order(std::size_t count, std::size_t active,
                                           std::size_t limit = kPreviewWorkingSetSize);

// How the runner reaches the database and the renderer.
struct PreviewRunnerServices {
    // A project's photos with their files (any order).
    std::function<boost::asio::awaitable<base::Result<std::vector<data::AssetGroup>>>(
        base::Uuid project_id)>
        load_project;
    // The listed photos with their files, in any order; a photo without a row is left out.
    std::function<boost::asio::awaitable<base::Result<std::vector<data::AssetGroup>>>(
        std::vector<base::Uuid> asset_ids)>
        load_groups;
    // Renders one photo's preview when it needs one.
    std::function<boost::asio::awaitable<base::Result<void>>(data::AssetGroup)> generate;

    // Loading through the environment's pool and rendering with `generate`.
    static PreviewRunnerServices from(std::shared_ptr<const PreviewEnv> env);
};

// Runs until one of its inputs closes and returns why: "Preview_runner channel closed"
// when every hint sender is gone, or "the sender of sort_rx is dropped" (after the INFO
// record "Aborting preview_runner, sort_rx is closed") when the sort order's sender is.
// `sort_rx` is the runner's own clone: an order published after the version it had seen
// is taken at the first wait. Of the ready inputs a sort change goes first, then the
// hints (all queued ones, the last deciding), and only then the next render.
boost::asio::awaitable<base::Error> preview_runner(base::mpsc::Receiver<PreviewHint> hints,
                                                   base::watch::Receiver<ScanOrder> sort_rx,
                                                   PreviewRunnerServices services);

}  // namespace tavo::engine::scan::asset
