// Edit inference of 2400x1600 DNGs against LibRaw's half-size decode of the same files: the
// whole run (stand-in converter, generated colour style on the ONNX Runtime, levelling and
// cluster models, consistency, sidecars) and, as its peer in the same process, one
// half-size decode of every photo. Both are counted in CPU time (the converter children
// included) and printed per photo with their ratio, and the converter's part of the run
// beside them. LibRaw's OpenMP threads spin when idle unless told otherwise, and their
// spinning would count as the peer's work: the bench runs only with
// OMP_WAIT_POLICY=passive, which the converter runs keep too. The argument picks the
// colour model by its major version (1, 2 or 3). With TAVO_EDIT_BENCH_KEEP set to a
// folder, the written sidecars and cached inference DNGs are copied there, to compare two
// builds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <cstdlib>

#include "base/concurrency/awaitable.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/dng_convert.hpp"
#include "engine/edit_inference/bench/bench_photos.hpp"
#include "engine/edit_inference/bench/bench_style.hpp"
#include "engine/edit_inference/run.hpp"
#include "jaypeg/compressor.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "ml/edit/packed_model.hpp"
#include "ml/onnx_model_slot.hpp"
#include "ml/ort_env.hpp"
#include "ml/tests/model_fixtures.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace {

using namespace tavo;
using namespace tavo::engine::edit_inference;
namespace fs = std::filesystem;

constexpr int kPhotos = 12;

// The CPU of the converter runs that have been waited for, in milliseconds.
double children_cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

void BM_InferenceVsHalfSizeDecode(benchmark::State& state) {
    if (!bench::peer_threads_sleep()) {
        state.SkipWithError("run with OMP_WAIT_POLICY=passive: LibRaw's idle threads spin");
        return;
    }
    const std::string colour_model = fmt::format("colour_v{}", state.range(0));
    base::testing::TempDir dir("inference-decode-bench");
    auto made =
        bench::make_bench_style(dir.path(), colour_model, fmt::format("{}.0.0", state.range(0)), 4);
    if (!made) {
        state.SkipWithError("models");
        return;
    }
    const auto& services = made->services;
    const ResolvedStyle& style = made->style;
    const fs::path shoot = dir.path() / "shoot";
    fs::create_directories(shoot);
    std::vector<fs::path> files;
    for (int n = 0; n < kPhotos; ++n) {
        files.push_back(shoot / fmt::format("IMG_{:04}.dng", n));
        bench::write_photo(files.back(), n);
    }

    double ours_ms = 0, peer_ms = 0, converter_ms = 0;
    bool failed = false;
    for (auto _ : state) {
        RunInputs in;
        in.parallelism = 4;
        in.styles = {style};
        for (const auto& f : files) in.photos.emplace(f, std::nullopt);
        in.services = services;
        in.notifier = engine::sse::SseNotifier::create(base::StopToken{});
        in.cpu_brand = "bench";
        const double before = bench::process_cpu_ms();
        const double converter_before = children_cpu_ms();
        boost::asio::io_context io;
        auto done = base::spawn_task(io.get_executor(), run(std::move(in)), "bench");
        io.run();
        auto stats = done.wait();
        ours_ms += bench::process_cpu_ms() - before;
        converter_ms += children_cpu_ms() - converter_before;
        if (!stats.ok() || stats->analytics.successful_images != kPhotos) failed = true;

        const double peer_before = bench::process_cpu_ms();
        for (const auto& f : files) failed = !bench::half_size_decode(f) || failed;
        peer_ms += bench::process_cpu_ms() - peer_before;
    }
    if (failed) {
        state.SkipWithError("a photo failed");
        return;
    }
    if (const char* keep = std::getenv("TAVO_EDIT_BENCH_KEEP"); keep != nullptr) {
        const fs::path to = fs::path(keep) / colour_model;
        fs::create_directories(to);
        for (const auto& f : files) {
            auto sidecar = f;
            sidecar.replace_extension(".xmp");
            fs::copy_file(sidecar, to / sidecar.filename(), fs::copy_options::overwrite_existing);
            // The inference DNG the run cached for the photo, under the photo's name.
            const auto bytes = xor_stream::testing::read_file(sidecar);
            const std::string text(bytes.begin(), bytes.end());
            const std::string key = "tavo_core:ImageId=\"";
            const auto at = text.find(key);
            if (at == std::string::npos) continue;
            const std::string id = text.substr(at + key.size(), 36);
            const fs::path cached = services->derived_data_dir / "corrections" /
                                    "inference-inputs" / style.style_id.to_hyphenated() /
                                    (id + ".dng");
            auto dng = to / f.filename();
            fs::copy_file(cached, dng, fs::copy_options::overwrite_existing);
        }
    }
    const double photos = static_cast<double>(kPhotos) * static_cast<double>(state.iterations());
    state.counters["inference_cpu_ms_per_photo"] = ours_ms / photos;
    state.counters["half_size_decode_cpu_ms_per_photo"] = peer_ms / photos;
    state.counters["ratio"] = ours_ms / peer_ms;
    // The part of the inference's CPU its converter runs took.
    state.counters["converter_cpu_ms_per_photo"] = converter_ms / photos;
}
BENCHMARK(BM_InferenceVsHalfSizeDecode)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
