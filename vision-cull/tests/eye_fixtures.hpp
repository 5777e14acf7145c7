#pragma once

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "vision-cull/platform/face_detector.hpp"

namespace tavo::vision_cull::testing {

// How open the eyes of a fixture face are.
enum class EyeTruth { Open, Narrowed, Closed };
const char* eye_truth_name(EyeTruth truth);

// An eye's outline in pixels, in the landmark order corner, upper lid, upper lid, corner,
// lower lid, lower lid.
using EyeOutline = std::vector<cv::Point2d>;

// The two eye outlines of a face observation with landmarks, in pixels of an image of the
// given size.
std::vector<EyeOutline> eye_outlines_px(const FaceObservation& face, int width, int height);

// Paints the eyes of a picture (8-bit RGB) narrowed or shut, as a retoucher would: the lid
// skin is filled in from around the eye, a closed eye keeps a dark lash line along the
// lid seam and a narrowed one keeps the middle `keep` of its opening with the upper lashes
// drawn over its edge. `lash_darkness` is the share of the skin's brightness taken away on
// the lash line (0 to 1). An open truth leaves the picture as it is.
cv::Mat paint_eyes(const cv::Mat& rgb8, const std::vector<EyeOutline>& eyes, EyeTruth truth,
                   double keep, double lash_darkness);

}  // namespace tavo::vision_cull::testing
