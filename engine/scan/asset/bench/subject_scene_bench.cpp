// The hot steps of the subject-and-scene pass that do not depend on a model: the
// sharpness measures on a 2048 x 1536 luma image, the face model's input planes at
// 1248 x 832, the stretch of a preview to that input, and the whole-image decodes of a
// 24-megapixel photo with every step on (faces with the foreground at 1/2, the sharpness
// luma at 1/2, learn-to-rank and the tags at 1/4, the embedding at 1/8), each decoded on
// its own, all from one decode, or from one decode's rows as they come.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/scan/asset/face_detection.hpp"
#include "engine/scan/asset/learn_to_rank.hpp"
#include "engine/scan/asset/ml_passes.hpp"
#include "engine/scan/asset/saliency.hpp"
#include "engine/scan/asset/sharpness.hpp"
#include "engine/scan/asset/subject_scene_pass.hpp"
#include "image/opencl.hpp"
#include "image/util.hpp"
#include "ml/semantic_models.hpp"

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

// The foreground step's blur of a camera photo's map bytes (1536 x 1024, 33 taps).
void BM_MapBlur(benchmark::State& state) {
    const int w = 1536, h = 1024;
    const auto bytes = noise(std::size_t{w} * h);
    std::vector<std::uint8_t> out(bytes.size());
    for (auto _ : state) {
        saliency_passes::blur_bytes(bytes.data(), w, h, 33, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_MapBlur)->Unit(benchmark::kMillisecond);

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

// A 24-megapixel photo with shading and fine detail, as a camera's JPEG.
const std::vector<std::uint8_t>& photo_24mp() {
    static const std::vector<std::uint8_t> jpeg = [] {
        const std::uint32_t w = 6000, h = 4000;
        const auto grain = noise(std::size_t{w} * h * 3);
        tavo::image::Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::size_t i = (std::size_t{y} * w + x) * 3;
                img.pixels[i] = static_cast<std::uint8_t>(x * 200 / w + grain[i] / 16);
                img.pixels[i + 1] = static_cast<std::uint8_t>(((x / 40 + y / 40) % 2) * 120 + 40);
                img.pixels[i + 2] = static_cast<std::uint8_t>(y * 200 / h + grain[i + 2] / 16);
            }
        }
        return *tavo::image::encode_jpeg(std::move(img), 90);
    }();
    return jpeg;
}

constexpr std::uint32_t kFullTargets[] = {
    kLearnToRankDecodeTarget, tavo::ml::semantic::kTaggingSide, tavo::ml::semantic::kEmbeddingSide};

void BM_WholeImageDecodesEachOnItsOwn(benchmark::State& state) {
    const auto& jpeg = photo_24mp();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavo::image::decode_jpeg_scaled(jpeg, kForegroundDecodeTarget));
        benchmark::DoNotOptimize(load_sharpness_luma(jpeg));
        for (const std::uint32_t target : kFullTargets) {
            benchmark::DoNotOptimize(tavo::image::decode_jpeg_scaled(jpeg, target));
        }
    }
}
BENCHMARK(BM_WholeImageDecodesEachOnItsOwn)->Unit(benchmark::kMillisecond);

void BM_WholeImageDecodesFromOneDecode(benchmark::State& state) {
    const auto& jpeg = photo_24mp();
    const tavo::jaypeg::Dimensions size{6000, 4000};
    for (auto _ : state) {
        const std::uint32_t scale = luma_scale(size.width, size.height);
        auto decoded = tavo::image::decode_jpeg_at_scale(jpeg, scale);
        const PassDecode decode(std::move(*decoded), size, scale, 1);
        benchmark::DoNotOptimize(decode.at_target(kForegroundDecodeTarget));
        benchmark::DoNotOptimize(sharpness_luma_from_rgb(*decode.stored_at(scale)));
        for (const std::uint32_t target : kFullTargets) {
            benchmark::DoNotOptimize(decode.at_target(target));
        }
    }
}
BENCHMARK(BM_WholeImageDecodesFromOneDecode)->Unit(benchmark::kMillisecond);

// The same, with the sharpness luma and the 1/4 pixels made from the decode's rows as they
// come.
void BM_WholeImageDecodesAsTheRowsCome(benchmark::State& state) {
    const auto& jpeg = photo_24mp();
    const tavo::jaypeg::Dimensions size{6000, 4000};
    for (auto _ : state) {
        const std::uint32_t scale = luma_scale(size.width, size.height);
        auto decode = PassDecode::decode(jpeg, size, scale, 1, {.luma = true, .halved = true});
        benchmark::DoNotOptimize((*decode)->at_target(kForegroundDecodeTarget));
        benchmark::DoNotOptimize((*decode)->take_luma());
        for (const std::uint32_t target : kFullTargets) {
            benchmark::DoNotOptimize((*decode)->at_target(target));
        }
    }
}
BENCHMARK(BM_WholeImageDecodesAsTheRowsCome)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace subject_scene_bench
