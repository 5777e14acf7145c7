// Walking a wedding-sized shoot: card folders of 500 photos, each photo a RAW file, its
// JPEG and its sidecar, plus a film and a hidden companion file per folder. The tree is
// written once per size into the temp folder and removed at exit; the page cache is warm
// after the first pass, so the figures are the walker's own cost, not the disk's.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/concurrency/blocking_pool.hpp"
#include "engine/scan/fs.hpp"
#include "engine/scan/tests/tree.hpp"
#include "engine/scan/walk.hpp"

namespace walk_bench {
namespace {

namespace fs = std::filesystem;
using namespace tavo::engine::scan;

constexpr std::size_t kPhotosPerFolder = 500;

// Keeps one tree per requested size, so that the three benchmarks share it and only the first to
// ask has it written.
class Shoots {
  public:
    ~Shoots() {
        // A tree that cannot be removed is passed over, as a destructor must not throw.
        std::error_code ec;
        for (const auto& [photos, root] : m_roots) fs::remove_all(root, ec);
    }
    const fs::path& get(std::size_t photos) {
        auto it = m_roots.find(photos);
        if (it != m_roots.end()) return it->second;
        std::string pattern = (fs::temp_directory_path() / "tavo-walk-bench-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) std::abort();
        const fs::path root(made);
        // Rounds up to whole folders: 5000 photos make 10 folders, 5001 would make 11 with 5500
        // photos. The map key stays the number asked for.
        testing::write_shoot(root, (photos + kPhotosPerFolder - 1) / kPhotosPerFolder,
                             kPhotosPerFolder);
        // The reference stays valid when further sizes are added, as a map does not move its
        // entries.
        return m_roots.emplace(photos, root).first->second;
    }

  private:
    std::map<std::size_t, fs::path> m_roots;
};

// Created at the first call and destroyed at normal program exit, which is when the trees are
// removed.
Shoots& shoots() {
    static Shoots s;
    return s;
}

// The count passed in is that of one pass, so the total is that times the passes.
void report(benchmark::State& state, std::size_t files) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
    state.counters["files"] = static_cast<double>(files);
}

void BM_FolderWalker(benchmark::State& state) {
    const auto& root = shoots().get(static_cast<std::size_t>(state.range(0)));
    std::size_t entries = 0;
    for (auto _ : state) {
        // Reset in each pass, so the figure reported is that of the last one, not a sum.
        entries = 0;
        FolderWalker walker(root.native());
        while (auto item = walker.next()) ++entries;
        benchmark::DoNotOptimize(entries);
    }
    report(state, entries);
}

void BM_SpawnWalk(benchmark::State& state) {
    const auto& root = shoots().get(static_cast<std::size_t>(state.range(0)));
    tavo::base::BlockingPool blocking("walk-bench", 2);
    std::size_t paths = 0;
    for (auto _ : state) {
        paths = 0;
        boost::asio::io_context io;
        auto body = [&]() -> boost::asio::awaitable<void> {
            auto rx = spawn_walk(root, blocking, io.get_executor());
            while (auto path = co_await rx.async_recv()) ++paths;
        };
        boost::asio::co_spawn(io, body, boost::asio::detached);
        // Returns once the coroutine has seen the end of the walk, so the locals it holds by
        // reference outlive it.
        io.run();
    }
    report(state, paths);
}

void BM_ScanDirForAssets(benchmark::State& state) {
    const auto& root = shoots().get(static_cast<std::size_t>(state.range(0)));
    std::size_t assets = 0;
    std::size_t files = 0;
    for (auto _ : state) {
        auto listed = list_asset_files(root, true);
        // Read before the list is moved into the grouping below. A failed listing counts as 0
        // files.
        files = listed.ok() ? listed->size() : 0;
        auto found =
            group_asset_files(listed.ok() ? std::move(listed).value() : std::vector<AssetFile>{});
        assets = found.size();
        benchmark::DoNotOptimize(found);
    }
    report(state, files);
    state.counters["assets"] = static_cast<double>(assets);
}

BENCHMARK(BM_FolderWalker)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpawnWalk)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanDirForAssets)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace walk_bench
