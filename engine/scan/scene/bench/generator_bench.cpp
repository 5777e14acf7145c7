// The scene state's hot paths during a scan: taking in every photo of a wedding-sized
// project (and again, as batches of updates do), and the member scores of each scene.
// Figures: photos taken in per second, and members scored per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/scan/scene/generator.hpp"
#include "engine/scan/scene/member_scores.hpp"
#include "engine/scan/scene/sharpness.hpp"

namespace generator_bench {
namespace {

using namespace tavo::engine::scan::scene;
using tavo::base::Uuid;

Uuid id_of(std::size_t n) {
    Uuid::Bytes b{};
    for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return Uuid(b);
}

// Two cameras, numbered files, most with a capture time; faces on every photo.
std::vector<SceneAssetData> shoot(std::size_t n) {
    std::mt19937 rng(7);
    std::vector<SceneAssetData> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        SceneAssetData d;
        d.asset_id = id_of(i);
        d.path = "/weddings/2026-06-12/card " + std::to_string(i % 2) + "/IMG_" +
                 std::to_string(1000 + i % 9000) + ".CR3";
        d.file_name = scene_file_name(d.path);
        if (rng() % 10 != 0)
            d.capture_time_ms = 1'781'000'000'000 + static_cast<std::int64_t>(i) * 700;
        d.camera_serial = i % 2 == 0 ? "032021001234" : "032021005678";
        d.orientation = rng() % 4 == 0 ? "portrait" : "landscape";
        d.scene_identity.assign(256, 0.1F);
        d.scene_meta.asset_id = d.asset_id;
        d.scene_meta.faces.resize(rng() % 4);
        out.push_back(std::move(d));
    }
    return out;
}

void BM_ReceiveAssetData(benchmark::State& state) {
    const auto records = shoot(static_cast<std::size_t>(state.range(0)));
    std::vector<std::pair<Uuid, std::string>> assets;
    for (const auto& r : records) assets.emplace_back(r.asset_id, r.path);
    for (auto _ : state) {
        SceneGenerator generator = SceneGenerator::create(assets, {}, {true, -3.0F});
        // Every photo once, then every photo again (its record replaced).
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& r : records) generator.receive_asset_data(r);
        }
        benchmark::DoNotOptimize(generator.records().size());
    }
    state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_ReceiveAssetData)->Arg(2000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_MemberScores(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    std::vector<SaliencySharpness> sharpness;
    std::vector<tavo::query::learn2rank::Learn2RankRecord> records(n);
    for (std::size_t i = 0; i < n; ++i) {
        sharpness.push_back({unit(rng), unit(rng) * 100.0F, unit(rng)});
        records[i].raw_score = unit(rng) * 4.0F - 2.0F;
        if (i % 5 == 0) records[i].midblink_prob = unit(rng);
        if (i % 3 == 0) records[i].closed_eye_faces.push_back({0.9F, unit(rng), unit(rng)});
    }
    std::vector<const tavo::query::learn2rank::Learn2RankRecord*> pointers;
    for (const auto& r : records) pointers.push_back(&r);
    for (auto _ : state) {
        benchmark::DoNotOptimize(relative_sharpness_scores(sharpness));
        benchmark::DoNotOptimize(scene_ranking_scores(SceneGroupKind::group, pointers, -3.0F));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MemberScores)->Arg(8)->Arg(64)->Arg(512);

}  // namespace
}  // namespace generator_bench
