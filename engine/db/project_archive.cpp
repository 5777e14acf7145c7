/*
 * Deletes a project's duplicate-group memberships and photos, then checks that the project exists
 * and marks it archived, all in one transaction callback whose returned error undoes the
 * deletions.
 */
#include "engine/db/project_archive.hpp"

#include <string>

#include "data/asset.hpp"
#include "query/assets.hpp"
#include "query/scan_status.hpp"
#include "query/sql.hpp"
#include "query/transaction.hpp"

namespace tavo::engine::db {
namespace {

// Selects a constant, so only the presence of a row matters and no project column is decoded.
base::Result<bool> project_exists(::tavo::db::Connection& conn, const base::Uuid& project_id) {
    query::Sql sql("SELECT 1 FROM `projects` WHERE (`projects`.`id` = ");
    sql.bind(project_id);
    sql << ")";
    TAVO_TRY(auto found, query::load_first<std::int64_t>(
                             conn, sql, [](const query::Row& row) { return row.i64(0); }));
    return found.has_value();
}

}  // namespace

base::Result<void> archive_project_rows(::tavo::db::Connection& conn,
                                        const base::Uuid& project_id) {
    // TAVO_TRY returns a failed step's error from this lambda, not from the outer function, so the
    // transaction helper gets to see it.
    return query::with_immediate_transaction(conn, [&]() -> base::Result<void> {
        query::Sql groups(
            "DELETE FROM `duplicate_group_assets` WHERE (`duplicate_group_assets`.`project_id` = ");
        groups.bind(project_id);
        groups << ")";
        TAVO_TRY(const std::int64_t memberships, query::execute(conn, groups));
        (void)memberships;

        query::Sql assets("DELETE FROM `assets` WHERE (`assets`.`project_id` = ");
        assets.bind(project_id);
        assets << ")";
        // Zero deleted rows is no failure, as a project may have no photos. The count therefore
        // can't reveal a missing project, which is why its row is looked up separately below.
        TAVO_TRY(const std::int64_t photos, query::execute(conn, assets));
        (void)photos;

        // Without the row the deletions above must not stand: the caller answers "not
        // found" and expects nothing changed.
        TAVO_TRY(const bool exists, project_exists(conn, project_id));
        if (!exists) return base::Error(std::string(query::assets::kRecordNotFound));
        TAVO_TRY(const auto status, query::scan_status::add_project_scan_status(
                                        conn, project_id, data::ProjectStatus::ARCHIVED));
        (void)status;
        return {};
    });
}

}  // namespace tavo::engine::db
