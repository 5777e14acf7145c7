// The pure halves of duplicate detection's models at photo sizes: the BiRefNet input
// (Lanczos3 to 1024 x 1024 and planar normalisation), the foreground instances of a
// 4000 x 3000 photo from a 1365 x 1024 mask, the mask and peak of the BiRefNet decoder's
// output, and the keypoint decoding of one person.

#include <benchmark/benchmark.h>

#include <cmath>

#include "ml/birefnet.hpp"
#include "ml/foreground_instances.hpp"
#include "ml/simcc_keypoints.hpp"

namespace {

using namespace tavo::ml;

tavo::image::Rgb8Image gradient(std::uint32_t w, std::uint32_t h) {
    tavo::image::Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    for (std::size_t i = 0; i < img.pixels.size(); ++i)
        img.pixels[i] = static_cast<std::uint8_t>(i * 7);
    return img;
}

void BM_BirefnetInput(benchmark::State& state) {
    const auto photo = gradient(static_cast<std::uint32_t>(state.range(0)),
                                static_cast<std::uint32_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(birefnet::prepare_input(photo));
}
BENCHMARK(BM_BirefnetInput)
    ->Args({1024, 1024})
    ->Args({1200, 800})
    ->Args({1620, 1080})
    ->Unit(benchmark::kMillisecond);

void BM_ForegroundFromMask(benchmark::State& state) {
    // An ellipse covering about half of the frame, two instances.
    foreground::InstanceMask mask{1365, 1024, std::vector<std::uint8_t>(1365 * 1024, 0)};
    for (std::uint32_t y = 0; y < 1024; ++y) {
        for (std::uint32_t x = 0; x < 1365; ++x) {
            const double dx = (x - 682.0) / 600.0, dy = (y - 512.0) / 450.0;
            if (dx * dx + dy * dy < 1.0) mask.labels[y * 1365 + x] = x < 682 ? 1 : 2;
        }
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(foreground::foreground_from_instance_mask(mask, 4000, 3000));
    }
}
BENCHMARK(BM_ForegroundFromMask)->Unit(benchmark::kMillisecond);

// A decoder output of a subject: probabilities falling off from the centre of the frame,
// about half of them at or above one half.
void BM_ThresholdOutput(benchmark::State& state) {
    program::ProgramValue out{program::ValueTag::Tensor,
                              program::ScalarType::Float,
                              {1, 1, birefnet::kSide, birefnet::kSide},
                              {}};
    out.floats.resize(std::size_t{birefnet::kSide} * birefnet::kSide);
    for (std::uint32_t y = 0; y < birefnet::kSide; ++y) {
        for (std::uint32_t x = 0; x < birefnet::kSide; ++x) {
            const double dx = (x - 512.0) / 400.0, dy = (y - 512.0) / 450.0;
            out.floats[std::size_t{y} * birefnet::kSide + x] =
                static_cast<float>(std::exp(-(dx * dx + dy * dy)));
        }
    }
    for (auto _ : state) benchmark::DoNotOptimize(birefnet::threshold_output(out));
}
BENCHMARK(BM_ThresholdOutput)->Unit(benchmark::kMicrosecond);

void BM_SimccDecode(benchmark::State& state) {
    std::vector<float> x(17 * 576), y(17 * 768);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 97) * 0.01f;
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(i % 89) * 0.01f;
    const auto vx = pose_estimation::FloatArrayView::contiguous(x.data(), {1, 17, 576});
    const auto vy = pose_estimation::FloatArrayView::contiguous(y.data(), {1, 17, 768});
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            pose_estimation::decode_simcc_keypoints(vx, vy, {500, 400, 288, 384}));
    }
}
BENCHMARK(BM_SimccDecode)->Unit(benchmark::kMicrosecond);

}  // namespace
