/*
 * Resizes interleaved three-channel byte images with a triangle filter in two passes, horizontal
 * then vertical, rounding to bytes in between. Both public functions first get a zero-filled
 * output, or an error, from output_for, and return early if it has no pixels. The passes then take
 * their source positions and weights from tables that axis_taps builds once per axis. The AVX2 and
 * scalar implementations follow the same order of arithmetic, so a change to rounding, clamping or
 * tap order in one needs its counterpart in the other. Only the result of the CPU check is kept
 * between calls.
 */
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "base/log.hpp"
#include "image/resize.hpp"

namespace tavo::image {
namespace {

// The taps of every output position along one axis, weights already normalised.
struct AxisTaps {
    // Counted in source pixels or rows, so users multiply by kChannels or by the row length to get
    // an element index.
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    // Output i owns weights[offset[i]] up to, but not including, weights[offset[i] + count[i]].
    std::vector<std::size_t> offset;
    std::vector<float> weights;
};

// Maps output centres at i + 0.5 onto the source and weights the source centres near them by
// distance. For 4 to 2, ratio and support are 2 and output 0 has centre 1: the window is clipped
// to sources 0 to 2, the raw weights are 0.75, 0.75 and 0.25, and dividing by 1.75 gives 3/7, 3/7
// and 1/7.
AxisTaps axis_taps(std::uint32_t source_len, std::uint32_t dest_len) {
    AxisTaps taps;
    taps.first.resize(dest_len);
    taps.count.resize(dest_len);
    taps.offset.resize(dest_len);
    const float ratio = static_cast<float>(source_len) / static_cast<float>(dest_len);
    // When enlarging, ratio is below 1 but the support stays 1, which blends neighbours: for 2 to
    // 4, output 1 has centre 0.75 and weights 0.75 and 0.25.
    const float support = std::max(ratio, 1.0F);
    const auto n = static_cast<float>(source_len);
    for (std::uint32_t i = 0; i < dest_len; ++i) {
        const float centre = ratio * (static_cast<float>(i) + 0.5F);
        // Clamped while still float, because converting a negative float to an unsigned integer is
        // undefined.
        const float a = std::max(std::floor(centre - support + 0.5F), 0.0F);
        const float b = std::min(std::floor(centre + support + 0.5F), n);
        const auto first = static_cast<std::uint32_t>(a);
        // An empty window gets end equal to first, so the unsigned subtraction for count cannot
        // wrap.
        const std::uint32_t end = b > a ? static_cast<std::uint32_t>(b) : first;
        taps.first[i] = first;
        taps.count[i] = end - first;
        // Must be taken before this output's weights are appended, as it is their start index.
        taps.offset[i] = taps.weights.size();
        float sum = 0.0F;
        for (std::uint32_t j = first; j < end; ++j) {
            const float t = (static_cast<float>(j) + 0.5F - centre) / support;
            const float w = std::max(1.0F - std::fabs(t), 0.0F);
            taps.weights.push_back(w);
            sum += w;
        }
        // Normalising keeps flat areas at their level even where the window is cut off at an image
        // edge. The test avoids dividing by zero when no tap has weight.
        if (sum > 0.0F) {
            for (std::uint32_t k = 0; k < taps.count[i]; ++k)
                taps.weights[taps.offset[i] + k] /= sum;
        }
    }
    return taps;
}

std::uint8_t triangle_to_byte(float v) {
    // Written as a negated comparison because comparisons with NaN are false; NaN must leave here,
    // before the integer cast.
    if (!(v > 0.0F)) return 0;  // below 0, and NaN
    if (v > 255.0F) return 255;
    // Halves round up: 127.5 becomes 128, while 127.4 becomes 127.
    return static_cast<std::uint8_t>(std::min(std::floor(v + 0.5F), 255.0F));
}

constexpr std::size_t kChannels = 3;

// The checks both forms share; the output of the right size, or the error.
base::Result<Rgb8Image> output_for(const Rgb8Image& image, std::uint32_t width,
                                   std::uint32_t height) {
    const std::size_t src_w = image.width;
    const std::size_t src_h = image.height;
    // Only a short buffer is refused. Extra bytes at the end are accepted and not read, since rows
    // are taken as packed with no padding.
    if (image.pixels.size() < src_w * src_h * kChannels) {
        return base::Error::format("Source buffer of {} bytes is too small for a {}x{} image",
                                   image.pixels.size(), src_w, src_h);
    }
    Rgb8Image out{width, height,
                  std::vector<std::uint8_t>(std::size_t{width} * height * kChannels)};
    // Tested before the empty source, so asking for a zero-sized output succeeds even when the
    // source is empty too. Past both tests, all four dimensions are non-zero, which the passes
    // rely on.
    if (width == 0 || height == 0) return out;
    if (src_w == 0 || src_h == 0) {
        return base::Error::format("Cannot resize an empty {}x{} image to {}x{}", src_w, src_h,
                                   width, height);
    }
    return out;
}

// triangle_to_byte of eight values: 0 below 0 and for NaN, 255 above 255, else
// floor(v + 0.5), which is then at most 255.
[[gnu::target("avx2")]] __m256i triangle_to_bytes8(__m256 v) {
    const __m256 rounded = _mm256_floor_ps(_mm256_add_ps(v, _mm256_set1_ps(0.5F)));
    // For a NaN lane the minimum returns its second operand, 255; the mask from the ordered
    // comparison with zero then clears that lane to 0.
    const __m256 capped = _mm256_min_ps(rounded, _mm256_set1_ps(255.0F));
    const __m256 high = _mm256_cmp_ps(v, _mm256_set1_ps(255.0F), _CMP_GT_OQ);
    const __m256 positive = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ);
    const __m256 value = _mm256_blendv_ps(capped, _mm256_set1_ps(255.0F), high);
    return _mm256_cvttps_epi32(_mm256_and_ps(value, positive));
}

// Eight 32-bit values of 0 to 255 stored as eight bytes.
[[gnu::target("avx2")]] void store_bytes8(std::uint8_t* dst, __m256i v) {
    // Packing the two 128-bit halves keeps the eight values in order; a 256-bit pack works within
    // each half and would interleave them.
    const __m128i words =
        _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(words, words));
}

// One pixel's three sums side by side in a vector of four (the fourth lane reads the next
// pixel's red, or the row's slack, and is dropped): each lane the products of its channel
// added in tap order from a zero, as resize_portable adds them.
[[gnu::target("avx2")]] inline __m128 pixel_sums(const float* row, const AxisTaps& cols,
                                                 std::uint32_t x) {
    const float* w = cols.weights.data() + cols.offset[x];
    const float* px = row + std::size_t{cols.first[x]} * kChannels;
    __m128 acc = _mm_setzero_ps();
    for (std::uint32_t k = 0; k < cols.count[x]; ++k, px += kChannels) {
        // Multiply and add stay separate: a fused step rounds once instead of twice and could
        // change the resulting byte.
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(px)));
    }
    return acc;
}

// The same passes as resize_portable, with vectors where it can: every value is still the
// sum of its taps' products in tap order, each product and sum rounded to float as the
// portable code rounds it, so the bytes are the same. The horizontal pass sums a pixel's
// three channels in one vector, two pixels with as many taps at a time.
[[gnu::target("avx2")]] void resize_avx2(const Rgb8Image& image, Rgb8Image& out) {
    const std::size_t src_w = image.width;
    const std::size_t src_h = image.height;
    const std::uint32_t width = out.width;
    const std::uint32_t height = out.height;

    const AxisTaps cols = axis_taps(image.width, width);
    const std::size_t mid_row = std::size_t{width} * kChannels;
    std::vector<std::uint8_t> mid(mid_row * src_h);
    // One float past the row, read by its last pixel's fourth lane.
    std::vector<float> row(src_w * kChannels + 1, 0.0F);
    // The aligned store below needs a 32-byte boundary.
    alignas(32) std::array<std::int32_t, 8> bytes{};
    for (std::size_t y = 0; y < src_h; ++y) {
        const std::uint8_t* src = image.pixels.data() + y * src_w * kChannels;
        // Converted once per row, because neighbouring outputs often share source pixels.
        for (std::size_t i = 0; i < src_w * kChannels; ++i) row[i] = static_cast<float>(src[i]);
        std::uint8_t* dst = mid.data() + y * mid_row;
        std::uint32_t x = 0;
        for (; x + 2 <= width; x += 2) {
            __m256 acc;
            // A shared loop needs equal counts, but the two pixels may start at different source
            // positions. Counts can differ near the edges: for 2 to 4, output 0 has one tap and
            // output 1 has two.
            if (cols.count[x] == cols.count[x + 1]) {
                const float* w0 = cols.weights.data() + cols.offset[x];
                const float* w1 = cols.weights.data() + cols.offset[x + 1];
                const float* p0 = row.data() + std::size_t{cols.first[x]} * kChannels;
                const float* p1 = row.data() + std::size_t{cols.first[x + 1]} * kChannels;
                acc = _mm256_setzero_ps();
                for (std::uint32_t k = 0; k < cols.count[x]; ++k) {
                    const std::size_t at = std::size_t{k} * kChannels;
                    const __m256 w = _mm256_set_m128(_mm_set1_ps(w1[k]), _mm_set1_ps(w0[k]));
                    const __m256 px = _mm256_set_m128(_mm_loadu_ps(p1 + at), _mm_loadu_ps(p0 + at));
                    acc = _mm256_add_ps(acc, _mm256_mul_ps(w, px));
                }
            } else {
                // The first argument fills the high half, so pixel x + 1 comes first and pixel x
                // lands in the low lanes.
                acc = _mm256_set_m128(pixel_sums(row.data(), cols, x + 1),
                                      pixel_sums(row.data(), cols, x));
            }
            _mm256_store_si256(reinterpret_cast<__m256i*>(bytes.data()), triangle_to_bytes8(acc));
            // Pixel x is in lanes 0 to 2 and pixel x + 1 in lanes 4 to 6; lanes 3 and 7 hold the
            // dropped fourth sums.
            for (std::size_t c = 0; c < kChannels; ++c) {
                dst[std::size_t{x} * kChannels + c] = static_cast<std::uint8_t>(bytes[c]);
                dst[std::size_t{x + 1} * kChannels + c] = static_cast<std::uint8_t>(bytes[4 + c]);
            }
        }
        // An odd width leaves one pixel over: with width 5 the pairs cover 0 to 3 and this handles
        // 4.
        if (x < width) {
            const __m256 acc = _mm256_set_m128(_mm_setzero_ps(), pixel_sums(row.data(), cols, x));
            _mm256_store_si256(reinterpret_cast<__m256i*>(bytes.data()), triangle_to_bytes8(acc));
            for (std::size_t c = 0; c < kChannels; ++c) {
                dst[std::size_t{x} * kChannels + c] = static_cast<std::uint8_t>(bytes[c]);
            }
        }
    }

    const AxisTaps rows = axis_taps(image.height, height);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* dst = out.pixels.data() + std::size_t{y} * mid_row;
        const std::uint32_t count = rows.count[y];
        const float* w = rows.weights.data() + rows.offset[y];
        const std::uint8_t* first = mid.data() + std::size_t{rows.first[y]} * mid_row;
        std::size_t i = 0;
        // Here all bytes of a row share the same weights, so blocks of eight may cut across
        // pixels.
        for (; i + 8 <= mid_row; i += 8) {
            __m256 acc = _mm256_setzero_ps();
            for (std::uint32_t k = 0; k < count; ++k) {
                const __m128i eight =
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + k * mid_row + i));
                const __m256 px = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(eight));
                acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(w[k]), px));
            }
            store_bytes8(dst + i, triangle_to_bytes8(acc));
        }
        // Scalar tail for the last bytes: width 5 gives 15 bytes, one block of eight and seven
        // here. It also keeps the eight-byte loads and stores within the row.
        for (; i < mid_row; ++i) {
            float acc = 0.0F;
            for (std::uint32_t k = 0; k < count; ++k) {
                acc += w[k] * static_cast<float>(first[k * mid_row + i]);
            }
            dst[i] = triangle_to_byte(acc);
        }
    }
}

// Expects out to be already sized and neither image empty. Rounding between passes affects the
// result: for a 2x2 channel holding a single 1, reduced to 1x1, the horizontal pass gives 0.5,
// stored as 1, and the vertical pass gives 0.5 again, so the output is 1. Unrounded, the sum would
// be 0.25 and the output 0.
void resize_portable(const Rgb8Image& image, Rgb8Image& out) {
    const std::size_t src_w = image.width;
    const std::size_t src_h = image.height;
    const std::uint32_t width = out.width;
    const std::uint32_t height = out.height;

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
    // One running sum per byte of the row. Looping over taps outside and bytes inside reads mid
    // row by row, yet each byte still adds its products in tap order.
    std::vector<float> acc(mid_row);
    for (std::uint32_t y = 0; y < height; ++y) {
        // The sums are reused, so without this reset each row would include the ones before it.
        std::fill(acc.begin(), acc.end(), 0.0F);
        for (std::uint32_t k = 0; k < rows.count[y]; ++k) {
            const float w = rows.weights[rows.offset[y] + k];
            const std::uint8_t* src = mid.data() + std::size_t{rows.first[y] + k} * mid_row;
            for (std::size_t i = 0; i < mid_row; ++i) acc[i] += w * static_cast<float>(src[i]);
        }
        std::uint8_t* dst = out.pixels.data() + std::size_t{y} * mid_row;
        for (std::size_t i = 0; i < mid_row; ++i) dst[i] = triangle_to_byte(acc[i]);
    }
}

}  // namespace

// Chooses the implementation by CPU at run time; the pixels do not depend on the choice.
base::Result<Rgb8Image> resize_triangle_rounded_passes(const Rgb8Image& image, std::uint32_t width,
                                                       std::uint32_t height) {
    base::log::Span span("resize_triangle_rounded_passes");
    TAVO_TRY(Rgb8Image out, output_for(image, width, height));
    // Covers zero width or height, which output_for reports as success and for which the source
    // may be empty.
    if (out.pixels.empty()) return out;
    // Queried on the first call that gets here and then remembered. The AVX2 path may run only
    // when this is true, since its instructions fault on a CPU without them.
    static const bool wide = __builtin_cpu_supports("avx2");
    (wide ? resize_avx2 : resize_portable)(image, out);
    return out;
}

// Takes the scalar path whatever the CPU, with the same checks and errors as the dispatching form.
base::Result<Rgb8Image> resize_triangle_rounded_passes_portable(const Rgb8Image& image,
                                                                std::uint32_t width,
                                                                std::uint32_t height) {
    TAVO_TRY(Rgb8Image out, output_for(image, width, height));
    if (out.pixels.empty()) return out;
    resize_portable(image, out);
    return out;
}

}  // namespace tavo::image
