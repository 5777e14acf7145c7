// The clustering metadata of 1,000 edited catalog images read over one catalog connection,
// and the local clustering of what was read: the part of a clustering request that runs on
// the photographer's machine before the cloud is asked.
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/tests/temp_dir.hpp"
#include "engine/operators/edit/xmp_cluster.hpp"
#include "ml/xmp_splitting/xmp_splitting.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace {

using namespace tavo;  // NOLINT(google-build-using-namespace)
namespace fs = std::filesystem;
namespace ops = engine::operators;

// Drives the rows inserted by the SQL, the items asked for and the count handed to the loader, so
// the three stay equal when it changes.
constexpr int kClusterImages = 1000;

// Member order matters here: `catalog` is built from `dir.path()`, so `dir` has to be declared
// first. Being first, it is also destroyed last, after the items and the path.
struct ClusterFixture {
    base::testing::TempDir dir{"xmp-cluster-bench"};
    fs::path catalog = dir.path() / "Wedding.lrcat";
    std::vector<ops::edit::ClusteringItem> items;
    ClusterFixture() {
        rurerizivo::testing::load_small_catalog(catalog);
        // Copies of an edited image of the catalog, with their own settings rows.
        rurerizivo::testing::run_sql(
            catalog,
            fmt::format(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                "INSERT INTO Adobe_images SELECT 5000 + i, printf('B%08d', i), rootFile, "
                "fileFormat, copyCreationTime, orientation, captureTime, rating, pick, "
                "colorLabels, aspectRatioCache, colorChannels FROM n, Adobe_images WHERE "
                "id_local = 1000;"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                "INSERT INTO Adobe_imageDevelopSettings SELECT 50000 + i, 5000 + i, (SELECT "
                "text FROM Adobe_imageDevelopSettings WHERE image = 1000) FROM n;",
                kClusterImages));
        // The ids have to follow the arithmetic of the SQL above: i = 1 gives image 5001 with
        // settings row 50001, i = 1000 gives image 6000 with row 51000. The file names are made up
        // here; the inserted rows all keep the `rootFile` of image 1000.
        for (int i = 1; i <= kClusterImages; ++i) {
            items.push_back({fmt::format("IMG_{}.CR3", i), 5000 + i});
        }
    }
};

// Times loading and clustering together; building the catalog happens before the loop and is not
// measured. The counters show the last iteration, since each one overwrites both numbers.
void BM_LoadAndClusterThousandImages(benchmark::State& state) {
    ClusterFixture f;
    std::size_t loaded = 0;
    std::size_t clusters = 0;
    for (auto _ : state) {
        std::atomic<std::size_t> progress{0};
        auto load =
            ops::edit::loading_xmps_from_catalog(f.catalog, f.items, progress, kClusterImages, 100);
        // Records that failed to load are dropped, so the "loaded" counter falls below 1000 if the
        // catalog and the items disagree. Moving out of `load` is fine because each iteration
        // loads afresh.
        std::vector<xmp::ClusteringRecord> records;
        records.reserve(load.results.size());
        for (auto& r : load.results) {
            if (r.ok()) records.push_back(std::move(*r));
        }
        loaded = records.size();
        clusters = ml::cluster_xmps(records).size();
        benchmark::DoNotOptimize(clusters);
    }
    state.counters["loaded"] = static_cast<double>(loaded);
    state.counters["clusters"] = static_cast<double>(clusters);
}
BENCHMARK(BM_LoadAndClusterThousandImages)->Unit(benchmark::kMillisecond)->Iterations(3);

// The local clustering alone, over the 1,000 records read once.
void BM_ClusterThousandRecords(benchmark::State& state) {
    ClusterFixture f;
    std::atomic<std::size_t> progress{0};
    auto load =
        ops::edit::loading_xmps_from_catalog(f.catalog, f.items, progress, kClusterImages, 0);
    std::vector<xmp::ClusteringRecord> records;
    for (auto& r : load.results) {
        if (r.ok()) records.push_back(std::move(*r));
    }
    // The same vector is clustered on each pass, and the size goes to DoNotOptimize so that the
    // call cannot be dropped as unused.
    for (auto _ : state) benchmark::DoNotOptimize(ml::cluster_xmps(records).size());
    state.counters["records"] = static_cast<double>(records.size());
}
BENCHMARK(BM_ClusterThousandRecords)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
