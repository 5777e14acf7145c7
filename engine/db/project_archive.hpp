#pragma once
// Archiving a project in its database: the project's photos and their duplicate-group
// memberships leave the database, the project row stays and gains the ARCHIVED bit. The
// photo files themselves are never touched.

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "db/sqlite.hpp"

namespace tavo::engine::db {

// In one immediate transaction (a savepoint inside an open one): deletes the project's
// `duplicate_group_assets` rows, then its `assets` rows (their dependants go with them
// through the schema), then ORs ARCHIVED into the project's status, leaving the other
// bits as they were. A project without a row fails with the not-found error ("Record not
// found") and nothing is deleted; any failure rolls everything back. Archiving an
// archived project runs the same steps again.
base::Result<void> archive_project_rows(::tavo::db::Connection& conn, const base::Uuid& project_id);

}  // namespace tavo::engine::db
