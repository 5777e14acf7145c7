#pragma once
// Resampling of RGB images on the CPU with separable filters.

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "image/rgb8_image.hpp"

namespace tavo::image {

enum class ResizeFilter : std::uint32_t { Triangle = 1, CatmullRom = 2 };

// Resamples to exactly width x height with two separable passes (bilinear/triangle or
// Catmull-Rom), rounding to the nearest 8-bit value. Fails when the source buffer is
// shorter than its size requires or an empty source would have to be enlarged.
base::Result<Rgb8Image> resize_cpu(const Rgb8Image& image, std::uint32_t width,
                                   std::uint32_t height, ResizeFilter filter);

// The same for a one-channel (luma) image of src_width x src_height bytes.
base::Result<std::vector<std::uint8_t>> resize_gray_cpu(const std::vector<std::uint8_t>& luma,
                                                        std::uint32_t src_width,
                                                        std::uint32_t src_height,
                                                        std::uint32_t width, std::uint32_t height,
                                                        ResizeFilter filter);

}  // namespace tavo::image
