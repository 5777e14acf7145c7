#pragma once
// The database side of discovery: reading a project's stored assets with their files,
// deleting what vanished from disk, deleting the styled renders of changed photos, and
// writing every asset and file back.

#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "data/asset.hpp"
#include "data/project.hpp"
#include "db/pool.hpp"
#include "engine/scan/fs.hpp"
#include "engine/scan/project/discovery/pseudo_index.hpp"

namespace tavo::engine::sse {
class SseNotifier;
}

namespace tavo::engine::scan::project::discovery {

// The log target of the discovery and of its writes.
inline constexpr const char* kDiscoveryTarget = "tavo_revera_engin::scan::project::discovery";

// One photo file found by the project walk: path, kind, modification and creation time.
using FilePrototype = scan::AssetFile;

// The walked files by group key (the path without its last extension), each group in walk
// order.
using FileGroups = std::unordered_map<std::string, std::vector<FilePrototype>>;

// The stored assets, each with its files, by asset path.
using ExistingGroups = std::unordered_map<std::string, AssetGroup>;

// The stored assets by path. Two stored assets with one path cannot both be scanned: the
// one read last is kept in `by_path`, the others wait in `shadowed` to be deleted as
// outdated. `as_read` keeps every asset row as it was read, untouched by the steps after:
// the write-back leaves alone what the user changed since.
struct StoredAssets {
    ExistingGroups by_path;
    std::vector<AssetGroup> shadowed;
    std::vector<data::Asset> as_read;
};

// Errors: "Failed to connect to database to read existing assets and files for project
// {}", "Failed to fetch existing asset groups while scanning project".
base::Result<StoredAssets> assets_in_project(const data::Project& project,
                                             ::tavo::db::ConnectionPool& pool);

// Deletes what is gone. A stored asset whose path no walked group has is deleted with its
// files (and so are the shadowed ones); of the other assets, a source file that the
// walked group lacks and a styled render whose file is gone are deleted, and an asset that
// lost a source file has its read metadata cleared and METADATAREAD taken from its status
// so that it is read again. File rows go 200 to a statement, with no transaction; the
// assets go in one immediate transaction together with their duplicate groups, and each
// dissolved group is announced once that transaction committed. Errors: "Failed to connect
// to database to delete outdated assets and files for project {}", "Failed to delete
// outdated files for project {}", "Failed to delete outdated assets for project {}".
base::Result<void> delete_outdated_records(
    const data::Project& project, ::tavo::db::ConnectionPool& pool, StoredAssets& stored,
    const FileGroups& file_groups, const sse::SseNotifier* events,
    std::span<const std::filesystem::path> preview_roots = {});

// Deletes the rows of the styled renders, then their files: only files below one of
// `render_roots` are removed (others keep their file, with a warning); one already gone is
// skipped quietly, and no removal failure fails the call. Errors: "Failed to connect to
// database to delete stale styled renders", "Failed to delete stale styled renders for
// project {}" (no file is removed then).
base::Result<void> delete_stale_styled_renders(const data::Project& project,
                                               ::tavo::db::ConnectionPool& pool,
                                               std::vector<data::File> renders,
                                               std::span<const std::filesystem::path> render_roots);

// Writes every asset (the unchanged ones first) with one upsert each in one immediate
// transaction (an existing row keeps its project; its color label, rating, rotation, pick
// and hide only where they still hold what `as_read` says was read, so that the user's
// changes made while discovery ran stay), after dropping the cached model outputs
// of the `write` assets: all of them for the `altered` ones (whose files changed), all but
// the foreground masks for the others, whose pixels are the same; then every file row with
// REPLACE INTO in one transaction; then
// clears the download-quarantine mark of the photo files inside the project folder
// (failures only warn). Errors: "Failed to connect to database to read existing assets
// and files for project {}", "Failed to invalidate inference cache for project {}",
// "Failed to persist new assets for project {}", "Failed to persist new files for project
// {}".
base::Result<void> persist_relationship(const data::Project& project,
                                        ::tavo::db::ConnectionPool& pool,
                                        std::span<const AssetGroup> write,
                                        std::span<const AssetGroup> unchanged,
                                        std::span<const data::Asset> as_read,
                                        std::span<const base::Uuid> altered = {});

}  // namespace tavo::engine::scan::project::discovery
