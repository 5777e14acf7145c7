// The scan's vision step on one photo's 3000 x 2000 half-size decode: the vision input, the
// saliency map its two readers share, the heatmap grid, the salient instances and the
// foreground they give at the photo's full 6000 x 4000, each on its own and all together, and
// the whole step as the pass runs it, its map made from the decode's pixels it reads.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/scan/asset/opencv_threads.hpp"
#include "engine/scan/asset/saliency.hpp"
#include "ml/foreground_instances.hpp"

namespace vision_bench {
namespace {

using namespace tavo::engine::scan::asset;
namespace fg = tavo::ml::foreground;

// Shading, two bright blocks and grain, as a photo with a subject or two.
const tavo::image::Rgb8Image& decoded_half() {
    static const tavo::image::Rgb8Image img = [] {
        const std::uint32_t w = 3000, h = 2000;
        std::mt19937 rng(11);
        tavo::image::Rgb8Image out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint8_t* p = &out.pixels[(std::size_t{y} * w + x) * 3];
                const bool block = (x > 600 && x < 1300 && y > 500 && y < 1500) ||
                                   (x > 2000 && x < 2400 && y > 300 && y < 800);
                const int base = block ? 200 : static_cast<int>(40 + x * 60 / w + y * 30 / h);
                for (int c = 0; c < 3; ++c)
                    p[c] = static_cast<std::uint8_t>(base + static_cast<int>(rng() % 24));
            }
        }
        return out;
    }();
    return img;
}

const fg::VisionInput& vision_input() {
    static const fg::VisionInput input = *fg::prepare_vision_input(decoded_half(), 6000, 4000);
    return input;
}

void on_calling_thread() {
    static const bool set = (run_opencv_on_calling_threads(), true);
    (void)set;
}

void BM_PrepareVisionInput(benchmark::State& state) {
    const auto& decoded = decoded_half();
    for (auto _ : state) benchmark::DoNotOptimize(fg::prepare_vision_input(decoded, 6000, 4000));
}
BENCHMARK(BM_PrepareVisionInput)->Unit(benchmark::kMillisecond);

void BM_SaliencyGrid(benchmark::State& state) {
    on_calling_thread();
    const auto& input = vision_input();
    for (auto _ : state) benchmark::DoNotOptimize(spectral_residual_saliency(input));
}
BENCHMARK(BM_SaliencyGrid)->Unit(benchmark::kMillisecond);

// The instances alone, from the map the scope already holds.
void BM_SalientInstancesFromMap(benchmark::State& state) {
    on_calling_thread();
    const auto& input = vision_input();
    const SaliencyMapScope scope(input);
    benchmark::DoNotOptimize(spectral_residual_saliency(input));
    for (auto _ : state) benchmark::DoNotOptimize(salient_instances(input));
}
BENCHMARK(BM_SalientInstancesFromMap)->Unit(benchmark::kMillisecond);

void BM_ForegroundFromInstanceMask(benchmark::State& state) {
    on_calling_thread();
    const auto mask = *salient_instances(vision_input());
    for (auto _ : state)
        benchmark::DoNotOptimize(fg::foreground_from_instance_mask(*mask, 6000, 4000));
}
BENCHMARK(BM_ForegroundFromInstanceMask)->Unit(benchmark::kMillisecond);

// The pass's whole vision step: input, one shared map, the foreground and the heatmap.
void BM_VisionStep(benchmark::State& state) {
    on_calling_thread();
    const auto& decoded = decoded_half();
    const auto layers = platform_vision_layers();
    for (auto _ : state) {
        const auto input = fg::prepare_vision_input(decoded, 6000, 4000);
        const SaliencyMapScope scope(*input);
        benchmark::DoNotOptimize(fg::detect_foreground_instances(*input, layers.foreground));
        benchmark::DoNotOptimize(layers.saliency(*input));
    }
}
BENCHMARK(BM_VisionStep)->Unit(benchmark::kMillisecond);

// The same step as the pass runs it on this platform's layers, which read the input only
// through its map: the map made from the decode's pixels it reads, the input's never made.
void BM_VisionStepFromDecode(benchmark::State& state) {
    on_calling_thread();
    const auto& decoded = decoded_half();
    const auto layers = platform_vision_layers();
    for (auto _ : state) {
        const auto [w, h] = fg::vision_input_size(decoded.width, decoded.height);
        fg::VisionInput shape;
        shape.width = w;
        shape.height = h;
        shape.orig_width = 6000;
        shape.orig_height = 4000;
        SaliencyMapScope scope(shape);
        benchmark::DoNotOptimize(scope.make_map_from(decoded));
        benchmark::DoNotOptimize(fg::detect_foreground_instances(shape, layers.foreground));
        benchmark::DoNotOptimize(layers.saliency(shape));
    }
}
BENCHMARK(BM_VisionStepFromDecode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vision_bench
