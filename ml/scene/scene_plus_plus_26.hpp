#pragma once
// Dodid++26, the second-generation scene partition. Every photo carries one label that the
// passes rewrite: photos are keyed by camera and orientation, each key's photos are cut at
// capture-time gaps, each partition is cut where neighbouring embeddings stop looking
// alike, and the clusters are then refined (divergence splits, a pair check, splits whose
// thresholds follow the scene's shot context, drift from the scene's first photo, and
// lone photos merged back into the scene they were split from). Photos that end with one
// label form one scene. Pure computation: no logging, no clock, no state between calls.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "feature-flags/settings.hpp"
#include "ml/scene/shot_context.hpp"

namespace tavo::ml::scene {

struct MemberDimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One photo as the scene accumulator hands it in.
struct SceneMember {
    std::optional<std::int64_t> capture_time_us;
    std::string asset_id;  // the hyphenated id text; what the scenes return
    std::vector<float> embedding;
    std::optional<std::string> camera_serial;
    std::optional<std::string> camera_model;  // make and model as the file reports them
    std::optional<std::string> orientation;   // a stored orientation class
    // Orders photos of equal capture time; the asset id stands in when absent.
    std::optional<std::string> order_text;
    std::optional<SceneMemberMeta> scene_meta;
    std::optional<MemberDimensions> dimensions;
};

// One row of an override table: the split thresholds of base scenes whose context (or,
// with `match_semantic_tag`, semantic tag) is `label`.
struct SceneContextOverride {
    std::string label;
    double sequential_threshold = 0;
    double divergence_threshold = 0;  // 0 in the pair table, which does not read it
    bool match_semantic_tag = false;
    friend bool operator==(const SceneContextOverride&, const SceneContextOverride&) = default;
};

// The built-in rows, in table order: the pair check's four and the five of the split of
// clusters of three or more photos. The flag cannot change them.
std::vector<SceneContextOverride> builtin_pair_overrides();
std::vector<SceneContextOverride> builtin_multi_overrides();

struct ScenePlusPlus26Config {
    feature_flags::ScenePlusPlus26Settings settings;  // the flag's eleven values
    std::vector<SceneContextOverride> pair_overrides = builtin_pair_overrides();
    std::vector<SceneContextOverride> multi_overrides = builtin_multi_overrides();
};

struct Scene26 {
    std::vector<std::string> asset_ids;  // in member order
    std::size_t index = 0;               // position in the output, from 0
    friend bool operator==(const Scene26&, const Scene26&) = default;
};

// The member order the partition expects: photos with a capture time first, by capture
// time; then the order text (the asset id where absent), byte by byte, a proper prefix
// first. Sort with it stably.
bool member_order_is_less(const SceneMember& a, const SceneMember& b);

// The scenes of a shoot, ordered by their earliest photo. `members` should come sorted in
// member order (capture time, then order text): that order decides which grouping meets a
// label first and the order in which lone photos are merged. Every photo ends in exactly
// one scene, whatever its fields hold.
std::vector<Scene26> partition_scenes_26(std::vector<SceneMember> members,
                                         const ScenePlusPlus26Config& config);

}  // namespace tavo::ml::scene
