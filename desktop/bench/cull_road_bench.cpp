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

#include "desktop/cull_state.hpp"
#include "desktop/folder_scan.hpp"
#include "desktop/rating_command.hpp"
#include "desktop/shared_state.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;

// 5,000 JPEGs of a camera's real size (6000 x 4000, 7 MB each) in five card folders, with
// capture times one second apart. Each file's header is a real one; the image data after
// it is a hole, so the folder costs little disk while the probe still reads its 256 KiB.
struct Wedding {
    static constexpr std::size_t kPhotos = 5000;
    static constexpr off_t kFileBytes = 7 * 1024 * 1024;
    testing::TempDir dir;

    Wedding() {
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

const Wedding& wedding() {
    static const auto w = std::make_unique<Wedding>();
    return *w;
}

void BM_QuickFolderScan(benchmark::State& state) {
    const Wedding* w = &wedding();
    for (auto _ : state) {
        auto listed = run_folder_analysis(w->dir.path().string(), false);
        if (!listed.ok() || listed->size() != Wedding::kPhotos) state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(listed);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Wedding::kPhotos));
}
BENCHMARK(BM_QuickFolderScan)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t n = i++;
        const auto request = photo_rating_request(
            folder.path().string(), fmt::format("Ceremony/IMG_{:04}.CR3", n % 5000),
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
