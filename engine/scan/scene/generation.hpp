#pragma once
// Scene generation: after every batch of a scan, every photo the scan's scene generator
// holds goes to the scene partition (Reroze++ or Dodid++26), and each photo comes back
// tagged with the cluster it was put in. Nothing is kept between calls; the generator is
// only read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/uuid.hpp"
#include "engine/scan/scene/generator.hpp"
#include "ml/scene/scene_plus_plus_26.hpp"
#include "ml/scene/scenes_plus_plus.hpp"
#include "query/scene_meta.hpp"
#include "query/semantic.hpp"

namespace tavo::engine::scan::scene {

// One accumulated photo as the partition takes it.
struct SceneItem {
    std::optional<std::int64_t> capture_time_ms;
    std::string asset_id;  // hyphenated, lower case
    // Left empty for Dodid++26, whose own input carries the embedding.
    std::vector<float> scene_identity;
    query::faces::SceneMeta scene_meta;
    std::optional<std::string> camera_serial;
    std::optional<std::string> camera_model;
    std::optional<std::string> orientation;
    // The photo's place in the natural order of the project's paths at the start of the
    // scan; a photo that was not listed then takes its position in capture order.
    std::uint64_t ordinal = 0;
};

// A photo and the cluster it was put in; photos of one cluster share the id.
struct SceneMember {
    SceneItem item;
    std::uint64_t cluster_id = 0;
};

// One accumulated photo as Dodid++26 takes it.
struct Scene26Input {
    std::optional<std::int64_t> capture_time_us;
    std::string asset_id;  // hyphenated, lower case
    std::vector<float> scene_identity;
    std::optional<std::string> camera_serial;
    std::optional<std::string> camera_model;
    std::optional<std::string> orientation;
    // Orders photos of equal (or no) capture time; empty means none, and the asset id
    // stands in.
    std::string file_name;
    std::optional<query::semantic_tags::SemanticTags> semantic_tags;
};

// The partitions' own inputs. The Reroze++ member gets the faces of the scene meta; the
// Dodid++26 member the semantic tags as its scene data (category as the context label,
// category probabilities as the context probabilities, the sub-event as the semantic tag).
ml::scene::ScenesPlusPlusMember to_scenes_plus_plus_member(SceneItem item);
ml::scene::SceneMember to_scene_26_member(Scene26Input input);

// The Reroze++ clusters of every photo the generator holds, with its clustering values.
std::vector<SceneMember> get_scenes(const SceneGenerator& generator);

// The Dodid++26 clusters of every photo the generator holds: the members of each cluster
// in the order the partition returned the clusters, each with the cluster's position.
std::vector<SceneMember> get_scenes_26(const SceneGenerator& generator,
                                       const ml::scene::ScenePlusPlus26Config& config);

// The steps of `get_scenes_26`, for its tests.
//
// Every record in capture order, as the partition's input.
std::vector<Scene26Input> scene_26_inputs(const SceneGenerator& generator);
// The inputs as partition members, stably sorted in the partition's member order.
std::vector<ml::scene::SceneMember> sorted_scene_26_members(std::vector<Scene26Input> inputs);
// The partition's clusters back as members; a member text that names no item is dropped.
std::vector<SceneMember> members_of_scenes_26(std::span<const ml::scene::Scene26> clusters,
                                              std::unordered_map<std::string, SceneItem> items);

}  // namespace tavo::engine::scan::scene
