#pragma once
// Discovery, the first stage of a fresh project scan: the photo files of the project's
// folder become assets (a RAW file, its JPEG twin, its HEIF version and its XMP sidecar
// are one asset when they share a path apart from the extension), reconciled with what
// the database holds. Vanished files and assets are deleted, new ones created, assets
// whose files changed go back to the start of the per-photo scan, every asset gets its
// pseudo capture index, and everything is written back. The result is the scan's work
// list.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/project.hpp"
#include "db/pool.hpp"
#include "engine/scan/fs.hpp"
#include "engine/scan/project/discovery/persistence.hpp"
#include "engine/scan/project/discovery/pseudo_index.hpp"

namespace tavo::engine::sse {
class SseNotifier;
}

namespace tavo::engine::scan::project::discovery {

// What discovery hands to the scan. `write`: new assets and assets whose files changed
// (both with status 0) and assets never scanned; `unchanged`: assets whose files did not
// change and whose scan had started. Both were written back. Their order is not
// significant.
struct DiscoveryLists {
    std::vector<AssetGroup> write;
    std::vector<AssetGroup> unchanged;
};

// What discovery needs besides the project.
struct DiscoveryServices {
    ::tavo::db::ConnectionPool pool;
    // Runs the walk and the database work, so that the caller's thread is never held.
    std::shared_ptr<base::BlockingPool> blocking;
    // Receives "duplicate_group_deleted" for every duplicate group that deleting vanished
    // photos dissolved; none: no events.
    std::shared_ptr<sse::SseNotifier> events;
    // The folders the engine writes styled renders into. Only files below one of them are
    // ever removed from disk.
    std::vector<std::filesystem::path> render_roots;
    // The folder walk (blocking); replaceable so that a failing walk can be shown.
    std::function<base::Result<scan::ProjectWalk>(const std::filesystem::path&)> walk =
        scan::walk_project_dir;
    // The folders the engine writes its own previews into: a file row below one of them
    // stays with its photo while a regular file is at its path.
    std::vector<std::filesystem::path> preview_roots{};
};

// Files under their group keys (scan::base_path: the path without its last extension,
// "/a/A.CR3.xmp" gives "/a/A.CR3"), walk order kept inside each group.
FileGroups group_prototypes(std::vector<FilePrototype> prototypes);

// The grouping step, without database access: matches the walked groups with the stored
// ones (both consumed). A stored asset gains the files it lacks and takes the walked
// modification times; if anything changed, its styled renders go to `stale_renders`, its
// status becomes 0 and it joins `write`. A group without a stored asset becomes a new
// asset (fresh id, status 0, no metadata). Stored groups that no walked group matches are
// dropped. `altered` names the stored assets of `write` whose files changed.
struct NewAssets {
    std::vector<AssetGroup> write;
    std::vector<AssetGroup> unchanged;
    std::vector<data::File> stale_renders;
    std::vector<base::Uuid> altered;
};
NewAssets find_new_assets(FileGroups file_groups, ExistingGroups existing,
                          const base::Uuid& project_id);

// The whole discovery of a project. Errors: "Project {} is not available on the
// filesystem" (a missing source, or one of the wrong kind: a package project needs a file,
// any other a folder), a failed walk ("Failed to find files for project {} at path {}"),
// "No assets were found in discovery; empty directory or faulty media", and the errors of
// the database steps. A failed walk and an empty folder delete nothing, and neither does a
// folder below the root that could not be read: its stored photos are kept as they are
// (one warning names it) and left out of the lists. A folder below the root that holds the
// export-output marker `.tavo_export_output` is not the project's: nothing in it or below
// it is taken, its stored photos are dropped, and one line names it.
boost::asio::awaitable<base::Result<DiscoveryLists>> get_file_prototypes(
    data::Project project, DiscoveryServices services);

// Blocking: the steps after the walk, for callers that walked themselves; `started` is
// when discovery began, for the duration it logs.
base::Result<DiscoveryLists> reconcile(
    const data::Project& project, const DiscoveryServices& services, scan::ProjectWalk walk,
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now());

}  // namespace tavo::engine::scan::project::discovery
