#pragma once
// The two duplicate passes over the photos of one project. The per-scene pass takes the
// photos of one finished scene in one cascade run and reuses the project's assessments of
// earlier scenes; the incremental pass re-examines the scenes around one photo whose
// rotation changed, one cascade run per scene and nothing reused. Both then group the
// surviving pairs, compare the groups with the stored ones, write everything in one
// transaction and, once it is committed, hand the group changes to the request's forwarder.
// Both block for the whole pass: database work and model inference included.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/stop.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/scene.hpp"
#include "db/pool.hpp"
#include "engine/duplicates/cascade.hpp"
#include "engine/duplicates/diff.hpp"
#include "feature-flags/feature_flags.hpp"
#include "features/effective_values.hpp"

namespace tavo::base {
class BlockingPool;
}
namespace tavo::ml {
class DuplicateDetectionModels;
}

namespace tavo::engine::duplicates {

// A project's assessments kept between its per-scene passes, with the thresholds they were
// computed with; a new one is empty with the built-in thresholds.
struct ProjectMemo {
    AssessmentMemo memo;
    features::DuplicateThresholds thresholds{};
};

// What a pass takes from the engine.
struct PassEnvironment {
    db::ConnectionPool pool;
    const feature_flags::FeatureFlags* flags = nullptr;
    // Null while the inference engine is not there: every stage model counts as not loaded.
    const ml::DuplicateDetectionModels* models = nullptr;
    // The config.yml read for the thresholds overlay; none means the engine's own file.
    std::optional<std::filesystem::path> config_path;
    // The scans' blocking pool, on which the segmentation stage spreads its photos; none:
    // the pass's own thread segments them one after the other.
    base::BlockingPool* workers = nullptr;
    // The engine's stop. The stages stop before their next photo once it fires, and the
    // pass then ends with kPassStopped, writing nothing: its scene is left to the next scan.
    base::StopToken stop{};
    // Where a pass adds the time and pairs of each cascade level; none: they are only
    // logged. Used by one pass at a time.
    CascadeTimings* timings = nullptr;
};

// The error of a pass the engine's stop cut short.
inline constexpr const char* kPassStopped = "the duplicate pass was stopped by the engine's stop";

// Capture time ascending, photos without one first; equal times by file name, byte by
// byte. Stable: photos equal in both keep their order.
void sort_for_pass(std::vector<data::Asset>& assets);

// The effective thresholds as a pass computes them, afresh each time: the config.yml
// overlay over the flag payload over the built-in values.
features::DuplicateThresholds effective_thresholds(const PassEnvironment& environment);

// The scene-based lookups of `ids` from their scene rows: focus and grey scores where a row
// holds them and, when `with_ranking`, finite scene-ranking scores.
void fill_scene_lookups(CascadeLookups& lookups, std::span<const data::Scene> rows,
                        const AssetIdSet& ids, bool with_ranking);

// The per-scene pass over `asset_ids` (which may name photos deleted since). `memo` is
// emptied and given the effective thresholds when they differ from its own, then extended
// by the cascade; it keeps what the pass reached also when the pass fails.
base::Result<void> run_per_scene_pass(std::int32_t scene, std::span<const base::Uuid> asset_ids,
                                      const base::Uuid& project_id, ProjectMemo& memo,
                                      const PassEnvironment& environment,
                                      base::mpsc::Sender<GroupChange> changes);

// The incremental pass for one photo: its scene and the scenes of its capture-time
// neighbours. Success without writing anything when the photo is not in the project or
// none of the three photos has a scene.
base::Result<void> run_incremental_pass(const base::Uuid& asset_id, const base::Uuid& project_id,
                                        const PassEnvironment& environment,
                                        base::mpsc::Sender<GroupChange> changes);

}  // namespace tavo::engine::duplicates
