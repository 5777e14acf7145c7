// What a highlights request costs on a wedding-sized project: the read phase alone, and
// the whole request with the highlights model, for shoots of 500 and 5000 photos (a scene
// per eight photos, scored rows, 64-float identities, a duplicate pair per scene, faces).

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "engine/operators/highlights.hpp"
#include "engine/operators/highlights_inputs.hpp"

namespace {

using namespace tavo;

// Builds a repeatable id: the kind in byte 0 and the low 24 bits of `n` in bytes 13 to 15, highest
// first. For n = 5000 (0x1388) those are 00, 13, 88. Kinds keep tables apart: 1 project, 2 asset,
// 3 file, 4 face, 5 duplicate group. Ids are unique within a kind while `n` stays below 2^24.
base::Uuid id_of(int kind, int n) {
    base::Uuid::Bytes b{};
    b[0] = static_cast<std::uint8_t>(kind);
    b[13] = static_cast<std::uint8_t>(n >> 16);
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

// SQLite's blob literal takes hex digits alone, so the id is written in its form without hyphens.
std::string lit(const base::Uuid& id) { return fmt::format("x'{}'", id.to_simple()); }

// Derives the vector from the scene number n / 8, so the eight photos of a scene get identical
// identities. In scene 1 the first values are 7/17 and 3/17 (20 % 17). As values are taken modulo
// 17, scenes 17 apart also coincide.
std::string identity(int n) {
    std::string hex;
    for (int i = 0; i < 64; ++i) {
        const float v = static_cast<float>(((n / 8) * 7 + i * 13) % 17) / 17.0F;
        std::uint32_t bits = 0;
        // Copies the float's bits without breaking aliasing rules. They are printed highest digit
        // first, so 1.0 would read 3f800000 on any machine, and 64 floats make a blob of 256
        // bytes.
        std::memcpy(&bits, &v, sizeof bits);
        hex += fmt::format("{:08x}", bits);
    }
    return "x'" + hex + "'";
}

// Builds a database of its own in a temporary folder and fills it with rows computed from the
// photo number, so equal sizes give equal data. Any failed step throws, so no benchmark runs on a
// half-filled project.
struct Shoot {
    explicit Shoot(int photos) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tavo-bench-XXXXXX").string();
        // `mkdtemp` replaces the X's in place, so it needs a writable buffer, and `pattern` holds
        // the real name afterwards.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        auto built = db::build_db_pool((dir / "data.db").string());
        if (!built.ok()) throw std::runtime_error(built.error().chain());
        database = std::make_unique<engine::db::EngineDatabase>(std::move(*built));
        auto conn = database->pool.get();
        if (!conn.ok()) throw std::runtime_error(conn.error().chain());
        auto exec = [&](const std::string& sql) {
            if (auto r = (*conn)->exec(sql); !r.ok()) throw std::runtime_error(r.error().chain());
        };
        // One transaction around all the inserts; otherwise SQLite would commit each of the
        // thousands of statements separately and setup would be far slower.
        exec("BEGIN");
        exec(
            fmt::format("INSERT INTO projects (id, status, created_at, name, path) VALUES ({}, 72, "
                        "'2024-01-01 10:00:00', 'Wedding', '/photos')",
                        lit(project)));
        for (int n = 0; n < photos; ++n) {
            const auto asset = id_of(2, n);
            // Captures lie three seconds apart, so a scene of eight spans 21 seconds. The serial
            // alternates between S0 and S1, as from two cameras.
            exec(fmt::format(
                "INSERT INTO assets (id, project_id, status, path, capture_time, serial) VALUES "
                "({}, {}, 7, '/p/{:05}.CR3', datetime('2024-06-01 10:00:00', '+{} seconds'), "
                "'S{}')",
                lit(asset), lit(project), n, n * 3, n % 2));
            exec(
                fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, "
                            "'/p/{:05}.CR3', 1)",
                            lit(id_of(3, n)), lit(asset), n));
            // Scores cycle through 23 steps from -3.0 to 2.5. The benchmarks pass -2.25, so the
            // data has scores on both sides of it and, at n % 23 = 3, exactly on it.
            exec(fmt::format(
                "INSERT INTO scenes (asset_id, scene_id, distill_result, context_type, "
                "scene_ranking_score, orientation) VALUES ({}, {}, 0, {}, {}, 'landscape')",
                lit(asset), n / 8, n % 5 == 0 ? 1 : 0, static_cast<double>(n % 23) / 4.0 - 3.0));
            exec(fmt::format("INSERT INTO scene_assessments (asset_id, identity) VALUES ({}, {})",
                             lit(asset), identity(n)));
            // The first two photos of a scene form its duplicate group, the first being primary:
            // photos 8 and 9 share group 1.
            if (n % 8 < 2) {
                exec(fmt::format(
                    "INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, "
                    "asset_id, is_primary) VALUES ({}, {}, {}, {})",
                    lit(id_of(5, n / 8)), lit(project), lit(asset), n % 8 == 0 ? 1 : 0));
            }
            // Every third photo gets one face, and every ninth a context of 11: photos 0 and 9
            // have 11, photos 3 and 6 have 0.
            if (n % 3 == 0) {
                exec(fmt::format(
                    "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class, "
                    "context) VALUES ({}, {}, 0, 1, 0, 1, 1, 1, {})",
                    lit(id_of(4, n)), lit(asset), n % 9 == 0 ? 11 : 0));
            }
        }
        exec("COMMIT");
    }
    ~Shoot() {
        // The database is closed before its folder is deleted. The `error_code` overload keeps a
        // failed removal from throwing out of the destructor.
        database.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::filesystem::path dir;
    std::unique_ptr<engine::db::EngineDatabase> database;
    // Set by its initialiser before the constructor body runs, so the inserts can use it although
    // it is declared last.
    base::Uuid project = id_of(1, 1);
};

void BM_ReadPhase(benchmark::State& state) {
    Shoot shoot(static_cast<int>(state.range(0)));
    // Taken once, so the loop does not time the pool. Being declared after `shoot`, the connection
    // is released before the database it belongs to.
    auto conn = shoot.database->pool.get();
    if (!conn.ok()) throw std::runtime_error(conn.error().chain());
    for (auto _ : state) {
        auto inputs =
            engine::operators::highlights::load_highlight_inputs(**conn, shoot.project, -2.25F);
        if (!inputs.ok()) throw std::runtime_error(inputs.error().chain());
        benchmark::DoNotOptimize(inputs);
    }
    // Counts photos rather than requests, so the rates for 500 and 5000 can be compared directly
    // to see how the cost grows.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadPhase)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_WholeRequest(benchmark::State& state) {
    Shoot shoot(static_cast<int>(state.range(0)));
    feature_flags::FlagSet flags;
    flags.insert(feature_flags::FeatureFlag(feature_flags::ShootHighlightsClusteringConfig{}));
    // Returns empty metadata for each asset, since the rows name photos under /p/ that the fixture
    // never creates. Reading real metadata is therefore not in the measured cost.
    const auto no_metadata = [](const data::Asset&, std::span<const data::File>) {
        return data::Metadata{};
    };
    for (auto _ : state) {
        // Unlike the read phase, this takes the whole database rather than a connection held open
        // outside the loop.
        auto result = engine::operators::highlights::compute_highlights(
            *shoot.database, shoot.project, -2.25F, true, flags, no_metadata);
        if (!result.ok()) throw std::runtime_error(result.error().chain());
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WholeRequest)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
