#include "ml/lanczos3.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tavo::ml {
namespace {

constexpr float kRadius = 3.0f;

float sinc(float x) {
    if (x == 0.0f) return 1.0f;
    const float px = std::numbers::pi_v<float> * x;
    return std::sin(px) / px;
}

// The normalised weights of every output position along one axis. When shrinking, the
// kernel is stretched by the ratio so that every source sample contributes.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> offset;
    std::vector<float> weights;
};

Taps make_taps(std::uint32_t source_len, std::uint32_t dest_len) {
    Taps taps;
    taps.first.resize(dest_len);
    taps.count.resize(dest_len);
    taps.offset.resize(dest_len);
    const float ratio = static_cast<float>(source_len) / static_cast<float>(dest_len);
    const float scale = std::max(ratio, 1.0f);
    const float support = kRadius * scale;
    const float last = static_cast<float>(source_len);
    for (std::uint32_t i = 0; i < dest_len; ++i) {
        const float centre = (static_cast<float>(i) + 0.5f) * ratio;
        const float lo = std::clamp(std::floor(centre - support), 0.0f, last - 1.0f);
        const float hi = std::clamp(std::ceil(centre + support), lo + 1.0f, last);
        taps.first[i] = static_cast<std::uint32_t>(lo);
        taps.count[i] = static_cast<std::uint32_t>(hi - lo);
        taps.offset[i] = taps.weights.size();
        float sum = 0.0f;
        for (std::uint32_t j = taps.first[i]; j < taps.first[i] + taps.count[i]; ++j) {
            const float w = lanczos3((static_cast<float>(j) + 0.5f - centre) / scale);
            taps.weights.push_back(w);
            sum += w;
        }
        if (sum != 0.0f) {
            for (std::uint32_t k = 0; k < taps.count[i]; ++k)
                taps.weights[taps.offset[i] + k] /= sum;
        }
    }
    return taps;
}

std::uint8_t to_byte(float v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
}

}  // namespace

float lanczos3(float t) {
    if (std::fabs(t) >= kRadius) return 0.0f;
    return sinc(t) * sinc(t / kRadius);
}

base::Result<image::Rgb8Image> resize_lanczos3(const image::Rgb8Image& image, std::uint32_t width,
                                               std::uint32_t height) {
    image::Rgb8Image out;
    std::vector<float> between;
    TAVO_TRY_VOID(resize_lanczos3_into(image, width, height, out, between));
    return out;
}

base::Result<void> resize_lanczos3_into(const image::Rgb8Image& image, std::uint32_t width,
                                        std::uint32_t height, image::Rgb8Image& out,
                                        std::vector<float>& between) {
    const std::size_t src_w = image.width, src_h = image.height;
    if (image.pixels.size() < src_w * src_h * 3) {
        return base::Error::format("Source buffer of {} bytes is too small for a {}x{} image",
                                   image.pixels.size(), src_w, src_h);
    }
    if (width == 0 || height == 0) {
        out.width = width;
        out.height = height;
        out.pixels.clear();
        return {};
    }
    if (src_w == 0 || src_h == 0) {
        return base::Error::format("Cannot resize an empty {}x{} image to {}x{}", src_w, src_h,
                                   width, height);
    }
    out.width = width;
    out.height = height;
    // Every byte is written below: a handed-back buffer needs no clearing.
    out.pixels.resize(std::size_t{width} * height * 3);

    // Pass 1: heights, W x H -> W x h, in floats (Lanczos lobes overshoot; keep them).
    const Taps rows = make_taps(image.height, height);
    const std::size_t row_len = src_w * 3;
    between.assign(row_len * height, 0.0f);
    for (std::uint32_t y = 0; y < height; ++y) {
        float* dst = between.data() + y * row_len;
        for (std::uint32_t k = 0; k < rows.count[y]; ++k) {
            const float wt = rows.weights[rows.offset[y] + k];
            const std::uint8_t* src = image.pixels.data() + (rows.first[y] + k) * row_len;
            for (std::size_t i = 0; i < row_len; ++i) dst[i] += wt * static_cast<float>(src[i]);
        }
    }

    // Pass 2: widths, W x h -> w x h. Each output sums its taps in order; four outputs with
    // as many taps are summed side by side, so that their additions overlap instead of each
    // waiting for the one before, and every sum is still the same.
    const Taps cols = make_taps(image.width, width);
    for (std::uint32_t y = 0; y < height; ++y) {
        const float* src = between.data() + y * row_len;
        std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width * 3;
        const auto one = [&](std::uint32_t x) {
            float r = 0.0f, g = 0.0f, b = 0.0f;
            const float* wt = cols.weights.data() + cols.offset[x];
            const float* px = src + std::size_t{cols.first[x]} * 3;
            for (std::uint32_t k = 0; k < cols.count[x]; ++k, px += 3) {
                r += wt[k] * px[0];
                g += wt[k] * px[1];
                b += wt[k] * px[2];
            }
            dst[x * 3 + 0] = to_byte(r);
            dst[x * 3 + 1] = to_byte(g);
            dst[x * 3 + 2] = to_byte(b);
        };
        std::uint32_t x = 0;
        while (x < width) {
            const std::uint32_t n = cols.count[x];
            if (x + 4 > width || cols.count[x + 1] != n || cols.count[x + 2] != n ||
                cols.count[x + 3] != n) {
                one(x);
                ++x;
                continue;
            }
            float acc[4][3] = {};
            const float* wt[4];
            const float* px[4];
            for (std::uint32_t j = 0; j < 4; ++j) {
                wt[j] = cols.weights.data() + cols.offset[x + j];
                px[j] = src + std::size_t{cols.first[x + j]} * 3;
            }
            for (std::uint32_t k = 0; k < n; ++k) {
                for (std::uint32_t j = 0; j < 4; ++j) {
                    const float w = wt[j][k];
                    const float* p = px[j] + std::size_t{k} * 3;
                    acc[j][0] += w * p[0];
                    acc[j][1] += w * p[1];
                    acc[j][2] += w * p[2];
                }
            }
            for (std::uint32_t j = 0; j < 4; ++j) {
                dst[(x + j) * 3 + 0] = to_byte(acc[j][0]);
                dst[(x + j) * 3 + 1] = to_byte(acc[j][1]);
                dst[(x + j) * 3 + 2] = to_byte(acc[j][2]);
            }
            x += 4;
        }
    }
    return {};
}

}  // namespace tavo::ml
