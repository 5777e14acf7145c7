// The choice of the next photo, over a whole project: every pick walks the window, the
// client's window list and the breadth-first order around the cursor.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/log.hpp"
#include "engine/scan/project/priority_cursor.hpp"
#include "features/active_asset_priority.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;

base::Uuid id_of(int n) {
    return *base::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n));
}

// Picks every photo of a project of `n` photos (half already read), the active photo in
// the middle with a window of 20; the time is that of one whole pass.
void BM_PickEveryPhoto(benchmark::State& state) {
    base::log::reset_filter();
    const int n = static_cast<int>(state.range(0));
    std::vector<data::AssetGroup> groups;
    for (int i = 0; i < n; ++i) {
        data::AssetGroup g;
        g.asset.id = id_of(i);
        g.asset.path = fmt::format("/shoot/IMG_{:05}", i);
        if (i % 2 == 1) g.asset.status = data::AssetStatus::METADATAREAD;
        groups.push_back(std::move(g));
    }
    auto priority = std::make_shared<features::ActiveAssetPriority>();
    std::vector<base::Uuid> window;
    for (int i = n / 2; i < n / 2 + 20 && i < n; ++i) window.push_back(id_of(i));
    {
        asio::io_context io;
        asio::co_spawn(io, priority->set_active_asset(id_of(n / 2), window, 1), asio::detached);
        io.run();
    }
    auto [order_tx, order_rx] = base::watch::channel<ScanOrder>(ScanOrder{});
    auto ready = std::make_shared<std::atomic<bool>>(true);
    std::size_t picked = 0;
    for (auto _ : state) {
        auto queues = StageQueues::build(groups);
        ScanCursor cursor(groups, queues, order_rx, priority, {}, ready, false);
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                while (auto trip = co_await cursor.find_next_asset()) ++picked;
            },
            asio::detached);
        io.run();
    }
    benchmark::DoNotOptimize(picked);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_PickEveryPhoto)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavo::engine::scan::project
