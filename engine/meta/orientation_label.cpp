/*
 * Compares the stored pixel sides, exchanged when the rotation code exceeds 4, to name a photo's
 * upright shape.
 */
#include "engine/meta/orientation_label.hpp"

namespace tavo::engine::meta {

std::optional<std::string_view> orientation_label(const data::Metadata& metadata) {
    if (!metadata.width || !metadata.height || *metadata.width == 0 || *metadata.height == 0)
        return std::nullopt;
    const std::uint32_t width = *metadata.width;
    const std::uint32_t height = *metadata.height;
    const bool transposed = metadata.rotation && metadata.rotation->code() > 4;
    // A 6000x4000 photo with code 6 gives 4000 < 6000, hence portrait.
    const bool portrait = transposed ? height < width : width < height;
    return portrait ? kPortrait : kLandscape;
}

}  // namespace tavo::engine::meta
