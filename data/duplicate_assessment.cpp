#include "data/duplicate_assessment.hpp"

#include <nlohmann/json.hpp>

#include "data/json_text.hpp"
#include "data/jsonapi_resource.hpp"

namespace tavo::data {
namespace {

using nlohmann::json;

json optional_bool(const std::optional<bool>& v) { return v ? json(*v) : json(nullptr); }
json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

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

}  // namespace

std::vector<Resource> duplicate_assessment_resources(
    const std::vector<DuplicateAssessment>& assessments) {
    std::vector<Resource> out;
    out.reserve(assessments.size());
    for (const auto& d : assessments) {
        Resource res;
        res.type = "duplicate_assessment";
        res.id = d.id.to_simple();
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
