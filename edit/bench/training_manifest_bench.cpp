// The training-assets manifest job on a catalog index of 100,000 images, every one with its
// file on disk: a new style's first preparation (the manifest made and filled, the files
// listed and checked on disk), and a resubmission of the same selection (nothing to apply;
// the files are listed and checked again).

#include <benchmark/benchmark.h>

#include <fstream>
#include <vector>

#include "base/tests/temp_dir.hpp"
#include "edit/training/manifest.hpp"
#include "os/remove_tree.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "rurerizivo/tests/support/index_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavo::edit::training;
namespace rt = tavo::rurerizivo::testing;

constexpr int kImages = 100'000;
constexpr int kFolders = 200;

struct Catalog {
    Catalog() {
        std::vector<rt::IndexImage> images;
        std::vector<rt::IndexMembership> memberships;
        for (int i = 1; i <= kImages; ++i) {
            rt::IndexImage image;
            image.image_id = i;
            image.folder_id = i % kFolders;
            image.rating = i % 6;
            images.push_back(image);
            if (i % 3 == 0) memberships.push_back({i % 50, i});
        }
        const fs::path root = dir / "photos";
        for (int f = 0; f < kFolders; ++f) {
            fs::create_directories(root / ("folder" + std::to_string(f)));
        }
        for (const auto& image : images) {
            std::ofstream(root / ("folder" + std::to_string(image.folder_id)) /
                          ("IMG_" + std::to_string(image.image_id) + ".CR3"));
        }
        request.lrcat_path = dir / "Main.lrcat";
        for (int f = 0; f < kFolders; ++f) request.folder_ids.push_back(f);
        for (int c = 0; c < 10; ++c) request.collection_ids.push_back(c);
        catalogs = training_catalog_map({request}, dir / "derived");
        const fs::path index = catalogs.at(request.lrcat_path).index_path;
        fs::create_directories(index.parent_path());
        rt::write_index_db(index, images, memberships);
        rt::run_sql(index, "UPDATE lrcat_folders SET root_path = '" + root.native() + "/'");
    }
    tavo::base::testing::TempDir dir{"training-manifest-bench"};
    TrainingData request;
    CatalogPathMap<CurrentLrcat> catalogs;
};

Catalog& shared_catalog() {
    static Catalog catalog;
    return catalog;
}

void BM_FirstTrainingManifest(benchmark::State& state) {
    auto& catalog = shared_catalog();
    const auto style = tavo::base::Uuid::new_v4();
    const fs::path manifest = training_assets_manifest_path(catalog.dir / "ws", style);
    std::size_t files = 0;
    for (auto _ : state) {
        state.PauseTiming();
        (void)tavo::os::remove_tree(manifest.parent_path());
        state.ResumeTiming();
        auto built =
            build_training_assets_manifest(manifest, style, {catalog.request}, catalog.catalogs);
        if (!built.ok()) {
            state.SkipWithError("the manifest job failed");
            return;
        }
        files = built->size();
    }
    state.counters["files"] = static_cast<double>(files);
}

void BM_ResubmittedTrainingManifest(benchmark::State& state) {
    auto& catalog = shared_catalog();
    const auto style = tavo::base::Uuid::new_v4();
    const fs::path manifest = training_assets_manifest_path(catalog.dir / "ws", style);
    if (!build_training_assets_manifest(manifest, style, {catalog.request}, catalog.catalogs)
             .ok()) {
        state.SkipWithError("the manifest job failed");
        return;
    }
    std::size_t files = 0;
    for (auto _ : state) {
        auto built =
            build_training_assets_manifest(manifest, style, {catalog.request}, catalog.catalogs);
        if (!built.ok()) {
            state.SkipWithError("the manifest job failed");
            return;
        }
        files = built->size();
    }
    state.counters["files"] = static_cast<double>(files);
}

BENCHMARK(BM_FirstTrainingManifest)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ResubmittedTrainingManifest)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
