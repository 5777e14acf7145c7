#pragma once
// Registering a rebuilt package database: its row IDs are indexed, checked against the
// main database, and routed to its pool.

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "db/pool.hpp"
#include "engine/db/engine_database.hpp"

namespace tavo::engine::db {

// Indexes every ID of the package database's projects, assets, faces and people, refuses
// the package when one of them is already a project, asset, face or person of the main
// database ("Project {} is already in the local library, so opening its package would
// answer for it (ID {} is in both)"), and appends the package's route to the registry
// (refused with "Project {} is already open" for a second opening). The database work is
// done before the registry's write lock is taken; on failure the registry is unchanged.
// Blocking.
Result<void> open_package_database(EngineDatabase& database, const Uuid& project_id,
                                   ::tavo::db::ConnectionPool pool);

}  // namespace tavo::engine::db
