#include <algorithm>
#include <cmath>
#include <vector>

#include "base/log.hpp"
#include "image/resize.hpp"
#include "presize/kernel_math.hpp"

namespace tavo::image {
namespace {

// The normalised weights of every output position along one axis.
struct Taps {
    std::vector<std::uint32_t> first;  // per output position: first source index
    std::vector<std::uint32_t> count;  // per output position: number of taps
    std::vector<std::size_t> offset;   // per output position: start in `weights`
    std::vector<float> weights;
};

Taps make_taps(std::uint32_t source_len, std::uint32_t dest_len, presize::Filter filter) {
    Taps taps;
    taps.first.resize(dest_len);
    taps.count.resize(dest_len);
    taps.offset.resize(dest_len);
    const presize::PassScale scale = presize::pass_scale(source_len, dest_len, filter);
    for (std::uint32_t y = 0; y < dest_len; ++y) {
        const presize::Window w = presize::window_for(y, source_len, scale);
        taps.first[y] = w.top;
        taps.count[y] = w.bottom - w.top;
        taps.offset[y] = taps.weights.size();
        float sum = 0.0f;
        for (std::uint32_t i = w.top; i < w.bottom; ++i) {
            const float wt = presize::weight(filter, i, w.centre, scale);
            taps.weights.push_back(wt);
            sum += wt;
        }
        if (sum != 0.0f) {
            for (std::uint32_t k = 0; k < taps.count[y]; ++k)
                taps.weights[taps.offset[y] + k] /= sum;
        }
    }
    return taps;
}

std::uint8_t to_byte(float v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
}

}  // namespace

base::Result<Rgb8Image> resize_cpu(const Rgb8Image& image, std::uint32_t width,
                                   std::uint32_t height, ResizeFilter filter) {
    base::log::Span span("resize_cpu");
    const std::size_t src_w = image.width, src_h = image.height;
    if (image.pixels.size() < src_w * src_h * 3) {
        return base::Error::format("Source buffer of {} bytes is too small for a {}x{} image",
                                   image.pixels.size(), src_w, src_h);
    }
    Rgb8Image out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3, 0)};
    if (width == 0 || height == 0) return out;
    if (src_w == 0 || src_h == 0) {
        return base::Error::format("Cannot resize an empty {}x{} image to {}x{}", src_w, src_h,
                                   width, height);
    }
    const presize::Filter f = filter == ResizeFilter::CatmullRom ? presize::Filter::CatmullRom
                                                                 : presize::Filter::Triangle;

    // Pass 1: heights, W x H -> W x h, kept in floats so that only the final value rounds.
    const Taps rows = make_taps(image.height, height, f);
    const std::size_t row_len = src_w * 3;
    std::vector<float> mid(row_len * height, 0.0f);
    for (std::uint32_t y = 0; y < height; ++y) {
        float* dst = mid.data() + y * row_len;
        for (std::uint32_t k = 0; k < rows.count[y]; ++k) {
            const float wt = rows.weights[rows.offset[y] + k];
            const std::uint8_t* src = image.pixels.data() + (rows.first[y] + k) * row_len;
            for (std::size_t i = 0; i < row_len; ++i) dst[i] += wt * static_cast<float>(src[i]);
        }
        // Catmull-Rom overshoots at edges; an 8-bit intermediate could not hold that.
        for (std::size_t i = 0; i < row_len; ++i) dst[i] = std::clamp(dst[i], 0.0f, 255.0f);
    }

    // Pass 2: widths, W x h -> w x h.
    const Taps cols = make_taps(image.width, width, f);
    for (std::uint32_t y = 0; y < height; ++y) {
        const float* src = mid.data() + y * row_len;
        std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width * 3;
        for (std::uint32_t x = 0; x < width; ++x) {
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
        }
    }
    return out;
}

}  // namespace tavo::image
