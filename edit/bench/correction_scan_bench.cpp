// Correction scans per second of one catalog the size of a busy photographer's: 50,000 edited
// photos carrying the system's ids, 500 of them exported since the previous scan (none with a
// cached inference input, so each correction is counted and reported as such).

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/corrections/catalog_scan.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace correction_scan_bench {
namespace {

using namespace tavo;  // NOLINT(google-build-using-namespace)

const auto STYLE = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

std::string ids_blob_hex() {
    const std::string text =
        R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF )"
        R"(xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" )"
        R"(xmlns:tavo_core="http://ns.tavoraw.com/tavo_core/1.0/" )"
        R"(tavo_core:ImageId="00000000-0000-4000-8000-000000001000" )"
        R"(tavo_core:StyleId="67e55044-10b1-426f-9247-bb680e5fe0c8"/></rdf:RDF></x:xmpmeta>)";
    uLongf size = compressBound(text.size());
    std::vector<std::uint8_t> bytes(4 + size);
    compress2(bytes.data() + 4, &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6);
    bytes.resize(4 + size);
    const auto length = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    std::string hex = "X'";
    for (auto b : bytes) hex += fmt::format("{:02X}", b);
    return hex + "'";
}

void BM_CorrectionScan50kImages500Exports(benchmark::State& state) {
    (void)base::log::set_filter("warn");
    base::testing::TempDir dir("correction-scan-bench");
    const auto catalog = dir.path() / "Wedding.lrcat";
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
    const std::vector<base::Uuid> styles = {STYLE};
    for (auto _ : state) {
        edit::corrections::CorrectionLocalStorage scans;
        auto result = edit::corrections::scan_catalog_for_corrections(
            catalog, scans, styles, dir.path() / "workspace", 600'090'000.0);
        if (!result.outcome.ok() || result.outcome->size() != 500) {
            state.SkipWithError("the scan did not find the 500 exports");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CorrectionScan50kImages500Exports)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace correction_scan_bench
