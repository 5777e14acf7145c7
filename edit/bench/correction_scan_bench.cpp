// Correction scans per second of one catalog the size of a busy photographer's: 50,000 edited
// photos carrying the system's ids, 500 of them exported since the previous scan (none with a
// cached inference input, so each correction is counted and reported as such); read on the
// scan's thread, and as the engine reads it, in the catalog reader's children on the lane.

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/corrections/catalog_scan.hpp"
#include "edit/corrections/correction_jobs.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace correction_scan_bench {
namespace {

using namespace tavo;  // NOLINT(google-build-using-namespace)
namespace fs = std::filesystem;

const auto STYLE = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

std::string ids_blob_hex() {
    return rurerizivo::testing::tavo_core_ids_blob_sql("00000000-0000-4000-8000-000000001000",
                                                       "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

fs::path write_catalog(const fs::path& folder) {
    const auto catalog = folder / "Wedding.lrcat";
    rurerizivo::testing::load_small_catalog(catalog);
    rurerizivo::testing::run_sql(
        catalog,
        "CREATE TABLE Adobe_AdditionalMetadata (id_local INTEGER PRIMARY KEY, image, xmp);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
        "INSERT INTO Adobe_libraryImageDevelopHistoryStep (image, dateCreated, name) "
        "SELECT 100000 + i, 600000100, 'Exposure' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
        "INSERT INTO Adobe_AdditionalMetadata (image, xmp) SELECT 100000 + i, " +
            ids_blob_hex() +
            " FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
            "INSERT INTO Adobe_libraryImageDevelopHistoryStep (image, dateCreated, name) "
            "SELECT 100000 + i * 100, 600000200, 'Export - Hard Drive' FROM n;");
    return catalog;
}

void scan(benchmark::State& state, const edit::corrections::CorrectionReader& reader) {
    (void)base::log::set_filter("warn");
    base::testing::TempDir dir("correction-scan-bench");
    const auto catalog = write_catalog(dir.path());
    const std::vector<base::Uuid> styles = {STYLE};
    for (auto _ : state) {
        edit::corrections::CorrectionLocalStorage scans;
        auto result = edit::corrections::scan_catalog_for_corrections(
            catalog, scans, styles, dir.path() / "workspace", 600'090'000.0, reader);
        if (!result.outcome.ok() || result.outcome->size() != 500) {
            state.SkipWithError("the scan did not find the 500 exports");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CorrectionScan50kImages500Exports(benchmark::State& state) {
    scan(state, edit::corrections::read_catalog_corrections);
}
BENCHMARK(BM_CorrectionScan50kImages500Exports)->Unit(benchmark::kMillisecond);

// One export job, then five of the details of 100 photos, each a child of its own.
void BM_CorrectionScan50kImages500ExportsInTheChild(benchmark::State& state) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runtime([&io] { io.run(); });
    scan(state,
         [&io](const fs::path& catalog, double cutoff, const std::vector<base::Uuid>& s)
             -> base::Result<edit::corrections::CatalogCorrectionsRead> {
             auto read = base::spawn_task(
                 io.get_executor(),
                 edit::corrections::read_catalog_corrections_apart(catalog, cutoff, s), "read");
             return read.wait();
         });
    work.reset();
    runtime.join();
    // The largest child's peak resident size, as the kernel counted it when it was reaped (the
    // sqlite3 shell that loaded the catalog among them, some 28 MB).
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    state.counters["child_peak_MB"] = static_cast<double>(children.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_CorrectionScan50kImages500ExportsInTheChild)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace correction_scan_bench
