#include "image/box_halve.hpp"

#include <cstddef>

namespace tavo::image {
namespace {

constexpr std::size_t kHalvePx = 3;

// One output row from one or two source rows (`below` null for the last row of an odd
// height): pairs of columns averaged, the last column of an odd width alone.
void halve_box_row(const std::uint8_t* above, const std::uint8_t* below, std::uint32_t width,
                   std::uint8_t* out) {
    const std::uint32_t pairs = width / 2;
    if (below != nullptr) {
        for (std::uint32_t x = 0; x < pairs; ++x) {
            const std::uint8_t* a = above + std::size_t{x} * 2 * kHalvePx;
            const std::uint8_t* b = below + std::size_t{x} * 2 * kHalvePx;
            for (std::size_t c = 0; c < kHalvePx; ++c) {
                const unsigned sum = a[c] + a[c + kHalvePx] + b[c] + b[c + kHalvePx];
                out[c] = static_cast<std::uint8_t>((sum + 2) / 4);
            }
            out += kHalvePx;
        }
        if (width % 2 != 0) {
            const std::uint8_t* a = above + std::size_t{pairs} * 2 * kHalvePx;
            const std::uint8_t* b = below + std::size_t{pairs} * 2 * kHalvePx;
            for (std::size_t c = 0; c < kHalvePx; ++c) {
                out[c] = static_cast<std::uint8_t>((a[c] + b[c] + 1u) / 2);
            }
        }
        return;
    }
    for (std::uint32_t x = 0; x < pairs; ++x) {
        const std::uint8_t* a = above + std::size_t{x} * 2 * kHalvePx;
        for (std::size_t c = 0; c < kHalvePx; ++c) {
            out[c] = static_cast<std::uint8_t>((a[c] + a[c + kHalvePx] + 1u) / 2);
        }
        out += kHalvePx;
    }
    if (width % 2 != 0) {
        const std::uint8_t* a = above + std::size_t{pairs} * 2 * kHalvePx;
        for (std::size_t c = 0; c < kHalvePx; ++c) out[c] = a[c];
    }
}

}  // namespace

Rgb8Image halve_box(const Rgb8Image& image) {
    Rgb8Image out;
    out.width = (image.width + 1) / 2;
    out.height = (image.height + 1) / 2;
    const std::size_t stride = std::size_t{image.width} * kHalvePx;
    if (image.pixels.size() < stride * image.height) {
        out.width = 0;
        out.height = 0;
        return out;
    }
    out.pixels.resize(std::size_t{out.width} * out.height * kHalvePx);
    const std::size_t out_stride = std::size_t{out.width} * kHalvePx;
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::uint8_t* above = image.pixels.data() + std::size_t{y} * 2 * stride;
        const std::uint8_t* below =
            std::size_t{y} * 2 + 1 < image.height ? above + stride : nullptr;
        halve_box_row(above, below, image.width, out.pixels.data() + y * out_stride);
    }
    return out;
}

void rgb_to_luma(const Rgb8Image& image, std::vector<std::uint8_t>& out) {
    const std::size_t n = std::size_t{image.width} * image.height;
    out.resize(n);
    if (image.pixels.size() < n * kHalvePx) {
        out.assign(n, 0);
        return;
    }
    // The JFIF weights in 16-bit fixed point (they sum to 65536, so white stays 255).
    const std::uint8_t* p = image.pixels.data();
    for (std::size_t i = 0; i < n; ++i, p += kHalvePx) {
        const std::uint32_t y = 19595u * p[0] + 38470u * p[1] + 7471u * p[2] + 32768u;
        out[i] = static_cast<std::uint8_t>(y >> 16);
    }
}

}  // namespace tavo::image
