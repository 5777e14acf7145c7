#pragma once
// Decoding of the pose model's outputs: for each body keypoint one row of logits over
// horizontal positions and one over vertical positions, at twice the model's input
// resolution (288 x 384, width x height). Each keypoint becomes a position in the photo,
// a score and the entropy of the model's belief. The routine never runs a model.

#include <cstddef>
#include <vector>

#include "base/error.hpp"

namespace tavo::ml::pose_estimation {

inline constexpr float kInputWidth = 288.0f;
inline constexpr float kInputHeight = 384.0f;

// A float array of any rank over memory the caller owns; strides in elements.
struct FloatArrayView {
    const float* data = nullptr;
    std::vector<std::size_t> shape;
    std::vector<std::ptrdiff_t> strides;

    // A row-major contiguous view of `shape` at `data`.
    static FloatArrayView contiguous(const float* data, std::vector<std::size_t> shape);
};

// The region of the photo that was fed to the model, in photo pixels.
struct KeypointBox {
    float cx = 0.0f;
    float cy = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
};

struct Keypoint {
    float x = -1.0f;  // photo pixels; -1, -1 when not detected
    float y = -1.0f;
    float score = 0.0f;
    float entropy = 0.0f;
};

// One keypoint per row of `simcc_x` (1, K, Wx) and `simcc_y` (1, K, Wy), in row order.
// Rows are read in place and must be contiguous.
base::Result<std::vector<Keypoint>> decode_simcc_keypoints(const FloatArrayView& simcc_x,
                                                           const FloatArrayView& simcc_y,
                                                           const KeypointBox& box);

}  // namespace tavo::ml::pose_estimation
