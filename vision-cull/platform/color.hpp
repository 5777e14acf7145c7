#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tavo::vision_cull {

// Converts 8-bit RGB pixels tagged with an ICC profile to sRGB (Little CMS, perceptual
// intent). A profile that cannot be read, or one that is not RGB, leaves the pixels as they
// are: the platform then treats them as sRGB too.
cv::Mat convert_rgb8_to_srgb(const cv::Mat& rgb, const std::vector<std::uint8_t>& icc);

// The output colour spaces of an export, as ICC profiles built in code.
enum class OutputProfile { Srgb, DisplayP3, AdobeRgb1998, ProPhotoRgb };

// The ICC profile bytes of the colour space; empty when Little CMS cannot build it.
std::vector<std::uint8_t> output_profile_bytes(OutputProfile profile);

// Converts RGB or RGBA pixels (8-bit, 16-bit or float components; alpha composited over
// black) from the colour space of `source_icc` (empty: sRGB) to the colour space of
// `target_icc`, giving RGB pixels with `depth` (CV_8U or CV_16U) components. Relative
// colorimetric intent. Empty when a profile cannot be read or the transform cannot be made.
cv::Mat convert_to_profile(const cv::Mat& pixels, const std::vector<std::uint8_t>& source_icc,
                           const std::vector<std::uint8_t>& target_icc, int depth);

}  // namespace tavo::vision_cull
