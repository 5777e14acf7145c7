/*
 * Joins photo rows to their file rows in memory, so that a load costs one photo statement and one
 * file statement per batch instead of one file query per photo. The project load and the id-list
 * load both hand their rows to append_groups, which extends a shared result vector; the
 * single-photo load needs no matching and builds its group directly. In each load the photos are
 * read before the files.
 */
#include "query/asset_groups.hpp"

#include <unordered_map>

#include "query/assets.hpp"
#include "query/files.hpp"
#include "query/sql.hpp"

namespace tavo::query::asset_groups {
namespace {

// Pairs each photo with its file rows, the photos in the order given, the files of each in
// the order given.
void append_groups(std::vector<data::Asset> assets, std::vector<data::File> files,
                   std::vector<data::AssetGroup>& groups) {
    // Maps a photo id to its position in `groups`. Positions stay valid when the vector grows,
    // which pointers would not.
    std::unordered_map<Uuid, std::size_t> index;
    index.reserve(assets.size());
    for (auto& asset : assets) {
        // The size before the push is the new group's position, counting groups of earlier runs:
        // after a first run of 200 photos, the next photo gets 200.
        index.emplace(asset.id, groups.size());
        groups.push_back(data::AssetGroup{std::move(asset)});
    }
    for (auto& file : files) {
        const auto at = index.find(file.asset_id);
        // The two reads are separate statements, so a file may name a photo the first one did not
        // return; it is dropped.
        if (at != index.end()) groups[at->second].files.push_back(std::move(file));
    }
}

}  // namespace

Result<std::vector<data::AssetGroup>> load_project_asset_groups(db::Connection& conn,
                                                                const Uuid& project_id) {
    // Two statements whatever the size of the project, each prepared once per connection.
    TAVO_TRY(auto assets, assets::assets_of_project(conn, project_id));
    if (assets.empty()) return std::vector<data::AssetGroup>{};
    TAVO_TRY(auto files, assets::files_of_project(conn, project_id));

    std::vector<data::AssetGroup> groups;
    // The size has to be taken here, before `assets` is moved from.
    groups.reserve(assets.size());
    append_groups(std::move(assets), std::move(files), groups);
    return groups;
}

Result<std::vector<data::AssetGroup>> load_asset_groups(db::Connection& conn,
                                                        std::span<const Uuid> asset_ids) {
    std::vector<data::AssetGroup> groups;
    // Each run gets its own index, so an id listed in two runs yields two complete groups, while a
    // repeat within one run yields one.
    for (const auto run : chunks(asset_ids)) {
        TAVO_TRY(auto assets, assets::assets_by_ids_chunked(conn, run));
        TAVO_TRY(auto files, assets::files_for_asset_ids_chunked(conn, run));
        append_groups(std::move(assets), std::move(files), groups);
    }
    return groups;
}

Result<data::AssetGroup> load_asset_group(db::Connection& conn, const Uuid& asset_id) {
    TAVO_TRY(auto asset, assets::asset_by_id(conn, asset_id));
    if (!asset) return base::Error(std::string(assets::kRecordNotFound));
    TAVO_TRY(auto files, files::files_for_asset(conn, asset_id));
    return data::AssetGroup{std::move(*asset), std::move(files)};
}

}  // namespace tavo::query::asset_groups
