// Benchmark of the project scene similarities read from the engine's database: a wedding
// of 5,000 photos in ten folders, every photo with a 512-value scene descriptor and a
// near-duplicate pair per photo. One computation (what a first view of the project pays)
// and one answer from the kept result (every later view while nothing changed).

#include <benchmark/benchmark.h>

#include <bit>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/migrations.hpp"
#include "db/sqlite.hpp"
#include "desktop/engine/engine_scene_data.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

// The photo count sets the number of rows and also the items per iteration reported by the first
// benchmark.
constexpr int kPhotos = 5000;
constexpr int kValues = 512;
// 32 hex digits, which the inserts wrap as x'...' to give SQLite a 16-byte blob.
const std::string kProject = fmt::format("{:032x}", 7);

// Assets count up from 0xa0000, files from 0xf0000 and pairs from 0xd0000. With 5,000 photos the
// highest offset is 0x1387, so the ranges never meet.
std::string id(int n) { return fmt::format("{:032x}", 0xa0000 + n); }

struct SceneWedding {
    testing::TempDir dir;
    // Built from `dir`, which must stay declared above it.
    std::filesystem::path database = dir / "data.db";
    SceneWedding() {
        auto conn = db::open_migration_connection(database.string());
        (void)db::run_migrations(*conn);
        (void)conn->exec("PRAGMA journal_mode=WAL; BEGIN");
        (void)conn->exec(
            fmt::format("INSERT INTO projects (id, created_at, name, path, status, "
                        "generate_previews) VALUES (x'{}', '2024-01-01', 'W', "
                        "'/w', 0, 0)",
                        kProject));
        // All rows go into the one transaction begun above; a commit for each row would make the
        // setup far slower.
        for (int n = 0; n < kPhotos; ++n) {
            std::string identity;
            // Each value is written as the eight hex digits of its float bits, so 1.0 becomes
            // 3F800000 and a descriptor is 4,096 digits, or 2,048 bytes. The values repeat after
            // 97: photo 1 starts at 31.
            for (int k = 0; k < kValues; ++k)
                identity += fmt::format(
                    "{:08X}", std::bit_cast<std::uint32_t>(static_cast<float>((n * 31 + k) % 97)));
            (void)conn->exec(fmt::format(
                "INSERT INTO assets (id, project_id, status, path, capture_time) VALUES (x'{}', "
                "x'{}', 7, '/w/{}/IMG_{}.CR3', '2024-06-01 10:00:00');"
                "INSERT INTO files (id, asset_id, path, type) VALUES (x'{}', x'{}', "
                "'/w/{}/IMG_{}.CR3', 1);"
                "INSERT INTO scene_assessments (asset_id, identity) VALUES (x'{}', x'{}')",
                id(n), kProject, n % 10, n, fmt::format("{:032x}", 0xf0000 + n), id(n), n % 10, n,
                id(n), identity));
            // Each photo is paired with the one before it, so the first has no row of its own and
            // there are 4,999 pairs.
            if (n > 0)
                (void)conn->exec(
                    fmt::format("INSERT INTO duplicate_assessments (id, asset_id_a, asset_id_b, "
                                "msms_similarity) VALUES (x'{}', x'{}', x'{}', 0.5)",
                                fmt::format("{:032x}", 0xd0000 + n), id(n - 1), id(n)));
        }
        (void)conn->exec("COMMIT");
    }
};

// Built on the first call and shared by both benchmarks, which call it ahead of their timed loops.
SceneWedding& scene_wedding() {
    static SceneWedding w;
    return w;
}

void BM_SceneSimilaritiesComputed(benchmark::State& state) {
    auto& w = scene_wedding();
    // Opened once outside the loop, so the time covers the computation and not the opening of the
    // database.
    auto conn = db::Connection::open(w.database.string(), SQLITE_OPEN_READONLY);
    std::array<std::uint8_t, 16> project = *parse_project_id(kProject);
    for (auto _ : state) {
        auto result = compute_scene_similarities(*conn, project);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * kPhotos);
}
BENCHMARK(BM_SceneSimilaritiesComputed)->Unit(benchmark::kMillisecond);

void BM_SceneSimilaritiesKept(benchmark::State& state) {
    auto& w = scene_wedding();
    // Starts from an empty cache whatever ran earlier; the untimed read that follows fills it, so
    // the loop meets only the kept result.
    clear_scene_similarity_cache();
    (void)read_scene_data_from(w.database, kProject);
    for (auto _ : state) {
        auto result = read_scene_data_from(w.database, kProject);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_SceneSimilaritiesKept)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavo::desktop
