#pragma once
// Turning images upright from their EXIF orientation, and the JPEG re-encoding bodies
// built on it (run on blocking workers).

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "image/rgb8_image.hpp"

namespace tavo::image {

// Applies EXIF orientation 1..8 (any other value leaves the image as it is). Orientations
// 5 to 8 swap width and height. Never fails; a buffer shorter than the size says is
// treated as zero-filled rather than read past its end.
Rgb8Image correct_rotation(Rgb8Image image, int orientation);

// Orientation 1 returns the bytes unchanged (valid JPEG or not); otherwise decodes at
// full size, turns upright and encodes at quality 83 without the ICC profile.
base::Result<std::vector<std::uint8_t>> rotate_jpeg_blocking(std::vector<std::uint8_t> jpeg,
                                                             int orientation);

// Decodes at 1/scale_denom, turns upright (orientation 0 meaning none) and encodes at
// `quality` (0..99) without the ICC profile.
base::Result<std::vector<std::uint8_t>> scale_rotate_jpeg_blocking(
    const std::vector<std::uint8_t>& jpeg, int orientation, std::uint32_t scale_denom,
    std::uint8_t quality);

}  // namespace tavo::image
