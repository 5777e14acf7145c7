/*
 * Spreads a sample over a shoot by ordering the assets along capture time and taking evenly spaced
 * places in that order. The asset picker sorts pointers, passes only the list's length to the
 * position helper, and turns the indexes it gets back into identifiers. Nothing is kept between
 * calls.
 */
#include "ml/shoot_type/sample.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "feature-flags/settings.hpp"

namespace tavo::ml::shoot_type {

std::vector<std::size_t> sample_positions(std::size_t count, std::size_t sample_size) {
    std::vector<std::size_t> positions;
    if (count == 0 || sample_size == 0) return positions;
    if (sample_size >= count) {
        positions.resize(count);
        std::iota(positions.begin(), positions.end(), std::size_t{0});
        return positions;
    }
    // With one sample `steps` below would be 0 and the division 0/0, so this case returns early.
    if (sample_size == 1) return {0};
    const double last = static_cast<double>(count - 1);
    const double steps = static_cast<double>(sample_size - 1);
    // For 6 items and a sample of 4, `last` is 5 and `steps` is 3: 0, 1.67, 3.33 and 5 round to 0,
    // 2, 3 and 5.
    for (std::size_t j = 0; j < sample_size; ++j) {
        // std::round rounds halves away from zero.
        const double exact = std::round(last * static_cast<double>(j) / steps);
        const auto position = std::min(static_cast<std::size_t>(exact), count - 1);
        if (!positions.empty() && positions.back() == position) continue;
        positions.push_back(position);
    }
    return positions;
}

std::unordered_set<base::Uuid> pick_shoot_type_sample(
    const std::optional<feature_flags::ShootTypeDetectionConfig>& config,
    const capabilities::Capabilities& capabilities, std::span<const data::Asset> assets) {
    std::unordered_set<base::Uuid> sample;
    if (!config || !capabilities.has(capabilities::capability::kShootType)) return sample;
    const std::uint64_t size =
        config->sample_size.value_or(feature_flags::kDefaultShootTypeSampleSize);
    if (assets.empty() || size == 0) return sample;

    // Dated photos first, by whole seconds of capture time; undated ones last.
    std::vector<const data::Asset*> ordered;
    ordered.reserve(assets.size());
    for (const auto& asset : assets) ordered.push_back(&asset);
    // Shots within the same second tie, and so do two undated ones; the stable sort keeps ties in
    // the caller's order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const data::Asset* a, const data::Asset* b) {
                         if (!a->capture_time || !b->capture_time)
                             return a->capture_time.has_value() && !b->capture_time.has_value();
                         return base::to_unix_seconds(*a->capture_time) <
                                base::to_unix_seconds(*b->capture_time);
                     });
    // The minimum is taken in 64 bits, so narrowing to `size_t` cannot cut off a huge configured
    // size.
    const auto capped = static_cast<std::size_t>(std::min<std::uint64_t>(size, assets.size()));
    for (const std::size_t position : sample_positions(ordered.size(), capped))
        sample.insert(ordered[position]->id);
    return sample;
}

}  // namespace tavo::ml::shoot_type
