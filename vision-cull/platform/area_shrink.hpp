#pragma once

#include <opencv2/core/mat.hpp>

namespace tavo::vision_cull {

// 8-bit RGB pixels shrunk to width x height by pixel area, the same bytes as OpenCV's
// cv::resize with INTER_AREA gives, worked out band by band side by side and eight pixels
// at a time where the processor has the instructions. Only for a shrink in both directions
// by a factor that is not a whole number in both (OpenCV averages whole blocks otherwise);
// returns an empty matrix for anything else, which the caller then resizes itself.
cv::Mat shrink_by_area(const cv::Mat& rgb8, int width, int height);

}  // namespace tavo::vision_cull
