#include "engine/scan/project/cloud/results.hpp"

#include "query/scenes.hpp"
#include "query/transaction.hpp"

namespace tavo::engine::scan::project::cloud {

base::Result<void> store_cloud_results(db::Connection& conn, const base::Uuid& asset_id,
                                       const CloudAssetResults& results) {
    return query::with_immediate_transaction(conn, [&]() -> base::Result<void> {
        TAVO_TRY_VOID(query::bodies::delete_bodies_for_asset(conn, asset_id));
        TAVO_TRY_CTX([[maybe_unused]] const auto bodies,
                     query::bodies::insert_bodies(conn, results.bodies),
                     "Failed to insert bodies from cloud results");
        TAVO_TRY_VOID(query::faces::replace_for_asset(conn, asset_id, results.faces));
        TAVO_TRY_VOID(query::faces::batch_insert_assessments(conn, results.assessments));
        if (results.scene) {
            TAVO_TRY_CTX([[maybe_unused]] const auto scenes,
                         query::scenes::replace_scene(conn, *results.scene),
                         "Failed to upsert scene from cloud results");
        }
        return base::ok();
    });
}

}  // namespace tavo::engine::scan::project::cloud
