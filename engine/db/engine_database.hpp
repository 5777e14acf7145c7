#pragma once
// The engine's database handle: the main pool of data.db and the registry of open project
// packages, each with its own database. `db_conn_for_project` turns a row ID into a
// connection of the database that holds the row.

#include <memory>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/project.hpp"
#include "db/pool.hpp"

namespace tavo::engine::db {

using base::Result;
using base::Uuid;
using IdSet = std::unordered_set<Uuid>;

// One open package: its database's pool, every row ID (projects, assets, faces, people)
// its database holds, and its project's ID.
struct PackageRoute {
    ::tavo::db::ConnectionPool pool;
    IdSet ids;
    Uuid project_id;
};

// The open packages, in the order they were registered, behind a reader-writer lock.
class PackageRegistry {
  public:
    // A shared hold on the list of routes for as long as it lives.
    class ReadGuard {
      public:
        [[nodiscard]] const std::vector<PackageRoute>& routes() const { return *routes_; }

      private:
        friend class PackageRegistry;
        ReadGuard(std::shared_mutex& mu, const std::vector<PackageRoute>& routes)
            : lock_(mu), routes_(&routes) {}
        std::shared_lock<std::shared_mutex> lock_;
        const std::vector<PackageRoute>* routes_;
    };

    [[nodiscard]] ReadGuard read() const { return ReadGuard(mu_, routes_); }

    // Appends a route under the write lock. Refused with HTTP status 409 when the project
    // is already open ("Project {} is already open"). An ID that an earlier package also
    // holds stays with that package while it is open.
    Result<void> add(const Uuid& project_id, ::tavo::db::ConnectionPool pool, IdSet ids);

    // Removes the route of the project, keeping the order of the others; nothing when the
    // project has none. Connections already taken from its pool stay usable.
    void remove(const Uuid& project_id);

    // The pools of the open packages, in registration order.
    [[nodiscard]] std::vector<::tavo::db::ConnectionPool> pools() const;
    [[nodiscard]] std::size_t size() const;

  private:
    mutable std::shared_mutex mu_;
    std::vector<PackageRoute> routes_;
};

// The engine-wide database handle, shared by every operator and cache.
struct EngineDatabase {
    explicit EngineDatabase(::tavo::db::ConnectionPool main_pool) : pool(std::move(main_pool)) {}

    ::tavo::db::ConnectionPool pool;
    PackageRegistry packages;
};

// A connection to the database holding `id` (a project, asset, face or person ID): the
// pool of the first open package whose IDs contain it, else the main pool. Failures:
// "Failed to get a package DB connection" / "Failed to get a DB connection", each over the
// pool's error. A package pool that has no free connection never falls back to the main
// pool.
Result<::tavo::db::PooledConnection> db_conn_for_project(const EngineDatabase& database,
                                                         const Uuid& id);

// Every project with its photo count: those of the main database, then those of each open
// package. Failures: "Failed to get DB connection in project operator" / "Failed to load
// projects from database".
Result<std::vector<data::Project>> list_all_projects(const EngineDatabase& database);

}  // namespace tavo::engine::db
