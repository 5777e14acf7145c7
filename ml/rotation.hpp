#pragma once
// The levelling model: how far a photo's horizon is tilted, in whole degrees from -15 to
// +15, and whether the tilt is worth correcting. It sees the centred 256 x 256 window of
// the photo scaled to 256 pixels on its shorter side and answers one confidence per degree.

#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "image/rgb8_image.hpp"
#include "ml/onnx_model_slot.hpp"

namespace tavo::ml {

inline constexpr std::size_t kRotationBins = 31;

struct RotationPrediction {
    std::vector<float> confidences;  // softmax, bin i = tilt of i - 15 degrees
    float angle = 0;                 // the tilt to apply, at most two decimals
    float bin_angle = 0;             // the top bin's whole-degree tilt
    float top_confidence = 0;
    bool apply = false;
    bool operator==(const RotationPrediction&) const = default;
};

// The size the photo is scaled to: 256 on its shorter side, the other side truncated.
std::pair<std::uint32_t, std::uint32_t> rotation_scaled_size(std::uint32_t width,
                                                             std::uint32_t height);

// [1, 3, 256, 256] input of the model, normalised with the image statistics.
base::Result<std::vector<float>> rotation_input(const image::Rgb8Image& image);

// Decodes the 31 softmax confidences: the top bin (the lower bin among equals) and, when
// its confidence is between 0.28 and 0.4, a refinement toward its stronger neighbour.
base::Result<RotationPrediction> decode_rotation(std::vector<float> confidences);

// Prepares the photo, runs the model through the slot's timed lock and decodes.
base::Result<RotationPrediction> run_rotation(OnnxModelSlot& slot, const image::Rgb8Image& image);

}  // namespace tavo::ml
