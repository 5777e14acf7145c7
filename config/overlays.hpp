#pragma once
// The overlays of `config.yml`: optional values that, where present, take precedence
// over the flag configurations and defaults. Readers never fail: a section that cannot
// be used is logged as a warning and read as an empty overlay.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tavo::config {

struct OverlayKey {
    std::string_view key;     // the YAML key (lower camel case)
    std::string_view member;  // the member name (snake case)
};

struct MetadataOverlay {
    static constexpr std::string_view kTypeName = "MetadataOverlay";
    std::optional<float> msms_similarity_min;
    std::optional<double> capture_time_diff_max;
    std::optional<float> focus_score_diff_max;
    std::optional<float> grey_score_diff_max;
    std::optional<float> iso_diff_max;

    template <typename Self, typename F>
    static void for_each_field(Self& s, F&& f) {
        f(OverlayKey{"msmsSimilarityMin", "msms_similarity_min"}, s.msms_similarity_min);
        f(OverlayKey{"captureTimeDiffMax", "capture_time_diff_max"}, s.capture_time_diff_max);
        f(OverlayKey{"focusScoreDiffMax", "focus_score_diff_max"}, s.focus_score_diff_max);
        f(OverlayKey{"greyScoreDiffMax", "grey_score_diff_max"}, s.grey_score_diff_max);
        f(OverlayKey{"isoDiffMax", "iso_diff_max"}, s.iso_diff_max);
    }
    friend bool operator==(const MetadataOverlay&, const MetadataOverlay&) = default;
};

struct FacesOverlay {
    static constexpr std::string_view kTypeName = "FacesOverlay";
    std::optional<float> face_mssv_min;
    std::optional<float> head_yaw_diff_max;
    std::optional<float> head_pitch_diff_max;
    std::optional<float> mouth_cosine_min;
    std::optional<float> eye_cosine_min;
    std::optional<float> neutral_ambiguity_low;
    std::optional<float> neutral_ambiguity_high;

    template <typename Self, typename F>
    static void for_each_field(Self& s, F&& f) {
        f(OverlayKey{"faceMssvMin", "face_mssv_min"}, s.face_mssv_min);
        f(OverlayKey{"headYawDiffMax", "head_yaw_diff_max"}, s.head_yaw_diff_max);
        f(OverlayKey{"headPitchDiffMax", "head_pitch_diff_max"}, s.head_pitch_diff_max);
        f(OverlayKey{"mouthCosineMin", "mouth_cosine_min"}, s.mouth_cosine_min);
        f(OverlayKey{"eyeCosineMin", "eye_cosine_min"}, s.eye_cosine_min);
        f(OverlayKey{"neutralAmbiguityLow", "neutral_ambiguity_low"}, s.neutral_ambiguity_low);
        f(OverlayKey{"neutralAmbiguityHigh", "neutral_ambiguity_high"}, s.neutral_ambiguity_high);
    }
    friend bool operator==(const FacesOverlay&, const FacesOverlay&) = default;
};

struct GazeOverlay {
    static constexpr std::string_view kTypeName = "GazeOverlay";
    std::optional<float> gaze_yaw_diff_max;
    std::optional<float> gaze_pitch_diff_max;

    template <typename Self, typename F>
    static void for_each_field(Self& s, F&& f) {
        f(OverlayKey{"gazeYawDiffMax", "gaze_yaw_diff_max"}, s.gaze_yaw_diff_max);
        f(OverlayKey{"gazePitchDiffMax", "gaze_pitch_diff_max"}, s.gaze_pitch_diff_max);
    }
    friend bool operator==(const GazeOverlay&, const GazeOverlay&) = default;
};

struct PoseOverlay {
    static constexpr std::string_view kTypeName = "PoseOverlay";
    std::optional<float> kp_max_abs_diff_max;
    std::optional<float> kp_hand_max_abs_diff_max;
    std::optional<float> phantom_keypoint_entropy_max;

    template <typename Self, typename F>
    static void for_each_field(Self& s, F&& f) {
        f(OverlayKey{"kpMaxAbsDiffMax", "kp_max_abs_diff_max"}, s.kp_max_abs_diff_max);
        f(OverlayKey{"kpHandMaxAbsDiffMax", "kp_hand_max_abs_diff_max"},
          s.kp_hand_max_abs_diff_max);
        f(OverlayKey{"phantomKeypointEntropyMax", "phantom_keypoint_entropy_max"},
          s.phantom_keypoint_entropy_max);
    }
    friend bool operator==(const PoseOverlay&, const PoseOverlay&) = default;
};

struct SegmentationOverlay {
    static constexpr std::string_view kTypeName = "SegmentationOverlay";
    std::optional<float> iou_avg_max;
    std::optional<float> iou_directional_diff_max;
    std::optional<float> centroid_dist_ratio_max;
    std::optional<double> sharp_lapm_diff_max;
    std::optional<double> sharp_teng_diff_max;

    template <typename Self, typename F>
    static void for_each_field(Self& s, F&& f) {
        f(OverlayKey{"iouAvgMax", "iou_avg_max"}, s.iou_avg_max);
        f(OverlayKey{"iouDirectionalDiffMax", "iou_directional_diff_max"},
          s.iou_directional_diff_max);
        f(OverlayKey{"centroidDistRatioMax", "centroid_dist_ratio_max"}, s.centroid_dist_ratio_max);
        f(OverlayKey{"sharpLapmDiffMax", "sharp_lapm_diff_max"}, s.sharp_lapm_diff_max);
        f(OverlayKey{"sharpTengDiffMax", "sharp_teng_diff_max"}, s.sharp_teng_diff_max);
    }
    friend bool operator==(const SegmentationOverlay&, const SegmentationOverlay&) = default;
};

// Section "duplicateDetection".
struct DuplicateThresholdsOverlay {
    MetadataOverlay metadata;
    FacesOverlay faces;
    GazeOverlay gaze;
    PoseOverlay pose;
    SegmentationOverlay segmentation;
    friend bool operator==(const DuplicateThresholdsOverlay&,
                           const DuplicateThresholdsOverlay&) = default;
};

// Section "learn2Rank".
struct Learn2RankOverlay {
    static constexpr std::string_view kTypeName = "Learn2RankOverlay";
    std::optional<float> primary_subject_midblink_penalty;

    template <typename Self, typename F>
    static void for_each_field(Self& s, F&& f) {
        f(OverlayKey{"primarySubjectMidblinkPenalty", "primary_subject_midblink_penalty"},
          s.primary_subject_midblink_penalty);
    }
    friend bool operator==(const Learn2RankOverlay&, const Learn2RankOverlay&) = default;
};

inline constexpr std::string_view kDuplicateDetectionSection = "duplicateDetection";
inline constexpr std::string_view kLearn2RankSection = "learn2Rank";

// A number narrowed to a single-precision threshold: rounded to the nearest float, with
// values beyond the largest float becoming infinity (of their sign) and NaN staying NaN.
float to_single_precision(double value);

// Given `config_yml_path()` by their callers. Both return an overlay with nothing set
// whenever their section cannot be used; they log the warning "failed to read config
// section ({}); ignoring its file overrides" (fields `section` and `path`, target
// `tavo_ai_config`) except when the file or the section is simply absent or the top
// level is not a mapping.
DuplicateThresholdsOverlay load_duplicate_thresholds_overlay(const std::filesystem::path& path);
Learn2RankOverlay load_learn2rank_overlay(const std::filesystem::path& path);

}  // namespace tavo::config
