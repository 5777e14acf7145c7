#include "ml/model_io.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>

#include "image/opencl.hpp"

namespace tavo::ml {
namespace {

// Maps a float to an integer whose order is the total order of floats: negative NaNs,
// -inf, negatives, -0, +0, positives, +inf, positive NaNs.
std::int32_t total_order_key(float x) {
    const auto bits = std::bit_cast<std::int32_t>(x);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace

void normalize_imagenet(std::span<float> rgb) {
    assert(rgb.size() % 3 == 0);
    float* p = rgb.data();
    const std::size_t pixels = rgb.size() / 3;
    for (std::size_t i = 0; i < pixels; ++i, p += 3) {
        p[0] = (p[0] - kImagenetMean[0]) / kImagenetStd[0];
        p[1] = (p[1] - kImagenetMean[1]) / kImagenetStd[1];
        p[2] = (p[2] - kImagenetMean[2]) / kImagenetStd[2];
    }
}

void normalize_imagenet(StridedView<float, 3> pixels) {
    assert(pixels.shape[2] == 3);
    if (pixels.is_contiguous()) {
        normalize_imagenet(std::span<float>(pixels.data, pixels.size()));
        return;
    }
    for_each_indexed(pixels, [](float& v, const std::array<std::size_t, 3>& index) {
        v = (v - kImagenetMean[index[2]]) / kImagenetStd[index[2]];
    });
}

std::optional<std::vector<float>> square_normalized_input(const image::Rgb8Image& image,
                                                          std::uint32_t side) {
    auto resized = image::opencl_resize_rgb8(image, side, side, image::ResizeFilter::CatmullRom);
    if (!resized.ok()) return std::nullopt;
    std::vector<float> out(resized->pixels.size());
    std::transform(resized->pixels.begin(), resized->pixels.end(), out.begin(),
                   [](std::uint8_t b) { return static_cast<float>(b) / 255.0f; });
    normalize_imagenet(std::span<float>(out));
    return out;
}

std::vector<float> to_channels_first(StridedView<const float, 3> hwc) {
    const std::size_t rows = hwc.shape[0];
    const std::size_t cols = hwc.shape[1];
    const std::size_t channels = hwc.shape[2];
    std::vector<float> out(hwc.size());
    float* dst = out.data();
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t r = 0; r < rows; ++r) {
            const float* src = hwc.data + static_cast<std::ptrdiff_t>(r) * hwc.strides[0] +
                               static_cast<std::ptrdiff_t>(c) * hwc.strides[2];
            for (std::size_t x = 0; x < cols; ++x) {
                *dst++ = src[static_cast<std::ptrdiff_t>(x) * hwc.strides[1]];
            }
        }
    }
    return out;
}

std::vector<float> to_channels_first(StridedView<const float, 4> nhwc) {
    std::vector<float> out;
    out.reserve(nhwc.size());
    for (std::size_t n = 0; n < nhwc.shape[0]; ++n) {
        const StridedView<const float, 3> image{
            nhwc.data + static_cast<std::ptrdiff_t>(n) * nhwc.strides[0],
            {nhwc.shape[1], nhwc.shape[2], nhwc.shape[3]},
            {nhwc.strides[1], nhwc.strides[2], nhwc.strides[3]}};
        const auto planes = to_channels_first(image);
        out.insert(out.end(), planes.begin(), planes.end());
    }
    return out;
}

float softmax_in_place(StridedView<float, 1> values) {
    const std::size_t n = values.shape[0];
    if (n == 0) return 0.0f;
    auto at = [&](std::size_t i) -> float& {
        return values.data[static_cast<std::ptrdiff_t>(i) * values.strides[0]];
    };
    float m = at(0);
    for (std::size_t i = 1; i < n; ++i) {
        if (total_order_key(at(i)) >= total_order_key(m)) m = at(i);
    }
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        at(i) = std::exp(at(i) - m);
        sum += at(i);
    }
    for (std::size_t i = 0; i < n; ++i) at(i) /= sum;
    return sum;
}

float softmax_in_place(std::span<float> values) {
    return softmax_in_place(StridedView<float, 1>::contiguous(values.data(), {values.size()}));
}

void subtract_plane_mean(StridedView<std::int16_t, 2> plane, std::int16_t k) {
    for_each_indexed(plane, [k](std::int16_t& v, const std::array<std::size_t, 2>&) {
        v = static_cast<std::int16_t>(static_cast<std::uint16_t>(v) -
                                      static_cast<std::uint16_t>(k));
    });
}

std::vector<float> copy_out(StridedView<const float, 1> values) {
    std::vector<float> out(values.shape[0]);
    if (values.is_contiguous()) {
        if (!out.empty()) std::memcpy(out.data(), values.data, out.size() * sizeof(float));
        return out;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = values.data[static_cast<std::ptrdiff_t>(i) * values.strides[0]];
    }
    return out;
}

}  // namespace tavo::ml
