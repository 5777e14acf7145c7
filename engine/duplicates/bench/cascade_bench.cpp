// The duplicate cascade over the neighbouring pairs of a 5,000-photo shoot whose per-photo
// inputs are already loaded (embeddings, scores, faces with gaze and pose from the cache),
// so the figure is the cascade's own cost: pairs per second.

#include <benchmark/benchmark.h>

#include <random>

#include "engine/duplicates/cascade.hpp"
#include "engine/duplicates/tests/cascade_fixtures.hpp"

namespace cascade_bench {
namespace {

using namespace tavo::engine::duplicates;
using testing::aid;
using testing::face;
using testing::photo;

constexpr int kPhotos = 5000;
constexpr int kSceneSize = 25;
constexpr std::size_t kEmbedding = 512;

// Every input is cached: the stages have nothing left to do.
class CachedStages : public CascadeStages {
  public:
    void load_faces(std::span<const tavo::data::Asset>, FaceTable&) override {}
    void populate_gaze(const AssetIdSet&, FaceTable&) override {}
    void populate_pose(const AssetIdSet&, FaceTable&) override {}
    bool ensure_foreground_masks(const AssetIdSet&, ForegroundTable&) override { return false; }
};

struct Shoot {
    std::vector<std::vector<tavo::data::Asset>> scenes;
    CascadeLookups lookups;
};

// Bursts of five frames a second apart, one burst every 20 s: the frames of a burst share
// an embedding direction with a little noise and show the same two people; `alike` makes
// every frame of the shoot the same, so that every pair reaches the last level.
Shoot make_shoot(bool alike) {
    Shoot shoot;
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0F, 1.0F);
    std::vector<float> burst_direction(kEmbedding);
    for (int n = 0; n < kPhotos; ++n) {
        if (n % kSceneSize == 0) shoot.scenes.emplace_back();
        const bool new_burst = n % 5 == 0;
        if (new_burst && (!alike || n == 0)) {
            for (auto& v : burst_direction) v = noise(rng);
        }
        const double seconds = alike ? n * 1.0 : (n / 5) * 20.0 + (n % 5);
        shoot.scenes.back().push_back(photo(n, seconds));
        std::vector<float> e = burst_direction;
        for (auto& v : e) v += alike ? 0.0F : 0.05F * noise(rng);
        shoot.lookups.embeddings[aid(n)] = std::move(e);
        shoot.lookups.focus_scores[aid(n)] = 50.0F + (alike ? 0.0F : noise(rng));
        shoot.lookups.grey_scores[aid(n)] = 0.5F;
        shoot.lookups.isos[aid(n)] = 400.0F;
        std::vector<DuplicateFace> faces{face(2 * n, 0.3F, 0.4F), face(2 * n + 1, 0.7F, 0.4F)};
        for (auto& f : faces) {
            f.head_direction->yaw = alike ? 0.0F : 3.0F * noise(rng);
            f.gaze = GazeAngles{0.0F, alike ? 0.0F : 5.0F * noise(rng)};
            PoseAngles p;
            p.angles.fill(90.0F);
            f.pose_angles = p;
        }
        order_faces(faces);
        shoot.lookups.faces[aid(n)] = std::move(faces);
    }
    return shoot;
}

void run_shoot(benchmark::State& state, bool alike) {
    auto shoot = make_shoot(alike);
    CachedStages stages;
    const tavo::features::DuplicateThresholds thresholds;
    std::size_t pairs = 0;
    std::size_t survivors = 0;
    for (auto _ : state) {
        CascadeTimings timings;
        for (const auto& scene : shoot.scenes) {
            auto result =
                run_duplicate_cascade(scene, shoot.lookups, stages, timings, thresholds, nullptr);
            survivors += result.surviving_pairs.size();
            benchmark::DoNotOptimize(result);
        }
        pairs += timings.metadata_pairs;
    }
    state.counters["pairs_per_second"] =
        benchmark::Counter(static_cast<double>(pairs), benchmark::Counter::kIsRate);
    state.counters["surviving_share"] =
        pairs > 0 ? static_cast<double>(survivors) / static_cast<double>(pairs) : 0.0;
}

// Bursts among distinct moments: many pairs drop early, the bursts go on.
void BM_CascadeShootOfBursts(benchmark::State& state) { run_shoot(state, false); }
// The worst case: every pair passes every level.
void BM_CascadeShootAllAlike(benchmark::State& state) { run_shoot(state, true); }

BENCHMARK(BM_CascadeShootOfBursts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CascadeShootAllAlike)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cascade_bench
