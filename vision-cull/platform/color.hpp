#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tavo::vision_cull {

// Converts 8-bit RGB pixels tagged with an ICC profile to sRGB (Little CMS, perceptual
// intent). A profile that cannot be read, or one that is not RGB, leaves the pixels as they
// are: the platform then treats them as sRGB too.
cv::Mat convert_rgb8_to_srgb(const cv::Mat& rgb, const std::vector<std::uint8_t>& icc);

}  // namespace tavo::vision_cull
