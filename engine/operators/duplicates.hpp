#pragma once
// The changes a user makes to a project's duplicate groups: choosing another primary
// photo and deleting a whole group. Each takes its own connection to the database that
// holds the project, refuses projects of read-only packages, and blocks while it works;
// callers run it on the blocking pool.

#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/db/engine_database.hpp"

namespace tavo::engine::operators::duplicates {

// Makes `asset_id` the only primary of the project's group and returns the former
// primary, or none when the group had none. Errors: those of db_conn_for_project; 409
// "Project {} is a read-only package" or "Couldn't fetch project {}"; 404 "Duplicate group
// not found"; 400 "Asset is not a member of this duplicate group"; 500 "Failed to query
// duplicate group" or "Failed to update primary asset" (the group left as it was).
base::Result<std::optional<base::Uuid>> set_duplicate_group_primary(
    const engine::db::EngineDatabase& database, const base::Uuid& project_id,
    const base::Uuid& group_id, const base::Uuid& asset_id);

// Deletes the project's group, every member row included, and returns the members'
// photos in the order they were read. Errors: those of db_conn_for_project, the package
// guard's, 404 "Duplicate group not found", 500 "Failed to query duplicate group" or
// "Failed to delete duplicate group" (the group left whole).
base::Result<std::vector<base::Uuid>> delete_duplicate_group(
    const engine::db::EngineDatabase& database, const base::Uuid& project_id,
    const base::Uuid& group_id);

}  // namespace tavo::engine::operators::duplicates
