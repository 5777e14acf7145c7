// The Dodid++26 partition at the size of a wedding: a generated shoot of 5,000 photos from
// two bodies in bursts (a few frames a second, a pause between moments, a few long
// breaks), each photo with its shot-context probabilities and a semantic tag, as the scene
// accumulator hands them in (sorted in member order).

#include <algorithm>
#include <random>

#include <benchmark/benchmark.h>

#include "ml/scene/scene_plus_plus_26.hpp"
#include "ml/scene/scene_plus_plus_26_passes.hpp"

namespace {

using namespace tavo::ml::scene;

constexpr std::size_t kDims = 512;

// Moments of 5 to 40 frames; within a moment each frame lies near the moment's direction,
// which wanders a little frame by frame (so long moments drift), and between moments the
// direction jumps.
std::vector<SceneMember> wedding(std::size_t photos) {
    std::mt19937 rng(26);
    std::normal_distribution<float> gauss(0.0F, 1.0F);
    std::uniform_int_distribution<int> frames(5, 40);
    std::uniform_int_distribution<int> frame_gap(150'000, 1'500'000);
    std::uniform_int_distribution<int> moment_gap(5'000'000, 90'000'000);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    const char* tags[] = {"ceremony", "party", "grooming", "portraits", "details"};
    std::vector<SceneMember> members;
    std::int64_t t = 1'700'000'000'000'000;
    while (members.size() < photos) {
        std::vector<float> base(kDims);
        for (auto& v : base) v = gauss(rng);
        const bool portrait = rng() % 3 == 0;
        const bool second_body = rng() % 2 == 0;
        const std::size_t top_class = rng() % 5;
        const char* tag = tags[rng() % 5];
        const int n = frames(rng);
        for (int i = 0; i < n && members.size() < photos; ++i) {
            for (auto& v : base) v += 0.08F * gauss(rng);
            SceneMember m;
            m.capture_time_us = t;
            m.asset_id =
                "6f1c0b3e-0000-4000-8000-" + std::to_string(100'000'000'000 + members.size());
            m.embedding.resize(kDims);
            for (std::size_t k = 0; k < kDims; ++k) m.embedding[k] = base[k] + 0.25F * gauss(rng);
            m.camera_serial = second_body ? "032021005678" : "032021001234";
            m.orientation = portrait ? "portrait" : "landscape";
            m.order_text = "IMG_" + std::to_string(members.size()) + ".CR3";
            SceneMemberMeta meta;
            std::vector<double> probabilities(5);
            double rest = 1.0;
            for (std::size_t k = 0; k < 5; ++k) {
                const double p = k == top_class ? 0.5 + 0.4 * share(rng) : 0.1 * share(rng);
                probabilities[k] = std::min(p, rest);
                rest -= probabilities[k];
            }
            meta.context_label = std::string(kContextClasses[top_class]);
            meta.context_probabilities = std::move(probabilities);
            meta.semantic_tag = tag;
            m.scene_meta = std::move(meta);
            members.push_back(std::move(m));
            t += frame_gap(rng);
        }
        t += moment_gap(rng);
        if (rng() % 25 == 0) t += 45LL * 60 * 1'000'000;  // dinner, speeches
    }
    return members;
}

void BM_Dodid26Partition(benchmark::State& state) {
    const auto members = wedding(static_cast<std::size_t>(state.range(0)));
    const ScenePlusPlus26Config config;
    std::size_t scenes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = members;  // the partition takes its members by value
        state.ResumeTiming();
        const auto result = partition_scenes_26(std::move(copy), config);
        scenes = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["photos"] = static_cast<double>(members.size());
    state.counters["scenes"] = static_cast<double>(scenes);
}
BENCHMARK(BM_Dodid26Partition)->Arg(5000)->Unit(benchmark::kMillisecond);

// The sequential split of one 2,000-photo cluster whose neighbours are all just under the
// threshold: every photo is cut off, the case that regrouping after each cut would make
// quadratic.
void BM_Dodid26SequentialSplitEveryPhoto(benchmark::State& state) {
    namespace s26 = scene_plus_plus_26;
    const auto n = static_cast<std::size_t>(state.range(0));
    s26::Run base;
    for (std::size_t i = 0; i < n; ++i) {
        s26::MemberState m;
        m.asset_id = std::to_string(100'000 + i);
        m.capture_time_us = static_cast<std::int64_t>(i);
        const double r = static_cast<double>(i) * 0.7;  // 0.76 between neighbours
        m.embedding = {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
        m.label = "L";
        base.members.push_back(std::move(m));
    }
    std::vector<std::size_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = i;
    for (auto _ : state) {
        state.PauseTiming();
        auto run = base;
        state.ResumeTiming();
        s26::split_sequential(run, all, "_seq_", 0.81);
        benchmark::DoNotOptimize(run.label_counter);
    }
}
BENCHMARK(BM_Dodid26SequentialSplitEveryPhoto)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
