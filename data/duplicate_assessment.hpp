#pragma once
// One compared pair of photos as duplicate detection measured it, seen from one photo.

#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"

namespace tavo::data {

struct Resource;

struct DuplicateAssessment {
    base::Uuid id;
    base::Uuid comparator_asset_id;  // the other photo of the pair
    std::optional<std::string> filtered_at_level;
    std::optional<std::string> filtered_reason;
    // metadata
    std::optional<float> msms_similarity;
    std::optional<float> capture_time_diff;
    std::optional<float> focus_score_diff;
    std::optional<float> grey_score_diff;
    std::optional<float> iso_diff;
    std::optional<bool> rotation_match;
    // faces
    std::optional<float> head_pitch_diff;
    std::optional<float> head_yaw_diff;
    std::optional<float> mouth_cosine_similarity;
    std::optional<bool> mouth_state_equal;
    std::optional<float> eye_cosine_similarity;
    std::optional<bool> eye_state_equal;
    std::optional<bool> eye_icon_equal;
    // gaze
    std::optional<float> gaze_pitch_diff;
    std::optional<float> gaze_yaw_diff;
    // pose
    std::optional<float> keypoint_max_angle_diff;
    std::optional<float> keypoint_hand_max_angle_diff;
    // segmentation
    std::optional<float> seg_iou_avg;
    std::optional<float> seg_iou_directional_diff;
    std::optional<float> seg_centroid_dist_ratio;
    std::optional<float> sharpness_lapm_diff;
    std::optional<float> sharpness_teng_diff;

    friend bool operator==(const DuplicateAssessment&, const DuplicateAssessment&) = default;
};

// The other photo of a stored pair (asset_id_a, asset_id_b) seen from photo `x`: asset_id_b
// when asset_id_a is x, otherwise asset_id_a.
inline base::Uuid duplicate_comparator(const base::Uuid& asset_id_a, const base::Uuid& asset_id_b,
                                       const base::Uuid& x) {
    return asset_id_a == x ? asset_id_b : asset_id_a;
}

// One resource of type "duplicate_assessment" per record, in order. Every measurement is
// written under `levels` (metadata, faces, gaze, pose, segmentation), null when not taken.
std::vector<Resource> duplicate_assessment_resources(
    const std::vector<DuplicateAssessment>& assessments);

}  // namespace tavo::data
