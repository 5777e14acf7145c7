#include "engine/scan/duplicates/sharpness.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/scan/duplicates/mask.hpp"

namespace tavo::engine::scan::duplicates {
namespace {

constexpr Kernel3 kSecondDifference{-1.0, 2.0, -1.0};
// A Gaussian of sigma 1 over three taps, normalised to sum 1.
constexpr Kernel3 kSmoothing{0.27406862, 0.45186276, 0.27406862};
constexpr Kernel3 kCentralDifference{-1.0, 0.0, 1.0};
constexpr Kernel3 kSobelSmoothing{1.0, 2.0, 1.0};

// The neighbour index `i` (one step outside at most) mirrored into [0, n) without
// repeating the edge; n >= 2.
std::size_t mirrored(std::ptrdiff_t i, std::size_t n) {
    const auto last = static_cast<std::ptrdiff_t>(n) - 1;
    while (i < 0 || i > last) {
        i = i < 0 ? -i : 2 * last - i;
    }
    return static_cast<std::size_t>(i);
}

// One row (or, with a stride, one column) of `n` values through kernel `k`.
template <typename In>
void filter_line(const In* in, std::size_t in_step, double* out, std::size_t out_step,
                 std::size_t n, const Kernel3& k) {
    if (n == 1) {
        const auto v = static_cast<double>(in[0]);
        out[0] = k[0] * v + k[1] * v + k[2] * v;
        return;
    }
    const auto at = [&](std::size_t i) { return static_cast<double>(in[i * in_step]); };
    out[0] = k[0] * at(mirrored(-1, n)) + k[1] * at(0) + k[2] * at(1);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        out[i * out_step] = k[0] * at(i - 1) + k[1] * at(i) + k[2] * at(i + 1);
    }
    const std::size_t e = n - 1;
    out[e * out_step] =
        k[0] * at(e - 1) + k[1] * at(e) + k[2] * at(mirrored(static_cast<std::ptrdiff_t>(n), n));
}

}  // namespace

std::array<std::uint32_t, 2> sharpness_working_size(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longer = std::max(width, height);
    if (longer <= kSharpnessMaxSide) return {width, height};
    // The factor is rounded before it multiplies, so a side can come out one pixel short.
    const double factor = static_cast<double>(kSharpnessMaxSide) / static_cast<double>(longer);
    const auto scaled = [factor](std::uint32_t side) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(factor * side));
    };
    return {scaled(width), scaled(height)};
}

std::vector<double> filter3_separable(std::span<const std::uint8_t> grey, std::uint32_t width,
                                      std::uint32_t height, const Kernel3& horizontal,
                                      const Kernel3& vertical) {
    const std::size_t w = width;
    const std::size_t h = height;
    std::vector<double> rows(w * h);
    if (rows.empty()) return rows;
    for (std::size_t y = 0; y < h; ++y) {
        filter_line(grey.data() + y * w, 1, rows.data() + y * w, 1, w, horizontal);
    }
    // The vertical pass row by row rather than down each column: every output is the same
    // sum of the same three terms as filter_line makes it, but the rows are read in order.
    std::vector<double> result(w * h);
    const auto& k = vertical;
    for (std::size_t y = 0; y < h; ++y) {
        const auto signed_y = static_cast<std::ptrdiff_t>(y);
        const std::size_t above = h == 1 ? 0 : mirrored(signed_y - 1, h);
        const std::size_t below = h == 1 ? 0 : mirrored(signed_y + 1, h);
        const double* up = rows.data() + above * w;
        const double* mid = rows.data() + y * w;
        const double* down = rows.data() + below * w;
        double* out = result.data() + y * w;
        for (std::size_t x = 0; x < w; ++x) out[x] = k[0] * up[x] + k[1] * mid[x] + k[2] * down[x];
    }
    return result;
}

MaskedSharpness masked_sharpness(const jaypeg::Rgb8Image& photo, const ForegroundMask& mask) {
    const auto [w, h] = sharpness_working_size(photo.width, photo.height);
    const std::size_t count = static_cast<std::size_t>(w) * h;
    if (count == 0 || photo.width == 0 || photo.height == 0 ||
        photo.pixels.size() / 3 < static_cast<std::size_t>(photo.width) * photo.height) {
        return {};
    }

    const ForegroundMask* working_mask = &mask;
    ForegroundMask resized;
    if (mask.width != w || mask.height != h) {
        resized = resize_mask_nearest(mask, w, h);
        working_mask = &resized;
    }
    if (working_mask->pixels.size() < count) return {};  // no usable foreground

    // The grey value of the working image's pixels that lie in the foreground.
    const auto columns = nearest_sources(photo.width, w);
    const auto rows = nearest_sources(photo.height, h);
    std::vector<std::uint8_t> grey(count, 0);
    const std::uint8_t* in_mask = working_mask->pixels.data();
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* src_row =
            photo.pixels.data() + static_cast<std::size_t>(rows[y]) * photo.width * 3;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t j = static_cast<std::size_t>(y) * w + x;
            if ((in_mask[j] & 1U) == 0) continue;
            const std::uint8_t* px = src_row + static_cast<std::size_t>(columns[x]) * 3;
            grey[j] =
                static_cast<std::uint8_t>((19595U * px[0] + 38470U * px[1] + 7471U * px[2]) >> 16);
        }
    }

    const auto lx = filter3_separable(grey, w, h, kSecondDifference, kSmoothing);
    const auto ly = filter3_separable(grey, w, h, kSmoothing, kSecondDifference);
    double lapm = 0;
    for (std::size_t i = 0; i < count; ++i) lapm += std::abs(lx[i]) + std::abs(ly[i]);

    const auto gx = filter3_separable(grey, w, h, kCentralDifference, kSobelSmoothing);
    const auto gy = filter3_separable(grey, w, h, kSobelSmoothing, kCentralDifference);
    double teng = 0;
    for (std::size_t i = 0; i < count; ++i) teng += gx[i] * gx[i] + gy[i] * gy[i];

    const auto n = static_cast<double>(count);
    return {lapm / n, teng / n};
}

}  // namespace tavo::engine::scan::duplicates
