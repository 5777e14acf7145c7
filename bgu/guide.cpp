/*
 * Brings the part of a guide image covered by a fractional-sized frame to a requested whole-pixel
 * size, by weighted averaging along each axis separately. The frame is checked against the image
 * first, since the weight tables rely on a non-empty source. The weights for rows and columns are
 * then computed once, and each output row blends source rows into a float buffer before that
 * buffer is blended across. Rounding to bytes happens only at the end, so the two passes do not
 * add up rounding errors.
 */
#include "bgu/guide.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavo::bgu {
namespace {

// The source taps of every output position along one axis, `stride` slots each.
struct AxisTaps {
    // Output i owns the slots from i * stride; those past count[i] stay zero and are not read.
    std::size_t stride = 0;
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<float> weights;
};

// Weights form a triangle around the output pixel's centre. Extent 8 to 4 pixels gives ratio and
// support 2; output 1 centres on 2.5, takes source pixels 1 to 4 and weighs them 0.125, 0.375,
// 0.375, 0.125.
AxisTaps axis_taps(std::uint32_t source_len, double extent, std::uint32_t out_len) {
    const double ratio = extent / out_len;
    // When enlarging, a support below one could miss every source pixel; at one it blends the two
    // neighbours linearly.
    const double support = std::max(ratio, 1.0);
    AxisTaps taps;
    taps.stride = static_cast<std::size_t>(std::ceil(2 * support)) + 1;
    taps.first.resize(out_len);
    taps.count.resize(out_len);
    taps.weights.assign(taps.stride * out_len, 0.0f);
    const auto last = static_cast<double>(source_len - 1);
    for (std::uint32_t i = 0; i < out_len; ++i) {
        // In source pixel-centre coordinates: source pixel j is centred on j.
        const double centre = (i + 0.5) * ratio - 0.5;
        // Both ends are held inside the image and hi is never below lo, so count is at least one.
        const double lo = std::clamp(std::ceil(centre - support), 0.0, last);
        const double hi = std::clamp(std::floor(centre + support), lo, last);
        const auto first = static_cast<std::uint32_t>(lo);
        const auto count = std::min<std::uint32_t>(static_cast<std::uint32_t>(hi - lo) + 1,
                                                   static_cast<std::uint32_t>(taps.stride));
        float* w = &taps.weights[i * taps.stride];
        double sum = 0;
        for (std::uint32_t k = 0; k < count; ++k) {
            const double t = std::abs((first + k) - centre) / support;
            w[k] = static_cast<float>(std::max(0.0, 1.0 - t));
            sum += w[k];
        }
        // Dividing by the sum keeps a flat colour flat where the image border cuts the triangle.
        if (sum > 0) {
            for (std::uint32_t k = 0; k < count; ++k) w[k] = static_cast<float>(w[k] / sum);
        } else {
            // The centre lies past the image's last pixel: that pixel alone.
            w[0] = 1.0f;
        }
        taps.first[i] = first;
        taps.count[i] = count;
    }
    return taps;
}

std::uint8_t guide_to_byte(float v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
}

}  // namespace

// The last pixel may be partly covered: an extent of 750.2 fits 751 pixels, but neither 750 nor
// 752. Zero is refused here, although apply takes it as the whole guide.
bool frame_fits(const GuideFrame& frame, const image::Rgb8Image& img) {
    const auto fits = [](double extent, std::uint32_t pixels) {
        return std::isfinite(extent) && extent > 0 && extent <= pixels && extent > pixels - 1.0;
    };
    return fits(frame.width, img.width) && fits(frame.height, img.height);
}

base::Result<image::Rgb8Image> resample_frame(const image::Rgb8Image& img, const GuideFrame& frame,
                                              std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0)
        return base::Error::format("Cannot resample a guide to an empty {}x{} image", width,
                                   height);
    // This also rejects an empty image, for which source_len - 1 in axis_taps would wrap around.
    if (!frame_fits(frame, img)) {
        return base::Error::format("A frame of {}x{} does not fit a {}x{} guide", frame.width,
                                   frame.height, img.width, img.height);
    }
    const std::size_t src_row = std::size_t{img.width} * 3;
    if (img.pixels.size() < src_row * img.height)
        return base::Error("The guide's pixel buffer is shorter than its size requires");

    // Each output row: its source rows weighed into one row of floats (whole rows, in
    // memory order), then that row brought to the output's width. One row is held at a
    // time: a 24 MP guide needs 72 kB, not a band of the guide.
    const AxisTaps rows = axis_taps(img.height, frame.height, height);
    const AxisTaps cols = axis_taps(img.width, frame.width, width);
    std::vector<float> row(src_row);
    image::Rgb8Image out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    for (std::uint32_t y = 0; y < height; ++y) {
        // The buffer is reused and added to, so the previous row must be cleared.
        std::fill(row.begin(), row.end(), 0.0f);
        const float* wy = &rows.weights[y * rows.stride];
        for (std::uint32_t k = 0; k < rows.count[y]; ++k) {
            const std::uint8_t* src = &img.pixels[(rows.first[y] + k) * src_row];
            const float wk = wy[k];
            for (std::size_t i = 0; i < src_row; ++i) row[i] += wk * static_cast<float>(src[i]);
        }
        std::uint8_t* dst = &out.pixels[std::size_t{y} * width * 3];
        for (std::uint32_t x = 0; x < width; ++x, dst += 3) {
            const float* w = &cols.weights[x * cols.stride];
            const float* px = row.data() + std::size_t{cols.first[x]} * 3;
            float r = 0, g = 0, b = 0;
            for (std::uint32_t k = 0; k < cols.count[x]; ++k, px += 3) {
                r += w[k] * px[0];
                g += w[k] * px[1];
                b += w[k] * px[2];
            }
            dst[0] = guide_to_byte(r);
            dst[1] = guide_to_byte(g);
            dst[2] = guide_to_byte(b);
        }
    }
    return out;
}

}  // namespace tavo::bgu
