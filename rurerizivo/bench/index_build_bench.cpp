// The index build over a synthetic catalog, typed and indexed as the editor's own: every file
// tested on disk (two at a time) and every RAW master's develop settings evaluated once.
// Reports files per second; the Lua cost per image is the monochrome benchmark's.

#include <benchmark/benchmark.h>

#include <string>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/tests/temp_dir.hpp"
#include "rurerizivo/lrcat_query/index_build.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"

namespace {

using namespace tavo::rurerizivo::lrcat_query;
namespace fs = std::filesystem;

void BM_IndexBuild(benchmark::State& state) {
    const tavo::base::testing::TempDir dir("rurerizivo-bench");
    const fs::path catalog = tavo::rurerizivo::testing::write_synthetic_catalog(
        dir.path(), static_cast<int>(state.range(0)));
    // Outlives the blocking pool, whose threads hold its executor just after each answer.
    tavo::base::ThreadPool threads("bench-async", 2);
    tavo::base::BlockingPool blocking("bench-blocking", 8);
    IndexBuildSemaphore semaphore(1);
    std::size_t events = 0;
    for (auto _ : state) {
        IndexBuildServices services{dir / "root", semaphore, blocking, {}, {}};
        // The events a build sends: its start and its progress (the completion is one more).
        events = 1;
        services.publish_start = [](const tavo::rurerizivo::LrcatIndexStart&)
            -> boost::asio::awaitable<tavo::base::Result<void>> {
            co_return tavo::base::Result<void>();
        };
        services.publish_progress = [&events](const tavo::rurerizivo::LrcatIndexProgress&)
            -> boost::asio::awaitable<tavo::base::Result<void>> {
            ++events;
            co_return tavo::base::Result<void>();
        };
        tavo::rurerizivo::lrcat_query::LrcatIndexRequest request;
        request.lrcat_path = catalog;
        auto handle = tavo::base::spawn_task(
            threads.executor(), build_index_and_scan_for_files(request, services), "build");
        auto result = handle.wait();
        if (!result.ok()) {
            state.SkipWithError("the build did not run");
            return;
        }
        if (const auto* failure =
                std::get_if<tavo::rurerizivo::LrcatIndexFailure>(&result->outcome)) {
            state.SkipWithError(("the build failed: " + failure->reason_detail).c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["events"] = static_cast<double>(events + 1);
}
BENCHMARK(BM_IndexBuild)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
