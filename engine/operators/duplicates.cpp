/*
 * Both functions take the same path: connect to the database of the project, check on that
 * connection that the project may be written, then hand over to the query function of the same
 * name. An error at one step returns before the next, so a refused project reaches no change.
 */
#include "engine/operators/duplicates.hpp"

#include "engine/db/project_store.hpp"
#include "query/duplicates.hpp"

namespace tavo::engine::operators::duplicates {

base::Result<std::optional<base::Uuid>> set_duplicate_group_primary(
    const engine::db::EngineDatabase& database, const base::Uuid& project_id,
    const base::Uuid& group_id, const base::Uuid& asset_id) {
    TAVO_TRY(auto conn, engine::db::db_conn_for_project(database, project_id));
    TAVO_TRY_VOID(engine::db::load_writable_project(*conn, project_id));
    return query::duplicates::set_duplicate_group_primary(*conn, group_id, project_id, asset_id);
}

base::Result<std::vector<base::Uuid>> delete_duplicate_group(
    const engine::db::EngineDatabase& database, const base::Uuid& project_id,
    const base::Uuid& group_id) {
    TAVO_TRY(auto conn, engine::db::db_conn_for_project(database, project_id));
    TAVO_TRY_VOID(engine::db::load_writable_project(*conn, project_id));
    return query::duplicates::delete_duplicate_group(*conn, group_id, project_id);
}

}  // namespace tavo::engine::operators::duplicates
