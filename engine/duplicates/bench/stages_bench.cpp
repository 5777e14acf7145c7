// The per-photo preparation of the gaze and pose stages, without the models: the gaze
// crop's 448 x 448 input (and its resize, portable beside vector code), the body detector's
// letterboxed picture, one body's pose crop and the angles of a body.

#include <benchmark/benchmark.h>

#include <vector>

#include "engine/duplicates/gaze.hpp"
#include "engine/duplicates/pose.hpp"
#include "image/resize.hpp"

namespace tavo::engine::duplicates {
namespace {

image::Rgb8Image noise(std::uint32_t width, std::uint32_t height) {
    image::Rgb8Image img{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    std::uint32_t state = 12345;
    for (auto& byte : img.pixels) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return img;
}

void BM_GazeInput(benchmark::State& state) {
    const auto side = static_cast<std::uint32_t>(state.range(0));
    const auto crop = noise(side, side);
    for (auto _ : state) benchmark::DoNotOptimize(gaze_input(crop));
}
BENCHMARK(BM_GazeInput)->Arg(120)->Arg(600);

// The triangle resize of a gaze crop to 448 x 448, portable code (0) beside the vector code
// the processor runs (1), for a small and a large crop.
void BM_GazeResize(benchmark::State& state) {
    const auto side = static_cast<std::uint32_t>(state.range(0));
    const auto crop = noise(side, side);
    const bool portable = state.range(1) == 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            portable ? image::resize_triangle_rounded_passes_portable(crop, kGazeInputSide,
                                                                      kGazeInputSide)
                     : image::resize_triangle_rounded_passes(crop, kGazeInputSide, kGazeInputSide));
    }
}
BENCHMARK(BM_GazeResize)->ArgsProduct({{120, 600}, {0, 1}});

// The third argument 1: one input made again for every photo, as a pose lane keeps it.
void BM_BodyDetectionInput(benchmark::State& state) {
    const auto picture = noise(static_cast<std::uint32_t>(state.range(0)),
                               static_cast<std::uint32_t>(state.range(1)));
    BodyDetectionInput kept;
    for (auto _ : state) {
        if (state.range(2) != 0) {
            body_detection_input(picture, kept);
            benchmark::DoNotOptimize(kept.tensor.data());
        } else {
            benchmark::DoNotOptimize(body_detection_input(picture));
        }
    }
}
// A burst shoot's 1200 x 800 photo, a larger one and a 24-megapixel one.
BENCHMARK(BM_BodyDetectionInput)
    ->Args({1200, 800, 0})
    ->Args({1200, 800, 1})
    ->Args({1920, 1280, 0})
    ->Args({6000, 4000, 0});

void BM_PoseInput(benchmark::State& state) {
    const auto picture = noise(3000, 2000);
    const BodyBox body{1000, 400, 1600, 1800, 0.9F};
    for (auto _ : state) benchmark::DoNotOptimize(pose_input(picture, body));
}
BENCHMARK(BM_PoseInput);

void BM_PoseAngles(benchmark::State& state) {
    std::vector<PoseKeypoint> kp(kPoseKeypoints);
    for (std::size_t i = 0; i < kp.size(); ++i) {
        kp[i] = {static_cast<float>(i * 7 % 300), static_cast<float>(i * 13 % 400), 0.9F, 0.2F};
    }
    for (auto _ : state) benchmark::DoNotOptimize(pose_angles(kp, 1.0F));
}
BENCHMARK(BM_PoseAngles);

}  // namespace
}  // namespace tavo::engine::duplicates
