// The index build of a synthetic catalog as the engine runs it: the engine holds the build and
// sends its events into a channel, the catalog reader's child reads the catalog, checks every
// file on disk and writes the index. Reports the wall time a build, and as counters the peak
// resident size of this process (the engine's side, from the kernel's high-water mark, reset
// once the catalog is written) and of the child (the largest child waited for, from the
// kernel's own count of it), in MB.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <string>
#include <variant>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/catalogs/lrc_catalog_indexing.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavo::engine::catalogs;

double status_mb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
    }
    return 0;
}

void BM_LrcatIndexBuildApart(benchmark::State& state) {
    const tavo::base::testing::TempDir dir("catalog-indexing-bench");
    const fs::path catalog = tavo::rurerizivo::testing::write_synthetic_catalog(
        dir.path(), static_cast<int>(state.range(0)));
    auto environment = std::make_shared<tavo::engine::scan::EditEnvironment>();
    environment->edit_workspace_dir = dir / "edit";
    environment->derived_data_dir = dir / "edit" / "derived-data";
    // The async threads outlive the blocking ones, whose threads hold their executor just
    // after each answer.
    tavo::base::ThreadPool threads("bench-async", 2);
    auto blocking = std::make_shared<tavo::base::BlockingPool>("bench-blocking", 4);
    LrcatIndexBuildContext context{std::make_shared<IndexBuildSemaphore>(1), environment, blocking};
    // The engine's side from here on.
    std::ofstream("/proc/self/clear_refs") << "5";
    std::size_t events = 0;
    for (auto _ : state) {
        auto [tx, rx] = tavo::base::mpsc::unbounded<LrcatIndexEvent>();
        LrcatIndexRequest request;
        request.lrcat_path = catalog;
        request.index_id = "bench";
        auto built =
            tavo::base::spawn_task(
                threads.executor(),
                build_lrcat_index(request, context, LrcatIndexEventSink::channel(std::move(tx))),
                "build")
                .wait();
        if (!built.ok()) {
            state.SkipWithError("the build did not run");
            return;
        }
        events = 0;
        for (auto e = rx.try_recv(); e.ok(); e = rx.try_recv()) {
            ++events;
            if (const auto* end = std::get_if<LrcatIndexResult>(&e.value().payload)) {
                if (const auto* failure =
                        std::get_if<tavo::rurerizivo::LrcatIndexFailure>(&end->outcome)) {
                    state.SkipWithError(("the build failed: " + failure->reason_detail).c_str());
                    return;
                }
            }
        }
    }
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["events"] = static_cast<double>(events);
    state.counters["engine_peak_MB"] = status_mb("VmHWM:");
    state.counters["child_peak_MB"] = static_cast<double>(children.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_LrcatIndexBuildApart)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
