// The project pass of a scan whose project has no primary style: from its start, with the
// scan ready, to its end (its one database read of the style), and the final pass's
// keep-or-render decision over the settings of 500 photos.

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <vector>

#include "engine/scan/context.hpp"
#include "engine/scan/project/pre_edit/final_pass.hpp"
#include "engine/scan/project/pre_edit/preedit_task.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::pre_edit {
namespace {

void preedit_task_without_primary_style(benchmark::State& state) {
    query::testing::TestDb db;
    db.project(1);
    auto context = std::make_shared<scan::ScanContext>(scan::ScanContext{
        nullptr,
        db.pool(),
        nullptr,
        {},
        {},
        {},
        {},
        nullptr,
        nullptr,
        nullptr,
        {},
        std::make_shared<scan::ScanTimings>(scan::ScanTimings{std::chrono::steady_clock::now()}),
        std::make_shared<scan::ScanModelWarmup>(),
        std::make_shared<scan::BguReferenceStats>(),
        std::make_shared<std::atomic<bool>>(false),
        std::make_shared<scan::DuplicateProgress>(),
        nullptr,
        std::nullopt,
        nullptr});
    auto assets = std::make_shared<const std::vector<data::AssetGroup>>();
    for (auto _ : state) {
        auto ready = std::make_shared<PreEditReady>();
        ready->notify();
        boost::asio::io_context io;
        bool ok = false;
        auto body = [&]() -> boost::asio::awaitable<void> {
            auto r = co_await preedit_task(PreEditTaskInputs{query::testing::uid(1), nullptr,
                                                             nullptr, context, assets, ready});
            ok = r.ok();
        };
        boost::asio::co_spawn(io, body(), boost::asio::detached);
        io.run();
        if (!ok) state.SkipWithError("the pass failed");
    }
}
BENCHMARK(preedit_task_without_primary_style)->Unit(benchmark::kMicrosecond);

void keep_decisions_500(benchmark::State& state) {
    std::vector<std::pair<ml::EditInferenceOutput, ml::EditInferenceOutput>> pairs;
    for (int i = 0; i < 500; ++i) {
        ml::EditInferenceOutput t{5000 + i, i % 7,     0.01f * static_cast<float>(i % 30),
                                  i % 11,   -(i % 13), i % 17,
                                  i % 5,    -(i % 9)};
        auto f = t;
        f.exposure += (i % 2) ? 0.05f : 0.2f;
        pairs.emplace_back(t, f);
    }
    std::size_t kept = 0;
    for (auto _ : state) {
        kept = 0;
        for (const auto& [t, f] : pairs) kept += keeps_tentative_jpeg(t, f) ? 1 : 0;
        benchmark::DoNotOptimize(kept);
    }
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(keep_decisions_500);

}  // namespace
}  // namespace tavo::engine::pre_edit
