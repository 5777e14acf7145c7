#pragma once
// A migrated library in a temporary folder of its own, for the benchmarks that fill one
// and then read it; the folder goes with it when the benchmark program ends.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "db/pool.hpp"

namespace tavo::query::bench {

// A benchmark whose set-up fails has nothing to measure: it ends there.
inline void check(const base::Result<void>& r) {
    if (!r.ok()) throw std::runtime_error(r.error().chain());
}

class MigratedLibrary {
  public:
    MigratedLibrary() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tavo-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        auto built = db::build_db_pool((dir / "data.db").string());
        if (!built.ok()) throw std::runtime_error(built.error().chain());
        pool.emplace(std::move(*built));
    }
    ~MigratedLibrary() {
        pool.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    MigratedLibrary(const MigratedLibrary&) = delete;
    MigratedLibrary& operator=(const MigratedLibrary&) = delete;

    // One of the pool's connections, to fill the library with.
    db::PooledConnection connection() {
        auto conn = pool->get();
        if (!conn.ok()) throw std::runtime_error(conn.error().chain());
        return std::move(*conn);
    }

    std::filesystem::path dir;
    std::optional<db::ConnectionPool> pool;
};

}  // namespace tavo::query::bench
