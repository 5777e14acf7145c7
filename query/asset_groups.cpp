#include "query/asset_groups.hpp"

#include <unordered_map>

#include "query/assets.hpp"
#include "query/files.hpp"

namespace tavo::query::asset_groups {

Result<std::vector<data::AssetGroup>> load_project_asset_groups(db::Connection& conn,
                                                                const Uuid& project_id) {
    TAVO_TRY(auto assets, assets::assets_of_project(conn, project_id));
    std::vector<Uuid> ids;
    ids.reserve(assets.size());
    for (const auto& asset : assets) ids.push_back(asset.id);
    TAVO_TRY(auto files, assets::files_for_asset_ids_chunked(conn, ids));

    std::vector<data::AssetGroup> groups;
    groups.reserve(assets.size());
    std::unordered_map<Uuid, std::size_t> index;
    for (auto& asset : assets) {
        index.emplace(asset.id, groups.size());
        groups.push_back(data::AssetGroup{std::move(asset)});
    }
    for (auto& file : files) {
        const auto at = index.find(file.asset_id);
        if (at != index.end()) groups[at->second].files.push_back(std::move(file));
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
