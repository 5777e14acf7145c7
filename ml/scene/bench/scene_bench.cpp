// The scene models at the size of a wedding: a generated shoot of 5,000 photos from two
// bodies in bursts (a few frames a second, a pause between moments, a few long breaks),
// partitioned by Reroze++ and reduced to highlights; and the clustering alone on one
// 2,000-photo burst at the windows the partitions use.

#include <random>
#include <set>

#include <benchmark/benchmark.h>

#include "ml/scene/clustering.hpp"
#include "ml/scene/highlights.hpp"
#include "ml/scene/scenes_plus_plus.hpp"

namespace {

using namespace tavo::ml::scene;

constexpr std::size_t kDims = 512;

struct Shot {
    std::int64_t time_ms;
    std::vector<float> embedding;
    bool portrait;
    int camera;
};

// Moments of 5 to 40 frames; within a moment each frame's embedding lies near the
// moment's own direction (similarity about 0.94), between moments it jumps.
std::vector<Shot> wedding(std::size_t photos) {
    std::mt19937 rng(93);
    std::normal_distribution<float> gauss(0.0F, 1.0F);
    std::uniform_int_distribution<int> frames(5, 40);
    std::uniform_int_distribution<int> frame_gap(150, 1500);
    std::uniform_int_distribution<int> moment_gap(5'000, 90'000);
    std::vector<Shot> shots;
    std::int64_t t = 1'700'000'000'000;
    while (shots.size() < photos) {
        std::vector<float> base(kDims);
        for (auto& v : base) v = gauss(rng);
        const bool portrait = rng() % 3 == 0;
        const int camera = static_cast<int>(rng() % 2);
        const int n = frames(rng);
        for (int i = 0; i < n && shots.size() < photos; ++i) {
            std::vector<float> e(kDims);
            for (std::size_t k = 0; k < kDims; ++k) e[k] = base[k] + 0.25F * gauss(rng);
            shots.push_back({t, std::move(e), portrait, camera});
            t += frame_gap(rng);
        }
        t += moment_gap(rng);
        if (rng() % 25 == 0) t += 45 * 60 * 1000;  // dinner, speeches
    }
    return shots;
}

// One photo in five a group of three to eight people, the others none to two.
std::vector<SceneFace> faces_for(std::mt19937& rng) {
    std::vector<SceneFace> faces;
    const int n = rng() % 5 == 0 ? 3 + static_cast<int>(rng() % 6) : static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) {
        SceneFace f;
        f.xmin = 0.1F * static_cast<float>(i);
        f.xmax = f.xmin + 0.08F;
        f.ymin = 0.3F;
        f.ymax = 0.42F;
        f.objness = 0.9F;
        f.head_direction = HeadDirection{5.0F, static_cast<float>(rng() % 40) - 20.0F};
        f.main_subject = MainSubjectScores{0.8F, 0.1F, 0.1F};
        faces.push_back(f);
    }
    return faces;
}

void BM_RerozePartition(benchmark::State& state) {
    const auto shots = wedding(static_cast<std::size_t>(state.range(0)));
    std::mt19937 rng(7);
    std::vector<ScenesPlusPlusMember> members;
    for (std::size_t i = 0; i < shots.size(); ++i) {
        ScenesPlusPlusMember m;
        m.capture_time = shots[i].time_ms;
        m.asset_id = "asset-" + std::to_string(i);
        m.embedding = shots[i].embedding;
        m.faces = faces_for(rng);
        m.camera_model = shots[i].camera == 0 ? "Canon EOS R5" : "Canon EOS R6";
        m.orientation = shots[i].portrait ? "portrait" : "landscape";
        m.pseudo_capture_index = i;
        members.push_back(std::move(m));
    }
    ScenesPlusPlusParams params;
    params.enable_face_refinement = state.range(1) != 0;
    std::size_t scenes = 0;
    for (auto _ : state) {
        const auto result = partition_scenes_plus_plus(members, params);
        std::set<std::uint64_t> distinct;
        for (const auto& a : result) distinct.insert(a.scene_index);
        scenes = distinct.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["photos"] = static_cast<double>(members.size());
    state.counters["scenes"] = static_cast<double>(scenes);
}
BENCHMARK(BM_RerozePartition)->Args({5000, 1})->Args({5000, 0})->Unit(benchmark::kMillisecond);

void BM_SelectHighlights(benchmark::State& state) {
    const auto shots = wedding(static_cast<std::size_t>(state.range(0)));
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> score(-2.0F, 3.0F);
    std::vector<HighlightCandidate> candidates;
    for (const auto& s : shots) {
        HighlightCandidate c;
        c.embedding = s.embedding;
        c.camera_serial = s.camera == 0 ? "032021001234" : "032021005678";
        c.orientation = s.portrait ? "portrait" : "landscape";
        c.asset_id = tavo::base::Uuid::new_v4();
        c.capture_time = s.time_ms;
        c.score = score(rng);
        c.standalone = rng() % 50 == 0;
        candidates.push_back(std::move(c));
    }
    const tavo::feature_flags::ShootHighlightsSettings params;
    std::size_t groups = 0;
    for (auto _ : state) {
        const auto result = select_highlights(candidates, params);
        groups = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["photos"] = static_cast<double>(candidates.size());
    state.counters["groups"] = static_cast<double>(groups);
}
BENCHMARK(BM_SelectHighlights)->Arg(5000)->Unit(benchmark::kMillisecond);

// One burst of similar frames, clustered in one piece as a long time segment is.
void BM_AgglomerativeBurst(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto window = static_cast<std::size_t>(state.range(1));
    std::mt19937 rng(5);
    std::normal_distribution<float> gauss(0.0F, 1.0F);
    std::vector<std::vector<float>> embeddings(n, std::vector<float>(kDims));
    std::vector<float> drift(kDims);
    for (auto& v : drift) v = gauss(rng);
    for (auto& e : embeddings) {
        for (std::size_t k = 0; k < kDims; ++k) {
            drift[k] += 0.05F * gauss(rng);
            e[k] = drift[k] + 0.3F * gauss(rng);
        }
    }
    std::vector<std::span<const float>> views(embeddings.begin(), embeddings.end());
    for (auto _ : state) {
        const auto labels = cluster_in_band(views, window, 0.81F);
        benchmark::DoNotOptimize(labels.data());
    }
}
BENCHMARK(BM_AgglomerativeBurst)
    ->Args({2000, 2})
    ->Args({2000, 5})
    ->Args({5000, 100})
    ->Unit(benchmark::kMillisecond);

}  // namespace
