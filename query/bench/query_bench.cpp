// Loads and style assignments over a library of 20,000 photos: the cost of the 200-id runs.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "db/pool.hpp"
#include "query/assets.hpp"
#include "query/bench/bench_library.hpp"

namespace {

using tavo::query::bench::check;

using namespace tavo;

// Far above the 200-id run length, so one load of all the ids takes 100 runs.
constexpr int kPhotos = 20'000;

// Writes n big-endian into the last three bytes, so ids stay distinct below 2^24 and sort in the
// order of n: photo(300) ends in 00 01 2c.
base::Uuid photo(int n) {
    base::Uuid::Bytes b{};
    b[0] = 0xbb;
    b[13] = static_cast<std::uint8_t>(n >> 16);
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

// One migrated library in a temporary folder, filled once for every benchmark.
struct Library : query::bench::MigratedLibrary {
    Library() {
        auto conn = connection();
        check(
            conn->exec("INSERT INTO projects (id, status, created_at, name, path) VALUES "
                       "(zeroblob(16), 0, '2024-01-01 00:00:00', 'bench', '/bench')"));
        // One transaction spans all the inserts; otherwise SQLite would commit each row on its own
        // and the set-up would be far slower.
        check(conn->exec("BEGIN"));
        for (int n = 0; n < kPhotos; ++n) {
            check(conn->exec(fmt::format(
                "INSERT INTO assets (id, project_id, status, path, capture_time, model) VALUES "
                "(x'{}', zeroblob(16), 7, '/bench/IMG_{:05}.CR3', '2024-01-01 10:00:00', 'R5')",
                photo(n).to_simple(), n)));
        }
        check(conn->exec("COMMIT"));
        // Position n holds photo(n), all of them present in the table.
        for (int n = 0; n < kPhotos; ++n) ids.push_back(photo(n));
    }
    std::vector<base::Uuid> ids;
};

Library& library() {
    // Built on the first call, which each benchmark makes ahead of its timed loop, so the filling
    // is not measured.
    static Library lib;
    return lib;
}

void BM_AssetsByIdsChunked(benchmark::State& state) {
    auto& lib = library();
    auto conn = lib.pool->get();
    for (auto _ : state) {
        auto assets = query::assets::assets_by_ids_chunked(**conn, lib.ids);
        // The load leaves out ids without a row and still succeeds, so the size is compared too.
        if (!assets.ok() || assets->size() != lib.ids.size()) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(assets);
    }
    state.SetItemsProcessed(state.iterations() * kPhotos);
}
BENCHMARK(BM_AssetsByIdsChunked)->Unit(benchmark::kMillisecond);

void BM_SetStylesThreeStyles(benchmark::State& state) {
    auto& lib = library();
    auto conn = lib.pool->get();
    std::vector<std::pair<base::Uuid, std::optional<data::PreEditStyle>>> pairs;
    for (int n = 0; n < 10'000; ++n) {
        base::Uuid::Bytes style{};
        // Neighbouring photos get different styles: first bytes 1, 2, 3, 1 and so on. The groups
        // hold 3,334, 3,333 and 3,333 photos, 17 runs each, so 51 updates per call.
        style[0] = static_cast<std::uint8_t>(n % 3 + 1);
        pairs.emplace_back(lib.ids[n], data::PreEditStyle{base::Uuid(style), std::nullopt});
    }
    for (auto _ : state) {
        auto r = query::assets::set_styles(**conn, pairs);
        // Each iteration assigns the same pairs again, so rows that already hold their style must
        // still count as changed.
        if (!r.ok() || r->changed != 10'000) state.SkipWithError("set_styles failed");
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_SetStylesThreeStyles)->Unit(benchmark::kMillisecond);

}  // namespace
