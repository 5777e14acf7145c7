#include "engine/duplicates/sharpness.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "engine/duplicates/mask.hpp"

namespace tavo::engine::duplicates {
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

// Outputs `from` to `to` (inclusive) of filter_line over a row of `n` bytes, into the same
// places of `out`, each the same sum of the same terms as filter_line makes it.
void filter_span(const std::uint8_t* in, double* out, std::size_t n, std::size_t from,
                 std::size_t to, const Kernel3& k) {
    if (n == 1) {
        filter_line(in, 1, out, 1, 1, k);
        return;
    }
    const auto at = [&](std::size_t i) { return static_cast<double>(in[i]); };
    std::size_t x = from;
    if (x == 0) {
        out[0] = k[0] * at(1) + k[1] * at(0) + k[2] * at(1);
        ++x;
    }
    const std::size_t inner_end = std::min(to + 1, n - 1);
    for (; x < inner_end; ++x) out[x] = k[0] * at(x - 1) + k[1] * at(x) + k[2] * at(x + 1);
    if (to == n - 1 && x == n - 1) {
        out[x] = k[0] * at(x - 1) + k[1] * at(x) + k[2] * at(n - 2);
    }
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

SharpnessGrey sharpness_grey(const jaypeg::Rgb8Image& photo) {
    const auto [w, h] = sharpness_working_size(photo.width, photo.height);
    const std::size_t count = static_cast<std::size_t>(w) * h;
    if (count == 0 || photo.width == 0 || photo.height == 0 ||
        photo.pixels.size() / 3 < static_cast<std::size_t>(photo.width) * photo.height) {
        return {};
    }
    // The grey value of each pixel of the working image, nearest to its place in the photo.
    const auto columns = nearest_sources(photo.width, w);
    const auto rows = nearest_sources(photo.height, h);
    SharpnessGrey made{w, h, std::vector<std::uint8_t>(count)};
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* src_row =
            photo.pixels.data() + static_cast<std::size_t>(rows[y]) * photo.width * 3;
        std::uint8_t* out = made.grey.data() + static_cast<std::size_t>(y) * w;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* px = src_row + static_cast<std::size_t>(columns[x]) * 3;
            out[x] =
                static_cast<std::uint8_t>((19595U * px[0] + 38470U * px[1] + 7471U * px[2]) >> 16);
        }
    }
    return made;
}

MaskedSharpness masked_sharpness(const jaypeg::Rgb8Image& photo, const ForegroundMask& mask) {
    return masked_sharpness(sharpness_grey(photo), mask);
}

MaskedSharpness masked_sharpness(const SharpnessGrey& photo, const ForegroundMask& mask) {
    const std::uint32_t w = photo.width;
    const std::uint32_t h = photo.height;
    const std::size_t count = static_cast<std::size_t>(w) * h;
    if (count == 0 || photo.grey.size() < count) return {};

    const ForegroundMask* working_mask = &mask;
    ForegroundMask resized;
    if (mask.width != w || mask.height != h) {
        resized = resize_mask_nearest(mask, w, h);
        working_mask = &resized;
    }
    if (working_mask->pixels.size() < count) return {};  // no usable foreground

    // The grey of the working image's pixels that lie in the foreground, 0 elsewhere, and
    // where it is not 0: which rows, and from which column to which.
    const std::size_t width = w;
    const std::size_t height = h;
    std::vector<std::uint8_t> grey(count, 0);
    std::vector<std::uint8_t> row_lit(height, 0);
    std::size_t lit_from = width;
    std::size_t lit_to = 0;
    const std::uint8_t* in_mask = working_mask->pixels.data();
    for (std::size_t y = 0; y < height; ++y) {
        const std::size_t at = y * width;
        std::uint8_t any = 0;
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint8_t v = (in_mask[at + x] & 1U) != 0 ? photo.grey[at + x] : 0;
            grey[at + x] = v;
            any |= v;
        }
        if (any == 0) continue;
        row_lit[y] = 1;
        std::size_t first = 0;
        while (grey[at + first] == 0) ++first;
        std::size_t last = width - 1;
        while (grey[at + last] == 0) --last;
        lit_from = std::min(lit_from, first);
        lit_to = std::max(lit_to, last);
    }
    if (lit_from > lit_to) return {};  // nothing but zeros: every filtered value is 0

    // A filtered value reads the pixel and its neighbours one step away (mirrored at the
    // borders); where all of them are 0 it is 0, and so is its term of either sum. Adding a
    // zero term to a sum of terms that are never negative leaves it as it was, so only the
    // rows and columns next to a pixel that is not 0 are worked out: the sums are those of
    // the whole planes to the last bit.
    const std::size_t from = lit_from == 0 ? 0 : lit_from - 1;
    const std::size_t to = std::min(width - 1, lit_to + 1);
    const auto near_lit = [&](std::size_t y) {
        if (row_lit[y] != 0) return true;
        if (height == 1) return false;
        const auto signed_y = static_cast<std::ptrdiff_t>(y);
        return row_lit[mirrored(signed_y - 1, height)] != 0 ||
               row_lit[mirrored(signed_y + 1, height)] != 0;
    };

    // The four filtered planes are never held whole: each output row needs the horizontal
    // passes of three rows, kept in a ring of three, and each output is the same sum of the
    // same terms that filter3_separable makes it, added to its total in the same order.
    // A photo's run thus touches some 40 bytes a pixel less, most of it fresh pages.
    // Per ring slot, the horizontal passes of one row: second difference, smoothing,
    // central difference, Sobel smoothing, one after the other.
    std::vector<double> ring(3 * 4 * width);
    std::array<std::ptrdiff_t, 3> held = {-1, -1, -1};
    const auto horizontal = [&](std::size_t row) -> const double* {
        double* slot = ring.data() + (row % 3) * 4 * width;
        if (held[row % 3] != static_cast<std::ptrdiff_t>(row)) {
            const std::uint8_t* in = grey.data() + row * width;
            filter_span(in, slot, width, from, to, kSecondDifference);
            filter_span(in, slot + width, width, from, to, kSmoothing);
            filter_span(in, slot + 2 * width, width, from, to, kCentralDifference);
            filter_span(in, slot + 3 * width, width, from, to, kSobelSmoothing);
            held[row % 3] = static_cast<std::ptrdiff_t>(row);
        }
        return slot;
    };
    // Each row's terms, worked out side by side, then added to the two totals in one loop:
    // each total is still one chain of additions in the order of the pixels, and the two
    // chains run beside each other.
    std::vector<double> lapm_terms(width);
    std::vector<double> teng_terms(width);
    double lapm = 0;
    double teng = 0;
    for (std::size_t y = 0; y < height; ++y) {
        if (!near_lit(y)) continue;
        const auto signed_y = static_cast<std::ptrdiff_t>(y);
        const std::size_t above = height == 1 ? 0 : mirrored(signed_y - 1, height);
        const std::size_t below = height == 1 ? 0 : mirrored(signed_y + 1, height);
        // The mirrored neighbours are rows y - 1 to y + 1, so the ring holds all three.
        const double* up = horizontal(above);
        const double* mid = horizontal(y);
        const double* down = horizontal(below);
        const double* up_d2 = up;
        const double* mid_d2 = mid;
        const double* down_d2 = down;
        const double* up_s = up + width;
        const double* mid_s = mid + width;
        const double* down_s = down + width;
        const double* up_c = up + 2 * width;
        const double* mid_c = mid + 2 * width;
        const double* down_c = down + 2 * width;
        const double* up_b = up + 3 * width;
        const double* mid_b = mid + 3 * width;
        const double* down_b = down + 3 * width;
        const Kernel3& s = kSmoothing;
        const Kernel3& d = kSecondDifference;
        const Kernel3& b = kSobelSmoothing;
        const Kernel3& c = kCentralDifference;
        double* lt = lapm_terms.data();
        double* tt = teng_terms.data();
        for (std::size_t x = from; x <= to; ++x) {
            const double lx = s[0] * up_d2[x] + s[1] * mid_d2[x] + s[2] * down_d2[x];
            const double ly = d[0] * up_s[x] + d[1] * mid_s[x] + d[2] * down_s[x];
            lt[x] = std::abs(lx) + std::abs(ly);
            const double gx = b[0] * up_c[x] + b[1] * mid_c[x] + b[2] * down_c[x];
            const double gy = c[0] * up_b[x] + c[1] * mid_b[x] + c[2] * down_b[x];
            tt[x] = gx * gx + gy * gy;
        }
        for (std::size_t x = from; x <= to; ++x) {
            lapm += lt[x];
            teng += tt[x];
        }
    }

    const auto n = static_cast<double>(count);
    return {lapm / n, teng / n};
}

}  // namespace tavo::engine::duplicates
