/*
 * Names the reasons a compared pair was dropped and turns assessments into JSON:API resources. A
 * single table, indexed by the FilterReason code, gives both the reason text and the level text.
 * set_filtered copies these two texts into an assessment, and duplicate_assessment_resources later
 * writes them out beside the measurements that levels_json groups by level. The resource writer
 * does not derive the texts again, so set_filtered has to run before it for a reason to appear.
 */
#include "data/duplicate_assessment.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "data/json_text.hpp"
#include "data/jsonapi_resource.hpp"

namespace tavo::data {
namespace {

using nlohmann::json;

// Both branches are wrapped in json because the conditional operator needs one common type. An
// absent value becomes an explicit null, so the key stays in the output.
json optional_bool(const std::optional<bool>& v) { return v ? json(*v) : json(nullptr); }
json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// nlohmann reads a braced list as an object only when each element is a pair starting with a
// string. An entry that breaks this pattern would turn its whole group into an array. The group
// names match the level texts in kReasonTexts.
json levels_json(const DuplicateAssessment& d) {
    return json{
        {"metadata",
         {{"msms_similarity", widened(d.msms_similarity)},
          {"capture_time_diff", widened(d.capture_time_diff)},
          {"focus_score_diff", widened(d.focus_score_diff)},
          {"grey_score_diff", widened(d.grey_score_diff)},
          {"iso_diff", widened(d.iso_diff)},
          {"rotation_match", optional_bool(d.rotation_match)}}},
        {"faces",
         {{"head_pitch_diff", widened(d.head_pitch_diff)},
          {"head_yaw_diff", widened(d.head_yaw_diff)},
          {"mouth_cosine_similarity", widened(d.mouth_cosine_similarity)},
          {"mouth_state_equal", optional_bool(d.mouth_state_equal)},
          {"eye_cosine_similarity", widened(d.eye_cosine_similarity)},
          {"eye_state_equal", optional_bool(d.eye_state_equal)},
          {"eye_icon_equal", optional_bool(d.eye_icon_equal)}}},
        {"gaze",
         {{"gaze_pitch_diff", widened(d.gaze_pitch_diff)},
          {"gaze_yaw_diff", widened(d.gaze_yaw_diff)}}},
        {"pose",
         {{"keypoint_max_angle_diff", widened(d.keypoint_max_angle_diff)},
          {"keypoint_hand_max_angle_diff", widened(d.keypoint_hand_max_angle_diff)}}},
        {"segmentation",
         {{"seg_iou_avg", widened(d.seg_iou_avg)},
          {"seg_iou_directional_diff", widened(d.seg_iou_directional_diff)},
          {"seg_centroid_dist_ratio", widened(d.seg_centroid_dist_ratio)},
          {"sharpness_lapm_diff", widened(d.sharpness_lapm_diff)},
          {"sharpness_teng_diff", widened(d.sharpness_teng_diff)}}},
    };
}

// The views point at string literals, which live as long as the program, so the lookup functions
// can return them without copying.
struct ReasonTexts {
    std::string_view reason;
    std::string_view level;
};

// The row position is the FilterReason code, so rows must keep the order of the enumeration: row
// 16 is GazeYawDiffExceeded. A new reason needs a row here, the larger array size and a new value
// for Pass, which has to stay outside the table. With too few rows the array still compiles and
// fills the rest with empty texts.
constexpr std::array<ReasonTexts, 28> kReasonTexts{{
    {"metadata_rotation_mismatch", "metadata"},
    {"metadata_capture_time_diff_exceeded", "metadata"},
    {"metadata_focus_score_diff_exceeded", "metadata"},
    {"metadata_grey_score_diff_exceeded", "metadata"},
    {"metadata_iso_diff_exceeded", "metadata"},
    {"metadata_msms_below_min", "metadata"},
    {"metadata_missing_embedding", "metadata"},
    {"faces_match_count_mismatch", "faces"},
    {"faces_ymax_neg1", "faces"},
    {"faces_head_yaw_diff_exceeded", "faces"},
    {"faces_head_pitch_diff_exceeded", "faces"},
    {"faces_mouth_cosine_below_min", "faces"},
    {"faces_mouth_state_mismatch", "faces"},
    {"faces_eye_cosine_below_min", "faces"},
    {"faces_eye_state_mismatch", "faces"},
    {"faces_eye_icon_mismatch", "faces"},
    {"gaze_yaw_diff_exceeded", "gaze"},
    {"gaze_pitch_diff_exceeded", "gaze"},
    {"pose_match_count_mismatch", "pose"},
    {"pose_body_keypoint_diff_exceeded", "pose"},
    {"pose_hand_keypoint_diff_exceeded", "pose"},
    {"segmentation_iou_avg_exceeded", "segmentation"},
    {"segmentation_iou_abs_exceeded", "segmentation"},
    {"segmentation_centroid_dist_ratio_exceeded", "segmentation"},
    {"segmentation_sharpness_lapm_exceeded", "segmentation"},
    {"segmentation_sharpness_teng_exceeded", "segmentation"},
    {"segmentation_missing_mask", "segmentation"},
    {"segmentation_metrics_compute_failed", "segmentation"},
}};

const ReasonTexts* texts_of(FilterReason reason) {
    const auto code = static_cast<std::size_t>(reason);
    // Pass is 28, equal to the table size, so it fails the bound check and yields null, as would
    // any larger code.
    return code < kReasonTexts.size() ? &kReasonTexts[code] : nullptr;
}

}  // namespace

std::string_view filter_reason_text(FilterReason reason) {
    const auto* texts = texts_of(reason);
    return texts != nullptr ? texts->reason : std::string_view{};
}

std::string_view filter_level_text(FilterReason reason) {
    const auto* texts = texts_of(reason);
    return texts != nullptr ? texts->level : std::string_view{};
}

// Writes both fields on either path, so a level and reason from an earlier call cannot linger.
// Code 9, for example, sets "faces" and "faces_head_yaw_diff_exceeded", and a later call with Pass
// clears both.
void set_filtered(DuplicateAssessment& assessment, FilterReason reason) {
    if (const auto* texts = texts_of(reason)) {
        assessment.filtered_at_level = std::string(texts->level);
        assessment.filtered_reason = std::string(texts->reason);
    } else {
        assessment.filtered_at_level.reset();
        assessment.filtered_reason.reset();
    }
}

std::vector<Resource> duplicate_assessment_resources(
    const std::vector<DuplicateAssessment>& assessments) {
    std::vector<Resource> out;
    out.reserve(assessments.size());
    for (const auto& d : assessments) {
        Resource res;
        res.type = "duplicate_assessment";
        res.id = d.id.to_simple();
        // The comparator's id goes out twice, as an attribute and as the target of the `asset`
        // relationship below, in the same simple form. The relationship therefore names the other
        // photo, not the one the pair is seen from.
        res.attributes["comparator_asset_id"] = d.comparator_asset_id.to_simple();
        res.attributes["filtered_at_level"] = optional_text(d.filtered_at_level);
        res.attributes["filtered_reason"] = optional_text(d.filtered_reason);
        res.attributes["levels"] = levels_json(d);
        res.set_relationship("asset", "asset", d.comparator_asset_id.to_simple());
        out.push_back(std::move(res));
    }
    return out;
}

}  // namespace tavo::data
