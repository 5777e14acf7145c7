// The rules over model outputs at the sizes a wedding brings: the scene rules over 500
// photos of up to 12 faces, and the shoot-type classification of a 30-photo sample.

#include <random>

#include <benchmark/benchmark.h>

#include "ml/context/scene_context.hpp"
#include "ml/shoot_type/classifier.hpp"

namespace {

using namespace tavo::ml;

// The fixed seed repeats counts, boxes and angles on every run, though not the face ids. Face
// counts run from 0 to 12 inclusive, so some photos are empty and 500 photos hold about 3,000
// faces.
std::vector<context::ContextImage> wedding_scene(std::size_t photos) {
    std::mt19937 rng(57);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_real_distribution<float> angle(-60.0f, 60.0f);
    std::uniform_int_distribution<int> faces_per_photo(0, 12);
    std::uniform_int_distribution<int> eye(0, 9);
    std::uniform_int_distribution<int> mouth(0, 16);
    std::vector<context::ContextImage> scene(photos);
    for (auto& image : scene) {
        const int n = faces_per_photo(rng);
        for (int i = 0; i < n; ++i) {
            context::ContextFace f;
            f.face_id = tavo::base::Uuid::new_v4();
            f.id = f.face_id.to_hyphenated();
            // A corner lies below 0.9 and a side is at most 0.1 long, so boxes stay within the
            // unit square.
            f.xmin = unit(rng) * 0.9f;
            f.ymin = unit(rng) * 0.9f;
            f.xmax = f.xmin + 0.05f + unit(rng) * 0.05f;
            f.ymax = f.ymin + 0.05f + unit(rng) * 0.05f;
            f.main_subject = unit(rng);
            f.pitch = angle(rng) / 2;
            f.yaw = angle(rng);
            f.focus = unit(rng);
            // Each face gets an eye code, so the warning for a missing one does not enter the
            // timing.
            f.eye_expression = static_cast<std::uint8_t>(eye(rng));
            f.mouth_expression = static_cast<std::uint8_t>(mouth(rng));
            image.faces.push_back(std::move(f));
        }
    }
    return scene;
}

void BM_ApplySceneContext(benchmark::State& state) {
    const auto scene = wedding_scene(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // The rules write into the faces, main_subject and eye codes included, so each iteration
        // needs an unprocessed copy, made off the clock.
        state.PauseTiming();
        auto copy = scene;
        state.ResumeTiming();
        context::apply_scene_context(copy);
        benchmark::DoNotOptimize(copy.data());
    }
    // An item is a photo, not a face.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApplySceneContext)->Arg(500);

void BM_ClassifyShootType(benchmark::State& state) {
    // Loaded ahead of the loop, so only the classification is timed.
    const auto taxonomy = shoot_type::load_embedded_prompts().value();
    std::mt19937 rng(30);
    // With 768 values the expected squared length is 768 * 0.0016, about 1.23, which puts each
    // embedding near unit length.
    std::normal_distribution<float> value(0.0f, 0.04f);
    std::vector<shoot_type::SampleEmbedding> samples(30);
    for (auto& s : samples) {
        s.asset_id = tavo::base::Uuid::new_v4();
        s.embedding.resize(768);
        for (auto& v : s.embedding) v = value(rng);
    }
    const shoot_type::ClassifierConfig config;
    for (auto _ : state) {
        auto result = shoot_type::classify_shoot_type(taxonomy, config, samples);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ClassifyShootType);

void BM_LoadEmbeddedPrompts(benchmark::State& state) {
    for (auto _ : state) {
        auto taxonomy = shoot_type::load_embedded_prompts();
        benchmark::DoNotOptimize(taxonomy);
    }
}
BENCHMARK(BM_LoadEmbeddedPrompts);

}  // namespace
