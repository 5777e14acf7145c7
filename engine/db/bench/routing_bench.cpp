// The cost of routing a row id to its database with 0, 1 and 8 open packages, from many
// threads at once: one shared lock, one hash-set probe per package, and taking a pooled
// connection.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "engine/db/engine_database.hpp"

namespace routing_bench {
namespace {

using namespace tavo;

base::Uuid id_of(int package, int n) {
    base::Uuid::Bytes b{};
    b[0] = static_cast<std::uint8_t>(package + 1);
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

struct Databases {
    Databases() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tavo-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        for (int i = 0; i < 9; ++i) {
            std::filesystem::create_directory(dir / std::to_string(i));
            auto pool = db::build_db_pool((dir / std::to_string(i) / "data.db").string());
            if (!pool.ok()) throw std::runtime_error(pool.error().chain());
            pools.push_back(std::move(*pool));
        }
    }
    ~Databases() {
        pools.clear();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // An engine with `packages` open packages of 10,000 ids each.
    std::unique_ptr<engine::db::EngineDatabase> engine(int packages) {
        auto engine = std::make_unique<engine::db::EngineDatabase>(pools[0]);
        for (int p = 0; p < packages; ++p) {
            engine::db::IdSet ids;
            for (int n = 0; n < 10'000; ++n) ids.insert(id_of(p, n));
            if (!engine->packages.add(id_of(p, 0), pools[p + 1], std::move(ids)).ok())
                throw std::runtime_error("add failed");
        }
        return engine;
    }
    std::filesystem::path dir;
    std::vector<db::ConnectionPool> pools;
};

Databases& databases() {
    static Databases d;
    return d;
}

void BM_DbConnForProject(benchmark::State& state) {
    static std::unique_ptr<engine::db::EngineDatabase> engine;
    const int packages = static_cast<int>(state.range(0));
    if (state.thread_index() == 0) engine = databases().engine(packages);
    // Half the lookups hit the last package, half miss every package.
    int n = state.thread_index();
    for (auto _ : state) {
        const auto id = (n++ % 2 == 0 && packages > 0) ? id_of(packages - 1, n % 10'000)
                                                       : id_of(100, n % 10'000);
        auto conn = engine::db::db_conn_for_project(*engine, id);
        if (!conn.ok()) state.SkipWithError("no connection");
        benchmark::DoNotOptimize(conn);
    }
}
BENCHMARK(BM_DbConnForProject)->Arg(0)->Arg(1)->Arg(8)->Threads(1)->Threads(8);

}  // namespace
}  // namespace routing_bench
