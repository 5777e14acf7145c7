// Edit consistency over a wedding's worth of predicted photos: 5,000 photos in bursts,
// with looks that drift inside a burst and jump between them.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/log.hpp"
#include "ml/edit_consistency/edit_consistency.hpp"

namespace {

using namespace tavo::ml;

// Generates a repeatable shoot and times compute_edit_consistency over it. Photos come in capture
// order, 25 to a scene, and those of one scene share a base look to which each adds its own small
// noise. The call consumes its input, so each iteration works on a fresh copy of the one generated
// batch.
std::vector<EditConsistencyInput> batch(int photos) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<EditConsistencyInput> out;
    std::vector<float> look(1280);
    std::int64_t time = 1700000000000;
    for (int i = 0; i < photos; ++i) {
        // Photo 0 enters here too, so the look is filled before its first use. Scaling by 20 gives
        // scenes a spread of 1.0, against 0.05 between photos of one scene.
        if (i % 25 == 0) {
            for (float& x : look) x = noise(random) * 20.0f;
            time += 1200000;  // a new scene, twenty minutes on
        }
        time += 2000;
        EditConsistencyInput in;
        in.path = "/shoot/IMG_" + std::to_string(1000 + i) + ".CR3";
        in.capture_time = time;
        in.embedding = look;
        for (float& x : in.embedding) x += noise(random);
        // Counts stay within 1000 to 1499: b = 2 with i = 450 gives 1000 + 524 % 500 = 1024.
        for (std::size_t b = 0; b < kHsvCounters; ++b) in.hsv_counts[b] = 1000 + (b * 37 + i) % 500;
        in.edit = {
            5000 + i % 300, i % 20 - 10, 0.1f * static_cast<float>(i % 7), 5, -10, 20, 3, -4};
        in.exposure_group = static_cast<float>(i % 3 == 0);
        out.push_back(std::move(in));
    }
    return out;
}

void BM_ComputeEditConsistency(benchmark::State& state) {
    tavo::base::log::ScopedCapture quiet(tavo::base::log::Level::Info);
    const auto inputs = batch(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Keeps the copying of thousands of embeddings out of the measured time.
        state.PauseTiming();
        auto copy = inputs;
        state.ResumeTiming();
        auto r = compute_edit_consistency(std::move(copy));
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ComputeEditConsistency)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
