#pragma once
// The learn-to-rank settings a scan's scene grouping works with: whether learn-to-rank is
// on, and the effective primary-subject mid-blink penalty. Read once when a scan's scene
// accumulator is built, so a change made through the settings reaches the next scan.

#include <filesystem>
#include <optional>

#include "feature-flags/feature_flags.hpp"

namespace tavo::engine::scan::scene {

struct Learn2RankSceneSettings {
    // Whether the Learn2Rank flag is on for this scan.
    bool enabled = false;
    // The config.yml section's penalty when valid, else the flag's, else -3.0.
    float midblink_penalty = -3.0F;
    friend bool operator==(const Learn2RankSceneSettings&,
                           const Learn2RankSceneSettings&) = default;
};

// The penalty for one scan, absent when the Learn2Rank flag is off (then nothing is read).
// With the flag on, the learn-to-rank section of `config_yml` (none: no file override) is
// read; that is blocking file input.
std::optional<float> learn2rank_scan_settings(
    const feature_flags::FeatureFlags& flags,
    const std::optional<std::filesystem::path>& config_yml);

// The settings of one scan from `flags` and the engine's own config.yml. Never fails: an
// unreadable file or section leaves the flag's value or the default. Blocking.
Learn2RankSceneSettings load_learn2rank_scene_settings(const feature_flags::FeatureFlags& flags);

}  // namespace tavo::engine::scan::scene
