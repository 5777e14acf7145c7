// The thumbnails of a folder of 100 edited photos, each drawn from its preview pyramid (a
// level of 512 pixels brought to 128): the index lookup, the preview reads and the resizes of
// one request, with every render at once and in the converter's batches of 5.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/tests/temp_dir.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/operators/edit_thumbnails.hpp"
#include "jaypeg/compressor.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "rurerizivo/tests/support/index_fixture.hpp"

namespace {

using namespace tavo;  // NOLINT(google-build-using-namespace)
namespace fs = std::filesystem;
namespace ops = engine::operators;

// Used for the index rows, the preview files, the limit of the request and the expected result, so
// changing it here keeps them in step.
constexpr int kSources = 100;

// Fills the picture with pseudo-random bytes from a fixed seed, so each run encodes the same
// image. Noise compresses poorly, which keeps the JPEG large for its dimensions.
std::vector<std::uint8_t> noise_jpeg(std::uint32_t width, std::uint32_t height) {
    jaypeg::PixelImage image;
    image.width = width;
    image.height = height;
    image.components = 3;
    // The width is widened first so that the product is computed in `size_t`, not in 32 bits; 512
    // by 341 by 3 gives 523,776 bytes.
    image.pixels.resize(std::size_t{width} * height * 3);
    std::uint32_t x = 12345;
    for (auto& p : image.pixels) {
        // Unsigned overflow wraps modulo 2^32, which this generator relies on. The top byte is
        // taken because the low bits of such a sequence repeat after short periods.
        x = x * 1103515245u + 12345u;
        p = static_cast<std::uint8_t>(x >> 24);
    }
    return std::move(jaypeg::Compressor().compress(image, 85)).value();
}

struct Fixture {
    base::testing::TempDir dir{"catalog-thumbnails-bench"};
    fs::path catalog = dir.path() / "Shoot.lrcat";
    fs::path root = dir.path() / "derived-data";

    Fixture() {
        std::vector<rurerizivo::testing::IndexImage> images;
        for (int i = 1; i <= kSources; ++i) {
            // The timestamps fall as the ids rise, from 999 for image 1 to 900 for image 100, so
            // no two images tie. Folder 10 is the one the benchmark asks for.
            images.push_back({.image_id = i,
                              .folder_id = 10,
                              .edit_count = 1,
                              .last_history_step_timestamp = 1000.0 - i});
        }
        // The folder is derived from the root and the catalog path, and the benchmark hands the
        // same two values to the request, so the lookup arrives at this index.
        const fs::path index = rurerizivo::lrcat_index_folder(root, catalog) / "index.db";
        fs::create_directories(index.parent_path());
        rurerizivo::testing::write_index_db(index, images, {});
        // Links the index to the previews: image 1 becomes A0000001-0000, the same text the loop
        // below formats for its pyramid rows and file names.
        rurerizivo::testing::run_sql(
            index, "UPDATE lrcat_images SET file_uuid = printf('A%07d-0000', image_id);");
        const fs::path cache = dir.path() / "Shoot Previews.lrdata";
        std::string levels = "CREATE TABLE PyramidLevel (uuid, level, longDimension, digest);";
        // Encoded once and written into each preview file, so setup does not compress 200
        // pictures.
        const auto small = noise_jpeg(256, 171);
        const auto large = noise_jpeg(512, 341);
        for (int i = 1; i <= kSources; ++i) {
            const std::string uuid = fmt::format("A{:07}-0000", i);
            levels += fmt::format(
                "INSERT INTO PyramidLevel VALUES ('{0}', 1, 256, 'd'), ('{0}', 2, 512, 'd');",
                uuid);
            // For i = 1 this is A/A000/A0000001-0000-d.lrprev: the first character, the first
            // four, then the uuid with the digest `d` from the table. With 100 sources all the
            // files share the folder A000.
            const fs::path file = cache / "A" / uuid.substr(0, 4) / (uuid + "-d.lrprev");
            fs::create_directories(file.parent_path());
            std::ofstream out(file, std::ios::binary);
            // The streams are laid end to end, smaller first, in the order of levels 1 and 2 in
            // the table.
            for (const auto* level : {&small, &large}) {
                out.write(reinterpret_cast<const char*>(level->data()),
                          static_cast<std::streamsize>(level->size()));
            }
        }
        // The loop has normally made this folder already, and an existing one is no error. The
        // call matters when there are no sources, since the database below needs its parent
        // folder.
        fs::create_directories(cache);
        rurerizivo::testing::run_sql(cache / "previews.db", levels);
    }
};

void BM_CatalogThumbnails100(benchmark::State& state) {
    Fixture fixture;
    auto environment = std::make_shared<engine::scan::EditEnvironment>();
    environment->derived_data_dir = fixture.root;
    // One pool serves the whole run and is shared by the lookup and the renders, so starting it is
    // not timed.
    auto blocking = std::make_shared<base::BlockingPool>("thumbnails-bench", 8);
    const auto batch = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        ops::CatalogThumbnailWork work;
        work.index_root = fixture.root;
        // An argument of 0 stands for no batching, so the registration below compares every render
        // at once with batches of 5.
        work.batch_size = batch == 0 ? ops::kUnlimitedThumbnailBatch : batch;
        work.blocking = blocking;
        // Captures by value: the callback keeps its own path and shares ownership of the
        // environment and the pool, so it stays valid after `work` is moved away.
        work.render = [catalog = fixture.catalog, environment, blocking](
                          const ops::edit::LrcatThumbnailSource& source, std::uint32_t size) {
            return ops::generate_thumbnail(source, catalog, environment, blocking, size);
        };
        auto made = engine::http::testing::run_sync(ops::get_catalog_thumbnails(
            std::move(work), fixture.catalog, {ops::edit::LrcatContainerId::folder(10)},
            {512, 128, kSources}));
        // A failed or short result would be timed as a fast one, so the run stops with an error.
        // `ok()` is tested before the size is read.
        if (!made.ok() || made->size() != kSources) {
            state.SkipWithError(made.ok() ? "not every source was rendered"
                                          : made.error().chain().c_str());
            break;
        }
        benchmark::DoNotOptimize(made);
    }
    // One item is one thumbnail, so the reported rate is thumbnails per second.
    state.SetItemsProcessed(state.iterations() * kSources);
}
// Measured by wall clock because renders run on pool threads, whose work the CPU time of the
// benchmark's own thread would not show.
BENCHMARK(BM_CatalogThumbnails100)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
