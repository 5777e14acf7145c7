/*
 * Turns the pose model's two logit arrays into keypoints in photo coordinates, with
 * decode_simcc_keypoints driving the helpers. It checks both arrays first, because the row helper
 * indexes shapes and strides without checks of its own. Each keypoint then takes one row per axis,
 * whose peak gives the position and score and whose spread gives the entropy. An error in one row
 * ends the whole call, so no partial list is returned.
 */
#include "ml/simcc_keypoints.hpp"

#include <cmath>
#include <span>

#include "base/log.hpp"

namespace tavo::ml::pose_estimation {
namespace {

struct ArgMax {
    std::size_t index = 0;
    float value = 0.0f;
};

// The last of equal maxima wins: a later value equal to the best replaces it.
ArgMax arg_max(std::span<const float> row) {
    ArgMax best;
    // An empty row reports index 0 and value 0, so two empty rows average to 0 and the keypoint
    // comes out as not detected.
    if (row.empty()) return best;
    best.value = row[0];
    for (std::size_t i = 1; i < row.size(); ++i) {
        if (row[i] >= best.value) {
            best.index = i;
            best.value = row[i];
        }
    }
    return best;
}

// Entropy of the softmax of the row, computed around its maximum for stability.
float row_entropy(std::span<const float> row, float max) {
    // An infinite or NaN peak would make every difference below meaningless, so the entropy is 0.
    if (!std::isfinite(max)) return 0.0f;
    double s = 0.0, t = 0.0;
    for (float v : row) {
        // The peak itself contributes exp(0) = 1, so large logits cannot overflow. Two equal
        // logits give s = 2 and t = 0, an entropy of log 2, about 0.693.
        const double d = static_cast<double>(v) - max;
        const double e = std::exp(d);
        s += e;
        t += d * e;
    }
    if (!(s > 0.0)) return 0.0f;
    return static_cast<float>(std::log(s) - t / s);
}

// The row (0, k, .) of a rank-3 array, when it is contiguous.
base::Result<std::span<const float>> row_of(const FloatArrayView& a, std::size_t k,
                                            const char* name) {
    const std::size_t n = a.shape[2];
    // The stride of a row with fewer than two elements is never stepped over, so it may hold
    // anything.
    if (n >= 2 && a.strides[2] != 1) return base::Error::format("{} row not contiguous", name);
    return std::span<const float>(a.data + static_cast<std::ptrdiff_t>(k) * a.strides[1], n);
}

base::Result<void> check_rank(const FloatArrayView& a, const char* name) {
    // Comes first so that later reads of strides by a shape's axis stay in bounds.
    if (a.shape.size() != a.strides.size()) {
        return base::Error::format("{} has {} extents but {} strides", name, a.shape.size(),
                                   a.strides.size());
    }
    if (a.shape.size() != 3) {
        return base::Error::format("{} must have three dimensions, got {}", name, a.shape.size());
    }
    if (a.shape[0] < 1) return base::Error::format("{} has an empty batch", name);
    return {};
}

}  // namespace

FloatArrayView FloatArrayView::contiguous(const float* data, std::vector<std::size_t> shape) {
    FloatArrayView v{data, std::move(shape), {}};
    v.strides.resize(v.shape.size());
    std::ptrdiff_t step = 1;
    // Walks from the last axis to the first: shape (1, 2, 4) gives strides (8, 4, 1).
    for (std::size_t axis = v.shape.size(); axis-- > 0;) {
        v.strides[axis] = step;
        step *= static_cast<std::ptrdiff_t>(v.shape[axis]);
    }
    return v;
}

base::Result<std::vector<Keypoint>> decode_simcc_keypoints(const FloatArrayView& simcc_x,
                                                           const FloatArrayView& simcc_y,
                                                           const KeypointBox& box) {
    base::log::Span span("decode_simcc_keypoints");
    if (simcc_x.shape.size() < 2) return base::Error("simcc_x missing keypoint dimension");
    TAVO_TRY_VOID(check_rank(simcc_x, "simcc_x"));
    TAVO_TRY_VOID(check_rank(simcc_y, "simcc_y"));
    if (simcc_y.shape[0] != simcc_x.shape[0] || simcc_y.shape[1] != simcc_x.shape[1]) {
        return base::Error::format("simcc_y shape ({}, {}, _) doesn't match simcc_x ({}, {}, _)",
                                   simcc_y.shape[0], simcc_y.shape[1], simcc_x.shape[0],
                                   simcc_x.shape[1]);
    }
    const std::size_t keypoints = simcc_x.shape[1];
    std::vector<Keypoint> out;
    out.reserve(keypoints);
    for (std::size_t k = 0; k < keypoints; ++k) {
        TAVO_TRY(auto row_x, row_of(simcc_x, k, "simcc_x"));
        TAVO_TRY(auto row_y, row_of(simcc_y, k, "simcc_y"));
        const ArgMax mx = arg_max(row_x);
        const ArgMax my = arg_max(row_y);
        // Two bins make one input pixel: bin 288 is x = 144, the middle of the 288 wide input,
        // which maps to box.cx.
        const float lx = static_cast<float>(mx.index) * 0.5f;
        const float ly = static_cast<float>(my.index) * 0.5f;
        const float e = (mx.value + my.value) * 0.5f;
        // The mean of the raw peaks decides detection. A rejected keypoint keeps that zero or
        // negative mean as its score, while a positive mean gives a sigmoid of at least 0.5.
        if (e <= 0.0f) {
            out.push_back({-1.0f, -1.0f, e, 0.0f});
            continue;
        }
        Keypoint kp;
        kp.x = box.cx + (lx / kInputWidth) * box.width - box.width / 2.0f;
        kp.y = box.cy + (ly / kInputHeight) * box.height - box.height / 2.0f;
        kp.score = 1.0f / (1.0f + std::exp(-e));
        const float ex = row_entropy(row_x, mx.value);
        const float ey = row_entropy(row_y, my.value);
        // A logit of -inf makes a row's entropy NaN (-inf times 0); the other axis then decides,
        // or 0 if both are NaN.
        kp.entropy = std::isnan(ex) ? (std::isnan(ey) ? 0.0f : ey)
                                    : (std::isnan(ey) ? ex : std::max(ex, ey));
        out.push_back(kp);
    }
    return out;
}

}  // namespace tavo::ml::pose_estimation
