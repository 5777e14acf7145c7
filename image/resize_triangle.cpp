#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "base/log.hpp"
#include "image/resize.hpp"

namespace tavo::image {
namespace {

// The taps of every output position along one axis, weights already normalised.
struct AxisTaps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> offset;
    std::vector<float> weights;
};

AxisTaps axis_taps(std::uint32_t source_len, std::uint32_t dest_len) {
    AxisTaps taps;
    taps.first.resize(dest_len);
    taps.count.resize(dest_len);
    taps.offset.resize(dest_len);
    const float ratio = static_cast<float>(source_len) / static_cast<float>(dest_len);
    const float support = std::max(ratio, 1.0F);
    const auto n = static_cast<float>(source_len);
    for (std::uint32_t i = 0; i < dest_len; ++i) {
        const float centre = ratio * (static_cast<float>(i) + 0.5F);
        const float a = std::max(std::floor(centre - support + 0.5F), 0.0F);
        const float b = std::min(std::floor(centre + support + 0.5F), n);
        const auto first = static_cast<std::uint32_t>(a);
        const std::uint32_t end = b > a ? static_cast<std::uint32_t>(b) : first;
        taps.first[i] = first;
        taps.count[i] = end - first;
        taps.offset[i] = taps.weights.size();
        float sum = 0.0F;
        for (std::uint32_t j = first; j < end; ++j) {
            const float t = (static_cast<float>(j) + 0.5F - centre) / support;
            const float w = std::max(1.0F - std::fabs(t), 0.0F);
            taps.weights.push_back(w);
            sum += w;
        }
        if (sum > 0.0F) {
            for (std::uint32_t k = 0; k < taps.count[i]; ++k)
                taps.weights[taps.offset[i] + k] /= sum;
        }
    }
    return taps;
}

std::uint8_t triangle_to_byte(float v) {
    if (!(v > 0.0F)) return 0;  // below 0, and NaN
    if (v > 255.0F) return 255;
    return static_cast<std::uint8_t>(std::min(std::floor(v + 0.5F), 255.0F));
}

}  // namespace

base::Result<Rgb8Image> resize_triangle_rounded_passes(const Rgb8Image& image, std::uint32_t width,
                                                       std::uint32_t height) {
    base::log::Span span("resize_triangle_rounded_passes");
    constexpr std::size_t kChannels = 3;
    const std::size_t src_w = image.width;
    const std::size_t src_h = image.height;
    if (image.pixels.size() < src_w * src_h * kChannels) {
        return base::Error::format("Source buffer of {} bytes is too small for a {}x{} image",
                                   image.pixels.size(), src_w, src_h);
    }
    Rgb8Image out{width, height,
                  std::vector<std::uint8_t>(std::size_t{width} * height * kChannels)};
    if (width == 0 || height == 0) return out;
    if (src_w == 0 || src_h == 0) {
        return base::Error::format("Cannot resize an empty {}x{} image to {}x{}", src_w, src_h,
                                   width, height);
    }

    // Horizontal: every source row becomes `width` pixels.
    const AxisTaps cols = axis_taps(image.width, width);
    const std::size_t mid_row = std::size_t{width} * kChannels;
    std::vector<std::uint8_t> mid(mid_row * src_h);
    for (std::size_t y = 0; y < src_h; ++y) {
        const std::uint8_t* src = image.pixels.data() + y * src_w * kChannels;
        std::uint8_t* dst = mid.data() + y * mid_row;
        for (std::uint32_t x = 0; x < width; ++x) {
            float acc[kChannels] = {0.0F, 0.0F, 0.0F};
            const float* w = cols.weights.data() + cols.offset[x];
            const std::uint8_t* px = src + std::size_t{cols.first[x]} * kChannels;
            for (std::uint32_t k = 0; k < cols.count[x]; ++k, px += kChannels) {
                for (std::size_t c = 0; c < kChannels; ++c)
                    acc[c] += w[k] * static_cast<float>(px[c]);
            }
            for (std::size_t c = 0; c < kChannels; ++c)
                dst[x * kChannels + c] = triangle_to_byte(acc[c]);
        }
    }

    // Vertical: every output row from the rounded rows above.
    const AxisTaps rows = axis_taps(image.height, height);
    std::vector<float> acc(mid_row);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0F);
        for (std::uint32_t k = 0; k < rows.count[y]; ++k) {
            const float w = rows.weights[rows.offset[y] + k];
            const std::uint8_t* src = mid.data() + std::size_t{rows.first[y] + k} * mid_row;
            for (std::size_t i = 0; i < mid_row; ++i) acc[i] += w * static_cast<float>(src[i]);
        }
        std::uint8_t* dst = out.pixels.data() + std::size_t{y} * mid_row;
        for (std::size_t i = 0; i < mid_row; ++i) dst[i] = triangle_to_byte(acc[i]);
    }
    return out;
}

}  // namespace tavo::image
