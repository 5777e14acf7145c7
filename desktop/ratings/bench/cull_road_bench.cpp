// Benchmarks of the cull screen's list road: the quick scan of a wedding-sized folder
// (every photo's header read by the probe threads, ids, bursts, stored ratings), and one
// rating save against a folder whose cull state already holds thousands of decisions.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "desktop/analysis/folder_analysis.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/folders/folder_scan.hpp"
#include "desktop/ratings/rating_command.hpp"
#include "desktop/session/shared_state.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;

// 5,000 JPEGs of a camera's real size (6000 x 4000, 7 MB each) in five card folders, with
// capture times one second apart. Each file's header is a real one; the image data after
// it is a hole, so the folder costs little disk while the probe still reads its 256 KiB.
struct RoadWedding {
    static constexpr std::size_t kPhotos = 5000;
    static constexpr off_t kFileBytes = 7 * 1024 * 1024;
    testing::TempDir dir;

    RoadWedding() {
        for (std::size_t i = 0; i < kPhotos; ++i) {
            testing::ExifFacts facts;
            facts.date_time =
                fmt::format("2024:06:10 {:02}:{:02}:{:02}", 10 + i / 3600, (i / 60) % 60, i % 60);
            const fs::path path =
                dir / fmt::format("CARD_{}", i % 5) / fmt::format("IMG_{:04}.JPG", i);
            testing::write_file(path, testing::jpeg_file(facts, 6000, 4000));
            if (::truncate(path.c_str(), kFileBytes) != 0) throw std::runtime_error("truncate");
        }
        FolderCullState stored;
        for (std::size_t i = 0; i < kPhotos; i += 3) {
            stored.emplace(fmt::format("CARD_{}/IMG_{:04}.JPG", i % 5, i),
                           SavedPhotoRating{3, 1, "Green", 1, "manual", 1000});
        }
        if (!save_folder_cull_state(dir.path().string(), stored).ok())
            throw std::runtime_error("cull state");
    }
};

const RoadWedding& road_wedding() {
    static const auto w = std::make_unique<RoadWedding>();
    return *w;
}

void BM_QuickFolderScan(benchmark::State& state) {
    const RoadWedding* w = &road_wedding();
    for (auto _ : state) {
        auto listed = run_folder_analysis(w->dir.path().string(), false);
        if (!listed.ok() || listed->size() != RoadWedding::kPhotos)
            state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(listed);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(RoadWedding::kPhotos));
}
BENCHMARK(BM_QuickFolderScan)->Unit(benchmark::kMillisecond)->UseRealTime();

// A folder load whose analysis the vision tool has stored already: the tool prints its
// 5,000 records at once, and the load reads them, walks the folder for photos it left
// out, regroups nothing, applies the stored ratings and caches the list.
void BM_LoadFolderPhotosAnalysed(benchmark::State& state) {
    const RoadWedding* w = &road_wedding();
    const testing::TempDir tool_dir;
    nlohmann::json records = nlohmann::json::array();
    for (std::size_t i = 0; i < RoadWedding::kPhotos; ++i) {
        const std::string id = fmt::format("CARD_{}/IMG_{:04}.JPG", i % 5, i);
        records.push_back({{"id", id},
                           {"file_name", fmt::format("IMG_{:04}.JPG", i)},
                           {"stem", fmt::format("IMG_{:04}", i)},
                           {"file_path", (w->dir / id).string()},
                           {"ext", "JPG"},
                           {"width", 6000},
                           {"height", 4000},
                           {"capture_timestamp_ms", 1718013600000 + 1000 * i},
                           {"green_sharpness", 40 + i % 50},
                           {"overall_cull_score", 0.4 + (i % 50) / 100.0},
                           {"burst_group_id", i / 4 + 1},
                           {"faces", nlohmann::json::array()}});
    }
    testing::write_file(tool_dir / "analysis.json", std::string_view(records.dump()));
    const fs::path tool = tool_dir / "tavo-vision-cull";
    testing::write_file(
        tool, fmt::format("#!/bin/sh\ncat '{}'\n", (tool_dir / "analysis.json").string()));
    fs::permissions(tool, fs::perms::owner_all);
    AppSharedState shared;
    for (auto _ : state) {
        auto listed =
            load_folder_photos(shared, w->dir.path().string(), std::nullopt, false, tool, {});
        if (!listed.ok() || listed->size() != RoadWedding::kPhotos)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(listed);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(RoadWedding::kPhotos));
}
BENCHMARK(BM_LoadFolderPhotosAnalysed)->Unit(benchmark::kMillisecond)->UseRealTime();

// One click: the whole 5,000-entry cull state read, changed and written again.
void BM_SavePhotoRating(benchmark::State& state) {
    const testing::TempDir folder;
    FolderCullState stored;
    for (std::size_t i = 0; i < 5000; ++i) {
        stored.emplace(fmt::format("Ceremony/IMG_{:04}.CR3", i),
                       SavedPhotoRating{2, 0, "None", 1, "manual", 1000});
    }
    if (!save_folder_cull_state(folder.path().string(), stored).ok()) {
        state.SkipWithError("cull state");
        return;
    }
    AppSharedState shared;
    grant_folder_access(shared.granted_folders, folder.path().string());
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t n = i++;
        const auto request =
            photo_rating_request(FolderPath::from_text(folder.path().string()),
                                 fmt::format("Ceremony/IMG_{:04}.CR3", n % 5000),
                                 static_cast<std::uint8_t>(n % 6), 1, "red", 2, std::nullopt);
        auto saved = save_photo_rating(shared, request);
        if (!saved.ok()) state.SkipWithError(saved.error().message().c_str());
        benchmark::DoNotOptimize(saved);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SavePhotoRating)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavo::desktop
