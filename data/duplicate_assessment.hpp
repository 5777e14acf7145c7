#pragma once
// One compared pair of photos as duplicate detection measured it, seen from one photo.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Why the duplicate cascade dropped a pair, in the fixed order of the stored vocabulary: the
// position decides the level (0-6 metadata, 7-15 faces, 16-17 gaze, 18-20 pose, 21-27
// segmentation). `Pass` is no reason at all: the pair passed the level.
enum class FilterReason : std::uint8_t {
    MetadataRotationMismatch = 0,
    MetadataCaptureTimeDiffExceeded = 1,
    MetadataFocusScoreDiffExceeded = 2,
    MetadataGreyScoreDiffExceeded = 3,
    MetadataIsoDiffExceeded = 4,
    MetadataMsmsBelowMin = 5,
    MetadataMissingEmbedding = 6,
    FacesMatchCountMismatch = 7,
    FacesYmaxNeg1 = 8,
    FacesHeadYawDiffExceeded = 9,
    FacesHeadPitchDiffExceeded = 10,
    FacesMouthCosineBelowMin = 11,
    FacesMouthStateMismatch = 12,
    FacesEyeCosineBelowMin = 13,
    FacesEyeStateMismatch = 14,
    FacesEyeIconMismatch = 15,
    GazeYawDiffExceeded = 16,
    GazePitchDiffExceeded = 17,
    PoseMatchCountMismatch = 18,
    PoseBodyKeypointDiffExceeded = 19,
    PoseHandKeypointDiffExceeded = 20,
    SegmentationIouAvgExceeded = 21,
    SegmentationIouAbsExceeded = 22,
    SegmentationCentroidDistRatioExceeded = 23,
    SegmentationSharpnessLapmExceeded = 24,
    SegmentationSharpnessTengExceeded = 25,
    SegmentationMissingMask = 26,
    SegmentationMetricsComputeFailed = 27,
    Pass = 28,
};

// The stored `filtered_reason` text ("metadata_rotation_mismatch", ...); empty for Pass.
std::string_view filter_reason_text(FilterReason reason);
// The stored `filtered_at_level` text ("metadata", "faces", "gaze", "pose",
// "segmentation"); empty for Pass.
std::string_view filter_level_text(FilterReason reason);

// Marks the pair's failure: the level and reason texts of `reason`, or both absent for Pass.
void set_filtered(DuplicateAssessment& assessment, FilterReason reason);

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
