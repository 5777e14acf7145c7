// A card copy into a watched project folder: each iteration writes a new card folder of
// N photos (the RAW file and its JPEG) and waits until the watch has reported the last
// one. The figure is the cost of creating and writing the files plus delivering their
// events: what a burst costs the watching side, per photo.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/concurrency/mpsc.hpp"
#include "os/folder_watch.hpp"

namespace {

namespace fs = std::filesystem;
using tavo::os::FolderEvent;

void BM_CardCopyIntoWatchedFolder(benchmark::State& state) {
    const auto photos = static_cast<int>(state.range(0));
    std::string pattern = (fs::temp_directory_path() / "tavo-folder-watch-bench-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    const fs::path root(made);
    auto [tx, rx] = tavo::base::mpsc::unbounded<fs::path>();
    auto watch = tavo::os::FolderWatch::create(
        [tx = std::move(tx)](tavo::base::Result<FolderEvent> e) mutable {
            if (e.ok() && e.value().kind == FolderEvent::Kind::Created) tx.send(e.value().paths[0]);
        });
    if (!watch.ok() || !watch.value()->watch(root).ok()) std::abort();
    int card = 0;
    for (auto _ : state) {
        const fs::path folder = root / ("card" + std::to_string(card++));
        fs::create_directory(folder);
        // The folder's own creation: once reported, its watch is in place.
        while (rx.recv().value() != folder) {
        }
        fs::path last;
        for (int i = 0; i < photos; ++i) {
            const std::string stem = "IMG_" + std::to_string(i);
            std::ofstream(folder / (stem + ".CR3")) << std::string(4096, 'r');
            last = folder / (stem + ".JPG");
            std::ofstream(last) << std::string(1024, 'j');
        }
        while (rx.recv().value() != last) {
        }
    }
    state.SetItemsProcessed(state.iterations() * photos);
    watch.value().reset();
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_CardCopyIntoWatchedFolder)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
