#pragma once
// The project operations that several operators share, each on a connection its caller
// took for the project's database and inside the caller's transaction when one is open:
// storing a new project, reading one by id, the submitted flag, unfinished ingestions,
// removing one photo's row, and the guard that keeps writes away from read-only packages.

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/ingestion.hpp"
#include "data/project.hpp"
#include "db/sqlite.hpp"
#include "query/duplicates.hpp"
#include "query/projects.hpp"

namespace tavo::engine::db {

using base::Result;
using base::Uuid;

// Stores the row of a new project and returns the rows inserted (1). The row is created
// now with status 0, whatever the record carries; its other columns take their defaults.
// A failing statement (an id already taken) is returned unchanged.
Result<std::int64_t> insert_project(::tavo::db::Connection& conn, const data::Project& project);

// The whole row of one project, or the not-found error ("Record not found") when no row
// has the id.
Result<query::projects::ProjectRow> load_project_by_id(::tavo::db::Connection& conn,
                                                       const Uuid& project_id);

// The project with the number of its photos; fails like load_project_by_id.
Result<data::Project> load_project_with_asset_count(::tavo::db::Connection& conn,
                                                    const Uuid& project_id);

// Marks the project's AI metadata as submitted: rows changed, 0 for an unknown id.
Result<std::int64_t> mark_project_submitted(::tavo::db::Connection& conn, const Uuid& project_id);

// The project's ingestions whose status is not `status` (callers pass Complete).
Result<std::int64_t> count_unfinished_ingestions(::tavo::db::Connection& conn,
                                                 const Uuid& project_id, data::IngestStatus status);

// Takes the photo out of its duplicate groups, then deletes its row, returning what
// happened to the groups. No row deleted: the not-found error, and the group changes are
// left for the caller's transaction to roll back.
Result<std::vector<query::duplicates::DuplicateGroupChange>> delete_asset_row(
    ::tavo::db::Connection& conn, const Uuid& asset_id);

// Passes unless the project lives in a mounted package: 409 "Project {} is a read-only
// package". An id without a project passes (the caller decides what that means); a read
// that fails is "Couldn't fetch project {}" over its cause. Ids are written hyphenated.
Result<void> load_writable_project(::tavo::db::Connection& conn, const Uuid& project_id);

}  // namespace tavo::engine::db
