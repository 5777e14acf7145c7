// What every batch of a scan costs once its photos are in the scene state: the whole
// project partitioned again (Reroze++ and Dodid++26), and its clusters turned into scene
// rows against the rows of the last write. Figures: photos per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/scan/scene/emission.hpp"
#include "engine/scan/scene/generation.hpp"
#include "engine/scan/scene/generator.hpp"

namespace emission_bench {
namespace {

using namespace tavo::engine::scan::scene;
using tavo::base::Uuid;

// Writes n big-endian into the last eight bytes, so a larger n gives a later id in byte order: 258
// sets b[14] to 1 and b[15] to 2.
Uuid id_of(std::size_t n) {
    Uuid::Bytes b{};
    for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return Uuid(b);
}

// A wedding from two cameras: bursts of a few frames every minute or so, each burst of
// similar embeddings, one to four faces per photo.
SceneGenerator wedding(std::size_t n) {
    // The fixed seed makes the same shoot for a given n in every run, so timings can be compared.
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0F, 0.05F);
    std::vector<std::pair<Uuid, std::string>> listed;
    std::vector<SceneAssetData> records;
    std::int64_t time = 1'781'000'000'000;
    std::vector<float> base(128);
    for (std::size_t i = 0; i < n; ++i) {
        // Photos 0, 6, 12 and so on open a burst 60 to 120 seconds after the last one opened, with
        // a new base embedding; the six frames within it are 400 ms apart.
        if (i % 6 == 0) {
            time += 60'000 + static_cast<std::int64_t>(rng() % 60'000);
            for (auto& v : base) v = noise(rng) * 10.0F;
        }
        SceneAssetData d;
        d.asset_id = id_of(i);
        // File numbers run from 1000 to 9999 and then start over, so photos 0 and 9000 share a
        // path and only their ids tell them apart.
        d.path = "/weddings/card " + std::to_string(i % 2) + "/IMG_" +
                 std::to_string(1000 + i % 9000) + ".CR3";
        d.file_name = scene_file_name(d.path);
        d.capture_time_ms = time + static_cast<std::int64_t>(i % 6) * 400;
        d.camera_serial = i % 2 == 0 ? "032021001234" : "032021005678";
        d.orientation = i % 5 == 0 ? "portrait" : "landscape";
        d.scene_identity = base;
        for (auto& v : d.scene_identity) v += noise(rng);
        d.scene_meta.asset_id = d.asset_id;
        const std::size_t faces = 1 + rng() % 4;
        for (std::size_t f = 0; f < faces; ++f) {
            tavo::query::faces::FaceWithAssessments face;
            // Eight id slots per photo leave room for the four faces at most, and the offset keeps
            // face ids clear of photo ids below a million: face 3 of photo 2 gets 1,000,019.
            face.face.id = id_of(1'000'000 + i * 8 + f);
            face.face.asset_id = d.asset_id;
            face.face.xmin = 0.2F * static_cast<float>(f);
            face.face.xmax = face.face.xmin + 0.1F;
            face.face.ymin = 0.3F;
            face.face.ymax = 0.42F;
            face.eye.open_eye = 0.8F;
            face.head_direction = tavo::data::HeadDirection{{}, face.face.id, 2.0F, 5.0F};
            tavo::data::MainSubjectAssessment main;
            main.main = 0.9F;
            face.main_subject = main;
            d.scene_meta.faces.push_back(face);
        }
        d.saliency_sharpness = SaliencySharpness{0.5F, 20.0F, 0.2F};
        // Copies the id and path before the next line moves the record away.
        listed.emplace_back(d.asset_id, d.path);
        records.push_back(std::move(d));
    }
    SceneGenerator generator = SceneGenerator::create(listed, {}, {false, -3.0F});
    for (auto& r : records) generator.receive_asset_data(std::move(r));
    return generator;
}

// The generator is built outside the timed loop and is const, so each iteration partitions the
// same state.
void BM_GetScenes(benchmark::State& state) {
    const SceneGenerator generator = wedding(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(get_scenes(generator));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetScenes)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_GetScenes26(benchmark::State& state) {
    const SceneGenerator generator = wedding(static_cast<std::size_t>(state.range(0)));
    const tavo::ml::scene::ScenePlusPlus26Config config;
    for (auto _ : state) benchmark::DoNotOptimize(get_scenes_26(generator, config));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetScenes26)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

// Emission after the first write: every row is compared with the stored one.
void BM_EmitNewScenes(benchmark::State& state) {
    // Not const, unlike in the benchmarks above, because record_persisted changes it before timing
    // starts.
    SceneGenerator generator = wedding(static_cast<std::size_t>(state.range(0)));
    const auto members = get_scenes(generator);
    auto first = emit_new_scenes(generator, members);
    std::vector<tavo::data::Scene> rows;
    for (const auto& [id, row] : first->rows_of_run) rows.push_back(row);
    // Stands in for the database write: without the recorded rows, emit_new_scenes would find no
    // stored row and list every photo as changed in each iteration. The first emission's
    // scene_rows are not passed on here.
    generator.record_persisted(rows, first->memberships, first->next_scene_id);
    for (auto _ : state) {
        // emit_new_scenes takes its members by value, so the time includes copying them.
        auto emission = emit_new_scenes(generator, members);
        benchmark::DoNotOptimize(emission);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EmitNewScenes)->Arg(2000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace emission_bench
