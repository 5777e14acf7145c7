#include "query/inference_cache.hpp"

#include "query/asset_outputs.hpp"
#include "query/transaction.hpp"

namespace tavo::query::inference_cache {

base::Result<void> delete_for_assets(db::Connection& conn, std::span<const base::Uuid> asset_ids) {
    if (asset_ids.empty()) return {};
    return with_immediate_transaction(conn, [&]() -> base::Result<void> {
        TAVO_TRY_VOID(asset_outputs::delete_asset_pose_for_assets(conn, asset_ids));
        TAVO_TRY_VOID(asset_outputs::delete_asset_foreground_sharpness_for_assets(conn, asset_ids));
        TAVO_TRY_VOID(asset_outputs::delete_asset_foreground_mask_for_assets(conn, asset_ids));
        TAVO_TRY_VOID(asset_outputs::delete_asset_gaze_for_assets(conn, asset_ids));
        TAVO_TRY_VOID(asset_outputs::delete_asset_scene_ranking_for_assets(conn, asset_ids));
        return {};
    });
}

}  // namespace tavo::query::inference_cache
