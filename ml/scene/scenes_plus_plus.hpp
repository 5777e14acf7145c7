#pragma once
// Reroze++, the first-generation scene partition: photos keyed by camera and orientation,
// each key's photos cut at capture-time gaps and each partition clustered by embedding
// similarity; with face refinement, a scene made largely of posed group shots is
// clustered again more strictly and split when that finds several clusters. Pure
// computation: no logging, no clock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ml/scene/group_photo.hpp"
#include "ml/scene/scenes_plus_plus_params.hpp"

namespace tavo::ml::scene {

// One photo as the scene accumulator hands it in.
struct ScenesPlusPlusMember {
    std::optional<std::int64_t> capture_time;  // milliseconds
    std::string asset_id;                      // hyphenated id text, carried through
    std::vector<float> embedding;              // the scene embedding
    std::vector<SceneFace> faces;
    std::optional<std::string> camera_serial;
    std::optional<std::string> camera_model;
    std::optional<std::string> orientation;
    std::uint64_t pseudo_capture_index = 0;  // orders photos of equal capture time
};

struct ScenesPlusPlusAssignment {
    ScenesPlusPlusMember member;
    std::uint64_t scene_index = 0;  // shared by all photos of one scene
};

// One entry per photo, grouped by camera and orientation key, then by time partition.
// Without refinement the scene indices run 0, 1, 2, ... without gaps; a scene split by
// refinement gives up its index and its parts take numbers above all others.
std::vector<ScenesPlusPlusAssignment> partition_scenes_plus_plus(
    std::span<const ScenesPlusPlusMember> members, const ScenesPlusPlusParams& params);

}  // namespace tavo::ml::scene
