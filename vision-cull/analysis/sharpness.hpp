#pragma once

#include <optional>
#include <string>

#include "vision-cull/image.hpp"

namespace tavo::vision_cull {

inline constexpr int kSharpnessSampleMaxPixels = 256;
inline constexpr float kSharpFaceThreshold = 72.0f;

// Sharpness of a rectangle given in fractions of the image (origin top-left): 1 to 100 with
// one decimal, or 0 when it cannot be measured (a rectangle under 16 pixels on a side, or too
// few edges). The image is expected as flattened 8-bit RGB (see flatten_to_srgb8).
float measure_sharpness(const Image& image, double x, double y, double w, double h);

// Why a soft photo is soft: "" (no issue), "missed_focus", "camera_shake" or "soft".
std::string focus_issue_of(const Image& image, float sharpness);

// The 1 to 10 focus score of a sharpness, absent unless 0 < s < infinity.
std::optional<float> focus_score_of(float sharpness);

}  // namespace tavo::vision_cull
