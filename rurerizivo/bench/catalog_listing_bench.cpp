// The folder listing behind the bulk catalog route: ten indexed catalogs, each listed with its
// filtered counts, one after the other as a blocking worker does them.

#include <benchmark/benchmark.h>

#include <vector>

#include "base/tests/temp_dir.hpp"
#include "rurerizivo/lib.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"

namespace {

using namespace tavo::rurerizivo;

constexpr int kCatalogs = 10;

// Writes each catalog into its own folder and builds its index under one shared index root, the
// same root that the benchmark passes when listing.
struct Catalogs {
    Catalogs() {
        for (int i = 0; i < kCatalogs; ++i) {
            const auto folder = dir / ("catalog-" + std::to_string(i));
            std::filesystem::create_directories(folder);
            paths.push_back(testing::write_wedding_catalog(folder));
            testing::build_catalog_index(paths.back(), dir / "index-root");
        }
    }
    tavo::base::testing::TempDir dir{"rurerizivo-bench"};
    std::vector<std::filesystem::path> paths;
};

void BM_ListFoldersOfTenCatalogs(benchmark::State& state) {
    // Static, so the catalogs are built once, before the timed loop, even if the library calls
    // this function several times to settle on an iteration count.
    static Catalogs catalogs;
    LrcatFilteringOptions filters;
    filters.file_or_smart_preview_exists = true;
    std::size_t listed = 0;
    for (auto _ : state) {
        // Starting from zero in each pass makes the reported counter the folders of one pass over
        // the ten catalogs, not a running total.
        listed = 0;
        for (const auto& path : catalogs.paths) {
            listed += list_lrcat_folders(path, filters, std::nullopt, catalogs.dir / "index-root",
                                         catalogs.dir / "edit")
                          .size();
        }
        benchmark::DoNotOptimize(listed);
    }
    state.counters["folders"] = static_cast<double>(listed);
}

BENCHMARK(BM_ListFoldersOfTenCatalogs)->Unit(benchmark::kMillisecond);

}  // namespace
