/*
 * Decides which neighbouring photos of a scene count as duplicates by sending each pair through
 * metadata, faces, gaze, pose and segmentation checks in that order. A pair leaves at the first
 * level it fails, so the costly model stages are asked only for photos of pairs still in play.
 * Each stage fills the shared face table or the mask table before its level compares, and every
 * level writes into the same assessment record of the pair. Pairs found in the memo skip all
 * levels, and newly tested ones are added to it at the end.
 */
#include "engine/duplicates/cascade.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/duplicates/faces.hpp"
#include "engine/duplicates/mask.hpp"

namespace tavo::engine::duplicates {
namespace {

using data::FilterReason;
using Clock = std::chrono::steady_clock;

// A pair of neighbours by their positions in the input: `earlier` + 1 == `later`.
struct Pair {
    // Positions index the `assets` span of the running call and mean nothing outside it.
    std::size_t earlier;
    std::size_t later;
};

// A photo missing from the table counts as one without faces. The shared empty list is static so
// that the returned reference stays valid.
const std::vector<DuplicateFace>& faces_of(const FaceTable& faces, const base::Uuid& id) {
    static const std::vector<DuplicateFace> kNone;
    const auto it = faces.find(id);
    return it != faces.end() ? it->second : kNone;
}

// The pointer leads into the map itself, so it must not be kept once the entry may be erased.
template <class Map>
auto find_value(const Map& map, const base::Uuid& id) -> const typename Map::mapped_type* {
    const auto it = map.find(id);
    return it != map.end() ? &it->second : nullptr;
}

// abs(x - y) of a score both photos have, when the table has both.
std::optional<float> score_diff(const std::unordered_map<base::Uuid, float>& table,
                                const base::Uuid& a, const base::Uuid& b) {
    const float* x = find_value(table, a);
    const float* y = find_value(table, b);
    // One missing score is enough to give no difference; compare_metadata then leaves that test
    // out instead of failing the pair.
    if (x == nullptr || y == nullptr) {
        return std::nullopt;
    }
    return std::abs(*x - *y);
}

// Writes the metadata measurements and returns the first failing test. Every comparison is
// strict, so a difference or similarity that is NaN fails nothing.
FilterReason compare_metadata(const data::Asset& a, const data::Asset& b,
                              const CascadeLookups& lookups,
                              const features::DuplicateThresholds& thresholds,
                              data::DuplicateAssessment& assessment) {
    const auto& t = thresholds.metadata;
    std::optional<FilterReason> reason;
    // Keeps the first reason only, so the order of the tests below decides which one is reported.
    // The later tests still run to fill in their measurements: a pair that differs in rotation and
    // in ISO reports the rotation, yet has its iso_diff recorded.
    const auto fail = [&](FilterReason r) {
        if (!reason) {
            reason = r;
        }
    };

    const bool rotation_match = a.rotation == b.rotation;
    assessment.rotation_match = rotation_match;
    if (!rotation_match) {
        fail(FilterReason::MetadataRotationMismatch);
    }

    // Without both capture times the test is skipped and capture_time_diff is not written.
    if (a.capture_time && b.capture_time) {
        // The smaller time is taken from the larger, so the gap is never negative, whichever photo
        // comes first in the input.
        const auto gap = *a.capture_time > *b.capture_time ? *a.capture_time - *b.capture_time
                                                           : *b.capture_time - *a.capture_time;
        // Whole milliseconds, cut toward zero: 10.0004 s is 10 s.
        const double seconds =
            static_cast<double>(
                std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()) /
            1000.0;
        assessment.capture_time_diff = static_cast<float>(seconds);
        // Compared as a double; only the recorded value is narrowed to float.
        if (seconds > t.capture_time_diff_max) {
            fail(FilterReason::MetadataCaptureTimeDiffExceeded);
        }
    }

    const auto focus = score_diff(lookups.focus_scores, a.id, b.id);
    assessment.focus_score_diff = focus;
    if (focus && *focus > t.focus_score_diff_max) {
        fail(FilterReason::MetadataFocusScoreDiffExceeded);
    }
    const auto grey = score_diff(lookups.grey_scores, a.id, b.id);
    assessment.grey_score_diff = grey;
    if (grey && *grey > t.grey_score_diff_max) {
        fail(FilterReason::MetadataGreyScoreDiffExceeded);
    }
    const auto iso = score_diff(lookups.isos, a.id, b.id);
    assessment.iso_diff = iso;
    if (iso && *iso > t.iso_diff_max) {
        fail(FilterReason::MetadataIsoDiffExceeded);
    }

    const auto* ea = find_value(lookups.embeddings, a.id);
    const auto* eb = find_value(lookups.embeddings, b.id);
    // Unlike a missing score, a missing embedding fails the pair, so no pair reaches the face
    // level without a similarity having been computed.
    if (ea == nullptr || eb == nullptr) {
        fail(FilterReason::MetadataMissingEmbedding);
    } else {
        const float similarity = cosine_similarity(*ea, *eb);
        assessment.msms_similarity = similarity;
        if (similarity < t.msms_similarity_min) {
            fail(FilterReason::MetadataMsmsBelowMin);
        }
    }
    return reason.value_or(FilterReason::Pass);
}

// One level over `pairs`: `compare(a, b, assessment)` writes the level's measurements and
// gives its reason; failures are marked, survivors returned in order.
template <class Compare>
std::vector<Pair> run_level(std::span<const data::Asset> assets, const std::vector<Pair>& pairs,
                            AssessmentTable& assessments, CascadeTimings::Duration& elapsed,
                            Compare&& compare) {
    // The clock covers the comparisons only; the callers time the populate steps separately.
    const auto start = Clock::now();
    std::vector<Pair> survivors;
    survivors.reserve(pairs.size());
    for (const Pair& pair : pairs) {
        const auto& a = assets[pair.earlier];
        const auto& b = assets[pair.later];
        // The first level creates the record and later ones find the same one again, so
        // measurements gather in it from level to level.
        auto& assessment = assessment_entry(assessments, a.id, b.id);
        const FilterReason reason = compare(a, b, assessment);
        if (reason == FilterReason::Pass) {
            // A survivor is not marked here, since a later level may still reject it;
            // run_duplicate_cascade marks the pairs that pass the last level.
            survivors.push_back(pair);
        } else {
            data::set_filtered(assessment, reason);
        }
    }
    elapsed += Clock::now() - start;
    return survivors;
}

// Neighbouring pairs share a photo, which the set keeps once: the pairs (0, 1) and (1, 2) give
// three ids, not four. The reservation is for the case where none are shared.
AssetIdSet ids_of(std::span<const data::Asset> assets, const std::vector<Pair>& pairs) {
    AssetIdSet ids;
    ids.reserve(pairs.size() * 2);
    for (const Pair& pair : pairs) {
        ids.insert(assets[pair.earlier].id);
        ids.insert(assets[pair.later].id);
    }
    return ids;
}

// Splits off the whole seconds and takes the rest as nanoseconds: 1.5 s becomes 1 * 1000 +
// 500000000 / 1e6 = 1500.
double milliseconds(CascadeTimings::Duration d) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = d - secs;
    return static_cast<double>(secs.count()) * 1000.0 + static_cast<double>(nanos.count()) / 1e6;
}

}  // namespace

// Puts the smaller id first, so both orders of the same two photos find one record.
PairKey PairKey::of(const base::Uuid& x, const base::Uuid& y) {
    return x < y ? PairKey{x, y} : PairKey{y, x};
}

std::size_t PairKeyHash::operator()(const PairKey& key) const noexcept {
    const std::hash<base::Uuid> hash;
    const std::size_t h = hash(key.a);
    // The mix is not symmetric in a and b. That is harmless for keys built by PairKey::of, which
    // fixes the order; a key put together by hand the other way round would be a different key.
    return h ^ (hash(key.b) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Gives the pair's record, creating it on first use, so its generated id stays the same through
// all levels. The caller gets a reference into the table and changes the record in place.
data::DuplicateAssessment& assessment_entry(AssessmentTable& table, const base::Uuid& x,
                                            const base::Uuid& y) {
    const PairKey key = PairKey::of(x, y);
    auto it = table.find(key);
    if (it == table.end()) {
        data::DuplicateAssessment record;
        record.id = base::Uuid::new_v4();
        // The comparator is the larger of the two ids, not the later photo of the input.
        record.comparator_asset_id = key.b;
        it = table.emplace(key, std::move(record)).first;
    }
    return it->second;
}

std::string format_cascade_timings(const CascadeTimings& t) {
    return fmt::format(
        "scenes={} | metadata: {:.0f}ms ({} pairs) | faces: populate {:.0f}ms, check {:.0f}ms "
        "({} pairs) | gaze: populate {:.0f}ms, check {:.0f}ms ({} pairs) | pose: populate "
        "{:.0f}ms, check {:.0f}ms ({} pairs) | segmentation: populate {:.0f}ms, check {:.0f}ms "
        "({} pairs)",
        t.scenes, milliseconds(t.metadata_check), t.metadata_pairs, milliseconds(t.faces_populate),
        milliseconds(t.faces_check), t.faces_pairs, milliseconds(t.gaze_populate),
        milliseconds(t.gaze_check), t.gaze_pairs, milliseconds(t.pose_populate),
        milliseconds(t.pose_check), t.pose_pairs, milliseconds(t.segmentation_populate),
        milliseconds(t.segmentation_check), t.segmentation_pairs);
}

// With fewer than two photos there are no pairs, but the segmentation stage is still asked.
// `lookups.faces` and `timings` are added to and carry over to the next call; `memo` may be null.
// If a stage throws, the memo is left as it was, while faces already loaded stay in the table.
CascadeResult run_duplicate_cascade(std::span<const data::Asset> assets, CascadeLookups& lookups,
                                    CascadeStages& stages, CascadeTimings& timings,
                                    const features::DuplicateThresholds& thresholds,
                                    AssessmentMemo* memo) {
    timings.scenes += 1;
    CascadeResult result;
    auto& assessments = result.assessments;

    // Pairs of neighbours; those the memo knows are reused as they were assessed.
    std::vector<Pair> to_test;
    for (std::size_t i = 1; i < assets.size(); ++i) {
        const Pair pair{i - 1, i};
        const auto& a = assets[pair.earlier];
        const auto& b = assets[pair.later];
        const PairKey key = PairKey::of(a.id, b.id);
        if (memo != nullptr && !memo->empty()) {
            // The key holds the two ids and nothing else, so a memo may only be shared between
            // runs with the same thresholds and the same data for the photos.
            if (const auto it = memo->find(key); it != memo->end()) {
                assessments.insert_or_assign(key, it->second);
                if (!it->second.filtered_at_level) {
                    // Reused pairs enter the list here, before any newly tested one. If (0, 1) is
                    // new and (1, 2) comes from the memo, the result lists (1, 2) first.
                    result.surviving_pairs.emplace_back(a.id, b.id);
                }
                continue;
            }
        }
        to_test.push_back(pair);
    }

    const auto metadata_survivors =
        run_level(assets, to_test, assessments, timings.metadata_check,
                  [&](const data::Asset& a, const data::Asset& b, data::DuplicateAssessment& d) {
                      return compare_metadata(a, b, lookups, thresholds, d);
                  });
    timings.metadata_pairs += to_test.size();

    // Faces are loaded only for photos of pairs that passed the metadata level. Without survivors
    // the stage is not called at all.
    if (!metadata_survivors.empty()) {
        // Each photo once, in order of first appearance, unless an earlier run loaded it.
        std::vector<data::Asset> to_load;
        AssetIdSet taken;
        for (const Pair& pair : metadata_survivors) {
            for (const std::size_t index : {pair.earlier, pair.later}) {
                const auto& asset = assets[index];
                // `taken` drops the second sight of a photo shared by two pairs: (0, 1) and (1, 2)
                // load 0, 1, 2 when none is in the table yet.
                if (!lookups.faces.contains(asset.id) && taken.insert(asset.id).second) {
                    to_load.push_back(asset);
                }
            }
        }
        const auto start = Clock::now();
        stages.load_faces(to_load, lookups.faces);
        timings.faces_populate += Clock::now() - start;
    }
    timings.faces_pairs += metadata_survivors.size();

    const auto faces_survivors =
        run_level(assets, metadata_survivors, assessments, timings.faces_check,
                  [&](const data::Asset& a, const data::Asset& b, data::DuplicateAssessment& d) {
                      // Looked up again at each level instead of being held, because the stages
                      // change the table in between.
                      return compare_faces(faces_of(lookups.faces, a.id),
                                           faces_of(lookups.faces, b.id), thresholds, d);
                  });

    if (!faces_survivors.empty()) {
        const auto ids = ids_of(assets, faces_survivors);
        // Masks take the most time of the levels, and nearly every pair of a burst gets to
        // theirs: they may start now, beside gaze and pose.
        stages.foresee_foreground_masks(ids);
        TAVO_DEBUG(kCascadeTarget,
                   "Running gaze inference on {} assets from {} face-surviving pairs", ids.size(),
                   faces_survivors.size());
        // Started after the call that foresees the masks, so gaze_populate holds the time of
        // populate_gaze alone.
        const auto start = Clock::now();
        // Has to finish before compare_gaze below, which reads the results from the same face
        // table.
        stages.populate_gaze(ids, lookups.faces);
        timings.gaze_populate += Clock::now() - start;
    }
    timings.gaze_pairs += faces_survivors.size();

    const auto gaze_survivors =
        run_level(assets, faces_survivors, assessments, timings.gaze_check,
                  [&](const data::Asset& a, const data::Asset& b, data::DuplicateAssessment& d) {
                      return compare_gaze(faces_of(lookups.faces, a.id),
                                          faces_of(lookups.faces, b.id), thresholds, d);
                  });

    // Tests the face survivors, not the gaze survivors: whenever masks were foreseen above, the
    // stage also hears the narrower set, even if gaze left no pair and that set is empty.
    if (!faces_survivors.empty()) {
        stages.foresee_foreground_masks(ids_of(assets, gaze_survivors));
    }
    if (!gaze_survivors.empty()) {
        const auto ids = ids_of(assets, gaze_survivors);
        TAVO_DEBUG(kCascadeTarget,
                   "Running pose inference on {} assets from {} gaze-surviving pairs", ids.size(),
                   gaze_survivors.size());
        const auto start = Clock::now();
        // Only photos of pairs that also passed gaze get pose angles; other faces in the table
        // keep whatever they had.
        stages.populate_pose(ids, lookups.faces);
        timings.pose_populate += Clock::now() - start;
    }
    timings.pose_pairs += gaze_survivors.size();

    const auto pose_survivors =
        run_level(assets, gaze_survivors, assessments, timings.pose_check,
                  [&](const data::Asset& a, const data::Asset& b, data::DuplicateAssessment& d) {
                      return compare_pose(faces_of(lookups.faces, a.id),
                                          faces_of(lookups.faces, b.id), thresholds, d);
                  });

    // The segmentation stage runs even with nothing to do, so that it always reports
    // whether a model is there.
    ForegroundTable masks;
    bool segmentation_available = false;
    {
        const auto ids = ids_of(assets, pose_survivors);
        const auto start = Clock::now();
        // Receives the final set, which pose may have made smaller than the one last foreseen. The
        // return value tells whether a segmenter is there, not whether any mask was made.
        segmentation_available = stages.ensure_foreground_masks(ids, masks);
        timings.segmentation_populate += Clock::now() - start;
    }
    timings.segmentation_pairs += pose_survivors.size();

    std::vector<Pair> passed;
    // Without a segmenter the pose survivors pass unchecked, so a missing model lets more pairs
    // through instead of rejecting them.
    if (segmentation_available) {
        passed = run_level(
            assets, pose_survivors, assessments, timings.segmentation_check,
            [&](const data::Asset& a, const data::Asset& b, data::DuplicateAssessment& d) {
                return compare_foregrounds(a.id, b.id, masks, lookups.faces, thresholds, d);
            });
    } else {
        passed = run_level(assets, pose_survivors, assessments, timings.segmentation_check,
                           [](const data::Asset&, const data::Asset&, data::DuplicateAssessment&) {
                               return FilterReason::Pass;
                           });
    }
    for (const Pair& pair : passed) {
        // at() finds each record because run_level created it when the pair was first compared.
        // Only here, after the last level, does a newly tested pair get its Pass.
        data::set_filtered(
            assessments.at(PairKey::of(assets[pair.earlier].id, assets[pair.later].id)),
            FilterReason::Pass);
        result.surviving_pairs.emplace_back(assets[pair.earlier].id, assets[pair.later].id);
    }

    // Written last, when every record has its final state, and for rejected pairs too, so that a
    // later run does not test them again. Reused pairs are not in to_test and keep their memo
    // entry.
    if (memo != nullptr) {
        for (const Pair& pair : to_test) {
            const PairKey key = PairKey::of(assets[pair.earlier].id, assets[pair.later].id);
            memo->insert_or_assign(key, assessments.at(key));
        }
    }
    return result;
}

}  // namespace tavo::engine::duplicates
