// The resizes every photo of a scan goes through: the face model's input from the pass's
// decode (a 1620 x 1080 preview, and a 24-megapixel photo's 1/4 decode), the vision input
// of a 1620 x 1080 preview, the scene identity's input, a face crop to the largest face
// model's input, and the sharpness luma of a 24-megapixel photo's 1/2 decode.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "image/resize.hpp"

namespace resize_bench {
namespace {

using tavo::image::ResizeFilter;
using tavo::image::Rgb8Image;

std::vector<std::uint8_t> samples(std::size_t n, std::uint32_t row) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>((i * 7 + i / row * 13) & 0xff);
    return out;
}

void BM_ResizeRgb(benchmark::State& state) {
    const auto sw = static_cast<std::uint32_t>(state.range(0));
    const auto sh = static_cast<std::uint32_t>(state.range(1));
    const auto w = static_cast<std::uint32_t>(state.range(2));
    const auto h = static_cast<std::uint32_t>(state.range(3));
    const auto filter = state.range(4) == 0 ? ResizeFilter::CatmullRom : ResizeFilter::Triangle;
    const Rgb8Image img{sw, sh, samples(std::size_t{sw} * sh * 3, sw * 3)};
    for (auto _ : state) {
        auto out = tavo::image::resize_cpu(img, w, h, filter);
        benchmark::DoNotOptimize(out->pixels.data());
    }
    state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_ResizeRgb)
    ->Args({1620, 1080, 1248, 832, 0})
    ->Args({1500, 1000, 1248, 832, 0})
    ->Args({1620, 1080, 1536, 1024, 1})
    ->Args({3000, 2000, 1536, 1024, 1})
    ->Args({1500, 1000, 512, 512, 1})
    ->Args({1500, 1000, 224, 224, 1})
    ->Args({1000, 1000, 320, 320, 1})
    ->Unit(benchmark::kMillisecond);

// The few pixels of the vision input the saliency detector reads (a 24-megapixel photo's
// 1/4 decode to 1536 x 1024, four rows and columns about each of 64 centres), made from the
// decode without the whole resize.
std::vector<std::uint32_t> detector_reads(std::uint32_t n) {
    std::vector<std::uint32_t> at;
    const double scale = n / 64.0;
    for (std::uint32_t i = 0; i < 64; ++i) {
        const auto centre = static_cast<std::int64_t>((i + 0.5) * scale - 0.5);
        for (std::int64_t p = centre - 1; p <= centre + 2; ++p) {
            const auto clamped = static_cast<std::uint32_t>(std::clamp<std::int64_t>(p, 0, n - 1));
            if (at.empty() || at.back() < clamped) at.push_back(clamped);
        }
    }
    return at;
}

void BM_ResizeSamples(benchmark::State& state) {
    const Rgb8Image img{1500, 1000, samples(std::size_t{1500} * 1000 * 3, 1500 * 3)};
    const auto xs = detector_reads(1536);
    const auto ys = detector_reads(1024);
    for (auto _ : state) {
        auto out = tavo::image::resize_cpu_samples(img, 1536, 1024, ResizeFilter::Triangle, xs, ys);
        benchmark::DoNotOptimize(out->pixels.data());
    }
    state.SetItemsProcessed(state.iterations() * xs.size() * ys.size());
}
BENCHMARK(BM_ResizeSamples)->Unit(benchmark::kMicrosecond);

void BM_ResizeGray(benchmark::State& state) {
    const std::vector<std::uint8_t> luma = samples(3000 * 2000, 3000);
    for (auto _ : state) {
        auto out =
            tavo::image::resize_gray_cpu(luma, 3000, 2000, 2048, 1365, ResizeFilter::Triangle);
        benchmark::DoNotOptimize(out->data());
    }
    state.SetItemsProcessed(state.iterations() * 2048 * 1365);
}
BENCHMARK(BM_ResizeGray)->Unit(benchmark::kMillisecond);

// The same luma fed row by row, as the pass's decode makes it.
void BM_ResizeGrayByRows(benchmark::State& state) {
    const std::vector<std::uint8_t> luma = samples(3000 * 2000, 3000);
    for (auto _ : state) {
        auto rows =
            tavo::image::GrayRowResize::make(3000, 2000, 2048, 1365, ResizeFilter::Triangle);
        for (std::uint32_t y = 0; y < 2000; ++y) {
            std::copy_n(luma.data() + std::size_t{y} * 3000, 3000, rows->next_row());
            rows->row_written();
        }
        benchmark::DoNotOptimize(rows->take().data());
    }
    state.SetItemsProcessed(state.iterations() * 2048 * 1365);
}
BENCHMARK(BM_ResizeGrayByRows)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace resize_bench
