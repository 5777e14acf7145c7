// The cost of registering a package database: indexing 50,000 package ids and checking
// them against a main database of 200,000 assets, four statements per 200 ids.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "engine/db/package_database.hpp"

namespace package_database_bench {
namespace {

using namespace tavo;

// Writes n big-endian into the last eight bytes, so different numbers give different ids: 258
// becomes 1 in b[14] and 2 in b[15].
base::Uuid id_of(long n) {
    base::Uuid::Bytes b{};
    for (int k = 0; k < 8; ++k) b[15 - k] = static_cast<std::uint8_t>(n >> (8 * k));
    return base::Uuid(b);
}

// A project with id `project` and `count` assets with the ids from `first` on.
void fill(db::ConnectionPool& pool, long project, long first, long count) {
    auto conn = pool.get();
    if (!conn.ok()) throw std::runtime_error(conn.error().chain());
    auto check = [](const base::Result<void>& r) {
        if (!r.ok()) throw std::runtime_error(r.error().chain());
    };
    const auto project_id = id_of(project);
    // One transaction around all the inserts, so the rows are committed once and not one by one.
    check((*conn)->exec("BEGIN"));
    auto insert_project = (*conn)->prepare(
        "INSERT INTO projects (id, status, created_at, name, path) VALUES (?, 0, "
        "'2024-01-01 10:00:00', 'p', '/p')");
    if (!insert_project.ok()) throw std::runtime_error(insert_project.error().chain());
    check(insert_project->bind_blob(1, project_id.bytes()));
    if (!insert_project->step().ok()) throw std::runtime_error("project insert failed");
    auto insert =
        (*conn)->prepare("INSERT INTO assets (id, project_id, status, path) VALUES (?, ?, 0, 'p')");
    if (!insert.ok()) throw std::runtime_error(insert.error().chain());
    for (long n = first; n < first + count; ++n) {
        const auto id = id_of(n);
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        check(insert->reset());
        check(insert->bind_blob(1, id.bytes()));
        check(insert->bind_blob(2, project_id.bytes()));
        if (!insert->step().ok()) throw std::runtime_error("asset insert failed");
    }
    check((*conn)->exec("COMMIT"));
}

struct Databases {
    Databases() {
        // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds
        // the directory's real path.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tavo-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        for (const char* name : {"main", "package"}) {
            std::filesystem::create_directory(dir / name);
            auto pool = db::build_db_pool((dir / name / "data.db").string());
            if (!pool.ok()) throw std::runtime_error(pool.error().chain());
            (std::string(name) == "main" ? main : package) =
                std::make_unique<db::ConnectionPool>(std::move(*pool));
        }
        // The id ranges don't overlap: main holds 1 and 1,000,000 to 1,199,999, the package 2 and
        // 5,000,000 to 5,049,999. A shared id would end the check early and fail the opening with
        // a conflict.
        fill(*main, 1, 1'000'000, 200'000);
        fill(*package, 2, 5'000'000, 50'000);
    }
    ~Databases() {
        // The pools go before the directory that holds their database files.
        main.reset();
        package.reset();
        // With an error code remove_all reports a failed removal without throwing, which a
        // destructor must not do.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::unique_ptr<db::ConnectionPool> main;
    std::unique_ptr<db::ConnectionPool> package;
};

void BM_OpenPackageDatabase(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles the
    // iteration count, and filling the databases is slow.
    static Databases d;
    for (auto _ : state) {
        // A fresh engine for every pass, since a registry that already holds project 2 would
        // refuse it with a 409. Building and destroying it, id set included, falls within the
        // measured time.
        engine::db::EngineDatabase engine(*d.main);
        auto r = engine::db::open_package_database(engine, id_of(2), *d.package);
        if (!r.ok()) state.SkipWithError(r.error().chain().c_str());
    }
    state.counters["ids"] = 50'002;
}
BENCHMARK(BM_OpenPackageDatabase)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace package_database_bench
