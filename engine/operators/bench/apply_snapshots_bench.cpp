// One pass of the import wait of the apply-snapshots job with 3,000 requested photos and
// 3,000 images imported into the catalog: the catalog's list of imported files read, and
// matched to the requested files by name and size.
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/tests/temp_dir.hpp"
#include "base/time.hpp"
#include "engine/operators/edit/apply_snapshots.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace {

using namespace tavo;  // NOLINT(google-build-using-namespace)
namespace fs = std::filesystem;
namespace ops = engine::operators;
using rurerizivo::lrcat_query::LrcatImportedFile;

// Sets the imported rows, the total in the import's own row and the number of requested files
// together, so the three always agree. File names are padded to five digits.
constexpr int kPhotos = 3000;

// Members initialise in declaration order, so `dir` must stay above `catalog`, whose path is built
// from it.
struct ImportFixture {
    base::testing::TempDir dir{"apply-snapshots-bench"};
    fs::path catalog = dir.path() / "Catalog.lrcat";
    ops::edit::FileSizes sizes;
    ImportFixture() {
        rurerizivo::testing::load_small_catalog(catalog);
        const std::string n = fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) ",
            kPhotos);
        // Three inserts chain one photo through the catalog: for i = 7, file 10007 is
        // IMG_00007.CR3, image 20007 points to it, and the last row ties that image to import 2.
        // The text of `n` is repeated because a WITH clause lasts for one statement.
        rurerizivo::testing::run_sql(
            catalog,
            "INSERT INTO AgLibraryImport VALUES (2, '2024-03-01T10:00:00Z', " +
                std::to_string(kPhotos) + ");" + n +
                "INSERT INTO AgLibraryFile SELECT 10000 + i, printf('F%d', i), 10, "
                "printf('IMG_%05d.CR3', i), 1.0, printf('x:IMG_%05d.CR3:%d', i, 20000000 + i) "
                "FROM n;" +
                n +
                "INSERT INTO Adobe_images (id_local, id_global, rootFile, fileFormat) SELECT "
                "20000 + i, printf('IMG-%d', i), 10000 + i, 'RAW' FROM n;" +
                n + "INSERT INTO AgLibraryImportImage (import, image) SELECT 2, 20000 + i FROM n;");
        // The requested files in reverse order of their import.
        for (int i = kPhotos; i >= 1; --i) {
            // Name and size must equal what the SQL wrote, or nothing pairs up: `{:05}` here
            // mirrors `%05d` there, and both add i to 20000000.
            sizes.emplace(dir.path() / "shoot" / fmt::format("IMG_{:05}.CR3", i), 20000000 + i);
        }
    }
};

void BM_MatchThreeThousandImports(benchmark::State& state) {
    ImportFixture f;
    // Read once before the loop, so the timing covers the match alone. The time passed is the Unix
    // epoch, earlier than the import's 2024 date.
    auto imported =
        rurerizivo::lrcat_query::get_imported_files(f.catalog, base::from_unix_seconds(0));
    const ops::edit::ImportMatcher matcher(f.sizes);
    std::size_t matched = 0;
    for (auto _ : state) {
        // Starts empty in each iteration, so no pass sees the matches of the one before.
        ops::edit::ImportMatches matches;
        matcher.match(*imported, matches);
        matched = matches.images.size();
    }
    // Holds the count from the last iteration, as a check that the timed work really found its
    // photos.
    state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(BM_MatchThreeThousandImports)->Unit(benchmark::kMillisecond);

// A whole pass: the catalog read and the match.
void BM_ImportPollThreeThousand(benchmark::State& state) {
    ImportFixture f;
    // Built outside the loop, so preparing the requested files is not part of the timed pass.
    const ops::edit::ImportMatcher matcher(f.sizes);
    std::size_t matched = 0;
    for (auto _ : state) {
        auto imported =
            rurerizivo::lrcat_query::get_imported_files(f.catalog, base::from_unix_seconds(0));
        ops::edit::ImportMatches matches;
        matcher.match(*imported, matches);
        matched = matches.images.size();
    }
    state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(BM_ImportPollThreeThousand)->Unit(benchmark::kMillisecond);

}  // namespace
