/*
 * Holds the payloads as plain value types, where an optional member keeps an absent setting apart
 * from a real value such as 0 or false. Seven of the structs offer a static visitor that passes
 * every member, with its two names, to a callback; generic code needs nothing else to process
 * them. AutoPreEditConfig and CoreMlBrandList have no visitor, so such code cannot take them and
 * they need handling of their own. The defaulted equality compares the declared members directly,
 * so a member missing from the visitor would still affect == but would not appear in the log form.
 */
#pragma once
// The configuration records that nine feature flags carry. Every record lists its
// fields once, in declaration order, through `for_each_field`; decoding, writing,
// equality, hashing and the log form are all driven from that list, so the order of
// the array form and the JSON keys live in exactly one place.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::feature_flags {

// The two names of one record field: its JSON key (lower camel case, the only form read
// or written in JSON) and its member name (snake case, used by the log form). They are
// taken from the tables, never derived from each other.
struct FieldName {
    // Both are views that own nothing. The visitors below fill them from string literals, which
    // live as long as the program, so a callback may keep them.
    std::string_view key;
    std::string_view member;
};

using ThresholdMap = std::map<std::string, float>;

// Payload of `appleVisionForeground`.
struct AppleVisionForegroundConfig {
    // Printed as the first word of the log form, so changing it changes the log text.
    static constexpr std::string_view kTypeName = "AppleVisionForegroundConfig";
    // True for records whose array form must be complete, and false for the two records whose
    // comments allow a shorter one. It is a compile-time constant, so generic code can branch on
    // it per record type.
    static constexpr bool kStrictArray = true;

    // Absent is logged as None and a value of 0.5 as Some(0.5). No default is stored here, so
    // whoever uses the setting has to choose one for the absent case.
    std::optional<float> main_subject_threshold;

    // Self is deduced as const or non-const, so one list serves both code that reads a record and
    // code that fills it in. The callback is invoked during the call, once per field, and receives
    // a reference to the member itself, not a copy.
    template <typename Self, typename F>
    static void for_each_field(Self& s, F&& f) {
        f(FieldName{"mainSubjectThreshold", "main_subject_threshold"}, s.main_subject_threshold);
    }
    // Floats compare by value, so a record holding a NaN is not equal even to its own copy. Two
    // absent members are equal, and an absent one differs from every present value.
    friend bool operator==(const AppleVisionForegroundConfig&,
                           const AppleVisionForegroundConfig&) = default;
};

// Payload of `scenesPlusPlus`.
struct ScenesPlusPlusConfig {
    static constexpr std::string_view kTypeName = "ScenesPlusPlusConfig";
    static constexpr bool kStrictArray = true;

    // A float here, while ScenePlusPlus26Config stores the same JSON key as a double. The two can
    // hold slightly different numbers for the same decimal text, so they should not be compared
    // for exact equality.
    std::optional<float> partition_time_gap_seconds;
    std::optional<float> similarity_threshold;
    std::optional<std::uint64_t> temporal_window_size;
    // Has three states: absent, false and true. Testing the optional itself only asks whether it
    // is present, so a present false passes that test.
    std::optional<bool> enable_face_refinement;

    template <typename Self, typename F>
    static void for_each_field(Self& s, F&& f) {
        // The time gap comes first here, but second in ShootHighlightsClusteringConfig, where the
        // similarity threshold leads. The same pair of numbers in array form therefore means
        // different things for the two records.
        f(FieldName{"partitionTimeGapSeconds", "partition_time_gap_seconds"},
          s.partition_time_gap_seconds);
        f(FieldName{"similarityThreshold", "similarity_threshold"}, s.similarity_threshold);
        f(FieldName{"temporalWindowSize", "temporal_window_size"}, s.temporal_window_size);
        f(FieldName{"enableFaceRefinement", "enable_face_refinement"}, s.enable_face_refinement);
    }
    friend bool operator==(const ScenesPlusPlusConfig&, const ScenesPlusPlusConfig&) = default;
};

// Payload of `scenePlusPlus26`.
struct ScenePlusPlus26Config {
    static constexpr std::string_view kTypeName = "ScenePlusPlus26Config";
    static constexpr bool kStrictArray = true;

    // Fractional settings in this record are doubles, so they are kept at full precision without
    // the rounding that to_f32 applies.
    std::optional<double> initial_sequential_threshold;
    std::optional<double> initial_divergence_threshold;
    std::optional<double> base_2img_sequential_threshold;
    std::optional<double> base_3plus_sequential_threshold;
    std::optional<double> base_3plus_divergence_threshold;
    std::optional<double> partition_time_gap_seconds;
    std::optional<bool> enable_drift_detection;
    std::optional<std::uint64_t> drift_min_scene_size;
    std::optional<double> drift_reference_threshold;
    std::optional<bool> merge_noise;
    std::optional<double> noise_merge_max_divergence;

    // The members mix double, bool and 64-bit integers, so the callback must accept every one of
    // these optional types, for instance as a generic lambda.
    template <typename Self, typename F>
    static void for_each_field(Self& s, F&& f) {
        f(FieldName{"initialSequentialThreshold", "initial_sequential_threshold"},
          s.initial_sequential_threshold);
        f(FieldName{"initialDivergenceThreshold", "initial_divergence_threshold"},
          s.initial_divergence_threshold);
        // A converter that splits names at capital letters would turn this key into
        // base2img_sequential_threshold and lose the underscore after base, which is why both
        // spellings are written out.
        f(FieldName{"base2imgSequentialThreshold", "base_2img_sequential_threshold"},
          s.base_2img_sequential_threshold);
        f(FieldName{"base3plusSequentialThreshold", "base_3plus_sequential_threshold"},
          s.base_3plus_sequential_threshold);
        f(FieldName{"base3plusDivergenceThreshold", "base_3plus_divergence_threshold"},
          s.base_3plus_divergence_threshold);
        f(FieldName{"partitionTimeGapSeconds", "partition_time_gap_seconds"},
          s.partition_time_gap_seconds);
        f(FieldName{"enableDriftDetection", "enable_drift_detection"}, s.enable_drift_detection);
        f(FieldName{"driftMinSceneSize", "drift_min_scene_size"}, s.drift_min_scene_size);
        f(FieldName{"driftReferenceThreshold", "drift_reference_threshold"},
          s.drift_reference_threshold);
        f(FieldName{"mergeNoise", "merge_noise"}, s.merge_noise);
        f(FieldName{"noiseMergeMaxDivergence", "noise_merge_max_divergence"},
          s.noise_merge_max_divergence);
    }
    friend bool operator==(const ScenePlusPlus26Config&, const ScenePlusPlus26Config&) = default;
};

// Payload of `shootTypeDetection`.
struct ShootTypeDetectionConfig {
    static constexpr std::string_view kTypeName = "ShootTypeDetectionConfig";
    static constexpr bool kStrictArray = true;

    std::optional<std::uint64_t> sample_size;
    // An absent map and an empty one are different values: they are logged as None and Some({}),
    // and they compare unequal. A map with one entry is logged like Some({"a": 0.5}).
    std::optional<ThresholdMap> per_label_thresholds;
    std::optional<ThresholdMap> group_thresholds;

    // Two of the fields are maps, so a callback written only for numbers and switches does not
    // compile against this record.
    template <typename Self, typename F>
    static void for_each_field(Self& s, F&& f) {
        f(FieldName{"sampleSize", "sample_size"}, s.sample_size);
        f(FieldName{"perLabelThresholds", "per_label_thresholds"}, s.per_label_thresholds);
        f(FieldName{"groupThresholds", "group_thresholds"}, s.group_thresholds);
    }
    friend bool operator==(const ShootTypeDetectionConfig&,
                           const ShootTypeDetectionConfig&) = default;
};

// Payload of `duplicateDetection`: 22 thresholds and one switch.
struct DuplicateDetectionConfig {
    static constexpr std::string_view kTypeName = "DuplicateDetectionConfig";
    static constexpr bool kStrictArray = true;

    std::optional<float> msms_similarity_min;
    // One of three doubles among the 22 thresholds, together with the two sharp_ members; the
    // other 19 are floats. The member type selects the overload used for the log text, so changing
    // it can change the printed digits.
    std::optional<double> capture_time_diff_max;
    std::optional<float> focus_score_diff_max;
    std::optional<float> grey_score_diff_max;
    std::optional<float> iso_diff_max;
    std::optional<float> face_mssv_min;
    std::optional<float> head_yaw_diff_max;
    std::optional<float> head_pitch_diff_max;
    std::optional<float> mouth_cosine_min;
    std::optional<float> eye_cosine_min;
    // The two ambiguity bounds are independent optionals, so either may be present without the
    // other. Code that uses them as a range has to cover the case where only one is set.
    std::optional<float> neutral_ambiguity_low;
    std::optional<float> neutral_ambiguity_high;
    std::optional<float> gaze_yaw_diff_max;
    std::optional<float> gaze_pitch_diff_max;
    std::optional<float> kp_max_abs_diff_max;
    std::optional<float> kp_hand_max_abs_diff_max;
    std::optional<float> phantom_keypoint_entropy_max;
    std::optional<float> iou_avg_max;
    std::optional<float> iou_directional_diff_max;
    std::optional<float> centroid_dist_ratio_max;
    std::optional<double> sharp_lapm_diff_max;
    std::optional<double> sharp_teng_diff_max;
    std::optional<bool> use_birefnet_foreground;

    // Makes 23 calls, one per member. Inserting a field anywhere but at the end shifts the array
    // position of all later ones: a new second field would move capture_time_diff_max from index 1
    // to index 2, where a value meant for focus_score_diff_max used to stand.
    template <typename Self, typename F>
    static void for_each_field(Self& s, F&& f) {
        f(FieldName{"msmsSimilarityMin", "msms_similarity_min"}, s.msms_similarity_min);
        f(FieldName{"captureTimeDiffMax", "capture_time_diff_max"}, s.capture_time_diff_max);
        f(FieldName{"focusScoreDiffMax", "focus_score_diff_max"}, s.focus_score_diff_max);
        f(FieldName{"greyScoreDiffMax", "grey_score_diff_max"}, s.grey_score_diff_max);
        f(FieldName{"isoDiffMax", "iso_diff_max"}, s.iso_diff_max);
        f(FieldName{"faceMssvMin", "face_mssv_min"}, s.face_mssv_min);
        f(FieldName{"headYawDiffMax", "head_yaw_diff_max"}, s.head_yaw_diff_max);
        f(FieldName{"headPitchDiffMax", "head_pitch_diff_max"}, s.head_pitch_diff_max);
        f(FieldName{"mouthCosineMin", "mouth_cosine_min"}, s.mouth_cosine_min);
        f(FieldName{"eyeCosineMin", "eye_cosine_min"}, s.eye_cosine_min);
        f(FieldName{"neutralAmbiguityLow", "neutral_ambiguity_low"}, s.neutral_ambiguity_low);
        f(FieldName{"neutralAmbiguityHigh", "neutral_ambiguity_high"}, s.neutral_ambiguity_high);
        f(FieldName{"gazeYawDiffMax", "gaze_yaw_diff_max"}, s.gaze_yaw_diff_max);
        f(FieldName{"gazePitchDiffMax", "gaze_pitch_diff_max"}, s.gaze_pitch_diff_max);
        f(FieldName{"kpMaxAbsDiffMax", "kp_max_abs_diff_max"}, s.kp_max_abs_diff_max);
        f(FieldName{"kpHandMaxAbsDiffMax", "kp_hand_max_abs_diff_max"}, s.kp_hand_max_abs_diff_max);
        f(FieldName{"phantomKeypointEntropyMax", "phantom_keypoint_entropy_max"},
          s.phantom_keypoint_entropy_max);
        f(FieldName{"iouAvgMax", "iou_avg_max"}, s.iou_avg_max);
        f(FieldName{"iouDirectionalDiffMax", "iou_directional_diff_max"},
          s.iou_directional_diff_max);
        f(FieldName{"centroidDistRatioMax", "centroid_dist_ratio_max"}, s.centroid_dist_ratio_max);
        f(FieldName{"sharpLapmDiffMax", "sharp_lapm_diff_max"}, s.sharp_lapm_diff_max);
        f(FieldName{"sharpTengDiffMax", "sharp_teng_diff_max"}, s.sharp_teng_diff_max);
        f(FieldName{"useBirefnetForeground", "use_birefnet_foreground"}, s.use_birefnet_foreground);
    }
    friend bool operator==(const DuplicateDetectionConfig&,
                           const DuplicateDetectionConfig&) = default;
};

// Payload of `learn2Rank`. A shorter array form leaves the missing fields absent.
struct Learn2RankConfig {
    static constexpr std::string_view kTypeName = "Learn2RankConfig";
    // With a single field, the only shorter array is the empty one, which leaves the penalty
    // absent.
    static constexpr bool kStrictArray = false;

    std::optional<float> primary_subject_midblink_penalty;

    template <typename Self, typename F>
    static void for_each_field(Self& s, F&& f) {
        f(FieldName{"primarySubjectMidblinkPenalty", "primary_subject_midblink_penalty"},
          s.primary_subject_midblink_penalty);
    }
    friend bool operator==(const Learn2RankConfig&, const Learn2RankConfig&) = default;
};

// Payload of `shootHighlights`. A shorter array form leaves the missing fields absent.
struct ShootHighlightsClusteringConfig {
    static constexpr std::string_view kTypeName = "ShootHighlightsClusteringConfig";
    // An array with one number sets similarity_threshold, the first field visited, and leaves the
    // other two absent. Fields can be left out only from the end, since position alone says which
    // field a value belongs to.
    static constexpr bool kStrictArray = false;

    std::optional<float> similarity_threshold;
    std::optional<float> partition_time_gap_seconds;
    // Unsigned 64-bit, so a negative or fractional number has no representation in this member.
    std::optional<std::uint64_t> temporal_window_size;

    template <typename Self, typename F>
    static void for_each_field(Self& s, F&& f) {
        f(FieldName{"similarityThreshold", "similarity_threshold"}, s.similarity_threshold);
        f(FieldName{"partitionTimeGapSeconds", "partition_time_gap_seconds"},
          s.partition_time_gap_seconds);
        f(FieldName{"temporalWindowSize", "temporal_window_size"}, s.temporal_window_size);
    }
    friend bool operator==(const ShootHighlightsClusteringConfig&,
                           const ShootHighlightsClusteringConfig&) = default;
};

// Payload of `autoPreEdit`: two plain switches, both on unless the payload turns them off.
struct AutoPreEditConfig {
    // The log form of this struct spells out the name and both members in its own format string,
    // so a change here or to a member name has to be repeated there.
    static constexpr std::string_view kTypeName = "AutoPreEditConfig";

    // Plain bools cannot express absence: once the struct is built, a switch left out of the
    // payload looks the same as one set to true. They are logged bare, as in final_pass: true,
    // without the Some( ) around optional members.
    bool final_pass = true;
    bool streaming = true;

    friend bool operator==(const AutoPreEditConfig&, const AutoPreEditConfig&) = default;
};

// Payload of `useCoreMlForEdit`: fragments of CPU brand names, in their given order.
struct CoreMlBrandList {
    // Order and repeats are part of the value: a list of "a", "b" is not equal to one of "b", "a",
    // and a repeated fragment is kept. An empty list is valid and is the default.
    std::vector<std::string> fragments;

    friend bool operator==(const CoreMlBrandList&, const CoreMlBrandList&) = default;
};

// The log form of a record: its name and every member by its snake-case name, absent
// members included, e.g. "Learn2RankConfig { primary_subject_midblink_penalty: None }".
std::string log_form(const AppleVisionForegroundConfig& c);
std::string log_form(const ScenesPlusPlusConfig& c);
std::string log_form(const ScenePlusPlus26Config& c);
std::string log_form(const ShootTypeDetectionConfig& c);
std::string log_form(const DuplicateDetectionConfig& c);
std::string log_form(const Learn2RankConfig& c);
std::string log_form(const ShootHighlightsClusteringConfig& c);
std::string log_form(const AutoPreEditConfig& c);
// Differs from the form described above: it prints only the quoted fragments in brackets, such as
// ["a", "b"], without a type or member name. An empty list gives [].
std::string log_form(const CoreMlBrandList& c);

// Rounds a double to the nearest 32-bit float, as IEEE conversion does: values beyond
// the float range become infinite instead of being undefined behaviour.
float to_f32(double value);

}  // namespace tavo::feature_flags
