/*
 * Reads four columns of `scenes` for a list of photos: the ids are cut into runs, each run becomes
 * one SELECT, and a local decoder turns its rows into SceneRank values.
 */
#include "query/scene_ranks.hpp"

#include "query/sql.hpp"

namespace tavo::query::scene_ranks {

namespace {

// Columns are read by position, so these indexes must follow the SELECT list below. A context code
// that from_code refuses fails the decode.
Result<SceneRank> decode_scene_rank(const Row& row) {
    SceneRank rank;
    TAVO_TRY(rank.asset_id, row.uuid(0));
    TAVO_TRY(rank.scene_id, row.i32(1));
    TAVO_TRY(rank.distill_rank, row.opt_i32(2));
    TAVO_TRY(const auto context, row.i64(3));
    TAVO_TRY(rank.context_type, data::from_code<data::ContextType>(context));
    return rank;
}

}  // namespace

Result<std::vector<SceneRank>> scene_ranks_for_assets(db::Connection& conn,
                                                      std::span<const Uuid> asset_ids) {
    std::vector<SceneRank> out;
    for (const auto run : chunks(asset_ids)) {
        Sql sql(
            "SELECT `scenes`.`asset_id`, `scenes`.`scene_id`, `scenes`.`distill_rank`, "
            "`scenes`.`context_type` FROM `scenes` WHERE ");
        sql.in_list<Uuid>("`scenes`.`asset_id`", run);
        TAVO_TRY(auto rows, load<SceneRank>(conn, sql, decode_scene_rank));
        for (auto& r : rows) out.push_back(std::move(r));
    }
    return out;
}

}  // namespace tavo::query::scene_ranks
