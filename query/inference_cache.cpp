/*
 * Sorts failed cache writes into expected and unexpected ones for the log, and drops cached model
 * outputs for a list of photos. Both delete functions run their per-table deletes inside one
 * immediate transaction, where the first error ends the sequence. The reporting step takes the
 * outcome of a write that has already ended, so it changes no data and gives its caller nothing to
 * handle.
 */
#include "query/inference_cache.hpp"

#include "base/log.hpp"
#include "db/error_kind.hpp"
#include "query/asset_outputs.hpp"
#include "query/transaction.hpp"

namespace tavo::query::inference_cache {
namespace {

// Follows the cause links from the outermost error inwards, because the database error may sit
// under added context: with one wrapper around it, the second pass finds it. A chain that ends
// without a match gives false.
bool broke_a_foreign_key(const base::Error& error) {
    for (const base::Error* link = &error; link != nullptr; link = link->cause()) {
        if (db::is_foreign_key_violation(*link)) return true;
    }
    return false;
}

}  // namespace

void report_write(const base::Result<void>& outcome, const base::Uuid& asset_id,
                  std::string_view label) {
    if (outcome.ok()) return;
    const base::Error& error = outcome.error();
    if (broke_a_foreign_key(error)) {
        TAVO_DEBUG(kTarget, "{} write skipped: asset {} no longer exists", label, asset_id);
        return;
    }
    TAVO_WARN(kTarget,
              "Failed to persist {} for {}: {}. Result still used for this scene; will re-infer "
              "on next visit.",
              label, asset_id, error.chain());
}

base::Result<void> delete_for_assets(db::Connection& conn, std::span<const base::Uuid> asset_ids) {
    // An empty list returns before a transaction is opened, so it takes no write lock.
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

base::Result<void> delete_reassessed_for_assets(db::Connection& conn,
                                                std::span<const base::Uuid> asset_ids) {
    if (asset_ids.empty()) return {};
    return with_immediate_transaction(conn, [&]() -> base::Result<void> {
        TAVO_TRY_VOID(asset_outputs::delete_asset_pose_for_assets(conn, asset_ids));
        TAVO_TRY_VOID(asset_outputs::delete_asset_gaze_for_assets(conn, asset_ids));
        TAVO_TRY_VOID(asset_outputs::delete_asset_scene_ranking_for_assets(conn, asset_ids));
        return {};
    });
}

}  // namespace tavo::query::inference_cache
