// Benchmarks of the project dashboard's background work: one pass of the project-folder
// watcher over unchanged folders (it runs every two seconds for as long as the
// application is open), and reading and rewriting a long project list.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/folders/project_watcher.hpp"
#include "desktop/folders/projects.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;

// Sixteen project folders of 5,000 photos each, in ten day folders apiece.
struct WatchedShoots {
    static constexpr int kFolders = 16;
    static constexpr int kDays = 10;
    static constexpr int kPhotosPerDay = 500;
    testing::TempDir dir;
    std::vector<std::string> folders;

    WatchedShoots() {
        for (int f = 0; f < kFolders; ++f) {
            const fs::path root = dir / ("Shoot" + std::to_string(f));
            for (int d = 0; d < kDays; ++d) {
                const fs::path day = root / ("Day" + std::to_string(d));
                fs::create_directories(day);
                for (int p = 0; p < kPhotosPerDay; ++p) {
                    const std::string name =
                        (day / ("IMG_" + std::to_string(p) + (p % 2 ? ".CR3" : ".JPG"))).string();
                    ::close(::open(name.c_str(), O_CREAT | O_WRONLY, 0644));
                }
            }
            folders.push_back(root.string());
        }
    }
};

const WatchedShoots& watched_shoots() {
    static const auto shoots = std::make_unique<WatchedShoots>();
    return *shoots;
}

// Arg: how many of the sixteen folders are watched.
void BM_WatcherPassUnchanged(benchmark::State& state) {
    const auto& shoots = watched_shoots();
    const std::vector<std::string> folders(shoots.folders.begin(),
                                           shoots.folders.begin() + state.range(0));
    int events = 0;
    ProjectFolderWatcher watcher(
        ProjectWatcherHooks{[&](const ProjectFolderChange&) { ++events; }, nullptr, nullptr});
    watcher.pass(folders);  // the first pass learns the folders
    for (auto _ : state) benchmark::DoNotOptimize(watcher.pass(folders));
    if (events != 0) state.SkipWithError("an unchanged folder sent an event");
    state.counters["photos"] =
        static_cast<double>(folders.size()) * WatchedShoots::kDays * WatchedShoots::kPhotosPerDay;
}
BENCHMARK(BM_WatcherPassUnchanged)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

// A list of 500 projects read, as every listing and change does, and written back.
void BM_LoadAndSaveProjectList(benchmark::State& state) {
    const testing::TempDir dir;
    const fs::path path = dir / "projects.json";
    std::vector<StudioProject> list;
    for (int i = 0; i < 500; ++i) {
        StudioProject p;
        p.id = "proj-" + std::to_string(1718000000000 + i);
        p.name = "Cưới Lan & Minh " + std::to_string(i);
        p.client_name = "Khách Hàng";
        p.shoot_type = "Ảnh Cưới";
        p.root_folder = "/media/card/Shoots/" + std::to_string(i);
        p.created_at = p.updated_at = "2024-06-10 14:30:05";
        p.photo_count = 5000;
        p.cover_photos = {p.root_folder + "/IMG_1.CR3", p.root_folder + "/IMG_2.CR3"};
        p.cover_photo_path = p.cover_photos[0];
        list.push_back(std::move(p));
    }
    if (!write_projects_file(path, list).ok()) state.SkipWithError("cannot write the list");
    for (auto _ : state) {
        auto read = read_json_state_file(path, false);
        if (!read.ok() || !write_projects_file(path, *read).ok()) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
}
BENCHMARK(BM_LoadAndSaveProjectList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavo::desktop
