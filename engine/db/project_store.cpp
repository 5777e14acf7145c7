/*
 * Wraps the project and asset queries with the rules callers rely on: fixed starting values for a
 * new project, and a not-found error where a query merely finds no row. The functions work on the
 * caller's connection and open no transaction of their own. load_project_by_id is the shared
 * lookup behind the photo count and the write check.
 */
#include "engine/db/project_store.hpp"

#include <fmt/format.h>

#include "base/time.hpp"
#include "query/assets.hpp"

namespace tavo::engine::db {

Result<std::int64_t> insert_project(::tavo::db::Connection& conn, const data::Project& project) {
    // Works on a copy so that the caller's created_at and status are ignored: a new project starts
    // now, with no status bits set.
    data::Project row = project;
    row.created_at = base::now_utc();
    row.status = 0;
    return query::projects::insert_project_query(conn, row);
}

Result<query::projects::ProjectRow> load_project_by_id(::tavo::db::Connection& conn,
                                                       const Uuid& project_id) {
    TAVO_TRY(auto row, query::projects::select_project_by_id(conn, project_id));
    // Turns an empty result into the error that load_writable_project later recognises with
    // is_not_found.
    if (!row) return base::Error(std::string(query::assets::kRecordNotFound));
    return std::move(*row);
}

Result<data::Project> load_project_with_asset_count(::tavo::db::Connection& conn,
                                                    const Uuid& project_id) {
    TAVO_TRY(auto row, load_project_by_id(conn, project_id));
    TAVO_TRY(const std::int64_t count, query::assets::count_assets_of_project(conn, project_id));
    row.project.asset_count = static_cast<std::int32_t>(count);
    return std::move(row.project);
}

Result<std::int64_t> mark_project_submitted(::tavo::db::Connection& conn, const Uuid& project_id) {
    return query::projects::set_project_submitted_query(conn, project_id);
}

Result<std::int64_t> count_unfinished_ingestions(::tavo::db::Connection& conn,
                                                 const Uuid& project_id,
                                                 data::IngestStatus status) {
    return query::projects::count_project_ingestions_not_in_status(conn, project_id, status);
}

Result<std::vector<query::duplicates::DuplicateGroupChange>> delete_asset_row(
    ::tavo::db::Connection& conn, const Uuid& asset_id) {
    TAVO_TRY(auto changes, query::duplicates::remove_asset_from_duplicate_groups(conn, asset_id));
    TAVO_TRY(const std::int64_t deleted, query::assets::delete_asset(conn, asset_id));
    // The group step has already run by now, so undoing it on this error is left to a transaction
    // of the caller.
    if (deleted == 0) return base::Error(std::string(query::assets::kRecordNotFound));
    return changes;
}

Result<void> load_writable_project(::tavo::db::Connection& conn, const Uuid& project_id) {
    auto row = load_project_by_id(conn, project_id);
    if (!row.ok()) {
        // A missing project counts as success here, so callers can't take it as proof that the
        // project exists; only a read-only one gets the 409.
        if (query::assets::is_not_found(row.error())) return {};
        return std::move(row).error().context(
            fmt::format("Couldn't fetch project {}", project_id.to_hyphenated()));
    }
    if (row->project.read_only()) {
        return base::Error(
            fmt::format("Project {} is a read-only package", project_id.to_hyphenated()), 409);
    }
    return {};
}

}  // namespace tavo::engine::db
