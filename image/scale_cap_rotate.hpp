#pragma once
// A bounded, upright JPEG from a photo's JPEG, as uploads send it: decoded at a reduced
// library scale, its longer side capped, turned upright from its EXIF orientation and
// encoded again. Blocking; meant for the blocking pool.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace tavo::image {

// The upload's choice of `denom` is scale_factor_for(width, height, cap).
// Decodes at 1/`denom`, scales down (bilinear) so that the longer side is at most `cap`
// (each side rounded, never below 1 pixel), turns upright from `orientation` (0 meaning
// none) and encodes at `quality`. Errors: "Failed to DCT-scale JPEG", "Failed to wrap
// decoded JPEG as RgbImage", the resize's, "Failed to encode JPEG in scale_cap_rotate".
base::Result<std::vector<std::uint8_t>> scale_cap_rotate(std::span<const std::uint8_t> jpeg,
                                                         std::uint32_t denom, std::uint32_t cap,
                                                         int orientation, std::uint8_t quality);

}  // namespace tavo::image
