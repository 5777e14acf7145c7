// The per-photo pipeline over 100 generated photos (stand-in DNG converter, generated
// packed style on the ONNX Runtime): per-photo times with their percentiles and the
// per-stage totals, model waits apart from inference; and the writing pass of 1,000
// photos x 2 styles through edit consistency.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/dng_convert.hpp"
#include "engine/edit_inference/bench/bench_style.hpp"
#include "engine/edit_inference/items.hpp"
#include "engine/edit_inference/writing.hpp"
#include "jaypeg/compressor.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "ml/edit/packed_model.hpp"
#include "ml/onnx_model_slot.hpp"
#include "ml/ort_env.hpp"
#include "ml/performance_stats.hpp"
#include "ml/tests/model_fixtures.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace {

using namespace tavo;
using namespace tavo::engine::edit_inference;
namespace fs = std::filesystem;

using bench::kBenchStyleTemplate;

// Generates the photos once, before the timed loop, then runs all of them through `run_items` and
// adds up the timings each finished item hands to the callback. Only the loop is timed; building
// the style, its services and the DNG files is not.
void BM_PipelinePer100Photos(benchmark::State& state) {
    base::testing::TempDir dir("inference-run-bench");
    auto made = bench::make_bench_style(dir.path(), "colour_v1", "1.0.0", 8);
    if (!made) {
        state.SkipWithError("models");
        return;
    }
    const auto& services = made->services;
    // A reference into `made`, which the run then views as a span of one style. `made` has to stay
    // alive until the run has ended.
    const ResolvedStyle& style = made->style;

    std::vector<fs::path> files;
    for (int n = 0; n < 100; ++n) {
        libraw::testing::DngLayout layout;
        layout.raw_width = 640;
        layout.raw_height = 480;
        // Each preview is one flat grey of its own: photo 0 is filled with 0 and photo 99 with
        // 198, so the value still fits a byte.
        jaypeg::PixelImage preview{
            std::vector<std::uint8_t>(600 * 400 * 3, static_cast<std::uint8_t>(n * 2)),
            std::nullopt, 600, 400, 3};
        layout.jpeg_thumbnail = *jaypeg::Compressor().compress(preview, 85).into_result();
        layout.jpeg_width = 600;
        layout.jpeg_height = 400;
        files.push_back(dir.path() / fmt::format("IMG_{:04}.dng", n));
        libraw::testing::write_file(files.back(), libraw::testing::make_dng(layout).bytes);
    }

    // Kept outside the loop because the counters are set after it. Each iteration overwrites
    // `stats`, while `failures` adds up over all of them.
    ml::PerformanceStats stats;
    std::size_t failures = 0;
    for (auto _ : state) {
        InferenceTimings total;
        boost::asio::io_context io;
        // `spawn_task` is given the executor, but its work moves forward only inside `io.run()`.
        // That call returns when the context has no work left, so the totals are complete before
        // they are read below. The callback holds references to `total` and `failures`, so both
        // must outlive the run.
        auto done =
            base::spawn_task(io.get_executor(),
                             run_items(services, build_work_list(files, std::span(&style, 1)), 15,
                                       {}, std::nullopt, true, {},
                                       [&](ItemOutput o) {
                                           if (!o.result.ok()) ++failures;
                                           // The times of a failed item are added as well, so the
                                           // percentiles cover failures too.
                                           total.item_times.insert(total.item_times.end(),
                                                                   o.timings.item_times.begin(),
                                                                   o.timings.item_times.end());
                                           total.preprocessing += o.timings.preprocessing;
                                           total.model_inference += o.timings.model_inference;
                                           total.postprocessing += o.timings.postprocessing;
                                           total.model_wait += o.timings.model_wait;
                                       }),
                             "bench");
        io.run();
        (void)done.wait();
        // The percentiles come from the separate item times, whereas each stage is passed as one
        // sum over all photos. Work on several photos can overlap, so the stage sums may exceed
        // the elapsed time of the run.
        stats = ml::PerformanceStats::from_durations(total.item_times, total.preprocessing,
                                                     total.model_inference, total.postprocessing,
                                                     total.model_wait);
    }
    state.counters["p50_ms"] = stats.p50_ms;
    state.counters["p68_ms"] = stats.p68_ms;
    state.counters["p95_ms"] = stats.p95_ms;
    state.counters["p99_ms"] = stats.p99_ms;
    state.counters["preprocessing_ms"] = static_cast<double>(stats.total_preprocessing_ms);
    state.counters["inference_ms"] = static_cast<double>(stats.total_model_inference_ms);
    state.counters["postprocessing_ms"] = static_cast<double>(stats.total_postprocessing_ms);
    state.counters["model_wait_ms"] = static_cast<double>(stats.total_session_wait_ms);
    // Failed photos do not stop the bench, so read this counter before trusting the times:
    // anything but 0 means some photos did not finish the whole path.
    state.counters["failures"] = static_cast<double>(failures);
}
// Real time is used because the work also runs on the pool's threads, whose CPU time the library's
// default clock for the main thread would miss.
BENCHMARK(BM_PipelinePer100Photos)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Times only `apply_consistency_and_write_xmps`. The results it takes are made up here, so no
// photo is read and no model runs.
void BM_WritingPass1000x2Styles(benchmark::State& state) {
    constexpr int kPhotos = 1000;
    const auto common = std::make_shared<const std::string>(kBenchStyleTemplate);
    const ResolvedStyle camera_raw{
        .common_xmp = common, .style_id = base::Uuid::new_v4(), .camera_raw = true};
    const ResolvedStyle snapshot{
        .common_xmp = common, .snapshot_name = "Wedding", .style_id = base::Uuid::new_v4()};
    // Both style ids are listed, the camera-raw one first, matching the order in which the results
    // are added for each photo.
    const std::vector<base::Uuid> order = {camera_raw.style_id, snapshot.style_id};
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<base::testing::TempDir>("writing-pass-bench");
        std::vector<InferenceResult> results;
        // Room for every photo and style pair, so the vector does not grow while it is filled.
        results.reserve(kPhotos * 2);
        for (int n = 0; n < kPhotos; ++n) {
            for (const auto* style : {&camera_raw, &snapshot}) {
                InferenceResult r{.file = folder->path() / fmt::format("IMG_{:04}.CR3", n),
                                  .style = *style};
                r.output.image_id = base::Uuid::new_v4();
                // Both styles of a photo share one capture time, and each next photo is 2000
                // later: the first has 1,700,000,000,000 and the second 1,700,000,002,000.
                r.output.capture_time = 1'700'000'000'000LL + n * 2000LL;
                // The temperature cycles from 5000 to 5006, so neighbouring photos differ slightly
                // while tint and exposure stay the same.
                r.output.edit = {.color_temp = 5000 + n % 7, .tint = 3, .exposure = 0.2F};
                r.output.auto_level = AutoLevelPrediction{.degree = 1.5F, .apply = true};
                r.output.width = 6000;
                r.output.height = 4000;
                results.push_back(std::move(r));
            }
        }
        state.ResumeTiming();
        // The results are moved in, which is why every iteration has to build them again.
        auto written = apply_consistency_and_write_xmps(std::move(results), order, {}, kPhotos);
        state.PauseTiming();
        // Each of the 1,000 photos must come back written for both styles, 2,000 entries in all; a
        // shorter list counts as a failure.
        if (!written.ok() || written->written.size() != kPhotos * 2) {
            state.SkipWithError("writing pass");
            return;
        }
        // Dropped while the timer is paused, so that tearing down the folder is not measured. The
        // timer must run again before the loop comes round, because the library stops it itself at
        // the end.
        folder.reset();
        state.ResumeTiming();
    }
    // The library divides this total by the measured time: 2,000 writes in 4 seconds would show as
    // 500 per second.
    state.counters["sidecar_writes_per_s"] = benchmark::Counter(
        static_cast<double>(kPhotos * 2) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WritingPass1000x2Styles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
