// What the asset runner costs per photo scan: jobs that do nothing are fed through the
// capacity-1 asset queue by a coroutine, as the project scan feeds them, and run on a
// pool of threads at the runner's limit. The figure is the scheduling alone.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <future>

#include "base/concurrency/awaitable.hpp"
#include "engine/scan/asset_runner.hpp"

namespace asset_runner_bench {
namespace {

namespace asio = boost::asio;
using namespace tavo;
using namespace tavo::engine::scan;

asio::awaitable<void> empty_scan(AssetScanTask, std::shared_ptr<std::atomic<int>> done) {
    done->fetch_add(1, std::memory_order_relaxed);
    co_return;
}

asio::awaitable<void> feed(base::mpsc::Sender<AssetScanTask> queue, int jobs) {
    const auto project = base::Uuid::new_v4();
    for (int i = 0; i < jobs; ++i) {
        // Named first: a braced temporary inside co_await is destroyed twice by some optimising
        // compilers.
        AssetScanTask task{"bench", base::Uuid::new_v4(), project};
        co_await base::async_send(queue, std::move(task));
    }
}

void BM_AssetRunnerPerTask(benchmark::State& state) {
    const int jobs = static_cast<int>(state.range(0));
    const auto limit = static_cast<unsigned>(state.range(1));
    for (auto _ : state) {
        asio::thread_pool pool(4);
        auto done = std::make_shared<std::atomic<int>>(0);
        auto [tx, rx] = base::mpsc::bounded<AssetScanTask>(1);
        AssetRunnerInputs in;
        in.tasks = std::move(rx);
        in.run = [done](AssetScanTask task, std::shared_ptr<const ScanContext>) {
            return empty_scan(std::move(task), done);
        };
        in.thread_limit = [limit] { return limit; };
        std::promise<void> ended;
        asio::co_spawn(pool, asset_runner(std::move(in)),
                       [&](std::exception_ptr) { ended.set_value(); });
        asio::co_spawn(pool, feed(std::move(tx), jobs), asio::detached);
        ended.get_future().wait();
        pool.join();
        if (done->load() != jobs) state.SkipWithError("a job did not run");
    }
    state.SetItemsProcessed(state.iterations() * jobs);
}
BENCHMARK(BM_AssetRunnerPerTask)
    ->Args({2000, 1})
    ->Args({2000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace asset_runner_bench
