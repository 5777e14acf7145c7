#pragma once
// Resampling of RGB images with a Lanczos filter of radius 3, the filter the
// foreground-segmentation model was trained with. Two separable passes kept in floats;
// only the final value is rounded to 8 bits.

#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.hpp"
#include "image/rgb8_image.hpp"

namespace tavo::ml {

// The Lanczos3 kernel: sinc(t) * sinc(t / 3) for |t| < 3, else 0.
float lanczos3(float t);

// Resamples to exactly width x height; the aspect ratio is not kept. Fails when the
// source buffer is shorter than its size requires or an empty source would have to be
// enlarged.
base::Result<image::Rgb8Image> resize_lanczos3(const image::Rgb8Image& image, std::uint32_t width,
                                               std::uint32_t height);

// As resize_lanczos3, into `out`, with `between` holding one row between the passes: a caller
// resampling photo after photo hands the same two back, and their memory serves every photo.
base::Result<void> resize_lanczos3_into(const image::Rgb8Image& image, std::uint32_t width,
                                        std::uint32_t height, image::Rgb8Image& out,
                                        std::vector<float>& between);

// As resize_lanczos3_into, each output row handed to `take` (its index and its width x 3
// bytes, valid during the call) as soon as it is made, instead of the whole image kept: `row`
// holds them, a few rows at a time.
base::Result<void> resize_lanczos3_rows(
    const image::Rgb8Image& image, std::uint32_t width, std::uint32_t height,
    std::vector<float>& between, std::vector<std::uint8_t>& row,
    const std::function<void(std::uint32_t, const std::uint8_t*)>& take);

}  // namespace tavo::ml
