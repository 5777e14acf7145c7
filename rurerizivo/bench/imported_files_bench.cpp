// Which of 10,000 requested photo paths a catalog of 200,000 files already holds (half of
// them do): one catalog open and the check, as one imported-files request costs.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/tests/temp_dir.hpp"
#include "rurerizivo/lrcat_query/import.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace {

using namespace tavo::rurerizivo;
using namespace tavo::rurerizivo::lrcat_query;

// Measures how long it takes to open a large catalog and look up a list of photo paths in it. The
// catalog is filled once with SQL in a temporary directory, and the list is built to agree with
// the inserted rows. The timed loop opens a new connection each round, runs the check and keeps
// the number of hits for a counter.
constexpr int kFiles = 200'000;
constexpr int kRequested = 10'000;
constexpr int kFolders = 100;

struct Catalog {
    Catalog() {
        testing::load_small_catalog(path);
        // Folder ids run from 1001 to 1100, and file i goes to folder 1000 + i % 100 + 1, so file
        // 99 lands in 1100 and file 100 in 1001. A change to that sum must also be made in the
        // requested paths below.
        testing::run_sql(
            path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(kFolders) +
                      ") INSERT INTO AgLibraryFolder SELECT 1000 + i, 'Day ' || i || '/', 1 FROM n;"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(kFiles) +
                      ") INSERT INTO AgLibraryFile SELECT 10000 + i, 'G' || i, 1000 + i % " +
                      std::to_string(kFolders) +
                      " + 1, 'IMG_' || i || '.CR3', 0.0, 'h' || i FROM n;");
        for (int i = 0; i < kRequested; ++i) {
            // Even ones are in the catalog, odd ones are not.
            const int file = i * 2 + 1;
            // For i = 2 the file is 5, stored in folder 1006, whose name is "Day 6/", so the path
            // ends in "Day 6/IMG_5.CR3".
            requested.push_back(
                i % 2 == 0 ? "/Volumes/Work/Wedding/Day " + std::to_string(file % kFolders + 1) +
                                 "/IMG_" + std::to_string(file) + ".CR3"
                           : "/Volumes/Elsewhere/IMG_" + std::to_string(i) + ".CR3");
        }
    }
    // Must stay above path, which is initialized from it.
    tavo::base::testing::TempDir dir{"rurerizivo-bench"};
    std::filesystem::path path = dir / "Catalog.lrcat";
    std::vector<std::string> requested;
};

void BM_CheckAlreadyImportedFiles(benchmark::State& state) {
    // The benchmark library may call this function several times to settle the iteration count;
    // static keeps the inserts to one run, outside the timed loop.
    static Catalog catalog;
    std::size_t found = 0;
    for (auto _ : state) {
        auto connection = LrcatConnection::open(catalog.path);
        if (!connection.ok()) {
            state.SkipWithError(connection.error().chain().c_str());
            return;
        }
        auto imported = check_already_imported_files(*connection, catalog.requested);
        if (!imported.ok()) {
            state.SkipWithError(imported.error().chain().c_str());
            return;
        }
        found = imported->size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = static_cast<double>(found);
    state.counters["catalog_files"] = kFiles;
    state.counters["requested"] = kRequested;
}
BENCHMARK(BM_CheckAlreadyImportedFiles)->Unit(benchmark::kMillisecond);

}  // namespace
