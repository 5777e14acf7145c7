#pragma once
// Effective values of duplicate detection and learn-to-rank, resolved from three
// sources in order of precedence: the config.yml overlay, else the payload of the
// enabled flag, else a built-in default. None of these does I/O or can fail; each
// reads the flag set through one snapshot.

#include <limits>
#include <optional>
#include <string>

#include "config/overlays.hpp"
#include "feature-flags/feature_flags.hpp"

namespace tavo::features {

// The effective duplicate-detection thresholds: 22 values, never absent, in the five
// groups of the duplicate-threshold overlay.
struct DuplicateThresholds {
    struct Metadata {
        double capture_time_diff_max = 10.0;
        float msms_similarity_min = 0.9F;
        float focus_score_diff_max = 2.0F;
        float grey_score_diff_max = std::numeric_limits<float>::max();
        float iso_diff_max = 400.0F;
        friend bool operator==(const Metadata&, const Metadata&) = default;
    };
    struct Faces {
        float face_mssv_min = 0.9F;
        float head_yaw_diff_max = 7.0F;
        float head_pitch_diff_max = 7.0F;
        float mouth_cosine_min = 0.9F;
        float eye_cosine_min = 0.85F;
        float neutral_ambiguity_low = 0.15F;
        float neutral_ambiguity_high = 0.61F;
        friend bool operator==(const Faces&, const Faces&) = default;
    };
    struct Gaze {
        float gaze_yaw_diff_max = 14.0F;
        float gaze_pitch_diff_max = 9.1F;
        friend bool operator==(const Gaze&, const Gaze&) = default;
    };
    struct Pose {
        float kp_max_abs_diff_max = 13.0F;
        float kp_hand_max_abs_diff_max = 60.0F;
        // No limit without the flag; 5.6 with the flag and no value of its own.
        float phantom_keypoint_entropy_max = std::numeric_limits<float>::infinity();
        friend bool operator==(const Pose&, const Pose&) = default;
    };
    struct Segmentation {
        double sharp_lapm_diff_max = 0.045;
        double sharp_teng_diff_max = 70.0;
        float iou_avg_max = 0.03F;
        float iou_directional_diff_max = 1.0F;
        float centroid_dist_ratio_max = 0.05F;
        friend bool operator==(const Segmentation&, const Segmentation&) = default;
    };

    Metadata metadata;
    Faces faces;
    Gaze gaze;
    Pose pose;
    Segmentation segmentation;
    friend bool operator==(const DuplicateThresholds&, const DuplicateThresholds&) = default;
};

inline constexpr float kFlagPhantomKeypointEntropyMax = 5.6F;
inline constexpr float kDefaultMidblinkPenalty = -3.0F;

// Overlay values are used unchecked; flag values fill the rest, then the defaults.
DuplicateThresholds duplicate_detection_config(const config::DuplicateThresholdsOverlay& overlay,
                                               const feature_flags::FeatureFlags& flags);
// True only when the first `duplicateDetection` entry sets `useBirefnetForeground` true.
bool uses_birefnet_foreground(const feature_flags::FeatureFlags& flags);
// The overlay's penalty when valid, else the flag's when valid, else -3.0. A value is
// valid when finite and at most 0 (both zeros included); invalid values are ignored
// without a report.
float effective_midblink_penalty(const config::Learn2RankOverlay& overlay,
                                 const feature_flags::FeatureFlags& flags);
// The shared validity rule of the penalty, and the text that names a breach of it:
// "primarySubjectMidblinkPenalty must be finite and <= 0 (a penalty, not a boost); got {}".
bool is_valid_midblink_penalty(float value);
std::optional<std::string> midblink_penalty_problem(float value);

}  // namespace tavo::features
