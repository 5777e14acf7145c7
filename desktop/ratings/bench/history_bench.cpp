// Benchmarks of the rating history on a wedding-sized cull: a snapshot of a folder whose
// cull state holds 5,000 decisions (read, compare with the newest snapshot, write), the
// automatic snapshot that finds nothing changed, and a restore of 5,000 ratings.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/cull/cull_state.hpp"
#include "desktop/ratings/folder_history.hpp"
#include "desktop/ratings/folder_history_restore.hpp"
#include "desktop/session/shared_state.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

constexpr std::size_t kRatings = 5000;

FolderCullState wedding_ratings(std::uint8_t stars) {
    FolderCullState state;
    for (std::size_t i = 0; i < kRatings; ++i) {
        state.emplace(
            fmt::format("CARD_{}/IMG_{:04}.CR3", i % 5, i),
            SavedPhotoRating{static_cast<std::uint8_t>((i + stars) % 6),
                             static_cast<std::int8_t>(static_cast<int>(i % 3) - 1), "Green", 0,
                             "manual", 1'718'000'000'000 + static_cast<std::int64_t>(i)});
    }
    return state;
}

// A new manual snapshot each round; the caps keep the index at 25 entries.
void BM_CreateManualSnapshot(benchmark::State& state) {
    const testing::TempDir dir;
    const std::string folder = dir.path().string();
    if (!save_folder_cull_state(folder, wedding_ratings(0)).ok()) state.SkipWithError("state");
    for (auto _ : state) {
        auto made = create_history_snapshot(folder, "manual", "bench");
        if (!made.ok() || !*made) state.SkipWithError("snapshot failed");
    }
}
BENCHMARK(BM_CreateManualSnapshot)->Unit(benchmark::kMillisecond);

// The front-end's automatic snapshot before a batch change, with nothing changed since.
void BM_UnchangedAutomaticSnapshot(benchmark::State& state) {
    const testing::TempDir dir;
    const std::string folder = dir.path().string();
    if (!save_folder_cull_state(folder, wedding_ratings(0)).ok()) state.SkipWithError("state");
    if (!create_history_snapshot(folder, "manual", "").ok()) state.SkipWithError("first");
    for (auto _ : state) {
        auto made = create_history_snapshot(folder, "pre_batch", "");
        if (!made.ok() || *made) state.SkipWithError("should be unchanged");
    }
}
BENCHMARK(BM_UnchangedAutomaticSnapshot)->Unit(benchmark::kMillisecond);

// A restore of 5,000 ratings alternating between two snapshots, so each round makes its
// safety snapshot, rewrites the state and mirrors into the five card folders.
void BM_RestoreSnapshot(benchmark::State& state) {
    const testing::TempDir dir;
    const std::string folder = dir.path().string();
    for (int i = 0; i < 5; ++i)
        std::filesystem::create_directories(dir / fmt::format("CARD_{}", i));
    AppSharedState shared;
    std::string ids[2];
    for (int k = 0; k < 2; ++k) {
        if (!save_folder_cull_state(folder, wedding_ratings(static_cast<std::uint8_t>(k))).ok())
            state.SkipWithError("state");
        auto made = create_history_snapshot(folder, "manual", "");
        if (!made.ok() || !*made) state.SkipWithError("snapshot");
        ids[k] = made.ok() && *made ? (*made)->id : "";
    }
    int round = 0;
    for (auto _ : state) {
        HistoryRestoreRequest request{FolderPath::from_text(folder), ids[round++ % 2], true, false,
                                      false};
        auto restored = restore_history_snapshot(shared, request);
        if (!restored.ok() || restored->ratings->size() != kRatings)
            state.SkipWithError("restore failed");
        benchmark::DoNotOptimize(to_json(*restored));
    }
}
BENCHMARK(BM_RestoreSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavo::desktop
