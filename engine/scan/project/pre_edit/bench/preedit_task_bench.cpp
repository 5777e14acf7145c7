// The project pass of a scan whose project has no primary style: from its start, with the
// scan ready, to its end (its one database read of the style); the final pass's
// keep-or-render decision over the settings of 500 photos; and the final pass itself over
// 500 generated 640 x 480 RAW photos, its inference run afresh and every JPEG rendered, or
// after a stream, the stream's inference reused and its JPEGs kept where the final settings
// stay close.

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/project/pre_edit/final_pass.hpp"
#include "engine/scan/project/pre_edit/preedit_task.hpp"
#include "engine/scan/project/pre_edit/streaming.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "engine/scan/project/pre_edit/tests/tentative_fixture.hpp"
#include "ml/edit/packed_model.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::project::pre_edit {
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
            // Named first: some optimising compilers destroy a braced temporary inside a co_await
            // twice.
            PreEditTaskInputs inputs{
                query::testing::uid(1), nullptr, nullptr, context, assets, ready};
            auto r = co_await preedit_task(std::move(inputs));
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

// The number an info line of the pass gives, e.g. "Kept {} tentative pre-edit JPEG(s)".
std::uint64_t logged_count(base::log::CaptureSink& sink, const std::regex& pattern) {
    std::smatch m;
    for (const auto& record : sink.records()) {
        if (std::regex_search(record.message, m, pattern)) return std::stoull(m[1].str());
    }
    return 0;
}

// range(0): 0 the final pass alone (every photo inferred and rendered), 1 after a stream
// over the same photos (its inference reused, its JPEGs kept where the settings allow).
void final_pass_500_photos(benchmark::State& bench) {
    constexpr int kPhotos = 500;
    const bool streamed = bench.range(0) == 1;
    testing::TentativeFixture fixture(kPhotos, 8);
    auto slot = std::make_shared<scan::EditModelLoaderSlot>();
    auto service = std::make_shared<StyledRenderService>(
        fixture.state()->intermediate_dngs,
        ModelLoading{slot, std::make_shared<const scan::ModelLoadContext>(), {}},
        StyledRequestServices{fixture.db().pool(), nullptr, fixture.state()->jpeg->blocking});
    const std::regex persisted("^Persisted ([0-9]+) styled file record");
    const std::regex kept("^Kept ([0-9]+) tentative pre-edit JPEG");
    const std::regex reused("^Reusing ([0-9]+) tentative inference result");
    std::uint64_t rendered_jpegs = 0;
    std::uint64_t kept_jpegs = 0;
    std::uint64_t reused_results = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        std::filesystem::remove_all(
            cache::auto_pre_edit_dir(fixture.workspace(), query::testing::uid(1)));
        fixture.db().exec("DELETE FROM files WHERE style_id IS NOT NULL");
        auto state = fixture.state();
        std::filesystem::create_directories(cache::auto_pre_edit_asset_dir(
            fixture.workspace(), query::testing::uid(1), state->style_id()));
        auto run =
            std::make_shared<PreEditRunContext>(service, state, std::vector<base::Uuid>{}, nullptr);
        boost::asio::io_context io;
        if (streamed) {
            std::optional<xmp::XmpPacket> common_xmp;
            if (auto parsed =
                    xmp::XmpPacket::try_from_str(*fixture.model()->pre_applied_parameters);
                parsed.ok())
                common_xmp = std::move(parsed).value();
            base::StopSource never;
            boost::asio::co_spawn(
                io,
                run_streaming_pre_edit(StreamingInputs{
                    run, std::move(common_xmp), fixture.cluster(), never.token(), 4, 2, nullptr}),
                boost::asio::detached);
            io.run();
            io.restart();
        }
        base::log::ScopedCapture capture(base::log::Level::Info);
        std::optional<base::Result<void>> done;
        auto body = [&]() -> boost::asio::awaitable<void> {
            done = co_await run_pre_edit_final_pass(run, fixture.cluster());
        };
        bench.ResumeTiming();
        boost::asio::co_spawn(io, body(), boost::asio::detached);
        io.run();
        bench.PauseTiming();
        if (!done || !done->ok()) {
            bench.ResumeTiming();
            bench.SkipWithError(done ? done->error().chain().c_str() : "the pass did not end");
            break;
        }
        rendered_jpegs = logged_count(capture.sink(), persisted);
        kept_jpegs = logged_count(capture.sink(), kept);
        reused_results = logged_count(capture.sink(), reused);
        bench.ResumeTiming();
    }
    bench.counters["rendered"] = static_cast<double>(rendered_jpegs);
    bench.counters["kept"] = static_cast<double>(kept_jpegs);
    bench.counters["reused"] = static_cast<double>(reused_results);
}
BENCHMARK(final_pass_500_photos)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("streamed")
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace tavo::engine::scan::project::pre_edit
