// The end of a duplicate pass over a 5,000-photo shoot: merging the surviving pairs into
// groups with their primaries, matching them against the stored groups, and the pass's write
// transaction on a migrated database (stored-group reads, assessments, group rows). Figures:
// photos per second.

#include <benchmark/benchmark.h>

#include "engine/duplicates/diff.hpp"
#include "engine/duplicates/groups.hpp"
#include "engine/duplicates/storage.hpp"
#include "query/tests/test_db.hpp"

namespace groups_bench {
namespace {

using namespace tavo::engine::duplicates;
using tavo::base::Uuid;
using tavo::query::duplicates::DuplicateAssessmentRow;

constexpr int kPhotos = 5000;
constexpr int kBurst = 5;

// Photo n's id: ascending with n.
Uuid photo_id(int n) {
    Uuid::Bytes bytes{};
    bytes[12] = static_cast<std::uint8_t>(n >> 24);
    bytes[13] = static_cast<std::uint8_t>(n >> 16);
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    bytes[15] = static_cast<std::uint8_t>(n);
    bytes[0] = 0x40;
    return Uuid(bytes);
}

// Bursts of kBurst neighbouring photos, each burst chained pair by pair, the first burst
// starting at `offset`.
std::vector<std::pair<Uuid, Uuid>> burst_pairs(int photos, int offset) {
    std::vector<std::pair<Uuid, Uuid>> pairs;
    for (int start = offset; start + kBurst <= photos; start += kBurst) {
        for (int n = start; n + 1 < start + kBurst; ++n)
            pairs.emplace_back(photo_id(n), photo_id(n + 1));
    }
    return pairs;
}

CascadeLookups scores(int photos) {
    CascadeLookups lookups;
    for (int n = 0; n < photos; ++n) {
        lookups.grey_scores[photo_id(n)] = static_cast<float>((n * 7919) % 101);
        if (n % 3 != 0) lookups.scene_ranking_scores[photo_id(n)] = static_cast<float>(n % 13);
    }
    return lookups;
}

void BM_FormDuplicateGroups(benchmark::State& state) {
    const auto pairs = burst_pairs(kPhotos, 0);
    const auto lookups = scores(kPhotos);
    for (auto _ : state) {
        auto groups = form_duplicate_groups(pairs, lookups);
        benchmark::DoNotOptimize(groups);
    }
    state.SetItemsProcessed(state.iterations() * kPhotos);
}
BENCHMARK(BM_FormDuplicateGroups)->Unit(benchmark::kMillisecond);

void BM_DiffDuplicateGroups(benchmark::State& state) {
    const auto lookups = scores(kPhotos);
    // Stored bursts and new bursts shifted by two photos: every group overlaps two.
    const auto stored = form_duplicate_groups(burst_pairs(kPhotos, 0), lookups);
    const auto fresh = form_duplicate_groups(burst_pairs(kPhotos, 2), lookups);
    for (auto _ : state) {
        auto diff = diff_duplicate_groups(stored, fresh);
        benchmark::DoNotOptimize(diff);
    }
    state.SetItemsProcessed(state.iterations() * kPhotos);
}
BENCHMARK(BM_DiffDuplicateGroups)->Unit(benchmark::kMillisecond);

// One scene of `range(0)` photos, its groups moving by two photos every pass, so that each
// pass deletes, updates and creates groups and replaces every assessment of the scene.
void BM_FinishDuplicatePass(benchmark::State& state) {
    const int photos = static_cast<int>(state.range(0));
    tavo::query::testing::TestDb db;
    db.project(1);
    std::vector<Uuid> ids;
    db.exec("BEGIN");
    for (int n = 0; n < photos; ++n) {
        ids.push_back(photo_id(n));
        db.exec("INSERT INTO assets (id, project_id, status, path) VALUES (x'" +
                photo_id(n).to_simple() + "', " + tavo::query::testing::lit(1) + ", 0, '/p/" +
                std::to_string(n) + ".CR3')");
    }
    db.exec("COMMIT");
    const auto lookups = scores(photos);
    auto [tx, rx] = tavo::base::mpsc::unbounded<GroupChange>();
    int pass = 0;
    for (auto _ : state) {
        const auto groups = form_duplicate_groups(burst_pairs(photos, (pass++ % 2) * 2), lookups);
        std::vector<DuplicateAssessmentRow> rows;
        for (int n = 0; n + 1 < photos; ++n) {
            DuplicateAssessmentRow row;
            row.asset_id_a = photo_id(n);
            row.assessment.id = Uuid::new_v4();
            row.assessment.comparator_asset_id = photo_id(n + 1);
            row.assessment.capture_time_diff = 0.25F;
            row.assessment.msms_similarity = 0.97F;
            rows.push_back(std::move(row));
        }
        auto done = finish_duplicate_pass(*db.conn(), tavo::query::testing::uid(1), ids,
                                          std::move(rows), groups, tx);
        if (!done.ok()) {
            state.SkipWithError(done.error().chain().c_str());
            break;
        }
        while (rx.try_recv().ok()) {
        }
    }
    state.SetItemsProcessed(state.iterations() * photos);
}
BENCHMARK(BM_FinishDuplicatePass)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace groups_bench
