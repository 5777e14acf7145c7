// The ordering of a project's photos at the start of every local scan: by file name,
// stable, over a shoot whose camera numbering restarted across several card folders.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <vector>

#include "engine/scan/project/local_scan.hpp"

namespace tavo::engine::scan::project {
namespace {

std::vector<data::AssetGroup> shoot(int n) {
    std::vector<data::AssetGroup> groups;
    groups.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        data::AssetGroup g;
        g.asset.path = fmt::format("/Volumes/Shoot/CARD{}/DCIM/100CANON/IMG_{:04}.CR3", i % 4,
                                   (i * 7919) % 10000);
        groups.push_back(std::move(g));
    }
    return groups;
}

void BM_SortByFileName(benchmark::State& state) {
    const auto original = shoot(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto work = original;
        state.ResumeTiming();
        sort_by_file_name(work);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortByFileName)->Arg(5000)->Arg(20000);

}  // namespace
}  // namespace tavo::engine::scan::project
