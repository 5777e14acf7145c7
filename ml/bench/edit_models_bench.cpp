// Per-photo work of the edit models: the colour histogram pass, the normalised crop, and
// decoding the colour heads and the levelling confidences.

#include <benchmark/benchmark.h>

#include "ml/edit/colour.hpp"
#include "ml/rotation.hpp"

namespace tavo::ml {
namespace {

// Times three separate per-photo steps on synthetic input: the histogram pass and the crop read a
// generated gradient, and the two decoders read hand-filled model outputs. Inputs are built once
// before each loop and reused unchanged.
image::Rgb8Image gradient(std::uint32_t w, std::uint32_t h) {
    image::Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
        // i * 7 alone repeats every 256 bytes; the XOR changes the pattern every 512 bytes, so
        // byte 512 becomes 1 where byte 0 is 0.
        img.pixels[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
    }
    return img;
}

void BM_YcbcrHistogram1000x666(benchmark::State& state) {
    const auto img = gradient(1000, 666);
    for (auto _ : state) benchmark::DoNotOptimize(resize_to_ycbcr(img));
    state.SetItemsProcessed(state.iterations() * 1000 * 666);
}
BENCHMARK(BM_YcbcrHistogram1000x666);

void BM_ResizeCropNormalize(benchmark::State& state) {
    const auto img = gradient(1500, 1000);
    for (auto _ : state) benchmark::DoNotOptimize(resize_crop_and_normalize(img));
}
BENCHMARK(BM_ResizeCropNormalize);

void BM_DecodeColourHeads(benchmark::State& state) {
    EditModelOutputs outs;
    // Lengths of the eight output slots, 152 values in total. The fill below cycles through whole
    // numbers from 0 to 6, so the highest value occurs more than once in a slot.
    const std::array<std::size_t, 8> sizes = {15, 15, 15, 19, 27, 15, 31, 15};
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t k = 0; k < sizes[i]; ++k) {
            outs.slots[i].push_back(static_cast<float>((k * 13 + i) % 7));
        }
    }
    for (auto _ : state) benchmark::DoNotOptimize(decode_colour_output(outs));
}
BENCHMARK(BM_DecodeColourHeads);

void BM_DecodeRotation(benchmark::State& state) {
    std::vector<float> conf(31, 0.01f);
    // Two neighbouring entries stand well above the 0.01 floor, so the decoder sees a peak spread
    // over adjacent positions.
    conf[20] = 0.35f;
    conf[21] = 0.30f;
    for (auto _ : state) benchmark::DoNotOptimize(decode_rotation(conf));
}
BENCHMARK(BM_DecodeRotation);

}  // namespace
}  // namespace tavo::ml
