#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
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

// The same weights with every output position given `span` of them, the widest window's
// count, the missing ones zero at the end. A zero weight adds an exact zero to a sum of
// products of finite samples, so the sums are unchanged, and a loop of one trip count per
// position is one the processor predicts.
struct EvenTaps {
    std::uint32_t span = 0;
    std::vector<std::uint32_t> first;
    std::vector<float> weights;  // span per output position
};

EvenTaps even_taps(const Taps& taps) {
    EvenTaps even;
    for (const std::uint32_t n : taps.count) even.span = std::max(even.span, n);
    even.first = taps.first;
    even.weights.assign(taps.first.size() * even.span, 0.0f);
    for (std::size_t x = 0; x < taps.first.size(); ++x) {
        std::copy_n(taps.weights.begin() + static_cast<std::ptrdiff_t>(taps.offset[x]),
                    taps.count[x],
                    even.weights.begin() + static_cast<std::ptrdiff_t>(x * even.span));
    }
    return even;
}

// Four floats added and multiplied lane by lane, each lane exactly as a lone float would be.
using Lanes = float __attribute__((vector_size(16)));

std::uint8_t to_byte(float v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
}

// Two separable passes over `channels` interleaved 8-bit samples per pixel.
template <std::size_t Channels>
base::Result<std::vector<std::uint8_t>> resize_interleaved(
    const std::vector<std::uint8_t>& pixels, std::uint32_t src_width, std::uint32_t src_height,
    std::uint32_t width, std::uint32_t height, ResizeFilter filter) {
    const std::size_t src_w = src_width, src_h = src_height;
    if (pixels.size() < src_w * src_h * Channels) {
        return base::Error::format("Source buffer of {} bytes is too small for a {}x{} image",
                                   pixels.size(), src_w, src_h);
    }
    std::vector<std::uint8_t> out(std::size_t{width} * height * Channels, 0);
    if (width == 0 || height == 0) return out;
    if (src_w == 0 || src_h == 0) {
        return base::Error::format("Cannot resize an empty {}x{} image to {}x{}", src_w, src_h,
                                   width, height);
    }
    const presize::Filter f = filter == ResizeFilter::CatmullRom ? presize::Filter::CatmullRom
                                                                 : presize::Filter::Triangle;

    // Heights first (W x H -> W x h), then widths (W x h -> w x h), one output row at a
    // time: a row of the height pass is all the width pass reads for the same output row,
    // so the intermediate image (15 MB for a 1500 x 1000 photo to the face model's input)
    // is never held, only one row of it, and each source row is read while it is warm.
    const Taps rows = make_taps(src_height, height, f);
    const EvenTaps cols = even_taps(make_taps(src_width, width, f));
    const std::size_t row_len = src_w * Channels;
    // Zeros past the row: a position's zero weights at the right edge read pixels past the
    // last, and a pixel's vector load one sample past the pixel.
    std::vector<float> mid(row_len + std::size_t{cols.span} * Channels + 1, 0.0f);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Kept in floats so that only the final value rounds.
        std::fill(mid.begin(), mid.begin() + static_cast<std::ptrdiff_t>(row_len), 0.0f);
        float* const row = mid.data();
        for (std::uint32_t k = 0; k < rows.count[y]; ++k) {
            const float wt = rows.weights[rows.offset[y] + k];
            const std::uint8_t* src = pixels.data() + (rows.first[y] + k) * row_len;
            for (std::size_t i = 0; i < row_len; ++i) row[i] += wt * static_cast<float>(src[i]);
        }
        // Catmull-Rom overshoots at edges; an 8-bit intermediate could not hold that.
        for (std::size_t i = 0; i < row_len; ++i) row[i] = std::clamp(row[i], 0.0f, 255.0f);

        std::uint8_t* dst = out.data() + std::size_t{y} * width * Channels;
        if constexpr (Channels == 3) {
            // A pixel's three sums side by side in one vector (its fourth lane reads the next
            // pixel's red, or the row's padding, and is dropped): the same products added in
            // the same order as one channel at a time, so the same bytes, with a third of the
            // multiplications and additions.
            for (std::uint32_t x = 0; x < width; ++x) {
                Lanes acc{0.0f, 0.0f, 0.0f, 0.0f};
                const float* wt = cols.weights.data() + std::size_t{x} * cols.span;
                const float* px = row + std::size_t{cols.first[x]} * Channels;
                for (std::uint32_t k = 0; k < cols.span; ++k, px += Channels) {
                    Lanes p;
                    std::memcpy(&p, px, sizeof p);
                    acc += wt[k] * p;
                }
                for (std::size_t c = 0; c < Channels; ++c) dst[x * Channels + c] = to_byte(acc[c]);
            }
            continue;
        }
        for (std::uint32_t x = 0; x < width; ++x) {
            std::array<float, Channels> acc{};
            const float* wt = cols.weights.data() + std::size_t{x} * cols.span;
            const float* px = row + std::size_t{cols.first[x]} * Channels;
            for (std::uint32_t k = 0; k < cols.span; ++k, px += Channels) {
                for (std::size_t c = 0; c < Channels; ++c) acc[c] += wt[k] * px[c];
            }
            for (std::size_t c = 0; c < Channels; ++c) dst[x * Channels + c] = to_byte(acc[c]);
        }
    }
    return out;
}

}  // namespace

base::Result<Rgb8Image> resize_cpu(const Rgb8Image& image, std::uint32_t width,
                                   std::uint32_t height, ResizeFilter filter) {
    base::log::Span span("resize_cpu");
    TAVO_TRY(auto pixels,
             resize_interleaved<3>(image.pixels, image.width, image.height, width, height, filter));
    return Rgb8Image{width, height, std::move(pixels)};
}

base::Result<std::vector<std::uint8_t>> resize_gray_cpu(const std::vector<std::uint8_t>& luma,
                                                        std::uint32_t src_width,
                                                        std::uint32_t src_height,
                                                        std::uint32_t width, std::uint32_t height,
                                                        ResizeFilter filter) {
    base::log::Span span("resize_gray_cpu");
    return resize_interleaved<1>(luma, src_width, src_height, width, height, filter);
}

}  // namespace tavo::image
