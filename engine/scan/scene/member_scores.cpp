/*
 * Gathers the sharpness scores, people grouping and ranking scores of one scene's members.
 * `member_scores` looks up each member's record in the generator and hands an input list to a
 * score function only when it is complete. The scene's kind is settled before the ranking because
 * it decides which closed-eye faces count. That kind comes from the label `scene_context` gives
 * for the tagged members or, with no tags at all, from a vote over face classes.
 */
#include "engine/scan/scene/member_scores.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "ml/scene/shot_context.hpp"

namespace tavo::engine::scan::scene {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// An absent label equals neither text, so it ends up as `other`, like an unknown one.
SceneGroupKind kind_of_label(const std::optional<std::string>& label) {
    if (label == "pair") return SceneGroupKind::pair;
    if (label == "group") return SceneGroupKind::group;
    return SceneGroupKind::other;
}

SceneGroupKind kind_of_faces(const SceneAssetData& record,
                             const ml::scene::ScenesPlusPlusParams& params) {
    const auto faces = scene_faces(record.scene_meta);
    switch (ml::scene::summarise_faces(faces, params)) {
        case ml::scene::GroupPhotoClass::posed_group:
            return SceneGroupKind::group;
        case ml::scene::GroupPhotoClass::two_faces:
            return SceneGroupKind::pair;
        default:
            return SceneGroupKind::other;
    }
}

// False for NaN, so a face whose tested angle is NaN does not count.
bool within(float value, float lo, float hi) { return value >= lo && value <= hi; }

// The largest closed-eye probability among the faces that count for this kind of scene;
// none when no face counts.
std::optional<float> closed_eye_maximum(SceneGroupKind kind,
                                        const query::learn2rank::Learn2RankRecord& record) {
    if (kind == SceneGroupKind::other) return std::nullopt;
    std::optional<float> maximum;
    for (const auto& face : record.closed_eye_faces) {
        if (!within(face.yaw_norm, kClosedEyeYawMin, kClosedEyeYawMax)) continue;
        if (kind == SceneGroupKind::pair &&
            !within(face.pitch_norm, kClosedEyePitchMin, kClosedEyePitchMax)) {
            continue;
        }
        // A NaN taken as the first maximum would stay there, since no later probability compares
        // greater than it.
        if (std::isnan(face.eyes_closed_prob)) continue;
        if (!maximum || face.eyes_closed_prob > *maximum) maximum = face.eyes_closed_prob;
    }
    return maximum;
}

}  // namespace

SceneGroupKind scene_group_kind(std::span<const SceneAssetData* const> records,
                                const ml::scene::ScenesPlusPlusParams& params) {
    std::vector<ml::scene::SceneMemberMeta> tagged;
    for (const SceneAssetData* record : records) {
        if (record == nullptr || !record->semantic_tags) continue;
        const auto& tags = *record->semantic_tags;
        tagged.push_back({tags.category, tags.category_probs, tags.sub_event});
    }
    if (!tagged.empty()) {
        return kind_of_label(
            ml::scene::scene_context(std::span<const ml::scene::SceneMemberMeta>(tagged)));
    }

    // Indexed by the enum's numeric values 0 to 2, so a further kind needs a larger array.
    std::array<std::size_t, 3> counts{};
    std::vector<SceneGroupKind> seen;  // in order of first occurrence
    for (const SceneAssetData* record : records) {
        if (record == nullptr) continue;
        const SceneGroupKind kind = kind_of_faces(*record, params);
        if (counts[static_cast<std::size_t>(kind)]++ == 0) seen.push_back(kind);
    }
    SceneGroupKind best = SceneGroupKind::other;
    std::size_t best_count = 0;
    // The strict comparison keeps the earlier kind on a tie: pair, group, group, pair counts two
    // of each and gives pair.
    for (const SceneGroupKind kind : seen) {
        if (counts[static_cast<std::size_t>(kind)] > best_count) {
            best = kind;
            best_count = counts[static_cast<std::size_t>(kind)];
        }
    }
    return best;
}

// Example with penalty -3: raw scores 2.0, 1.5 and 3.0, where the second photo has closed eyes at
// 0.9 and the third a mid-blink at 0.6 with closed eyes at 0.8. The lowest raw score is 1.5, so
// the second gets 1.5 - 0.9 = 0.6. That is the new floor, and the third gets 0.6 - 0.8 = -0.2. A
// primary-subject value of 0.5 on the third would cap it at -3.5.
std::vector<float> scene_ranking_scores(
    SceneGroupKind kind, std::span<const query::learn2rank::Learn2RankRecord* const> records,
    float penalty) {
    const std::size_t n = records.size();
    std::vector<std::optional<float>> closed(n);
    std::vector<std::optional<float>> blink(n);  // the combined mid-blink value
    std::vector<float> scores(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The pointers are followed unchecked, so the caller must pass no null; `member_scores`
        // passes only a list without gaps.
        const auto& record = *records[i];
        closed[i] = closed_eye_maximum(kind, record);
        if (record.midblink_prob) {
            // A mid-blink takes in the closed eyes of the same photo: it is placed once.
            blink[i] =
                closed[i] ? std::fmax(*record.midblink_prob, *closed[i]) : *record.midblink_prob;
            closed[i].reset();
        }
        scores[i] = record.raw_score;
    }

    // fmin passes over NaN, so a NaN raw score never lowers the floor.
    float lowest_raw = kNaN;
    // Taken over all members, closed eyes and blinks included, and before the next loop starts to
    // overwrite raw scores.
    for (const float score : scores) lowest_raw = std::fmin(lowest_raw, score);

    float lowest_closed = kNaN;
    bool any_closed = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!closed[i]) continue;
        scores[i] = lowest_raw - *closed[i];
        lowest_closed = std::fmin(lowest_closed, scores[i]);
        any_closed = true;
    }
    // Mid-blinks go below the closed-eye photos when there are some, otherwise directly below the
    // lowest raw score.
    const float floor = any_closed ? lowest_closed : lowest_raw;

    for (std::size_t i = 0; i < n; ++i) {
        if (blink[i]) scores[i] = floor - *blink[i];
        if (const auto& primary = records[i]->primary_subject_midblink_prob) {
            // A cap and not a replacement: a score already below it stays. fmin also lets the cap
            // take the place of a NaN score.
            scores[i] = std::fmin(scores[i], penalty - *primary);
        }
    }
    return scores;
}

SceneMemberScores member_scores(const SceneGenerator& generator,
                                std::span<const base::Uuid> members) {
    std::vector<const SceneAssetData*> records;
    records.reserve(members.size());
    // A member the generator does not hold stays in the list as null, so the size checks below
    // notice it.
    for (const base::Uuid& id : members) records.push_back(generator.record(id));

    SceneMemberScores scores;
    std::vector<SaliencySharpness> sharpness;
    sharpness.reserve(records.size());
    for (const SceneAssetData* record : records) {
        // Stopping early leaves the list shorter than `records`, which is what makes the size
        // check below drop the score for the whole scene.
        if (record == nullptr || !record->saliency_sharpness) break;
        sharpness.push_back(*record->saliency_sharpness);
    }
    if (sharpness.size() == records.size()) {
        scores.relative_sharpness = relative_sharpness_scores(sharpness);
    }

    if (!generator.learn2rank_enabled()) return scores;
    std::vector<const SceneAssetData*> held;
    for (const SceneAssetData* record : records) {
        if (record != nullptr) held.push_back(record);
    }
    scores.group_kind = scene_group_kind(held, generator.params());
    std::vector<const query::learn2rank::Learn2RankRecord*> ranking;
    ranking.reserve(records.size());
    for (const SceneAssetData* record : records) {
        if (record == nullptr || !record->learn2rank) break;
        ranking.push_back(&*record->learn2rank);
    }
    if (ranking.size() == records.size()) {
        scores.scene_ranking = scene_ranking_scores(*scores.group_kind, ranking,
                                                    generator.primary_subject_midblink_penalty());
    }
    return scores;
}

}  // namespace tavo::engine::scan::scene
