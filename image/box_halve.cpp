#include "image/box_halve.hpp"

#include <immintrin.h>

#include <cstddef>
#include <cstring>

namespace tavo::image {
namespace {

constexpr std::size_t kHalvePx = 3;

// One output row from one or two source rows (`below` null for the last row of an odd
// height): pairs of columns averaged, the last column of an odd width alone.
void halve_box_row_from(const std::uint8_t* above, const std::uint8_t* below, std::uint32_t width,
                        std::uint8_t* out, std::uint32_t done) {
    const std::uint32_t pairs = width / 2;
    if (below != nullptr) {
        out += std::size_t{done} * kHalvePx;
        for (std::uint32_t x = done; x < pairs; ++x) {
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

// The rows' pairs of pixels averaged on 128-bit vectors where the processor has AVX2, three
// output pixels a step: each sum of four samples as the loop above adds it, in 16-bit lanes,
// so the same bytes. A step reads 19 bytes of each row from its first pixel; the pixels past
// the last full step are left to the loop above.
[[gnu::target("avx2")]] std::uint32_t halve_box_pairs_avx2(const std::uint8_t* above,
                                                           const std::uint8_t* below,
                                                           std::uint32_t width, std::uint8_t* out) {
    const std::uint32_t pairs = width / 2;
    const std::size_t row_bytes = std::size_t{width} * kHalvePx;
    const __m128i zero = _mm_setzero_si128();
    const __m128i two = _mm_set1_epi16(2);
    // Of the sixteen sums that start at a pair, the three of each of its three pairs.
    const __m128i kept = _mm_setr_epi8(0, 1, 2, 6, 7, 8, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1);
    const auto load = [](const std::uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    std::uint32_t x = 0;
    // Five output pixels a step on 256-bit vectors, from the 30 bytes of each row they
    // average: each byte beside the one three later (its neighbouring pixel's channel) and
    // the pair added in one multiply-add by ones, each 128-bit half holding the sums that
    // start at its own bytes (0-15 and 16-31), so that the pack keeps them in order. A step
    // reads 35 bytes of each row from its first pixel.
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i two16 = _mm256_set1_epi16(2);
    // Of the 32 sums, those of pixels 0-2 in the low half and 3-4 in the high one.
    const __m256i five =
        _mm256_setr_epi8(0, 1, 2, 6, 7, 8, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1, 2, 3, 4, 8, 9,
                         10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    for (; x + 5 <= pairs && std::size_t{x} * 2 * kHalvePx + 35 <= row_bytes; x += 5) {
        const std::uint8_t* a = above + std::size_t{x} * 2 * kHalvePx;
        const std::uint8_t* b = below + std::size_t{x} * 2 * kHalvePx;
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)),
                      a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + kHalvePx));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)),
                      b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + kHalvePx));
        const __m256i lo =
            _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(a0, a1), ones),
                             _mm256_maddubs_epi16(_mm256_unpacklo_epi8(b0, b1), ones));
        const __m256i hi =
            _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(a0, a1), ones),
                             _mm256_maddubs_epi16(_mm256_unpackhi_epi8(b0, b1), ones));
        const __m256i sums = _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(lo, two16), 2),
                                                 _mm256_srli_epi16(_mm256_add_epi16(hi, two16), 2));
        const __m256i picked = _mm256_shuffle_epi8(sums, five);
        // Only the step's fifteen bytes are written: the row's last step ends at its end.
        std::uint8_t* o = out + std::size_t{x} * kHalvePx;
        const __m128i first = _mm256_castsi256_si128(picked);
        const auto eight = static_cast<std::uint64_t>(_mm_cvtsi128_si64(first));
        std::memcpy(o, &eight, 8);
        o[8] = static_cast<std::uint8_t>(_mm_extract_epi8(first, 8));
        const auto rest =
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_extracti128_si256(picked, 1)));
        std::memcpy(o + 9, &rest, 6);
    }
    for (; x + 3 <= pairs && std::size_t{x} * 2 * kHalvePx + 19 <= row_bytes; x += 3) {
        const std::uint8_t* a = above + std::size_t{x} * 2 * kHalvePx;
        const std::uint8_t* b = below + std::size_t{x} * 2 * kHalvePx;
        const __m128i a0 = load(a), a1 = load(a + kHalvePx), b0 = load(b), b1 = load(b + kHalvePx);
        __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a0, zero), _mm_unpacklo_epi8(a1, zero));
        lo = _mm_add_epi16(lo,
                           _mm_add_epi16(_mm_unpacklo_epi8(b0, zero), _mm_unpacklo_epi8(b1, zero)));
        __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a0, zero), _mm_unpackhi_epi8(a1, zero));
        hi = _mm_add_epi16(hi,
                           _mm_add_epi16(_mm_unpackhi_epi8(b0, zero), _mm_unpackhi_epi8(b1, zero)));
        lo = _mm_srli_epi16(_mm_add_epi16(lo, two), 2);
        hi = _mm_srli_epi16(_mm_add_epi16(hi, two), 2);
        const __m128i bytes = _mm_shuffle_epi8(_mm_packus_epi16(lo, hi), kept);
        const auto first = static_cast<std::uint64_t>(_mm_cvtsi128_si64(bytes));
        std::memcpy(out + std::size_t{x} * kHalvePx, &first, 8);
        out[std::size_t{x} * kHalvePx + 8] = static_cast<std::uint8_t>(_mm_extract_epi8(bytes, 8));
    }
    return x;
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

void halve_box_row(const std::uint8_t* above, const std::uint8_t* below, std::uint32_t width,
                   std::uint8_t* out) {
    static const bool wide = __builtin_cpu_supports("avx2");
    const std::uint32_t done =
        below != nullptr && wide ? halve_box_pairs_avx2(above, below, width, out) : 0;
    halve_box_row_from(above, below, width, out, done);
}

namespace {

// The JFIF weights in 16-bit fixed point (they sum to 65536, so white stays 255).
inline std::uint8_t luma_of(const std::uint8_t* p) {
    const std::uint32_t y = 19595u * p[0] + 38470u * p[1] + 7471u * p[2] + 32768u;
    return static_cast<std::uint8_t>(y >> 16);
}

void luma_baseline(const std::uint8_t* p, std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, p += kHalvePx) out[i] = luma_of(p);
}

// Within each 128-bit half: pixel j's channel c (at byte 3 j + c of the low half, and at
// byte 4 + 3 j + c of the high half) moved to lane j's low byte, the lane's other bytes zero.
[[gnu::target("avx2")]] __m256i channel_lanes(char c) {
    constexpr char kNone = -1;
    const auto at = [c](int i) { return static_cast<char>(c + i); };
    return _mm256_setr_epi8(at(0), kNone, kNone, kNone, at(3), kNone, kNone, kNone, at(6), kNone,
                            kNone, kNone, at(9), kNone, kNone, kNone, at(4), kNone, kNone, kNone,
                            at(7), kNone, kNone, kNone, at(10), kNone, kNone, kNone, at(13), kNone,
                            kNone, kNone);
}

// The same sums in 32-bit lanes, eight pixels a step: pixels 0-3 of a step from the low half
// of the register and pixels 4-7 from the high half, each channel spread to its own lanes.
[[gnu::target("avx2")]] void luma_avx2(const std::uint8_t* p, std::uint8_t* out, std::size_t n) {
    const __m256i red = channel_lanes(0), green = channel_lanes(1), blue = channel_lanes(2);
    const __m256i wr = _mm256_set1_epi32(19595), wg = _mm256_set1_epi32(38470);
    const __m256i wb = _mm256_set1_epi32(7471), half = _mm256_set1_epi32(32768);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8, p += 8 * kHalvePx) {
        // Bytes 0-15 hold pixels 0-3 from byte 0; bytes 8-23 hold pixels 4-7 from byte 4.
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
        const __m256i px = _mm256_set_m128i(high, low);
        __m256i y = _mm256_mullo_epi32(_mm256_shuffle_epi8(px, red), wr);
        y = _mm256_add_epi32(y, _mm256_mullo_epi32(_mm256_shuffle_epi8(px, green), wg));
        y = _mm256_add_epi32(y, _mm256_mullo_epi32(_mm256_shuffle_epi8(px, blue), wb));
        y = _mm256_srli_epi32(_mm256_add_epi32(y, half), 16);
        const __m256i words = _mm256_packus_epi32(y, y);
        const __m256i bytes = _mm256_packus_epi16(words, words);
        const auto first = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(bytes));
        const auto second = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 4));
        std::memcpy(out + i, &first, sizeof first);
        std::memcpy(out + i + 4, &second, sizeof second);
    }
    luma_baseline(p, out + i, n - i);
}

}  // namespace

void rgb_to_luma(const Rgb8Image& image, std::vector<std::uint8_t>& out) {
    const std::size_t n = std::size_t{image.width} * image.height;
    out.resize(n);
    if (image.pixels.size() < n * kHalvePx) {
        out.assign(n, 0);
        return;
    }
    rgb_to_luma(image.pixels.data(), n, out.data());
}

void rgb_to_luma(const std::uint8_t* rgb, std::size_t n, std::uint8_t* out) {
    static const bool wide = __builtin_cpu_supports("avx2");
    (wide ? luma_avx2 : luma_baseline)(rgb, out, n);
}

}  // namespace tavo::image
