/*
 * Turns the feature flags and an optional config.yml into one scan's scene settings. The loader
 * finds the file's path and passes it on, and a single optional carries both answers back: its
 * presence becomes `enabled` and its value becomes the penalty.
 */
#include "engine/scan/scene/learn2rank.hpp"

#include "config/app_support.hpp"
#include "config/overlays.hpp"
#include "features/effective_values.hpp"

namespace tavo::engine::scan::scene {

std::optional<float> learn2rank_scan_settings(
    const feature_flags::FeatureFlags& flags,
    const std::optional<std::filesystem::path>& config_yml) {
    if (!flags.snapshot().has_kind(feature_flags::FeatureFlagKind::Learn2Rank)) return std::nullopt;
    const config::Learn2RankOverlay overlay =
        config_yml ? config::load_learn2rank_overlay(*config_yml) : config::Learn2RankOverlay{};
    return features::effective_midblink_penalty(overlay, flags);
}

Learn2RankSceneSettings load_learn2rank_scene_settings(const feature_flags::FeatureFlags& flags) {
    std::optional<std::filesystem::path> config_yml;
    // Without a home folder there is no config.yml to override the flag.
    if (auto path = config::config_yml_path(); path.ok()) config_yml = std::move(path).value();
    const auto penalty = learn2rank_scan_settings(flags, config_yml);
    Learn2RankSceneSettings settings;
    settings.enabled = penalty.has_value();
    // With the flag off the struct's own default stays, so the field holds a number either way.
    if (penalty) settings.midblink_penalty = *penalty;
    return settings;
}

}  // namespace tavo::engine::scan::scene
