// Edit inference of 2400x1600 DNGs against LibRaw's half-size decode of the same files: the
// whole run (stand-in converter, generated colour style on the ONNX Runtime, levelling and
// cluster models, consistency, sidecars) and, as its peer in the same process, one
// half-size decode of every photo. Both are counted in CPU time (the converter children
// included) and printed per photo with their ratio. The peer's LibRaw keeps its OpenMP
// threads spinning when idle, as it does by default, while the engine starts its converter
// runs with sleeping ones; run the bench with OMP_WAIT_POLICY=passive to give the peer
// sleeping threads too. The argument picks the colour model by its major version (1, 2 or
// 3). With TAVO_EDIT_BENCH_KEEP set to a folder, the written sidecars and cached inference
// DNGs are copied there, to compare two builds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <cstdlib>

#include <libraw/libraw.h>

#include "base/concurrency/awaitable.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/dng_convert.hpp"
#include "engine/edit/inference/bench/bench_style.hpp"
#include "engine/edit/inference/run.hpp"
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
constexpr std::uint32_t kWidth = 2400;
constexpr std::uint32_t kHeight = 1600;

// Process CPU in milliseconds, the converter runs that have been waited for included.
double cpu_ms() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        ::getrusage(who, &u);
        total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
    }
    return total;
}

// A different scene a photo: a lit gradient with texture, tinted and exposed its own way,
// on an RGGB mosaic. The embedded preview is a 1024-pixel picture of the same tint.
void write_photo(const fs::path& path, int n) {
    libraw::testing::DngLayout layout;
    layout.raw_width = kWidth;
    layout.raw_height = kHeight;
    const double exposure = 0.35 + 0.05 * n;
    const std::array<double, 3> tint = {0.7 + 0.06 * (n % 5), 1.0, 0.6 + 0.08 * (n % 4)};
    layout.raw_sample = [=](std::uint32_t x, std::uint32_t y) {
        const int channel = static_cast<int>((y % 2) + (x % 2));  // R, G, G, B
        const double u = static_cast<double>(x) / kWidth, v = static_cast<double>(y) / kHeight;
        const double light = 0.5 + 0.4 * std::sin(3.1 * u + 0.7 * n) * std::cos(2.3 * v) +
                             0.1 * std::sin(0.05 * x + 0.03 * y + n);
        const double value = std::clamp(light * exposure * tint[channel], 0.0, 1.0);
        return static_cast<std::uint16_t>(std::lround(value * 65535.0));
    };
    constexpr std::uint32_t kPreviewWidth = 1024, kPreviewHeight = 683;
    std::vector<std::uint8_t> pixels(std::size_t{kPreviewWidth} * kPreviewHeight * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<std::uint8_t>((i / 3 % kPreviewWidth) / 8 + 40 * (i % 3) + 9 * n);
    }
    layout.jpeg_thumbnail =
        *jaypeg::Compressor()
             .compress({std::move(pixels), std::nullopt, kPreviewWidth, kPreviewHeight, 3}, 85)
             .into_result();
    layout.jpeg_width = kPreviewWidth;
    layout.jpeg_height = kPreviewHeight;
    layout.date_time_original = fmt::format("2023:08:15 12:{:02}:00", n);
    libraw::testing::write_file(path, libraw::testing::make_dng(layout).bytes);
}

bool half_size_decode(const fs::path& path) {
    libraw_data_t* raw = libraw_init(0);
    if (raw == nullptr) return false;
    raw->params.half_size = 1;
    raw->params.output_bps = 16;
    bool ok = libraw_open_file(raw, path.c_str()) == LIBRAW_SUCCESS &&
              libraw_unpack(raw) == LIBRAW_SUCCESS && libraw_dcraw_process(raw) == LIBRAW_SUCCESS;
    if (ok) {
        int code = LIBRAW_SUCCESS;
        libraw_processed_image_t* image = libraw_dcraw_make_mem_image(raw, &code);
        ok = image != nullptr && code == LIBRAW_SUCCESS;
        if (image != nullptr) {
            benchmark::DoNotOptimize(image->data[0]);
            libraw_dcraw_clear_mem(image);
        }
    }
    libraw_close(raw);
    return ok;
}

void BM_InferenceVsHalfSizeDecode(benchmark::State& state) {
    const std::string colour_model = fmt::format("colour_v{}", state.range(0));
    test_support::TempDir dir("inference-decode-bench");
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
        write_photo(files.back(), n);
    }

    double ours_ms = 0, peer_ms = 0;
    bool failed = false;
    for (auto _ : state) {
        RunInputs in;
        in.parallelism = 4;
        in.styles = {style};
        for (const auto& f : files) in.photos.emplace(f, std::nullopt);
        in.services = services;
        in.notifier = engine::sse::SseNotifier::create(base::StopToken{});
        in.cpu_brand = "bench";
        const double before = cpu_ms();
        boost::asio::io_context io;
        auto done = base::spawn_task(io.get_executor(), run(std::move(in)), "bench");
        io.run();
        auto stats = done.wait();
        ours_ms += cpu_ms() - before;
        if (!stats.ok() || stats->analytics.successful_images != kPhotos) failed = true;

        const double peer_before = cpu_ms();
        for (const auto& f : files) failed = !half_size_decode(f) || failed;
        peer_ms += cpu_ms() - peer_before;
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
}
BENCHMARK(BM_InferenceVsHalfSizeDecode)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
