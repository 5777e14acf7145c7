#pragma once
// The learn-to-rank score of each photo of a scene next to the others: its raw score, with
// photos that show closed eyes on a roughly frontal face, or a mid-blink, placed below the
// lowest raw score of the scene, and a mid-blinking primary subject capped by the scan's
// penalty. Whether closed eyes count depends on the scene's people grouping.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/scan/scene/generator.hpp"
#include "ml/scene/scenes_plus_plus_params.hpp"
#include "query/learn2rank.hpp"

namespace tavo::engine::scan::scene {

enum class SceneGroupKind : std::uint8_t { group = 0, pair = 1, other = 2 };

// From the semantic tags when any member has them (only those members' tags count),
// otherwise the most frequent posed-group class of the members' faces (the first on a
// tie). No records: other.
SceneGroupKind scene_group_kind(std::span<const SceneAssetData* const> records,
                                const ml::scene::ScenesPlusPlusParams& params);

// The yaw and pitch windows (normalised, bounds included) of a closed-eye face that counts:
// within 49 degrees of straight ahead, and in a pair scene within 15 degrees of level.
inline constexpr float kClosedEyeYawMin = 0.36388889F;
inline constexpr float kClosedEyeYawMax = 0.63611114F;
inline constexpr float kClosedEyePitchMin = 0.41666666F;
inline constexpr float kClosedEyePitchMax = 0.58333331F;

// One score per member, in member order; `penalty` is the scan's primary-subject
// mid-blink penalty (not above 0).
std::vector<float> scene_ranking_scores(
    SceneGroupKind kind, std::span<const query::learn2rank::Learn2RankRecord* const> records,
    float penalty);

// The two scores of every member of one scene, in member order. Each is all or nothing for
// the scene: a member without the input (or not held by the generator) leaves the whole
// scene without that score.
struct SceneMemberScores {
    // Needs every member's saliency sharpness.
    std::optional<std::vector<float>> relative_sharpness;
    // Derived whenever learn-to-rank is on, from the members the generator holds.
    std::optional<SceneGroupKind> group_kind;
    // Needs learn-to-rank on and every member's learn-to-rank record.
    std::optional<std::vector<float>> scene_ranking;
};

SceneMemberScores member_scores(const SceneGenerator& generator,
                                std::span<const base::Uuid> members);

}  // namespace tavo::engine::scan::scene
