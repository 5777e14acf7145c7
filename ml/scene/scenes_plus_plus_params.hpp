#pragma once
// The parameters of the Reroze++ partition and of the posed group-shot classifier. Four
// come from the scenesPlusPlus flag (each present value taken unchanged, without range
// checks); the others are fixed.

#include <cstddef>
#include <cstdint>

#include "feature-flags/settings.hpp"

namespace tavo::ml::scene {

struct ScenesPlusPlusParams {
    std::size_t temporal_window_size = 2;    // clustering window of every time partition
    std::size_t refinement_window_size = 5;  // clustering window of a refined scene
    std::size_t group_min_faces = 3;         // subject faces a posed group shot needs
    float partition_time_gap_seconds = 30.0F;
    float similarity_threshold = 0.81F;
    // Kept with the parameter set it was shipped in; no step of the partition or the
    // classifier reads it, so it changes nothing.
    float unread_factor = 0.9F;
    float refinement_similarity_threshold = 0.92F;
    float group_shot_fraction = 0.3F;  // share of posed shots that gets a scene refined
    float frontal_max_abs_yaw = 20.0F;
    float frontal_min_pitch = -15.0F;
    float frontal_max_pitch = 25.0F;
    float neighbour_fraction_min = 0.5F;
    float neighbour_width_factor = 4.0F;
    float neighbour_height_factor = 2.0F;
    float max_face_overlap_iou = 0.3F;
    float frontal_fraction_min = 0.5F;
    // Like `unread_factor`: part of the shipped set, read by nothing.
    std::uint8_t unread_byte = 0;
    bool enable_face_refinement = true;
};

// The flag's four values over the fixed ones.
inline ScenesPlusPlusParams scenes_plus_plus_params(
    const feature_flags::ScenesPlusPlusSettings& settings) {
    ScenesPlusPlusParams params;
    params.temporal_window_size = static_cast<std::size_t>(settings.temporal_window_size);
    params.partition_time_gap_seconds = settings.partition_time_gap_seconds;
    params.similarity_threshold = settings.similarity_threshold;
    params.enable_face_refinement = settings.enable_face_refinement;
    return params;
}

}  // namespace tavo::ml::scene
