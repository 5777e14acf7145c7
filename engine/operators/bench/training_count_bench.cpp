// The dry run of a training submission over one catalog of 50,000 indexed photos in 100
// folders and 50 collections, as the front-end asks it while the user picks folders: the whole
// catalog, half its folders, and the same with a style manifest holding ten folders.

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/request_path.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/training/manifest.hpp"
#include "engine/operators/edit/training_count.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/tests/support/index_fixture.hpp"

namespace {

using namespace tavo;  // NOLINT(google-build-using-namespace)
namespace fs = std::filesystem;
namespace ops = engine::operators;

// Folder and collection ids are derived from the image number by modulo, so changing these counts
// also changes the folder sizes and overlaps described below.
constexpr int kCountedImages = 50000;
constexpr int kCountedFolders = 100;
constexpr int kCountedCollections = 50;

// Holds the catalog, its index and a style manifest on disk for all the counting benchmarks. The
// member order matters: catalog and roots are built from dir, so dir must be declared first, and
// it is also removed last.
struct CountFixture {
    base::testing::TempDir dir{"training-count-bench"};
    fs::path catalog = dir.path() / "Archive.lrcat";
    ops::edit::TrainingCountRoots roots{dir.path() / "edit", dir.path() / "edit"};
    base::Uuid style = base::Uuid::new_v4();

    CountFixture() {
        // The catalog is only a few bytes of text, not a database; the photos are in the index
        // written below.
        std::ofstream(catalog) << "catalog";
        std::vector<rurerizivo::testing::IndexImage> images;
        std::vector<rurerizivo::testing::IndexMembership> memberships;
        images.reserve(kCountedImages);
        for (int i = 1; i <= kCountedImages; ++i) {
            // Folder ids run from 1 to 100: image 99 goes to folder 100 and image 100 to folder 1.
            // Each folder ends up with exactly 500 images.
            images.push_back({.image_id = i, .folder_id = 1 + i % kCountedFolders});
            // Every third image joins one collection, which gives 16,666 memberships. Image 51,
            // for example, goes to collection 2.
            if (i % 3 == 0) memberships.push_back({1 + i % kCountedCollections, i});
        }
        // The folder is derived from the index root and the catalog path, the same two values the
        // count receives, so both must stay in step with what the benchmarks pass.
        const fs::path index =
            rurerizivo::lrcat_index_folder(roots.index_root, catalog) / "index.db";
        fs::create_directories(index.parent_path());
        rurerizivo::testing::write_index_db(index, images, memberships);
        // The style's manifest records ten folders of the catalog.
        tavo::edit::training::TrainingData recorded;
        // Folders 1 to 10 hold 5,000 of the 50,000 images.
        recorded.lrcat_path = catalog;
        for (int f = 1; f <= 10; ++f) recorded.folder_ids.push_back(f);
        (void)tavo::edit::training::build_training_assets_manifest(
            tavo::edit::training::training_assets_manifest_path(roots.style_assets_root, style),
            style, {recorded},
            tavo::edit::training::training_catalog_map({recorded}, roots.index_root));
    }

    // An absent folder list selects the whole catalog. That differs from a list that is present
    // but empty, so the optional is passed on untouched.
    ops::edit::TrainingDataSelection selection(
        std::optional<std::vector<std::int64_t>> folders) const {
        return {*base::parse_request_path("lrcat_path", catalog.native()),
                std::move(folders),
                std::nullopt,
                {}};
    }
};

// Built on the first call and shared by every benchmark here, since writing 50,000 images is slow.
// Each benchmark calls it before its loop, so the setup is never timed; they must leave the
// fixture unchanged for the next one.
CountFixture& count_fixture() {
    static CountFixture f;
    return f;
}

// Takes the odd ids 1, 3, up to 99: 50 folders with 25,000 images.
std::vector<std::int64_t> half_the_counted_folders() {
    std::vector<std::int64_t> ids;
    for (int f = 1; f <= kCountedFolders; f += 2) ids.push_back(f);
    return ids;
}

void BM_CountWholeCatalog(benchmark::State& state) {
    auto& f = count_fixture();
    const std::vector<ops::edit::TrainingDataSelection> submission{f.selection(std::nullopt)};
    for (auto _ : state) {
        benchmark::DoNotOptimize(ops::edit::count_training_data(submission, f.roots, std::nullopt));
    }
}
BENCHMARK(BM_CountWholeCatalog)->Unit(benchmark::kMillisecond);

void BM_CountHalfTheFolders(benchmark::State& state) {
    auto& f = count_fixture();
    const std::vector<ops::edit::TrainingDataSelection> submission{
        f.selection(half_the_counted_folders())};
    for (auto _ : state) {
        benchmark::DoNotOptimize(ops::edit::count_training_data(submission, f.roots, std::nullopt));
    }
}
BENCHMARK(BM_CountHalfTheFolders)->Unit(benchmark::kMillisecond);

// Passing the style brings its manifest into the count. The selection and the manifest share
// folders 1, 3, 5, 7 and 9, or 2,500 images, so the two sets overlap in part and neither contains
// the other.
void BM_CountHalfTheFoldersWithManifest(benchmark::State& state) {
    auto& f = count_fixture();
    const std::vector<ops::edit::TrainingDataSelection> submission{
        f.selection(half_the_counted_folders())};
    for (auto _ : state) {
        benchmark::DoNotOptimize(ops::edit::count_training_data(submission, f.roots, f.style));
    }
}
BENCHMARK(BM_CountHalfTheFoldersWithManifest)->Unit(benchmark::kMillisecond);

}  // namespace
