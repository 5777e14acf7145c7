#pragma once
// The pairwise duplicate cascade of one scene: every photo is paired with the one before it,
// and each pair passes through levels of rising cost (metadata, faces, gaze, pose,
// segmentation) until one drops it. The expensive per-photo work (face data, gaze and pose
// inference, foreground masks) is done by stages handed in by the caller, and only for the
// photos of pairs still alive. Every pair looked at gets one diagnostic assessment.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/duplicate_assessment.hpp"
#include "engine/duplicates/faces.hpp"
#include "engine/duplicates/foreground.hpp"
#include "features/effective_values.hpp"

namespace tavo::engine::duplicates {

inline constexpr const char* kCascadeTarget = "tavo_revera_engin::scan::duplicates";

// The two ids of a pair, the smaller first (16 bytes compared unsigned, most significant
// first): the same unordered pair always gives the same key.
struct PairKey {
    base::Uuid a;
    base::Uuid b;

    static PairKey of(const base::Uuid& x, const base::Uuid& y);

    friend bool operator==(const PairKey&, const PairKey&) = default;
};

struct PairKeyHash {
    std::size_t operator()(const PairKey& key) const noexcept;
};

// Pair -> its assessment. The key's `a` is the stored `asset_id_a`; the record's
// `comparator_asset_id` is the key's `b`.
using AssessmentTable = std::unordered_map<PairKey, data::DuplicateAssessment, PairKeyHash>;
// The assessments a per-scene pass keeps between runs with the same thresholds.
using AssessmentMemo = AssessmentTable;

// The pair's assessment, created on first use with a fresh random id and nothing measured.
data::DuplicateAssessment& assessment_entry(AssessmentTable& table, const base::Uuid& x,
                                            const base::Uuid& y);

// Per-scene inputs keyed by asset id. The caller fills all but the face table, which the
// face loader completes and which may serve several runs of one pass.
struct CascadeLookups {
    std::unordered_map<base::Uuid, std::vector<float>> embeddings;
    std::unordered_map<base::Uuid, float> focus_scores;
    std::unordered_map<base::Uuid, float> grey_scores;
    // Finite scene-ranking scores only; the cascade never reads them, the choice of a
    // group's primary does.
    std::unordered_map<base::Uuid, float> scene_ranking_scores;
    std::unordered_map<base::Uuid, float> isos;
    FaceTable faces;
};

using AssetIdSet = std::unordered_set<base::Uuid>;

// The per-photo work of the cascade. The real stages read the database and run models that
// they hold themselves; a stage that cannot do its work (no model, an unreadable picture)
// leaves the data missing, and the levels treat it as missing. None of these may throw.
class CascadeStages {
  public:
    virtual ~CascadeStages() = default;

    // Adds the face lists of `assets` to `faces`, each in face order (order_faces).
    virtual void load_faces(std::span<const data::Asset> assets, FaceTable& faces) = 0;
    // Fills the gaze of the faces of `ids`.
    virtual void populate_gaze(const AssetIdSet& ids, FaceTable& faces) = 0;
    // Fills the pose angles of the faces of `ids`.
    virtual void populate_pose(const AssetIdSet& ids, FaceTable& faces) = 0;
    // Fills `masks` for `ids` (segmentation.hpp); false when no segmentation model is
    // available, in which case the segmentation level lets every pair through. Otherwise
    // the level compares the masks (compare_foregrounds, mask.hpp).
    virtual bool ensure_foreground_masks(const AssetIdSet& ids, ForegroundTable& masks) = 0;
    // The photos the segmentation level may ask for: those of the pairs alive before the
    // gaze level, then, fewer, before the pose level. A stage may begin their masks beside
    // those levels; ensure_foreground_masks still decides which photos get them. Nothing by
    // default.
    virtual void foresee_foreground_masks(const AssetIdSet& candidates) { (void)candidates; }
};

// Counts and durations accumulated over the runs of one pass.
struct CascadeTimings {
    using Duration = std::chrono::nanoseconds;

    std::uint64_t metadata_pairs = 0;
    std::uint64_t faces_pairs = 0;
    std::uint64_t gaze_pairs = 0;
    std::uint64_t pose_pairs = 0;
    std::uint64_t segmentation_pairs = 0;
    std::uint64_t scenes = 0;
    Duration faces_populate{};
    Duration gaze_populate{};
    Duration pose_populate{};
    Duration segmentation_populate{};
    Duration metadata_check{};
    Duration faces_check{};
    Duration gaze_check{};
    Duration pose_check{};
    Duration segmentation_check{};
};

// "scenes={} | metadata: {}ms ({} pairs) | faces: populate {}ms, check {}ms ({} pairs) |
// gaze: ... | pose: ... | segmentation: ...", durations in whole milliseconds.
std::string format_cascade_timings(const CascadeTimings& timings);

struct CascadeResult {
    // (earlier id, later id) of the pairs that passed every level: the passed pairs reused
    // from the memo first, then this run's, each in input order.
    std::vector<std::pair<base::Uuid, base::Uuid>> surviving_pairs;
    // Every pair formed in this run, tested or reused.
    AssessmentTable assessments;
};

// Runs the cascade over the neighbouring pairs of `assets`, in the order given. Pairs found
// in `memo` are reused untested; the pairs tested here are written back to it. Never fails:
// missing inputs are handled level by level.
CascadeResult run_duplicate_cascade(std::span<const data::Asset> assets, CascadeLookups& lookups,
                                    CascadeStages& stages, CascadeTimings& timings,
                                    const features::DuplicateThresholds& thresholds,
                                    AssessmentMemo* memo);

}  // namespace tavo::engine::duplicates
