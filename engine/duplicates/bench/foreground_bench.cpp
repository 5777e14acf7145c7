// The per-photo and per-pair work of the segmentation stage and level around the model:
// the scaled decode of a 24-megapixel JPEG, the masked sharpness of the decoded photo, the
// nearest-neighbour resampling of a platform mask, and the comparison of two BiRefNet
// masks, alone and as a burst's photos meet it, each in many pairs. Photos per second and
// pairs per second.

#include <benchmark/benchmark.h>

#include <random>

#include "engine/duplicates/mask.hpp"
#include "engine/duplicates/segmentation.hpp"
#include "engine/duplicates/sharpness.hpp"
#include "engine/duplicates/tests/cascade_fixtures.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"

namespace foreground_bench {
namespace {

using namespace tavo::engine::duplicates;

// An ellipse covering about half of a w x h frame, centred at (cx, cy) in fractions.
ForegroundMask ellipse(std::uint32_t w, std::uint32_t h, double cx, double cy) {
    ForegroundMask m{w, h, std::vector<std::uint8_t>(std::size_t{w} * h, 0)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const double dx = (x / static_cast<double>(w) - cx) / 0.4;
            const double dy = (y / static_cast<double>(h) - cy) / 0.4;
            m.pixels[std::size_t{y} * w + x] = dx * dx + dy * dy <= 1.0 ? 1 : 0;
        }
    }
    return m;
}

// A 6000 x 4000 JPEG of smooth gradients, decoded at 1/2 as the stage does.
void BM_DecodeForSegmentation(benchmark::State& state) {
    const auto jpeg = tavo::jaypeg::testing::libjpeg_encode(
        tavo::jaypeg::testing::gradient_rgb(6000, 4000), 6000, 4000, 3);
    for (auto _ : state) benchmark::DoNotOptimize(decode_for_segmentation(jpeg));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeForSegmentation)->Unit(benchmark::kMillisecond);

// A decoded 3000 x 2000 photo of noise (the scale a 6000 x 4000 JPEG decodes at) with a
// BiRefNet mask.
void BM_MaskedSharpness(benchmark::State& state) {
    tavo::jaypeg::Rgb8Image photo{3000, 2000, std::vector<std::uint8_t>(3000 * 2000 * 3)};
    std::mt19937 rng(7);
    for (auto& b : photo.pixels) b = static_cast<std::uint8_t>(rng());
    const auto mask = ellipse(1024, 1024, 0.5, 0.5);
    for (auto _ : state) benchmark::DoNotOptimize(masked_sharpness(photo, mask));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MaskedSharpness)->Unit(benchmark::kMillisecond);

// A burst's 1200 x 800 frame as the stage measures it: its working grey taken from the
// decode, then the measures over it once the mask has come (the second argument 1: that step
// alone).
void BM_MaskedSharpnessOfAFrame(benchmark::State& state) {
    tavo::jaypeg::Rgb8Image photo{1200, 800, std::vector<std::uint8_t>(1200 * 800 * 3)};
    std::mt19937 rng(7);
    for (auto& b : photo.pixels) b = static_cast<std::uint8_t>(rng());
    const auto mask = ellipse(1024, 1024, 0.5, 0.5);
    const SharpnessGrey grey = sharpness_grey(photo);
    for (auto _ : state) {
        if (state.range(0) != 0) {
            benchmark::DoNotOptimize(masked_sharpness(grey, mask));
        } else {
            benchmark::DoNotOptimize(masked_sharpness(sharpness_grey(photo), mask));
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MaskedSharpnessOfAFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ResizePlatformMask(benchmark::State& state) {
    const auto mask = ellipse(3000, 2000, 0.5, 0.5);
    for (auto _ : state) benchmark::DoNotOptimize(resize_mask_nearest(mask, 1024, 683));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResizePlatformMask)->Unit(benchmark::kMillisecond);

// Two 1024 x 1024 masks of a subject that moved a little: the level's full path (centres,
// shift, overlap, sharpness).
void BM_CompareForegrounds(benchmark::State& state) {
    using tavo::engine::duplicates::testing::aid;
    ForegroundTable masks{{aid(1), {ellipse(1024, 1024, 0.5, 0.5), 1.0, 50.0}},
                          {aid(2), {ellipse(1024, 1024, 0.52, 0.5), 1.01, 55.0}}};
    const tavo::features::DuplicateThresholds thresholds;
    for (auto _ : state) {
        tavo::data::DuplicateAssessment d;
        benchmark::DoNotOptimize(compare_foregrounds(aid(1), aid(2), masks, {}, thresholds, d));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompareForegrounds)->Unit(benchmark::kMillisecond);

// A burst's level: eight photos whose subject drifts across the frame, each compared with
// every other, so that each mask is in seven pairs. The table is made afresh for each
// round, outside the timing, so that nothing from an earlier round is reused.
void BM_CompareForegroundsOfABurst(benchmark::State& state) {
    using tavo::engine::duplicates::testing::aid;
    constexpr int kPhotos = 8;
    ForegroundTable made;
    for (int i = 0; i < kPhotos; ++i) {
        made.emplace(aid(i + 1), ForegroundEntry{ellipse(1024, 1024, 0.46 + 0.01 * i, 0.5),
                                                 1.0 + 0.01 * i, 50.0 + i});
    }
    const tavo::features::DuplicateThresholds thresholds;
    for (auto _ : state) {
        state.PauseTiming();
        const ForegroundTable masks = made;
        state.ResumeTiming();
        for (int a = 0; a < kPhotos; ++a) {
            for (int b = a + 1; b < kPhotos; ++b) {
                tavo::data::DuplicateAssessment d;
                benchmark::DoNotOptimize(
                    compare_foregrounds(aid(a + 1), aid(b + 1), masks, {}, thresholds, d));
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kPhotos * (kPhotos - 1) / 2);
}
BENCHMARK(BM_CompareForegroundsOfABurst)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace foreground_bench
