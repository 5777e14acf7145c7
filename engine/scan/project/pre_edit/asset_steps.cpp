/*
 * Reads photo groups through the query layer and adds context to the failures it passes on. The
 * project loader works on the caller's connection and sorts in memory, while the other two
 * functions take a connection from the pool. Widening counts first and calls the loader only when
 * the count has grown, so an unchanged project costs a single count query.
 */
#include "engine/scan/project/pre_edit/asset_steps.hpp"

#include "engine/util/sort.hpp"
#include "query/asset_groups.hpp"
#include "query/assets.hpp"

namespace tavo::engine::scan::project::pre_edit {

base::Result<std::vector<data::AssetGroup>> load_pre_edit_asset_groups(
    ::tavo::db::Connection& conn, const base::Uuid& project_id) {
    auto groups = query::asset_groups::load_project_asset_groups(conn, project_id);
    if (!groups.ok())
        return std::move(groups).error().context("Failed to get the project's asset groups");
    util::sort_assets_groups(*groups, util::SortField::Filename, util::SortOrder::Ascending);
    return std::move(*groups);
}

base::Result<std::optional<std::vector<data::AssetGroup>>> widen_pre_edit_assets(
    ::tavo::db::ConnectionPool pool, const base::Uuid& project_id, std::uint64_t known) {
    auto conn = pool.get();
    if (!conn.ok())
        return std::move(conn).error().context(
            "Failed to get DB connection to widen pre-edit's assets");
    auto count = query::assets::count_assets_of_project(**conn, project_id);
    if (!count.ok())
        return std::move(count).error().context(
            "Failed to count the project's assets for pre-edit");
    // The count is signed, so zero and negatives are ruled out before the cast, which would turn
    // -1 into a huge number that passes for growth. With 10 known, a count of 10 gives nothing and
    // 12 loads all 12 photos.
    if (*count <= 0 || static_cast<std::uint64_t>(*count) <= known)
        return std::optional<std::vector<data::AssetGroup>>();
    TAVO_TRY(auto groups, load_pre_edit_asset_groups(**conn, project_id));
    return std::optional<std::vector<data::AssetGroup>>(std::move(groups));
}

base::Result<data::AssetGroup> load_styled_request_asset(::tavo::db::ConnectionPool pool,
                                                         const base::Uuid& asset_id) {
    auto conn = pool.get();
    if (!conn.ok())
        return std::move(conn).error().context("Failed to get DB connection for styled request");
    return query::asset_groups::load_asset_group(**conn, asset_id);
}

}  // namespace tavo::engine::scan::project::pre_edit
