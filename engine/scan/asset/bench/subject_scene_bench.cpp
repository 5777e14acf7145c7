// The hot steps of the subject-and-scene pass that do not depend on a model: the
// sharpness measures on a 2048 x 1536 luma image, the face model's input planes at
// 1248 x 832, and the stretch of a preview to that input.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/scan/asset/face_detection.hpp"
#include "engine/scan/asset/sharpness.hpp"
#include "image/opencl.hpp"

namespace subject_scene_bench {
namespace {

using namespace tavo::engine::scan::asset;

std::vector<std::uint8_t> noise(std::size_t n) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> out(n);
    for (auto& v : out) v = static_cast<std::uint8_t>(rng());
    return out;
}

void BM_SharpnessMeasures(benchmark::State& state) {
    const std::uint32_t w = 2048, h = 1536;
    const auto luma = noise(std::size_t{w} * h);
    const SaliencyHeatmap heatmap{std::vector<float>(68 * 68, 0.5f), 68, 68};
    for (auto _ : state) benchmark::DoNotOptimize(measure_luma(luma, w, h, heatmap));
    state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_SharpnessMeasures)->Unit(benchmark::kMillisecond);

void BM_FaceInputPlanes(benchmark::State& state) {
    const tavo::image::Rgb8Image img{1248, 832, noise(std::size_t{1248} * 832 * 3)};
    for (auto _ : state) benchmark::DoNotOptimize(face_input_tensor(img));
}
BENCHMARK(BM_FaceInputPlanes)->Unit(benchmark::kMillisecond);

void BM_FaceInputResize(benchmark::State& state) {
    const tavo::image::Rgb8Image img{1365, 1024, noise(std::size_t{1365} * 1024 * 3)};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tavo::image::opencl_resize_rgb8(img, 1248, 832, tavo::image::ResizeFilter::CatmullRom));
    }
}
BENCHMARK(BM_FaceInputResize)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace subject_scene_bench
