// Benchmarks of browsing: the child-folder listing the tree calls on every expand, over a
// card dump of many day folders, and the folder panel's statistics of a 1,000-photo folder.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "desktop/folders/folder_browse.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;

void make_photos(const fs::path& folder, int n) {
    fs::create_directories(folder);
    for (int p = 0; p < n; ++p) {
        const std::string name =
            (folder / ("IMG_" + std::to_string(p) + (p % 2 ? ".CR3" : ".JPG"))).string();
        const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd >= 0) ::close(fd);
    }
}

// 100 child folders, each with 100 photos and two subfolders of 60.
struct CardDump {
    testing::TempDir dir;
    CardDump() {
        for (int c = 0; c < 100; ++c) {
            const fs::path child = dir / ("Day" + std::to_string(c));
            make_photos(child, 100);
            make_photos(child / "A", 60);
            make_photos(child / "B", 60);
        }
    }
};

void BM_ListChildFolders(benchmark::State& state) {
    static const CardDump dump;
    for (auto _ : state) benchmark::DoNotOptimize(list_child_folders(dump.dir.path().string()));
}
BENCHMARK(BM_ListChildFolders)->Unit(benchmark::kMillisecond);

void BM_FolderPhotoStats(benchmark::State& state) {
    static const testing::TempDir folder;
    static const bool made = (make_photos(folder.path(), 1000), true);
    benchmark::DoNotOptimize(made);
    for (auto _ : state) benchmark::DoNotOptimize(folder_photo_stats(folder.path().string()));
}
BENCHMARK(BM_FolderPhotoStats)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavo::desktop
