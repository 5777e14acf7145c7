// The ordering of a project's photos at the start of every local scan: by file name,
// stable, over a shoot whose camera numbering restarted across several card folders. And
// a local scan of a 500-JPEG project without a primary style through the product's tasks,
// with the pre-edit stage and without it (as the loop ran before the stage existed); each
// photo's own scan is answered at once by the tests' runner, so that the figure is the
// loop's and its stages' own time.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <vector>

#include "engine/scan/duplicates.hpp"
#include "engine/scan/project/local_scan.hpp"
#include "engine/scan/project/tests/project_fixtures.hpp"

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

// Photo k of the 500 (k from 0): an id no other row has, a JPEG path of the shoot.
data::AssetGroup jpeg_photo(int k) {
    base::Uuid::Bytes bytes;
    bytes.fill(static_cast<std::uint8_t>(k & 0xff));
    bytes[0] = 0xfe;
    bytes[1] = static_cast<std::uint8_t>(k >> 8);
    data::AssetGroup g;
    g.asset.id = base::Uuid(bytes);
    g.asset.project_id = testing::uid(1);
    g.asset.path = fmt::format("/shoot/IMG_{:04}.jpg", k + 1);
    return g;
}

std::string literal(const base::Uuid& id) {
    std::string hex;
    for (const std::uint8_t b : id.bytes()) hex += fmt::format("{:02x}", b);
    return "x'" + hex + "'";
}

// range(0): 1 the product's pre-edit stage, 0 none (a task that ends at once).
void BM_ScanOf500JpegsWithoutPrimaryStyle(benchmark::State& state) {
    namespace asio = boost::asio;
    constexpr int kPhotos = 500;
    const bool pre_edit_stage = state.range(0) == 1;
    std::vector<data::AssetGroup> work;
    for (int k = 0; k < kPhotos; ++k) work.push_back(jpeg_photo(k));
    for (auto _ : state) {
        state.PauseTiming();
        testing::ProjectScanHarness h(testing::roomy_pool());
        for (const auto& g : work) {
            h.db.exec(fmt::format(
                "INSERT INTO assets (id, project_id, status, path) VALUES ({}, {}, 0, '{}')",
                literal(g.asset.id), query::testing::lit(1), g.asset.path));
        }
        h.db.exec("UPDATE projects SET status = 1");
        data::Project project;
        project.id = testing::uid(1);
        project.status = 0x1;  // DISCOVERED
        auto tasks = local_scan_tasks();
        if (!pre_edit_stage) {
            tasks.pre_edit = [](pre_edit::PreEditTaskInputs)
                -> asio::awaitable<base::Result<SharedPhaseProgress>> {
                co_return SharedPhaseProgress{};
            };
        }
        std::optional<base::Result<void>> result;
        state.ResumeTiming();
        h.run([&]() -> asio::awaitable<void> {
            ProjectScanInputs inputs{h.context, nullptr,         nullptr,
                                     nullptr,   testing::uid(1), ScanReason::update(),
                                     nullptr};
            auto [tx, rx] = base::mpsc::unbounded<DuplicateDetectionRequest>();
            h.context->duplicate_requests = std::move(tx);
            asio::co_spawn(co_await asio::this_coro::executor,
                           scan::duplicate_runner(std::move(rx), h.context), asio::detached);
            auto list = work;
            result = co_await asset_scanning_local(std::move(list), project, inputs, tasks);
            h.context->duplicate_requests.close();
        });
        state.PauseTiming();
        if (!result || !result->ok()) {
            state.ResumeTiming();
            state.SkipWithError(result ? result->error().chain().c_str() : "the scan hung");
            break;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kPhotos);
}
BENCHMARK(BM_ScanOf500JpegsWithoutPrimaryStyle)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("pre_edit_stage")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tavo::engine::scan::project
