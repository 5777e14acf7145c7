/*
 * Reads typed settings out of a flag set. Each function asks the set for the first configuration
 * of one type and overlays the fields it gives on the defaults held in the settings struct or
 * constant. Only the highlights reader checks ranges. The functions share no state and can be
 * called in any order.
 */
#include "feature-flags/settings.hpp"

#include <cmath>

#include "base/log.hpp"

namespace tavo::feature_flags {

ScenesPlusPlusSettings scenes_plus_plus_settings(const FlagSet& flags) {
    // The struct starts out with its defaults, and each value_or falls back to the value already
    // there, so the defaults are written in one place.
    ScenesPlusPlusSettings s;
    if (const auto* c = flags.first_config<ScenesPlusPlusConfig>()) {
        s.partition_time_gap_seconds =
            c->partition_time_gap_seconds.value_or(s.partition_time_gap_seconds);
        s.similarity_threshold = c->similarity_threshold.value_or(s.similarity_threshold);
        s.temporal_window_size = c->temporal_window_size.value_or(s.temporal_window_size);
        s.enable_face_refinement = c->enable_face_refinement.value_or(s.enable_face_refinement);
    }
    return s;
}

ScenePlusPlus26Settings scene_plus_plus_26_settings(const FlagSet& flags) {
    ScenePlusPlus26Settings s;
    if (const auto* c = flags.first_config<ScenePlusPlus26Config>()) {
        s.initial_sequential_threshold =
            c->initial_sequential_threshold.value_or(s.initial_sequential_threshold);
        s.initial_divergence_threshold =
            c->initial_divergence_threshold.value_or(s.initial_divergence_threshold);
        s.base_2img_sequential_threshold =
            c->base_2img_sequential_threshold.value_or(s.base_2img_sequential_threshold);
        s.base_3plus_sequential_threshold =
            c->base_3plus_sequential_threshold.value_or(s.base_3plus_sequential_threshold);
        s.base_3plus_divergence_threshold =
            c->base_3plus_divergence_threshold.value_or(s.base_3plus_divergence_threshold);
        s.partition_time_gap_seconds =
            c->partition_time_gap_seconds.value_or(s.partition_time_gap_seconds);
        s.enable_drift_detection = c->enable_drift_detection.value_or(s.enable_drift_detection);
        s.drift_min_scene_size = c->drift_min_scene_size.value_or(s.drift_min_scene_size);
        s.drift_reference_threshold =
            c->drift_reference_threshold.value_or(s.drift_reference_threshold);
        s.merge_noise = c->merge_noise.value_or(s.merge_noise);
        s.noise_merge_max_divergence =
            c->noise_merge_max_divergence.value_or(s.noise_merge_max_divergence);
    }
    return s;
}

ShootHighlightsSettings shoot_highlights_settings(const FlagSet& flags) {
    ShootHighlightsSettings s;
    const auto* c = flags.first_config<ShootHighlightsClusteringConfig>();
    // Each field below is judged alone: a window of 101 falls back to 2 while a valid similarity
    // beside it is still used.
    if (c == nullptr) return s;
    // Both bounds are exclusive, and NaN fails the comparisons, so it gives the default as well.
    if (c->similarity_threshold && *c->similarity_threshold > 0.0F &&
        *c->similarity_threshold < 1.0F)
        s.similarity_threshold = *c->similarity_threshold;
    // The finite check is needed because a large number such as 1e39 becomes infinity in a 32-bit
    // field and would pass the lower bound.
    if (c->partition_time_gap_seconds && std::isfinite(*c->partition_time_gap_seconds) &&
        *c->partition_time_gap_seconds >= 0.001F)
        s.partition_time_gap_seconds = *c->partition_time_gap_seconds;
    if (c->temporal_window_size && *c->temporal_window_size >= 2 && *c->temporal_window_size <= 100)
        s.temporal_window_size = *c->temporal_window_size;
    return s;
}

float main_subject_threshold(const FlagSet& flags) {
    if (const auto* c = flags.first_config<AppleVisionForegroundConfig>())
        return c->main_subject_threshold.value_or(kDefaultMainSubjectThreshold);
    return kDefaultMainSubjectThreshold;
}

std::optional<ShootTypeDetectionConfig> shoot_type_detection_config(const FlagSet& flags) {
    // Returns a copy, so the result does not depend on how long `flags` lives.
    if (const auto* c = flags.first_config<ShootTypeDetectionConfig>()) return *c;
    return std::nullopt;
}

std::optional<std::string> core_ml_brand_match(const FlagSet& flags, std::string_view cpu_brand) {
    const auto* list = flags.first_config<CoreMlBrandList>();
    if (list == nullptr) return std::nullopt;
    // List order decides when several fragments match: for ["M1",""] a brand containing M1 gives
    // "M1", and any other brand gives the empty string. An engaged result can thus hold empty
    // text, so test for presence and not for content.
    for (const auto& fragment : list->fragments) {
        if (cpu_brand.find(fragment) != std::string_view::npos) {
            TAVO_INFO("tavo_ai_feature_flags", "Enabling CoreML for edit model on CPU brand '{}'",
                      cpu_brand);
            return fragment;
        }
    }
    return std::nullopt;
}

}  // namespace tavo::feature_flags
