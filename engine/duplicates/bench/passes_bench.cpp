// A whole duplicate detection of a 5,000-photo shoot as the task runs it: one per-scene pass
// per scene of 50 photos on a migrated database, each reading its photos, identities and
// scene rows, running the cascade, grouping and writing in its transaction. The shoot comes
// in bursts of five look-alike photos. Without stage models the faces come from the database
// and the gaze, pose and mask stages have nothing to run, so the figure is the pass's own
// cost around the inference. Figures: photos per second, first pass and repeat pass (the
// project memo already holding every pair).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/duplicates/passes.hpp"
#include "query/tests/test_db.hpp"

namespace passes_bench {
namespace {

using namespace tavo::engine::duplicates;
using tavo::base::Uuid;

constexpr int kPhotos = 5000;
constexpr int kSceneSize = 50;
constexpr int kBurst = 5;
constexpr int kEmbedding = 64;

Uuid photo_id(int n) {
    Uuid::Bytes bytes{};
    bytes[0] = 0x40;
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    bytes[15] = static_cast<std::uint8_t>(n);
    return Uuid(bytes);
}

struct Shoot {
    tavo::query::testing::TestDb db;
    tavo::feature_flags::FeatureFlags flags;
    PassEnvironment environment{db.pool(), &flags, nullptr,
                                std::filesystem::path(db.path() + ".missing.yml")};
    std::vector<std::vector<Uuid>> scenes;

    Shoot() {
        db.project(1);
        db.exec("BEGIN");
        for (int n = 0; n < kPhotos; ++n) {
            const auto hex = photo_id(n).to_simple();
            db.exec(fmt::format(
                "INSERT INTO assets (id, project_id, status, path, capture_time, iso) VALUES "
                "(x'{}', {}, 0, '/shoot/IMG_{:05}.CR3', datetime('2024-06-01 10:00:00', '+{} "
                "seconds'), 400)",
                hex, tavo::query::testing::lit(1), n, n * 2));
            db.exec(
                fmt::format("INSERT INTO scenes (asset_id, scene_id, distill_result, "
                            "focus_score, image_assessment_score_grey) VALUES (x'{}', {}, 0, "
                            "50, {})",
                            hex, n / kSceneSize, (n % 7) * 0.1));
            std::string identity;
            for (int i = 0; i < kEmbedding; ++i) {
                identity += i == (n / kBurst) % kEmbedding ? "3F800000" : "00000000";
            }
            db.exec(fmt::format(
                "INSERT INTO scene_assessments (asset_id, identity) VALUES (x'{}', x'{}')", hex,
                identity));
            if (n % kSceneSize == 0) scenes.emplace_back();
            scenes.back().push_back(photo_id(n));
        }
        db.exec("COMMIT");
    }

    void detect(ProjectMemo& memo) {
        auto [tx, rx] = tavo::base::mpsc::unbounded<GroupChange>();
        for (std::size_t s = 0; s < scenes.size(); ++s) {
            auto done = run_per_scene_pass(static_cast<std::int32_t>(s), scenes[s],
                                           tavo::query::testing::uid(1), memo, environment, tx);
            if (!done.ok()) throw std::runtime_error(done.error().chain());
        }
        while (rx.try_recv().ok()) {
        }
    }
};

void BM_DuplicatePassesOfAShoot(benchmark::State& state) {
    Shoot shoot;
    for (auto _ : state) {
        ProjectMemo memo;
        shoot.detect(memo);
    }
    state.SetItemsProcessed(state.iterations() * kPhotos);
}
BENCHMARK(BM_DuplicatePassesOfAShoot)->Unit(benchmark::kMillisecond);

void BM_RepeatDuplicatePassesOfAShoot(benchmark::State& state) {
    Shoot shoot;
    ProjectMemo memo;
    shoot.detect(memo);
    for (auto _ : state) shoot.detect(memo);
    state.SetItemsProcessed(state.iterations() * kPhotos);
}
BENCHMARK(BM_RepeatDuplicatePassesOfAShoot)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace passes_bench
