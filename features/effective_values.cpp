/*
 * Merges overlay, flag payload and built-in defaults into the values that duplicate detection and
 * ranking work with. Thresholds are merged field by field, so one result can mix all three
 * sources. The midblink penalty follows the same precedence but must also pass a validity test at
 * each source. Each function that reads flags keeps its snapshot in a local variable for as long
 * as it uses the pointer obtained from it.
 */
#include "features/effective_values.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tavo::features {

namespace {

// Expects `out` to hold the default already and leaves it alone when both optionals are empty. For
// iso_diff_max, default 400, a flag of 200 and an overlay of 100 give 100; without the overlay the
// result is 200. All three arguments must share one T, so a float and a double field cannot be
// mixed by accident.
template <typename T>
void resolve(T& out, const std::optional<T>& overlay, const std::optional<T>& flag) {
    if (overlay) {
        out = *overlay;
    } else if (flag) {
        out = *flag;
    }
}

}  // namespace

DuplicateThresholds duplicate_detection_config(const config::DuplicateThresholdsOverlay& overlay,
                                               const feature_flags::FeatureFlags& flags) {
    const feature_flags::FlagSet snapshot = flags.snapshot();
    const auto* entry = snapshot.first_config<feature_flags::DuplicateDetectionConfig>();
    // Takes the place of a missing entry so that the calls below need no null test. It must live
    // as long as `c`, which may refer to it.
    const feature_flags::DuplicateDetectionConfig none;
    const auto& c = entry != nullptr ? *entry : none;

    DuplicateThresholds t;
    const auto& om = overlay.metadata;
    resolve(t.metadata.capture_time_diff_max, om.capture_time_diff_max, c.capture_time_diff_max);
    resolve(t.metadata.msms_similarity_min, om.msms_similarity_min, c.msms_similarity_min);
    resolve(t.metadata.focus_score_diff_max, om.focus_score_diff_max, c.focus_score_diff_max);
    resolve(t.metadata.grey_score_diff_max, om.grey_score_diff_max, c.grey_score_diff_max);
    resolve(t.metadata.iso_diff_max, om.iso_diff_max, c.iso_diff_max);

    const auto& of = overlay.faces;
    resolve(t.faces.face_mssv_min, of.face_mssv_min, c.face_mssv_min);
    resolve(t.faces.head_yaw_diff_max, of.head_yaw_diff_max, c.head_yaw_diff_max);
    resolve(t.faces.head_pitch_diff_max, of.head_pitch_diff_max, c.head_pitch_diff_max);
    resolve(t.faces.mouth_cosine_min, of.mouth_cosine_min, c.mouth_cosine_min);
    resolve(t.faces.eye_cosine_min, of.eye_cosine_min, c.eye_cosine_min);
    // The two ends are resolved independently: an overlay that sets only the low end is paired
    // with the flag's high end, or with 0.61.
    resolve(t.faces.neutral_ambiguity_low, of.neutral_ambiguity_low, c.neutral_ambiguity_low);
    resolve(t.faces.neutral_ambiguity_high, of.neutral_ambiguity_high, c.neutral_ambiguity_high);

    resolve(t.gaze.gaze_yaw_diff_max, overlay.gaze.gaze_yaw_diff_max, c.gaze_yaw_diff_max);
    resolve(t.gaze.gaze_pitch_diff_max, overlay.gaze.gaze_pitch_diff_max, c.gaze_pitch_diff_max);

    const auto& op = overlay.pose;
    resolve(t.pose.kp_max_abs_diff_max, op.kp_max_abs_diff_max, c.kp_max_abs_diff_max);
    resolve(t.pose.kp_hand_max_abs_diff_max, op.kp_hand_max_abs_diff_max,
            c.kp_hand_max_abs_diff_max);
    // The phantom-keypoint limit exists only with the flag: 5.6 unless the flag sets a
    // positive value of its own; 0 or less (or NaN) from the flag means no limit.
    float phantom = std::numeric_limits<float>::infinity();
    // Tests `entry` and not `c`, since `c` cannot tell a missing entry from one that leaves the
    // limit unset: the first gives infinity, the second 5.6.
    if (entry != nullptr) {
        phantom = kFlagPhantomKeypointEntropyMax;
        if (const auto v = c.phantom_keypoint_entropy_max)
            phantom = *v > 0.0F ? *v : std::numeric_limits<float>::infinity();
    }
    // An overlay value is taken as it is, so 0 here stays a limit of 0, whereas 0 from the flag
    // lifts the limit.
    t.pose.phantom_keypoint_entropy_max = op.phantom_keypoint_entropy_max.value_or(phantom);

    const auto& os = overlay.segmentation;
    resolve(t.segmentation.sharp_lapm_diff_max, os.sharp_lapm_diff_max, c.sharp_lapm_diff_max);
    resolve(t.segmentation.sharp_teng_diff_max, os.sharp_teng_diff_max, c.sharp_teng_diff_max);
    resolve(t.segmentation.iou_avg_max, os.iou_avg_max, c.iou_avg_max);
    resolve(t.segmentation.iou_directional_diff_max, os.iou_directional_diff_max,
            c.iou_directional_diff_max);
    resolve(t.segmentation.centroid_dist_ratio_max, os.centroid_dist_ratio_max,
            c.centroid_dist_ratio_max);
    return t;
}

bool uses_birefnet_foreground(const feature_flags::FeatureFlags& flags) {
    const feature_flags::FlagSet snapshot = flags.snapshot();
    const auto* c = snapshot.first_config<feature_flags::DuplicateDetectionConfig>();
    // A missing entry and an unset field both read as false.
    return c != nullptr && c->use_birefnet_foreground.value_or(false);
}

// The finite test is what rejects negative infinity, which would pass the comparison; NaN fails
// both.
bool is_valid_midblink_penalty(float value) { return std::isfinite(value) && value <= 0.0F; }

// Empty when the value is valid. NaN is spelled out by hand because fmt would print it in lower
// case; 0.5 ends the text with "got 0.5".
std::optional<std::string> midblink_penalty_problem(float value) {
    if (is_valid_midblink_penalty(value)) return std::nullopt;
    const std::string shown = std::isnan(value) ? "NaN" : fmt::format("{}", value);
    return "primarySubjectMidblinkPenalty must be finite and <= 0 (a penalty, not a boost); got " +
           shown;
}

float effective_midblink_penalty(const config::Learn2RankOverlay& overlay,
                                 const feature_flags::FeatureFlags& flags) {
    // Starts at the default and is replaced only by a valid flag value. The number is copied out,
    // so the snapshot can end with the inner block.
    float candidate = kDefaultMidblinkPenalty;
    {
        const feature_flags::FlagSet snapshot = flags.snapshot();
        if (const auto* c = snapshot.first_config<feature_flags::Learn2RankConfig>()) {
            if (c->primary_subject_midblink_penalty &&
                is_valid_midblink_penalty(*c->primary_subject_midblink_penalty))
                candidate = *c->primary_subject_midblink_penalty;
        }
    }
    // An invalid overlay falls back to the flag's value, not straight to the default: overlay 1.5
    // with flag -2 gives -2, and with an invalid flag as well -3.
    if (overlay.primary_subject_midblink_penalty &&
        is_valid_midblink_penalty(*overlay.primary_subject_midblink_penalty))
        return *overlay.primary_subject_midblink_penalty;
    return candidate;
}

}  // namespace tavo::features
