/*
 * Keeps the list of open packages and uses it to choose the database for a row id. add and remove
 * change the list under the exclusive lock, while lookups share it. Lookups copy pool handles out
 * and let go of the lock before they ask for a connection, so a busy pool doesn't hold up
 * registration. Registration order decides which package answers for an id, with the main pool as
 * the fallback.
 */
#include "engine/db/engine_database.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/log.hpp"
#include "query/projects.hpp"

namespace tavo::engine::db {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::db";

}  // namespace

Result<void> PackageRegistry::add(const Uuid& project_id, ::tavo::db::ConnectionPool pool,
                                  IdSet ids) {
    // Held over both the duplicate check and the append, so two concurrent calls for one project
    // can't both get through.
    std::unique_lock lock(mu_);
    for (const auto& route : routes_) {
        if (route.project_id == project_id)
            return base::Error(fmt::format("Project {} is already open", project_id), 409);
    }
    // IDs another open package also holds are not refused: the package registered first
    // keeps answering for them, and the newer one answers for them once the first closes.
    // Both are rebuilt, read-only copies, so no row of the library is at stake.
    TAVO_INFO(kTarget, "Routing {} IDs to package {}", ids.size(), project_id);
    // ids is emptied by this move, so its size has to be logged before it.
    routes_.push_back(PackageRoute{std::move(pool), std::move(ids), project_id});
    return {};
}

void PackageRegistry::remove(const Uuid& project_id) {
    std::optional<PackageRoute> removed;
    {
        std::unique_lock lock(mu_);
        const auto it = std::find_if(routes_.begin(), routes_.end(), [&](const PackageRoute& r) {
            return r.project_id == project_id;
        });
        if (it == routes_.end()) return;
        // Moved out first, because erase destroys the element; erase then shifts the later routes
        // down, which keeps their order and so their precedence.
        removed = std::move(*it);
        routes_.erase(it);
    }
    // The route's pool handle and ID set are dropped here, outside the lock.
}

std::vector<::tavo::db::ConnectionPool> PackageRegistry::pools() const {
    std::shared_lock lock(mu_);
    std::vector<::tavo::db::ConnectionPool> out;
    out.reserve(routes_.size());
    for (const auto& route : routes_) out.push_back(route.pool);
    return out;
}

std::size_t PackageRegistry::size() const {
    std::shared_lock lock(mu_);
    return routes_.size();
}

Result<::tavo::db::PooledConnection> db_conn_for_project(const EngineDatabase& database,
                                                         const Uuid& id) {
    std::optional<::tavo::db::ConnectionPool> package_pool;
    {
        const auto guard = database.packages.read();
        for (const auto& route : guard.routes()) {
            // An empty set can't contain the id, so the probe is skipped.
            if (route.ids.empty()) continue;
            if (route.ids.count(id) != 0) {
                // The copied handle stays usable after the guard is gone, even if the package is
                // removed meanwhile. Stopping at the first match gives the earliest registered
                // package precedence.
                package_pool = route.pool;
                break;
            }
        }
    }
    // No lock is held while waiting for a connection.
    if (package_pool) {
        auto conn = package_pool->get();
        if (!conn.ok())
            return std::move(conn).error().context("Failed to get a package DB connection");
        return conn;
    }
    ::tavo::db::ConnectionPool main = database.pool;
    auto conn = main.get();
    if (!conn.ok()) return std::move(conn).error().context("Failed to get a DB connection");
    return conn;
}

Result<std::vector<data::Project>> list_all_projects(const EngineDatabase& database) {
    // The main pool has to stay at index 0, since the error text below tells it from the packages
    // by i == 0.
    std::vector<::tavo::db::ConnectionPool> pools{database.pool};
    for (auto& pool : database.packages.pools()) pools.push_back(std::move(pool));
    std::vector<data::Project> out;
    // One failing database fails the whole call, and projects already collected are dropped. Each
    // connection goes out of scope before the next pool is asked.
    for (std::size_t i = 0; i < pools.size(); ++i) {
        auto conn = pools[i].get();
        if (!conn.ok())
            return std::move(conn)
                .error()
                .context(i == 0 ? "Failed to get a DB connection"
                                : "Failed to get a package DB connection")
                .context("Failed to get DB connection in project operator");
        auto projects = query::projects::list_projects(**conn);
        if (!projects.ok())
            return std::move(projects).error().context("Failed to load projects from database");
        for (auto& p : *projects) out.push_back(std::move(p));
    }
    return out;
}

}  // namespace tavo::engine::db
