// Per-face input preparation (outside any model lock) and the decoding of the face
// detector's candidates.

#include <benchmark/benchmark.h>

#include <random>

#include "ml/face_assessments.hpp"
#include "ml/face_detections.hpp"
#include "ml/face_embedding_v2.hpp"

namespace {

using namespace tavo;

// Times face input preparation on random images and the decoding of a synthetic detector answer.
// Fixed seeds give the same pixels and candidates on every run, and all inputs are made before the
// timed loops.
image::Rgb8Image noise(std::uint32_t w, std::uint32_t h) {
    image::Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    std::mt19937 gen(3);
    for (auto& b : img.pixels) b = static_cast<std::uint8_t>(gen());
    return img;
}

void BM_EyeInput(benchmark::State& state) {
    const auto crop = noise(300, 300);
    for (auto _ : state) benchmark::DoNotOptimize(ml::eye::eye_input(crop));
}
BENCHMARK(BM_EyeInput)->Unit(benchmark::kMicrosecond);

void BM_FaceEmbeddingCrop(benchmark::State& state) {
    const auto photo = noise(2000, 1500);
    data::HeadDirection head;
    // Only yaw and pitch are set; the rest of the head direction keeps its defaults.
    head.yaw = -50, head.pitch = 8;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ml::face_embedding_v2::embedding_crop(photo, 1, {0.4f, 0.55f, 0.3f, 0.5f}, head));
    }
}
BENCHMARK(BM_FaceEmbeddingCrop)->Unit(benchmark::kMicrosecond);

// A detector's answer of 3000 candidates, a tenth of them above the score threshold.
void BM_DecodeFaceDetections(benchmark::State& state) {
    const std::size_t n = 3000;
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> boxes(n * 4), scores(n), logits(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        // Boxes are square with sides from 0.02 to 0.12, and their far edges may pass 1: x = 0.95
        // with s = 0.1 ends at 1.05.
        const float x = u(gen), y = u(gen), s = 0.02f + 0.1f * u(gen);
        boxes[i * 4] = x, boxes[i * 4 + 1] = y, boxes[i * 4 + 2] = x + s, boxes[i * 4 + 3] = y + s;
        // Every tenth candidate scores 0.81 to 0.99 and the others stay at or below 0.5, so 300 of
        // the 3000 are strong and none falls in the gap between.
        scores[i] = i % 10 == 0 ? 0.81f + 0.18f * u(gen) : 0.5f * u(gen);
        for (int c = 0; c < 3; ++c) logits[i * 3 + c] = 4 * u(gen) - 2;
    }
    for (auto _ : state) {
        // The views are const and laid over the same vectors, so each iteration decodes identical
        // candidates.
        benchmark::DoNotOptimize(ml::decode_face_detections(
            ml::StridedView<const float, 2>::contiguous(boxes.data(), {n, 4}),
            ml::StridedView<const float, 1>::contiguous(scores.data(), {n}),
            ml::StridedView<const float, 2>::contiguous(logits.data(), {n, 3})));
    }
}
BENCHMARK(BM_DecodeFaceDetections)->Unit(benchmark::kMicrosecond);

}  // namespace
