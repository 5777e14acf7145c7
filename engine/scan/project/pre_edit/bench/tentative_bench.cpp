// Tentative pre-edits of eight 640 x 480 generated RAW photos through the stand-in
// converter and a generated edit model, W renders in flight at a time (the lane widths
// 1 to 4 of the styled-render service): the wall time of the eight, and the mean time per
// photo of each stage (intermediate_dng, inference, session_wait, xmp, render) as counters.

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/semaphore.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "engine/scan/project/pre_edit/tentative.hpp"
#include "engine/scan/project/pre_edit/tests/tentative_fixture.hpp"
#include "ml/edit/packed_model.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace {

namespace fs = std::filesystem;
constexpr int kPhotos = 8;

// Divides as floating point, so fractions survive: 2,500,000 ns gives 2.5.
double ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

// All eight coroutines are spawned at once, and the semaphore lets `width` of them past acquire:
// with W = 3, three start and five wait for a slot. A single thread runs the io_context, so the
// shared sums and counts need no lock.
void tentative_render_lane_width(benchmark::State& bench) {
    const auto width = static_cast<std::size_t>(bench.range(0));
    testing::TentativeFixture fixture(kPhotos, 8);
    TentativeTimings sum;
    std::int64_t rendered = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        // Removes what the previous pass wrote, so that each pass renders into a cleared project
        // folder; the timer is paused so that the deletion is not counted.
        fs::remove_all(cache::auto_pre_edit_dir(fixture.workspace(), fixture.state()->project_id));
        auto state = fixture.state();
        bench.ResumeTiming();

        boost::asio::io_context io;
        auto slots = base::AsyncSemaphore::make(width);
        int failures = 0;
        for (int n = 0; n < kPhotos; ++n) {
            // The photo number is captured by value because the body first runs inside io.run(),
            // when the loop variable is gone. co_spawn keeps its own copy of the lambda.
            auto body = [&, n]() -> boost::asio::awaitable<void> {
                auto slot = co_await slots->acquire();
                TentativeInputs inputs;
                auto common =
                    xmp::XmpPacket::try_from_str(*fixture.model()->pre_applied_parameters);
                if (common.ok()) inputs.common_xmp = std::move(common).value();
                inputs.post_processor = fixture.cluster();
                auto out = co_await render_tentative_pre_edit(state, nullptr, fixture.asset(n),
                                                              std::move(inputs), {});
                // A failed render adds nothing to the sums, so the means cover rendered photos
                // only. Returning also gives the slot to the next waiter.
                if (out.kind != TentativeOutcomeKind::Rendered) {
                    ++failures;
                    co_return;
                }
                ++rendered;
                sum.intermediate_dng += out.timings.intermediate_dng;
                sum.inference += out.timings.inference;
                sum.session_wait += out.timings.session_wait;
                sum.xmp += out.timings.xmp;
                sum.render += out.timings.render;
            };
            boost::asio::co_spawn(io, body, boost::asio::detached);
        }
        io.run();
        if (failures > 0) bench.SkipWithError("a tentative render failed");
    }
    // With nothing rendered the means below would divide by zero.
    if (rendered == 0) return;
    // The sums run over all passes: two passes of eight photos make 16 renders to divide by. With
    // several lanes the stages of different photos overlap, so these means times eight can exceed
    // the wall time.
    const auto per = static_cast<double>(rendered);
    bench.counters["intermediate_dng_ms"] = ms(sum.intermediate_dng) / per;
    bench.counters["inference_ms"] = ms(sum.inference) / per;
    bench.counters["session_wait_ms"] = ms(sum.session_wait) / per;
    bench.counters["xmp_ms"] = ms(sum.xmp) / per;
    bench.counters["render_ms"] = ms(sum.render) / per;
}
// Real time is what the lane width changes; time spent waiting for other threads does not show in
// this thread's CPU time.
BENCHMARK(tentative_render_lane_width)
    ->DenseRange(1, 4)
    ->ArgName("W")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
}  // namespace tavo::engine::scan::project::pre_edit
