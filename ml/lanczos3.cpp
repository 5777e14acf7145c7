#include "ml/lanczos3.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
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

// Four floats added and multiplied lane by lane, each lane exactly as a lone float would be.
using Lanes = float __attribute__((vector_size(16)));

using Ints = std::int32_t __attribute__((vector_size(16)));

// Floats past a row's end that the widths pass may load (and then not use).
constexpr std::size_t kRowSlack = 4;

Lanes lanes_at(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The first three lanes of a pixel's sums as its bytes: each clamped to 0..255 as std::clamp
// does, then half added and the fraction dropped, the byte nearest the sum.
void store_pixel(std::uint8_t* dst, Lanes acc) {
    constexpr Lanes kHigh{255.0f, 255.0f, 255.0f, 255.0f};
    Lanes v = acc < 0.0f ? Lanes{} : acc;
    v = kHigh < v ? kHigh : v;
    const auto bytes = __builtin_convertvector(v + 0.5f, Ints);
    dst[0] = static_cast<std::uint8_t>(bytes[0]);
    dst[1] = static_cast<std::uint8_t>(bytes[1]);
    dst[2] = static_cast<std::uint8_t>(bytes[2]);
}

// One output row of the heights pass, W x H -> one row of W in floats (Lanczos lobes
// overshoot; they are kept): row[i] = the sum over the taps of weight * sample, from the
// rows at `sources`, `n` bytes apart. The first product is stored rather than added to a
// zero, which differs only in the sign of a zero and so in no byte.
void height_row(float* __restrict row, const std::uint8_t* sources, std::size_t n,
                const float* weights, std::uint32_t taps) {
    {
        const float wt = weights[0];
        for (std::size_t i = 0; i < n; ++i) row[i] = wt * static_cast<float>(sources[i]);
    }
    for (std::uint32_t k = 1; k < taps; ++k) {
        const float wt = weights[k];
        const std::uint8_t* src = sources + k * n;
        for (std::size_t i = 0; i < n; ++i) row[i] += wt * static_cast<float>(src[i]);
    }
}

[[gnu::target("avx2")]] inline __m256 eight_samples(const std::uint8_t* p) {
    return _mm256_cvtepi32_ps(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// The same sums on AVX2, eight samples at a time with every tap added in a register before
// the one store: each sample's products are added in the same order from the same first
// product, multiplied and added apart (AVX2 alone has no fused multiply-add to contract them
// into), so the same floats. Four vectors at a time keep the adder busy.
[[gnu::target("avx2")]] void height_row_avx2(float* __restrict row, const std::uint8_t* sources,
                                             std::size_t n, const float* weights,
                                             std::uint32_t taps) {
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256 w0 = _mm256_set1_ps(weights[0]);
        const std::uint8_t* s0 = sources + i;
        __m256 a0 = _mm256_mul_ps(w0, eight_samples(s0));
        __m256 a1 = _mm256_mul_ps(w0, eight_samples(s0 + 8));
        __m256 a2 = _mm256_mul_ps(w0, eight_samples(s0 + 16));
        __m256 a3 = _mm256_mul_ps(w0, eight_samples(s0 + 24));
        for (std::uint32_t k = 1; k < taps; ++k) {
            const __m256 wk = _mm256_set1_ps(weights[k]);
            const std::uint8_t* sk = sources + k * n + i;
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(wk, eight_samples(sk)));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(wk, eight_samples(sk + 8)));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(wk, eight_samples(sk + 16)));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(wk, eight_samples(sk + 24)));
        }
        _mm256_storeu_ps(row + i, a0);
        _mm256_storeu_ps(row + i + 8, a1);
        _mm256_storeu_ps(row + i + 16, a2);
        _mm256_storeu_ps(row + i + 24, a3);
    }
    for (; i < n; ++i) {
        float v = weights[0] * static_cast<float>(sources[i]);
        for (std::uint32_t k = 1; k < taps; ++k)
            v += weights[k] * static_cast<float>(sources[k * n + i]);
        row[i] = v;
    }
}

// One pixel of the widths pass, one row of W -> w: its three sums side by side in one vector
// (the fourth lane reads the next pixel's red, or the slack, and is dropped), each channel
// the same products added in the same order as it would alone, so the same bytes.
[[gnu::always_inline]] inline void width_pixel(std::uint8_t* dst, const float* row,
                                               const Taps& cols, std::uint32_t x) {
    Lanes acc{0.0f, 0.0f, 0.0f, 0.0f};
    const float* wt = cols.weights.data() + cols.offset[x];
    const float* px = row + std::size_t{cols.first[x]} * 3;
    for (std::uint32_t k = 0; k < cols.count[x]; ++k, px += 3) acc += wt[k] * lanes_at(px);
    store_pixel(dst + std::size_t{x} * 3, acc);
}

// Two pixels with as many taps side by side, so that their additions overlap instead of each
// waiting for the one before; every sum is still the same.
void width_row(std::uint8_t* dst, const float* row, const Taps& cols, std::uint32_t width) {
    std::uint32_t x = 0;
    while (x < width) {
        if (x + 2 > width || cols.count[x] != cols.count[x + 1]) {
            width_pixel(dst, row, cols, x);
            ++x;
            continue;
        }
        Lanes a0{0.0f, 0.0f, 0.0f, 0.0f};
        Lanes a1{0.0f, 0.0f, 0.0f, 0.0f};
        const float* w0 = cols.weights.data() + cols.offset[x];
        const float* w1 = cols.weights.data() + cols.offset[x + 1];
        const float* p0 = row + std::size_t{cols.first[x]} * 3;
        const float* p1 = row + std::size_t{cols.first[x + 1]} * 3;
        for (std::uint32_t k = 0; k < cols.count[x]; ++k, p0 += 3, p1 += 3) {
            a0 += w0[k] * lanes_at(p0);
            a1 += w1[k] * lanes_at(p1);
        }
        store_pixel(dst + std::size_t{x} * 3, a0);
        store_pixel(dst + std::size_t{x + 1} * 3, a1);
        x += 2;
    }
}

// Two pixels' sums in one AVX2 vector, four lanes each.
[[gnu::target("avx2")]] inline __m256 pixel_pair(const float* p0, const float* p1) {
    return _mm256_set_m128(_mm_loadu_ps(p1), _mm_loadu_ps(p0));
}

// The first three lanes of each half of `acc` as the bytes of two pixels, as store_pixel
// makes them.
[[gnu::target("avx2")]] inline void store_pair(std::uint8_t* dst0, std::uint8_t* dst1, __m256 acc) {
    const __m256 v = _mm256_add_ps(
        _mm256_min_ps(_mm256_set1_ps(255.0f), _mm256_max_ps(_mm256_setzero_ps(), acc)),
        _mm256_set1_ps(0.5f));
    alignas(32) std::int32_t bytes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), _mm256_cvttps_epi32(v));
    for (std::size_t c = 0; c < 3; ++c) {
        dst0[c] = static_cast<std::uint8_t>(bytes[c]);
        dst1[c] = static_cast<std::uint8_t>(bytes[4 + c]);
    }
}

// The widths pass of a row on AVX2: four pixels with as many taps at a time, two to a vector,
// each lane the same products added in the same order as width_pixel adds them (multiplied
// and added apart: AVX2 alone has no fused multiply-add to contract them into).
[[gnu::target("avx2")]] void width_row_avx2(std::uint8_t* dst, const float* row, const Taps& cols,
                                            std::uint32_t width) {
    std::uint32_t x = 0;
    while (x < width) {
        const std::uint32_t n = cols.count[x];
        if (x + 4 > width || cols.count[x + 1] != n || cols.count[x + 2] != n ||
            cols.count[x + 3] != n) {
            width_pixel(dst, row, cols, x);
            ++x;
            continue;
        }
        const float* w[4];
        const float* p[4];
        for (std::uint32_t j = 0; j < 4; ++j) {
            w[j] = cols.weights.data() + cols.offset[x + j];
            p[j] = row + std::size_t{cols.first[x + j]} * 3;
        }
        __m256 a01 = _mm256_setzero_ps();
        __m256 a23 = _mm256_setzero_ps();
        for (std::uint32_t k = 0; k < n; ++k) {
            const __m256 w01 = _mm256_set_m128(_mm_set1_ps(w[1][k]), _mm_set1_ps(w[0][k]));
            const __m256 w23 = _mm256_set_m128(_mm_set1_ps(w[3][k]), _mm_set1_ps(w[2][k]));
            const std::size_t at = std::size_t{k} * 3;
            a01 = _mm256_add_ps(a01, _mm256_mul_ps(w01, pixel_pair(p[0] + at, p[1] + at)));
            a23 = _mm256_add_ps(a23, _mm256_mul_ps(w23, pixel_pair(p[2] + at, p[3] + at)));
        }
        std::uint8_t* out = dst + std::size_t{x} * 3;
        store_pair(out, out + 3, a01);
        store_pair(out + 6, out + 9, a23);
        x += 4;
    }
}

// Eight output rows at a time on AVX2: their heights pass written column by column (each
// source sample's eight sums side by side), so that the widths pass sums eight rows in one
// vector with a tap's weight broadcast once for the three channels, instead of a pixel's
// three channels in a vector of four. Every sum is the same products added in the same order
// as the row-at-a-time passes add them, so the bytes are the same.
constexpr std::uint32_t kGroup = 8;

// `v[0..7]` (eight rows of eight) turned into eight columns of eight, in place.
[[gnu::target("avx2")]] inline void transpose8(__m256 (&v)[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]);
    const __m256 t1 = _mm256_unpackhi_ps(v[0], v[1]);
    const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]);
    const __m256 t3 = _mm256_unpackhi_ps(v[2], v[3]);
    const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]);
    const __m256 t5 = _mm256_unpackhi_ps(v[4], v[5]);
    const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]);
    const __m256 t7 = _mm256_unpackhi_ps(v[6], v[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    v[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    v[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    v[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    v[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    v[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    v[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    v[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    v[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The source rows eight output rows read at most together, whose samples are widened to
// floats once for all eight: an output row's taps overlap the next one's, so widening each
// tap's samples again for every row that reads them was much of the pass's work. And every
// row of the eight is given as many taps as the longest, the extra ones of weight zero on
// rows that are there (or zeros past the photo's end): the loops then end alike for all
// eight instead of each at its own count. A zero weight's product is a zero, which leaves a
// sum as it was but for the sign of a zero, and so no byte.
constexpr std::uint32_t kWidenedRows = 64;
constexpr std::uint32_t kMostTaps = 32;

// The eight rows' sums of one step from the widened samples, `Taps` of them each (or `taps`
// when that is 0: the counts a photo enlarged by less than two, the most common, are
// unrolled).
template <std::uint32_t Taps>
[[gnu::target("avx2")]] inline void group_sums(__m256 (&v)[kGroup], const __m256* widened,
                                               const float (&weights)[kGroup][kMostTaps],
                                               const std::uint32_t (&offsets)[kGroup],
                                               std::uint32_t taps = Taps) {
    for (std::uint32_t j = 0; j < kGroup; ++j) {
        const float* w = weights[j];
        const __m256* s = widened + offsets[j];
        __m256 a = _mm256_mul_ps(_mm256_set1_ps(w[0]), s[0]);
        if constexpr (Taps > 0) {
            for (std::uint32_t k = 1; k < Taps; ++k) {
                a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(w[k]), s[k]));
            }
        } else {
            for (std::uint32_t k = 1; k < taps; ++k) {
                a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(w[k]), s[k]));
            }
        }
        v[j] = a;
    }
}

// The heights pass of output rows y .. y + 7 into `columns`: the sums of source sample i
// (of a row of n, of `source_rows` rows) at columns[i * 8 + j] for row y + j, each as
// height_row_avx2 makes it (the widened samples are the same floats, multiplied and added
// in the same order).
[[gnu::target("avx2")]] void height_group_avx2(float* __restrict columns,
                                               const std::uint8_t* pixels, std::size_t n,
                                               std::uint32_t source_rows, const Taps& rows,
                                               std::uint32_t y) {
    std::uint32_t top = rows.first[y];
    std::uint32_t last_first = top;
    std::uint32_t taps = 0;
    for (std::uint32_t j = 0; j < kGroup; ++j) {
        top = std::min(top, rows.first[y + j]);
        last_first = std::max(last_first, rows.first[y + j]);
        taps = std::max(taps, rows.count[y + j]);
    }
    const std::uint32_t span = last_first - top + taps;
    const bool widen_once = span <= kWidenedRows && taps <= kMostTaps;
    alignas(32) float weights[kGroup][kMostTaps] = {};
    std::uint32_t offsets[kGroup] = {};
    if (widen_once) {
        for (std::uint32_t j = 0; j < kGroup; ++j) {
            const std::uint32_t out = y + j;
            std::copy_n(rows.weights.data() + rows.offset[out], rows.count[out], weights[j]);
            offsets[j] = rows.first[out] - top;
        }
    }
    // The rows of the span that lie in the photo; those after stay zero.
    const std::uint32_t present = widen_once ? std::min(span, source_rows - top) : 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v[8];
        if (widen_once) {
            __m256 widened[kWidenedRows];
            const std::uint8_t* src = pixels + std::size_t{top} * n + i;
            for (std::uint32_t r = 0; r < present; ++r) widened[r] = eight_samples(src + r * n);
            for (std::uint32_t r = present; r < span; ++r) widened[r] = _mm256_setzero_ps();
            switch (taps) {
                case 6:
                    group_sums<6>(v, widened, weights, offsets);
                    break;
                case 7:
                    group_sums<7>(v, widened, weights, offsets);
                    break;
                case 8:
                    group_sums<8>(v, widened, weights, offsets);
                    break;
                default:
                    group_sums<0>(v, widened, weights, offsets, taps);
                    break;
            }
        } else {
            for (std::uint32_t j = 0; j < kGroup; ++j) {
                const std::uint32_t out = y + j;
                const float* w = rows.weights.data() + rows.offset[out];
                const std::uint8_t* src = pixels + std::size_t{rows.first[out]} * n + i;
                __m256 a = _mm256_mul_ps(_mm256_set1_ps(w[0]), eight_samples(src));
                for (std::uint32_t k = 1; k < rows.count[out]; ++k) {
                    a = _mm256_add_ps(
                        a, _mm256_mul_ps(_mm256_set1_ps(w[k]), eight_samples(src + k * n)));
                }
                v[j] = a;
            }
        }
        transpose8(v);
        for (std::uint32_t j = 0; j < kGroup; ++j) _mm256_storeu_ps(columns + (i + j) * 8, v[j]);
    }
    for (; i < n; ++i) {
        for (std::uint32_t j = 0; j < kGroup; ++j) {
            const std::uint32_t out = y + j;
            const float* w = rows.weights.data() + rows.offset[out];
            const std::uint8_t* src = pixels + std::size_t{rows.first[out]} * n + i;
            float v = w[0] * static_cast<float>(src[0]);
            for (std::uint32_t k = 1; k < rows.count[out]; ++k)
                v += w[k] * static_cast<float>(src[k * n]);
            columns[i * 8 + j] = v;
        }
    }
}

// The widths pass of the eight rows in `columns` into `sums`: output value q (pixel q / 3,
// channel q % 3) of row j at sums[q * 8 + j], each as width_pixel sums it.
[[gnu::target("avx2")]] void width_group_avx2(float* __restrict sums, const float* columns,
                                              const Taps& cols, std::uint32_t width) {
    for (std::uint32_t x = 0; x < width; ++x) {
        const float* wt = cols.weights.data() + cols.offset[x];
        const float* px = columns + std::size_t{cols.first[x]} * 3 * 8;
        __m256 r = _mm256_setzero_ps();
        __m256 g = _mm256_setzero_ps();
        __m256 b = _mm256_setzero_ps();
        for (std::uint32_t k = 0; k < cols.count[x]; ++k, px += 3 * 8) {
            const __m256 w = _mm256_set1_ps(wt[k]);
            r = _mm256_add_ps(r, _mm256_mul_ps(w, _mm256_loadu_ps(px)));
            g = _mm256_add_ps(g, _mm256_mul_ps(w, _mm256_loadu_ps(px + 8)));
            b = _mm256_add_ps(b, _mm256_mul_ps(w, _mm256_loadu_ps(px + 16)));
        }
        float* out = sums + std::size_t{x} * 3 * 8;
        _mm256_storeu_ps(out, r);
        _mm256_storeu_ps(out + 8, g);
        _mm256_storeu_ps(out + 16, b);
    }
}

// Eight sums as the bytes store_pixel makes of them.
[[gnu::target("avx2")]] inline void store_eight(std::uint8_t* dst, __m256 sums) {
    const __m256 v = _mm256_add_ps(
        _mm256_min_ps(_mm256_set1_ps(255.0f), _mm256_max_ps(_mm256_setzero_ps(), sums)),
        _mm256_set1_ps(0.5f));
    const __m256i whole = _mm256_cvttps_epi32(v);
    const __m128i halves =
        _mm_packus_epi32(_mm256_castsi256_si128(whole), _mm256_extracti128_si256(whole, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(halves, halves));
}

// The bytes of row j of `sums` (`values` of them) into `dst[j]`.
[[gnu::target("avx2")]] void store_group_avx2(std::uint8_t* const (&dst)[kGroup], const float* sums,
                                              std::size_t values) {
    std::size_t q = 0;
    for (; q + 8 <= values; q += 8) {
        __m256 v[8];
        for (std::uint32_t k = 0; k < 8; ++k) v[k] = _mm256_loadu_ps(sums + (q + k) * 8);
        transpose8(v);
        for (std::uint32_t j = 0; j < kGroup; ++j) store_eight(dst[j] + q, v[j]);
    }
    for (; q < values; ++q) {
        for (std::uint32_t j = 0; j < kGroup; ++j) {
            float v = sums[q * 8 + j];
            v = v < 0.0f ? 0.0f : v;
            v = 255.0f < v ? 255.0f : v;
            dst[j][q] = static_cast<std::uint8_t>(static_cast<std::int32_t>(v + 0.5f));
        }
    }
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

namespace {

// The resampling, each output row written where `row_at(y)` points and `written(y)` told when
// it is whole.
template <typename RowAt, typename Written>
base::Result<void> resample(const image::Rgb8Image& image, std::uint32_t width,
                            std::uint32_t height, std::vector<float>& between, RowAt&& row_at,
                            Written&& written) {
    const std::size_t src_w = image.width, src_h = image.height;
    if (image.pixels.size() < src_w * src_h * 3) {
        return base::Error::format("Source buffer of {} bytes is too small for a {}x{} image",
                                   image.pixels.size(), src_w, src_h);
    }
    if (width == 0 || height == 0) return {};
    if (src_w == 0 || src_h == 0) {
        return base::Error::format("Cannot resize an empty {}x{} image to {}x{}", src_w, src_h,
                                   width, height);
    }
    // Eight output rows at a time on AVX2 (see height_group_avx2), the rows left after them
    // one by one: a row's height pass into `between` (one source-width row, with slack for
    // the widths pass's last load), then its widths pass from there. The rows stay in the
    // cache between the two passes, and no whole first pass is held.
    const Taps rows = make_taps(image.height, height);
    const Taps cols = make_taps(image.width, width);
    const std::size_t row_len = src_w * 3;
    between.resize(row_len + kRowSlack);
    static const bool wide = __builtin_cpu_supports("avx2");
    std::uint32_t y = 0;
    if (wide && height >= kGroup) {
        // Eight rows' columns, then their sums, one after the other in `between`.
        const std::size_t values = std::size_t{width} * 3;
        between.resize(std::max(row_len * kGroup + values * kGroup, row_len + kRowSlack));
        float* columns = between.data();
        float* sums = columns + row_len * kGroup;
        for (; y + kGroup <= height; y += kGroup) {
            height_group_avx2(columns, image.pixels.data(), row_len, image.height, rows, y);
            width_group_avx2(sums, columns, cols, width);
            std::uint8_t* dst[kGroup];
            for (std::uint32_t j = 0; j < kGroup; ++j) dst[j] = row_at(y + j);
            store_group_avx2(dst, sums, values);
            for (std::uint32_t j = 0; j < kGroup; ++j) written(y + j);
        }
    }
    float* row = between.data();
    std::fill(row + row_len, row + row_len + kRowSlack, 0.0f);
    for (; y < height; ++y) {
        const std::uint8_t* sources = image.pixels.data() + std::size_t{rows.first[y]} * row_len;
        const float* weights = rows.weights.data() + rows.offset[y];
        if (wide) {
            height_row_avx2(row, sources, row_len, weights, rows.count[y]);
        } else {
            height_row(row, sources, row_len, weights, rows.count[y]);
        }

        std::uint8_t* dst = row_at(y);
        if (wide) {
            width_row_avx2(dst, row, cols, width);
        } else {
            width_row(dst, row, cols, width);
        }
        written(y);
    }
    return {};
}

}  // namespace

base::Result<void> resize_lanczos3_into(const image::Rgb8Image& image, std::uint32_t width,
                                        std::uint32_t height, image::Rgb8Image& out,
                                        std::vector<float>& between) {
    // The source is checked before `out` changes.
    const std::size_t src_w = image.width, src_h = image.height;
    if (image.pixels.size() < src_w * src_h * 3) {
        return base::Error::format("Source buffer of {} bytes is too small for a {}x{} image",
                                   image.pixels.size(), src_w, src_h);
    }
    if (width != 0 && height != 0 && (src_w == 0 || src_h == 0)) {
        return base::Error::format("Cannot resize an empty {}x{} image to {}x{}", src_w, src_h,
                                   width, height);
    }
    out.width = width;
    out.height = height;
    // Every byte is written: a handed-back buffer needs no clearing.
    out.pixels.resize(std::size_t{width} * height * 3);
    return resample(
        image, width, height, between,
        [&](std::uint32_t y) { return out.pixels.data() + std::size_t{y} * width * 3; },
        [](std::uint32_t) {});
}

base::Result<void> resize_lanczos3_rows(
    const image::Rgb8Image& image, std::uint32_t width, std::uint32_t height,
    std::vector<float>& between, std::vector<std::uint8_t>& row,
    const std::function<void(std::uint32_t, const std::uint8_t*)>& take) {
    // A group's rows are made together: one slot each, handed over in order.
    const std::size_t row_bytes = std::size_t{width} * 3;
    row.resize(row_bytes * kGroup);
    const auto slot = [&](std::uint32_t y) { return row.data() + (y % kGroup) * row_bytes; };
    return resample(image, width, height, between, slot,
                    [&](std::uint32_t y) { take(y, slot(y)); });
}

}  // namespace tavo::ml
