#pragma once
// Which photos of a project the shoot-type classifier looks at: an even spread over the
// shoot's time line, always including its first and last photo.

#include <optional>
#include <span>
#include <unordered_set>

#include "base/uuid.hpp"
#include "capabilities/capabilities.hpp"
#include "data/asset.hpp"
#include "feature-flags/configs.hpp"

namespace tavo::ml::shoot_type {

// The identifiers of the sampled assets. Empty when the feature is off (no configuration),
// the "shoot_type" capability is unavailable, or there is nothing to sample. `assets` is in
// the caller's order, which breaks ties between equal capture times.
std::unordered_set<base::Uuid> pick_shoot_type_sample(
    const std::optional<feature_flags::ShootTypeDetectionConfig>& config,
    const capabilities::Capabilities& capabilities, std::span<const data::Asset> assets);

// The sample positions in an ordered list of `count` items for a sample of `sample_size`.
std::vector<std::size_t> sample_positions(std::size_t count, std::size_t sample_size);

}  // namespace tavo::ml::shoot_type
