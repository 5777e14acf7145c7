// Per-face and per-photo input preparation: normalisation and the reordering into
// channel planes at the image models' input sizes, the square resize-and-normalise path,
// and the softmax over a classifier's outputs.

#include <benchmark/benchmark.h>

#include <random>

#include "ml/convnext_fusion.hpp"
#include "ml/model_io.hpp"
#include "ml/semantic_models.hpp"

namespace {

using namespace tavo;

// Times the steps that turn pixels into model input, and a softmax over logits. Each benchmark
// fills seeded random data before its loop. The two operations that overwrite their argument get a
// fresh copy inside the timed loop, so their figures include that copy; the others leave their
// source untouched and need no reset.
std::vector<float> pixels(std::size_t side) {
    std::vector<float> out(side * side * 3);
    std::mt19937 gen(1);
    // Gives byte levels scaled to the range 0 to 1, so a draw of 51 becomes 0.2.
    for (auto& v : out) v = static_cast<float>(gen() % 256) / 255.0f;
    return out;
}

void BM_NormalizeImagenet(benchmark::State& state) {
    const auto side = static_cast<std::size_t>(state.range(0));
    const auto source = pixels(side);
    // Sized up front so that the assignment in the loop reuses this storage and does not allocate.
    auto work = source;
    for (auto _ : state) {
        // Normalisation works in place; without this reset the second iteration would normalise
        // values that were already normalised.
        work = source;
        ml::normalize_imagenet(ml::StridedView<float, 3>::contiguous(work.data(), {side, side, 3}));
        benchmark::DoNotOptimize(work.data());
    }
    // Items are pixels, not floats: a side of 200 counts 40,000 per iteration although 120,000
    // values are processed.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * side * side));
}
BENCHMARK(BM_NormalizeImagenet)->Arg(200)->Arg(448)->Arg(1024);

void BM_ToChannelsFirst(benchmark::State& state) {
    const auto side = static_cast<std::size_t>(state.range(0));
    const auto source = pixels(side);
    for (auto _ : state) {
        auto planes = ml::to_channels_first(
            ml::StridedView<const float, 3>::contiguous(source.data(), {side, side, 3}));
        benchmark::DoNotOptimize(planes.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * side * side));
}
BENCHMARK(BM_ToChannelsFirst)->Arg(200)->Arg(448)->Arg(1024);

void BM_ImagenetPlanes(benchmark::State& state) {
    const auto side = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> rgb(side * side * 3);
    std::mt19937 gen(3);
    for (auto& b : rgb) b = static_cast<std::uint8_t>(gen());
    // One output buffer serves all iterations, which keeps its allocation out of the timing.
    std::vector<float> planes(rgb.size());
    for (auto _ : state) {
        // The second argument counts pixels while both buffers hold three values for each: a side
        // of 224 passes 50,176 for 150,528 values.
        ml::imagenet_planes_into(rgb.data(), side * side, planes.data());
        benchmark::DoNotOptimize(planes.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * side * side));
}
BENCHMARK(BM_ImagenetPlanes)->Arg(224)->Arg(448);

void BM_SquareNormalizedInput(benchmark::State& state) {
    // A face crop of 600 x 600 to the head-direction input side.
    image::Rgb8Image crop{600, 600, std::vector<std::uint8_t>(600 * 600 * 3)};
    std::mt19937 gen(2);
    for (auto& b : crop.pixels) b = static_cast<std::uint8_t>(gen());
    for (auto _ : state) {
        auto input = ml::square_normalized_input(crop, 180);
        benchmark::DoNotOptimize(input);
    }
}
BENCHMARK(BM_SquareNormalizedInput)->Unit(benchmark::kMicrosecond);

// The per-photo model inputs made from a photo's pixels: the tagging input from a decode of
// the size the scan passes it, and the learn-to-rank letterbox from its placed photo.
image::Rgb8Image photo(std::uint32_t width, std::uint32_t height) {
    // Widening the width first makes the whole product std::size_t, so it is not computed in 32
    // bits.
    image::Rgb8Image out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    std::mt19937 gen(5);
    for (auto& b : out.pixels) b = static_cast<std::uint8_t>(gen());
    return out;
}

void BM_TaggingInput(benchmark::State& state) {
    const auto upright = photo(750, 500);
    for (auto _ : state) {
        auto input = ml::semantic::prepare_input(ml::semantic::Member::Tagging, upright);
        benchmark::DoNotOptimize(input->data());
    }
}
BENCHMARK(BM_TaggingInput)->Unit(benchmark::kMicrosecond);

void BM_LetterboxInput(benchmark::State& state) {
    const auto placed = photo(512, 341);
    for (auto _ : state) {
        auto input = ml::convnext_fusion::build_letterbox_input_placed(placed);
        benchmark::DoNotOptimize(input->data());
    }
}
BENCHMARK(BM_LetterboxInput)->Unit(benchmark::kMicrosecond);

void BM_Softmax(benchmark::State& state) {
    std::vector<float> logits(static_cast<std::size_t>(state.range(0)));
    std::mt19937 gen(3);
    // Logits run from 0 to 9.99 in steps of 0.01.
    for (auto& v : logits) v = static_cast<float>(gen() % 1000) / 100.0f;
    for (auto _ : state) {
        // A fresh copy is needed because the softmax overwrites it; feeding results back in would
        // flatten them towards equal values. The allocation is timed as well, which weighs most at
        // 9 logits.
        auto work = logits;
        benchmark::DoNotOptimize(ml::softmax_in_place(std::span<float>(work)));
    }
}
BENCHMARK(BM_Softmax)->Arg(9)->Arg(1000);

}  // namespace
