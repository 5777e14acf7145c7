// The images a photo's scan derives from its one decode instead of decoding again: the next
// DCT scale of a 24-megapixel photo's 1/2 decode, and its luma.

#include <benchmark/benchmark.h>

#include <vector>

#include "image/box_halve.hpp"

namespace box_halve_bench {
namespace {

using tavo::image::Rgb8Image;

Rgb8Image picture(std::uint32_t w, std::uint32_t h) {
    Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    for (std::size_t i = 0; i < img.pixels.size(); ++i)
        img.pixels[i] = static_cast<std::uint8_t>((i * 7 + i / (3 * w) * 13) & 0xff);
    return img;
}

void BM_HalveBox(benchmark::State& state) {
    const Rgb8Image img = picture(3000, 2000);
    for (auto _ : state) benchmark::DoNotOptimize(tavo::image::halve_box(img).pixels.data());
    state.SetItemsProcessed(state.iterations() * 3000 * 2000);
}
BENCHMARK(BM_HalveBox)->Unit(benchmark::kMillisecond);

void BM_RgbToLuma(benchmark::State& state) {
    const Rgb8Image img = picture(3000, 2000);
    std::vector<std::uint8_t> luma;
    for (auto _ : state) {
        tavo::image::rgb_to_luma(img, luma);
        benchmark::DoNotOptimize(luma.data());
    }
    state.SetItemsProcessed(state.iterations() * 3000 * 2000);
}
BENCHMARK(BM_RgbToLuma)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace box_halve_bench
