#pragma once
// The values the consumers of the scene, highlight, subject-foreground, shoot-type and
// Core ML flags work with: the first entry of the kind in a snapshot, with every absent
// field (or a flag that is off) filled by its default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "feature-flags/feature_flags.hpp"

namespace tavo::feature_flags {

struct ScenesPlusPlusSettings {
    float partition_time_gap_seconds = 30.0F;
    float similarity_threshold = 0.81F;
    std::uint64_t temporal_window_size = 2;
    bool enable_face_refinement = true;
    friend bool operator==(const ScenesPlusPlusSettings&, const ScenesPlusPlusSettings&) = default;
};

struct ScenePlusPlus26Settings {
    double initial_sequential_threshold = 0.72;
    double initial_divergence_threshold = 0.14;
    double base_2img_sequential_threshold = 0.82;
    double base_3plus_sequential_threshold = 0.81;
    double base_3plus_divergence_threshold = 0.085;
    double partition_time_gap_seconds = 30.0;
    bool enable_drift_detection = true;
    std::uint64_t drift_min_scene_size = 6;
    double drift_reference_threshold = 0.74;
    bool merge_noise = true;
    double noise_merge_max_divergence = 0.1;
    friend bool operator==(const ScenePlusPlus26Settings&,
                           const ScenePlusPlus26Settings&) = default;
};

struct ShootHighlightsSettings {
    float similarity_threshold = 0.75F;
    float partition_time_gap_seconds = 6000.0F;
    std::uint64_t temporal_window_size = 2;
    friend bool operator==(const ShootHighlightsSettings&,
                           const ShootHighlightsSettings&) = default;
};

inline constexpr float kDefaultMainSubjectThreshold = 0.95F;
inline constexpr std::uint64_t kDefaultShootTypeSampleSize = 30;

// Scene records take present values unchanged (no range checks).
ScenesPlusPlusSettings scenes_plus_plus_settings(const FlagSet& flags);
ScenePlusPlus26Settings scene_plus_plus_26_settings(const FlagSet& flags);
// Highlights values are used only inside their valid ranges: similarity in (0, 1), gap
// finite and at least 0.001, window 2 to 100; anything else gives the default.
ShootHighlightsSettings shoot_highlights_settings(const FlagSet& flags);
// `mainSubjectThreshold` of the first `appleVisionForeground` entry, else 0.95.
float main_subject_threshold(const FlagSet& flags);
// A copy of the first `shootTypeDetection` record, absent when the flag is off. The
// classifier applies the sample-size default and validates the values.
std::optional<ShootTypeDetectionConfig> shoot_type_detection_config(const FlagSet& flags);
// The first entry of the first `useCoreMlForEdit` list that occurs in `cpu_brand` as a
// contiguous, case-sensitive run of bytes (an empty entry matches any brand). On a
// match the edit model runs with Core ML, and the info record "Enabling CoreML for edit
// model on CPU brand '{}'" is logged.
std::optional<std::string> core_ml_brand_match(const FlagSet& flags, std::string_view cpu_brand);

}  // namespace tavo::feature_flags
