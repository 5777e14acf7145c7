#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "image/resize.hpp"
#include "image/scratch_pool.hpp"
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

// The window's ends of zero weight are left out: a window reaches a source index past the
// filter's support on either side about every other position (for a shrink by two, five
// taps where four weigh), and a zero weight adds an exact zero to a sum of products of finite
// samples (at most the sign of a zero sum differs, and no byte), so the sums are those of
// the whole window with a fifth fewer products.
Taps make_taps(std::uint32_t source_len, std::uint32_t dest_len, presize::Filter filter) {
    Taps taps;
    taps.first.resize(dest_len);
    taps.count.resize(dest_len);
    taps.offset.resize(dest_len);
    const presize::PassScale scale = presize::pass_scale(source_len, dest_len, filter);
    std::vector<float> window;
    for (std::uint32_t y = 0; y < dest_len; ++y) {
        const presize::Window w = presize::window_for(y, source_len, scale);
        window.clear();
        float sum = 0.0f;
        for (std::uint32_t i = w.top; i < w.bottom; ++i) {
            const float wt = presize::weight(filter, i, w.centre, scale);
            window.push_back(wt);
            sum += wt;
        }
        if (sum != 0.0f) {
            for (float& wt : window) wt /= sum;
        }
        std::size_t from = 0, to = window.size();
        while (from < to && window[from] == 0.0f) ++from;
        while (to > from && window[to - 1] == 0.0f) --to;
        if (from == to) {
            // No weight at all: the whole window, all zeros.
            from = 0;
            to = window.size();
        }
        taps.first[y] = w.top + static_cast<std::uint32_t>(from);
        taps.count[y] = static_cast<std::uint32_t>(to - from);
        taps.offset[y] = taps.weights.size();
        taps.weights.insert(taps.weights.end(), window.begin() + static_cast<std::ptrdiff_t>(from),
                            window.begin() + static_cast<std::ptrdiff_t>(to));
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

// Samples past a row's last window that the width passes may load (and then not use).
constexpr std::size_t kRowSlack = 16;

// Four floats added and multiplied lane by lane, each lane exactly as a lone float would be.
using Lanes = float __attribute__((vector_size(16)));

std::uint8_t to_byte(float v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
}

// The kernels below are compiled twice, for the baseline processor and for one with AVX2,
// and the second is taken where the processor has it. Both multiply, then add, sample by
// sample in the same order (AVX2 alone has no fused multiply-add to contract them into), so
// both give the same bytes; the wider one does eight samples an instruction instead of four.

// One output row of the height pass: row[i] = the sum over the taps of weight * sample,
// clamped to 0..255 (Catmull-Rom overshoots at edges, which an 8-bit intermediate could not
// hold). The first product is stored rather than added to a zero, which differs only in the
// sign of a zero and so in no byte.
[[gnu::always_inline]] inline void height_row_body(float* __restrict row,
                                                   const std::uint8_t* const* sources,
                                                   const float* weights, std::uint32_t taps,
                                                   std::size_t n) {
    if (taps == 0) {
        std::fill(row, row + n, 0.0f);
        return;
    }
    {
        const float wt = weights[0];
        const std::uint8_t* src = sources[0];
        for (std::size_t i = 0; i < n; ++i) row[i] = wt * static_cast<float>(src[i]);
    }
    for (std::uint32_t k = 1; k < taps; ++k) {
        const float wt = weights[k];
        const std::uint8_t* src = sources[k];
        for (std::size_t i = 0; i < n; ++i) row[i] += wt * static_cast<float>(src[i]);
    }
    for (std::size_t i = 0; i < n; ++i) row[i] = std::clamp(row[i], 0.0f, 255.0f);
}

void height_row_baseline(float* __restrict row, const std::uint8_t* const* sources,
                         const float* weights, std::uint32_t taps, std::size_t n) {
    height_row_body(row, sources, weights, taps, n);
}

// Eight samples from `p` as floats.
[[gnu::target("avx2")]] inline __m256 eight_samples(const std::uint8_t* p) {
    return _mm256_cvtepi32_ps(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// The same sums on AVX2, eight samples at a time with every tap added in a register before
// the one store: each sample's products are added in the same order from the same first
// product, and clamped as std::clamp does, so the same floats.
[[gnu::target("avx2")]] void height_row_avx2(float* __restrict row,
                                             const std::uint8_t* const* sources,
                                             const float* weights, std::uint32_t taps,
                                             std::size_t n) {
    if (taps == 0) {
        std::fill(row, row + n, 0.0f);
        return;
    }
    const __m256 low = _mm256_setzero_ps(), high = _mm256_set1_ps(255.0f);
    std::size_t i = 0;
    // Four vectors at a time: each tap's additions form one chain per vector, and one chain
    // alone waits on the adder's latency every tap; four keep it busy. Each lane still adds
    // its own products in tap order.
    for (; i + 32 <= n; i += 32) {
        const __m256 w0 = _mm256_set1_ps(weights[0]);
        const std::uint8_t* s0 = sources[0] + i;
        __m256 a0 = _mm256_mul_ps(w0, eight_samples(s0));
        __m256 a1 = _mm256_mul_ps(w0, eight_samples(s0 + 8));
        __m256 a2 = _mm256_mul_ps(w0, eight_samples(s0 + 16));
        __m256 a3 = _mm256_mul_ps(w0, eight_samples(s0 + 24));
        for (std::uint32_t k = 1; k < taps; ++k) {
            const __m256 wk = _mm256_set1_ps(weights[k]);
            const std::uint8_t* sk = sources[k] + i;
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(wk, eight_samples(sk)));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(wk, eight_samples(sk + 8)));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(wk, eight_samples(sk + 16)));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(wk, eight_samples(sk + 24)));
        }
        _mm256_storeu_ps(row + i, _mm256_min_ps(high, _mm256_max_ps(low, a0)));
        _mm256_storeu_ps(row + i + 8, _mm256_min_ps(high, _mm256_max_ps(low, a1)));
        _mm256_storeu_ps(row + i + 16, _mm256_min_ps(high, _mm256_max_ps(low, a2)));
        _mm256_storeu_ps(row + i + 24, _mm256_min_ps(high, _mm256_max_ps(low, a3)));
    }
    for (; i + 8 <= n; i += 8) {
        __m256 acc = _mm256_mul_ps(_mm256_set1_ps(weights[0]), eight_samples(sources[0] + i));
        for (std::uint32_t k = 1; k < taps; ++k)
            acc = _mm256_add_ps(
                acc, _mm256_mul_ps(_mm256_set1_ps(weights[k]), eight_samples(sources[k] + i)));
        // std::clamp(v, 0, 255): 0 when 0 > v, else 255 when 255 < v, else v.
        _mm256_storeu_ps(row + i, _mm256_min_ps(high, _mm256_max_ps(low, acc)));
    }
    for (; i < n; ++i) {
        float v = weights[0] * static_cast<float>(sources[0][i]);
        for (std::uint32_t k = 1; k < taps; ++k)
            v += weights[k] * static_cast<float>(sources[k][i]);
        row[i] = std::clamp(v, 0.0f, 255.0f);
    }
}

// The same sums sixteen samples an instruction where the processor has AVX-512: each lane
// adds its products in the same order from the same first product and is clamped the same
// way, so the same floats.
[[gnu::target("avx512f,avx512bw")]] inline __m512 sixteen_samples(const std::uint8_t* p) {
    return _mm512_cvtepi32_ps(
        _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

[[gnu::target("avx512f,avx512bw")]] void height_row_avx512(float* __restrict row,
                                                           const std::uint8_t* const* sources,
                                                           const float* weights, std::uint32_t taps,
                                                           std::size_t n) {
    if (taps == 0) {
        std::fill(row, row + n, 0.0f);
        return;
    }
    const __m512 low = _mm512_setzero_ps(), high = _mm512_set1_ps(255.0f);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512 w0 = _mm512_set1_ps(weights[0]);
        const std::uint8_t* s0 = sources[0] + i;
        __m512 a0 = _mm512_mul_ps(w0, sixteen_samples(s0));
        __m512 a1 = _mm512_mul_ps(w0, sixteen_samples(s0 + 16));
        __m512 a2 = _mm512_mul_ps(w0, sixteen_samples(s0 + 32));
        __m512 a3 = _mm512_mul_ps(w0, sixteen_samples(s0 + 48));
        for (std::uint32_t k = 1; k < taps; ++k) {
            const __m512 wk = _mm512_set1_ps(weights[k]);
            const std::uint8_t* sk = sources[k] + i;
            a0 = _mm512_add_ps(a0, _mm512_mul_ps(wk, sixteen_samples(sk)));
            a1 = _mm512_add_ps(a1, _mm512_mul_ps(wk, sixteen_samples(sk + 16)));
            a2 = _mm512_add_ps(a2, _mm512_mul_ps(wk, sixteen_samples(sk + 32)));
            a3 = _mm512_add_ps(a3, _mm512_mul_ps(wk, sixteen_samples(sk + 48)));
        }
        _mm512_storeu_ps(row + i, _mm512_min_ps(high, _mm512_max_ps(low, a0)));
        _mm512_storeu_ps(row + i + 16, _mm512_min_ps(high, _mm512_max_ps(low, a1)));
        _mm512_storeu_ps(row + i + 32, _mm512_min_ps(high, _mm512_max_ps(low, a2)));
        _mm512_storeu_ps(row + i + 48, _mm512_min_ps(high, _mm512_max_ps(low, a3)));
    }
    for (; i + 16 <= n; i += 16) {
        __m512 acc = _mm512_mul_ps(_mm512_set1_ps(weights[0]), sixteen_samples(sources[0] + i));
        for (std::uint32_t k = 1; k < taps; ++k)
            acc = _mm512_add_ps(
                acc, _mm512_mul_ps(_mm512_set1_ps(weights[k]), sixteen_samples(sources[k] + i)));
        _mm512_storeu_ps(row + i, _mm512_min_ps(high, _mm512_max_ps(low, acc)));
    }
    // The processor has fused multiply-adds here, which would round a product and its sum
    // once rather than twice: each product is rounded on its own, as everywhere else.
    for (; i < n; ++i) {
#pragma clang fp contract(off)
        float v = weights[0] * static_cast<float>(sources[0][i]);
        for (std::uint32_t k = 1; k < taps; ++k)
            v += weights[k] * static_cast<float>(sources[k][i]);
        row[i] = std::clamp(v, 0.0f, 255.0f);
    }
}

// The width pass of one RGB row: a pixel's three sums side by side in one vector (its fourth
// lane reads the next pixel's red, or the row's padding, and is dropped): the same products
// added in the same order as one channel at a time, so the same bytes, with a third of the
// multiplications and additions.
[[gnu::always_inline]] inline void width_pixel3(std::uint8_t* dst, const float* row,
                                                const float* wt, std::uint32_t first,
                                                std::uint32_t span) {
    Lanes acc{0.0f, 0.0f, 0.0f, 0.0f};
    const float* px = row + std::size_t{first} * 3;
    for (std::uint32_t k = 0; k < span; ++k, px += 3) {
        Lanes p;
        std::memcpy(&p, px, sizeof p);
        acc += wt[k] * p;
    }
    for (std::size_t c = 0; c < 3; ++c) dst[c] = to_byte(acc[c]);
}

void width_row3_baseline(std::uint8_t* dst, const float* row, const EvenTaps& cols,
                         std::uint32_t width) {
    for (std::uint32_t x = 0; x < width; ++x) {
        width_pixel3(dst + std::size_t{x} * 3, row,
                     cols.weights.data() + std::size_t{x} * cols.span, cols.first[x], cols.span);
    }
}

// to_byte of eight sums, in the low eight bytes: clamped, then half added and the fraction
// dropped.
[[gnu::target("avx2")]] inline __m128i rounded_bytes(__m256 acc) {
    const __m256 low = _mm256_setzero_ps(), high = _mm256_set1_ps(255.0f);
    const __m256 v =
        _mm256_add_ps(_mm256_min_ps(_mm256_max_ps(acc, low), high), _mm256_set1_ps(0.5f));
    const __m256i ints = _mm256_cvttps_epi32(v);
    const __m128i words =
        _mm_packus_epi32(_mm256_castsi256_si128(ints), _mm256_extracti128_si256(ints, 1));
    return _mm_packus_epi16(words, words);
}

// A pair's six sums rounded as to_byte does; the lane each pixel reads past it is left out.
[[gnu::target("avx2")]] inline void store_pair(std::uint8_t* dst, __m256 acc) {
    const __m128i kept = _mm_setr_epi8(0, 1, 2, 4, 5, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i bytes = _mm_shuffle_epi8(rounded_bytes(acc), kept);
    const auto six = static_cast<std::uint64_t>(_mm_cvtsi128_si64(bytes));
    std::memcpy(dst, &six, 6);
}

// Two pairs' sums (pixels x, x + 1 in `first`, x + 2, x + 3 in `second`) rounded as
// store_pair rounds them, the twelve bytes written straight from the register.
[[gnu::target("avx2")]] inline void store_two_pairs(std::uint8_t* dst, __m256 first,
                                                    __m256 second) {
    const __m256 low = _mm256_setzero_ps(), high = _mm256_set1_ps(255.0f);
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256i a =
        _mm256_cvttps_epi32(_mm256_add_ps(_mm256_min_ps(_mm256_max_ps(first, low), high), half));
    const __m256i b =
        _mm256_cvttps_epi32(_mm256_add_ps(_mm256_min_ps(_mm256_max_ps(second, low), high), half));
    const __m128i words_a =
        _mm_packus_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    const __m128i words_b =
        _mm_packus_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
    const __m128i kept = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m128i bytes = _mm_shuffle_epi8(_mm_packus_epi16(words_a, words_b), kept);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), bytes);
    const auto last = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
    std::memcpy(dst + 8, &last, 4);
}

// Two pixels in the two halves of one vector, each half as width_pixel3 sums it, with the
// pair's weights laid out by pair_weights: tap k of pixels x and x + 1 as four copies of each
// at (x / 2) * span * 8 + k * 8. Rounded as to_byte does.
[[gnu::target("avx2")]] void width_row3_avx2(std::uint8_t* dst, const float* row,
                                             const EvenTaps& cols, const std::vector<float>& pairs,
                                             std::uint32_t width) {
    const std::uint32_t span = cols.span;
    std::uint32_t x = 0;
    // Two pairs side by side, so that the adder has a second chain to work on while one
    // waits; each pair's lanes add the same products in the same order as below.
    for (; x + 3 < width; x += 4) {
        __m256 acc_a = _mm256_setzero_ps(), acc_b = _mm256_setzero_ps();
        const float* w = pairs.data() + std::size_t{x} * span * 4;
        const float* p0 = row + std::size_t{cols.first[x]} * 3;
        const float* p1 = row + std::size_t{cols.first[x + 1]} * 3;
        const float* p2 = row + std::size_t{cols.first[x + 2]} * 3;
        const float* p3 = row + std::size_t{cols.first[x + 3]} * 3;
        const std::size_t next_pair = std::size_t{span} * 8;
        for (std::uint32_t k = 0; k < span; ++k, p0 += 3, p1 += 3, p2 += 3, p3 += 3, w += 8) {
            const __m256 pa = _mm256_set_m128(_mm_loadu_ps(p1), _mm_loadu_ps(p0));
            const __m256 pb = _mm256_set_m128(_mm_loadu_ps(p3), _mm_loadu_ps(p2));
            acc_a = _mm256_add_ps(acc_a, _mm256_mul_ps(_mm256_loadu_ps(w), pa));
            acc_b = _mm256_add_ps(acc_b, _mm256_mul_ps(_mm256_loadu_ps(w + next_pair), pb));
        }
        store_two_pairs(dst + std::size_t{x} * 3, acc_a, acc_b);
    }
    for (; x + 1 < width; x += 2) {
        __m256 acc = _mm256_setzero_ps();
        const float* w = pairs.data() + std::size_t{x} * span * 4;
        const float* p0 = row + std::size_t{cols.first[x]} * 3;
        const float* p1 = row + std::size_t{cols.first[x + 1]} * 3;
        for (std::uint32_t k = 0; k < span; ++k, p0 += 3, p1 += 3, w += 8) {
            const __m256 p = _mm256_set_m128(_mm_loadu_ps(p1), _mm_loadu_ps(p0));
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(w), p));
        }
        store_pair(dst + std::size_t{x} * 3, acc);
    }
    for (; x < width; ++x) {
        width_pixel3(dst + std::size_t{x} * 3, row, cols.weights.data() + std::size_t{x} * span,
                     cols.first[x], span);
    }
}

// The weights of `cols` for width_row3_avx2.
std::vector<float> pair_weights(const EvenTaps& cols, std::uint32_t width) {
    const std::size_t span = cols.span;
    std::vector<float> pairs(std::size_t{width / 2} * span * 8);
    for (std::size_t x = 0; x + 1 < width; x += 2) {
        for (std::size_t k = 0; k < span; ++k) {
            float* w = pairs.data() + x * span * 4 + k * 8;
            std::fill(w, w + 4, cols.weights[x * span + k]);
            std::fill(w + 4, w + 8, cols.weights[(x + 1) * span + k]);
        }
    }
    return pairs;
}

// The width pass of one luma row, by the same sums: output x is the weights of its window
// times their samples, added from the first tap on.
void width_row1_baseline(std::uint8_t* dst, const float* row, const EvenTaps& cols,
                         std::uint32_t width) {
    for (std::uint32_t x = 0; x < width; ++x) {
        const float* wt = cols.weights.data() + std::size_t{x} * cols.span;
        const float* px = row + cols.first[x];
        float acc = 0.0f;
        for (std::uint32_t k = 0; k < cols.span; ++k) acc += wt[k] * px[k];
        dst[x] = to_byte(acc);
    }
}

// Eight outputs' sums from the sixteen samples from `base`: tap k of output lane j is the
// sample at offsets[j] + k. Lanes 0-7 of each half by the index's low three bits, 8 and up
// from the second.
struct EightWindows {
    __m256i offsets;
    __m256 first_eight;
    __m256 next_eight;
    const float* weights;
};

[[gnu::target("avx2")]] inline EightWindows eight_windows(const float* row, const EvenTaps& cols,
                                                          const std::vector<float>& lanes,
                                                          std::uint32_t x) {
    const std::uint32_t base = cols.first[x];
    return {_mm256_sub_epi32(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols.first.data() + x)),
                _mm256_set1_epi32(static_cast<int>(base))),
            _mm256_loadu_ps(row + base), _mm256_loadu_ps(row + base + 8),
            lanes.data() + std::size_t{x} * cols.span};
}

[[gnu::target("avx2")]] inline __m256 tap_product(const EightWindows& w, std::uint32_t k) {
    const __m256i last_of_first = _mm256_set1_epi32(7);
    const __m256i at = _mm256_add_epi32(w.offsets, _mm256_set1_epi32(static_cast<int>(k)));
    const __m256 p = _mm256_blendv_ps(_mm256_permutevar8x32_ps(w.first_eight, at),
                                      _mm256_permutevar8x32_ps(w.next_eight, at),
                                      _mm256_castsi256_ps(_mm256_cmpgt_epi32(at, last_of_first)));
    return _mm256_mul_ps(_mm256_loadu_ps(w.weights + std::size_t{k} * 8), p);
}

// to_byte of eight sums.
[[gnu::target("avx2")]] inline void store_eight(std::uint8_t* dst, __m256 acc) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), rounded_bytes(acc));
}

// The luma outputs [from, to) one at a time, as width_row1_baseline sums them.
void width_outputs1(std::uint8_t* dst, const float* row, const EvenTaps& cols, std::uint32_t from,
                    std::uint32_t to) {
    for (std::uint32_t x = from; x < to; ++x) {
        const float* wt = cols.weights.data() + std::size_t{x} * cols.span;
        const float* px = row + cols.first[x];
        float acc = 0.0f;
        for (std::uint32_t k = 0; k < cols.span; ++k) acc += wt[k] * px[k];
        dst[x] = to_byte(acc);
    }
}

// Whether the windows of outputs x..x+7 lie within the sixteen samples from the first's.
bool eight_fit(const EvenTaps& cols, std::uint32_t x) {
    return cols.first[x + 7] - cols.first[x] + cols.span <= 16;
}

// Outputs x..x+7 in the lanes of one vector, each lane adding its products in the order
// width_outputs1 does (so the same bytes), with their weights laid out eight by eight in
// `lanes` (tap k of outputs x..x+7 at (x / 8) * span * 8 + k * 8). The samples of tap k are
// picked from the sixteen that start at the first output's window: a gather is far slower on
// many processors. Eight outputs whose windows reach past those sixteen are summed one by one.
[[gnu::target("avx2")]] void width_group1(std::uint8_t* dst, const float* row, const EvenTaps& cols,
                                          const std::vector<float>& lanes, std::uint32_t x) {
    if (!eight_fit(cols, x)) {
        width_outputs1(dst, row, cols, x, x + 8);
        return;
    }
    const EightWindows w = eight_windows(row, cols, lanes, x);
    __m256 acc = _mm256_setzero_ps();
    for (std::uint32_t k = 0; k < cols.span; ++k) acc = _mm256_add_ps(acc, tap_product(w, k));
    store_eight(dst + x, acc);
}

// The luma width pass eight outputs at a time (width_group1), two groups side by side where
// both fit, so that the adder has a second chain to work on while one waits. The row holds
// kRowSlack readable samples past its last window.
[[gnu::target("avx2")]] void width_row1_avx2(std::uint8_t* dst, const float* row,
                                             const EvenTaps& cols, const std::vector<float>& lanes,
                                             std::uint32_t width) {
    std::uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        if (!eight_fit(cols, x) || !eight_fit(cols, x + 8)) {
            width_group1(dst, row, cols, lanes, x);
            width_group1(dst, row, cols, lanes, x + 8);
            continue;
        }
        const EightWindows a = eight_windows(row, cols, lanes, x);
        const EightWindows b = eight_windows(row, cols, lanes, x + 8);
        __m256 acc_a = _mm256_setzero_ps(), acc_b = _mm256_setzero_ps();
        for (std::uint32_t k = 0; k < cols.span; ++k) {
            acc_a = _mm256_add_ps(acc_a, tap_product(a, k));
            acc_b = _mm256_add_ps(acc_b, tap_product(b, k));
        }
        store_eight(dst + x, acc_a);
        store_eight(dst + x + 8, acc_b);
    }
    for (; x + 8 <= width; x += 8) width_group1(dst, row, cols, lanes, x);
    width_outputs1(dst, row, cols, x, width);
}

// The weights of `cols` eight outputs at a time, tap by tap, for width_row1_avx2.
std::vector<float> lane_weights(const EvenTaps& cols, std::uint32_t width) {
    const std::size_t span = cols.span;
    std::vector<float> lanes(std::size_t{width / 8} * 8 * span);
    for (std::size_t x = 0; x < lanes.size() / span; ++x) {
        for (std::size_t k = 0; k < span; ++k)
            lanes[(x / 8) * span * 8 + k * 8 + x % 8] = cols.weights[x * span + k];
    }
    return lanes;
}

bool has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

bool has_avx512() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return has;
}

presize::Filter presize_filter(ResizeFilter filter) {
    return filter == ResizeFilter::CatmullRom ? presize::Filter::CatmullRom
                                              : presize::Filter::Triangle;
}

// The weights of one resize, along both axes, as RowMaker reads them.
struct ResizePlan {
    Taps rows;
    EvenTaps cols;
    std::vector<float> lanes;  // the width weights as the vector code reads them, or none
};

std::shared_ptr<const ResizePlan> make_plan(std::uint32_t src_width, std::uint32_t src_height,
                                            std::uint32_t width, std::uint32_t height,
                                            ResizeFilter filter, std::size_t channels, bool wide) {
    auto plan = std::make_shared<ResizePlan>();
    plan->rows = make_taps(src_height, height, presize_filter(filter));
    plan->cols = even_taps(make_taps(src_width, width, presize_filter(filter)));
    if (wide) {
        plan->lanes =
            channels == 1 ? lane_weights(plan->cols, width) : pair_weights(plan->cols, width);
    }
    return plan;
}

// The plans of the last few resizes, kept for the next ones of the same sizes: every photo of
// a shoot goes through the same few (its decode to each model's input), and their weights
// took a window's filter evaluations and several allocations each time. A plan is never
// changed once made, so threads share it. Kept at most kKeptPlans (a few hundred KB in all),
// and dropped with the scratch pools once a scan is finished.
class PlanCache final : detail::PoolRegistry::Member {
  public:
    static PlanCache& shared() {
        // Never destroyed: a blocking thread may still resize while statics go.
        static auto* cache = new PlanCache;
        return *cache;
    }

    std::shared_ptr<const ResizePlan> plan(std::uint32_t src_width, std::uint32_t src_height,
                                           std::uint32_t width, std::uint32_t height,
                                           ResizeFilter filter, std::size_t channels, bool wide) {
        const Key key{src_width, src_height, width, height, filter, channels, wide};
        {
            const std::lock_guard lock(mu_);
            const auto at = std::find_if(kept_.begin(), kept_.end(),
                                         [&](const auto& entry) { return entry.first == key; });
            if (at != kept_.end()) {
                // The most recently used first, so that the least recent goes when full.
                std::rotate(kept_.begin(), at, at + 1);
                return kept_.front().second;
            }
        }
        auto made = make_plan(src_width, src_height, width, height, filter, channels, wide);
        const std::lock_guard lock(mu_);
        if (kept_.size() == kKeptPlans) kept_.pop_back();
        kept_.insert(kept_.begin(), {key, made});
        return made;
    }

    void release() override {
        std::vector<std::pair<Key, std::shared_ptr<const ResizePlan>>> dropped;
        const std::lock_guard lock(mu_);
        dropped.swap(kept_);
    }

  private:
    struct Key {
        std::uint32_t src_width, src_height, width, height;
        ResizeFilter filter;
        std::size_t channels;
        bool wide;
        bool operator==(const Key&) const = default;
    };
    static constexpr std::size_t kKeptPlans = 16;

    PlanCache() { detail::PoolRegistry::shared().add(this); }
    ~PlanCache() = default;

    std::mutex mu_;
    std::vector<std::pair<Key, std::shared_ptr<const ResizePlan>>> kept_;
};

// The two separable passes over `Channels` interleaved 8-bit samples per pixel, one output
// row at a time: heights first (W x H -> W x h), then widths (W x h -> w x h). A row of the
// height pass is all the width pass reads for the same output row, so the intermediate
// image (15 MB for a 1500 x 1000 photo to the face model's input) is never held, only one
// row of it, and each source row is read while it is warm.
template <std::size_t Channels>
class RowMaker {
  public:
    RowMaker(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t width,
             std::uint32_t height, ResizeFilter filter)
        : wide_(has_avx2()),
          plan_(PlanCache::shared().plan(src_width, src_height, width, height, filter, Channels,
                                         wide_)),
          rows_(plan_->rows),
          cols_(plan_->cols),
          lanes_(plan_->lanes),
          row_len_(std::size_t{src_width} * Channels),
          width_(width),
          // Zeros past the row: a position's zero weights at the right edge read pixels past
          // the last, a pixel's vector load one sample past the pixel, and the luma width
          // pass sixteen samples from a window's start.
          mid_(row_len_ + std::size_t{cols_.span} * Channels + kRowSlack, 0.0f) {}

    // The source rows output row y reads: [first(y), last(y)).
    [[nodiscard]] std::uint32_t first(std::uint32_t y) const { return rows_.first[y]; }
    [[nodiscard]] std::uint32_t last(std::uint32_t y) const {
        return rows_.first[y] + rows_.count[y];
    }

    // Output row y into `dst` from its source rows, sources[k] being row first(y) + k.
    void make(std::uint32_t y, const std::uint8_t* const* sources, std::uint8_t* dst) {
        // Kept in floats so that only the final value rounds.
        float* const row = mid_.data();
        const float* weights = rows_.weights.data() + rows_.offset[y];
        (wide_ ? (has_avx512() ? height_row_avx512 : height_row_avx2) : height_row_baseline)(
            row, sources, weights, rows_.count[y], row_len_);
        if constexpr (Channels == 3) {
            if (wide_) {
                width_row3_avx2(dst, row, cols_, lanes_, width_);
            } else {
                width_row3_baseline(dst, row, cols_, width_);
            }
        } else {
            if (wide_) {
                width_row1_avx2(dst, row, cols_, lanes_, width_);
            } else {
                width_row1_baseline(dst, row, cols_, width_);
            }
        }
    }

  private:
    bool wide_;
    std::shared_ptr<const ResizePlan> plan_;
    const Taps& rows_;
    const EvenTaps& cols_;
    const std::vector<float>& lanes_;
    std::size_t row_len_;
    std::uint32_t width_;
    std::vector<float> mid_;
};

// Whether `pixels` holds a src_width x src_height image and the resize can be made.
template <std::size_t Channels>
base::Result<void> check_resize(const std::vector<std::uint8_t>& pixels, std::uint32_t src_width,
                                std::uint32_t src_height, std::uint32_t width,
                                std::uint32_t height) {
    const std::size_t src_w = src_width, src_h = src_height;
    if (pixels.size() < src_w * src_h * Channels) {
        return base::Error::format("Source buffer of {} bytes is too small for a {}x{} image",
                                   pixels.size(), src_w, src_h);
    }
    if (width != 0 && height != 0 && (src_w == 0 || src_h == 0)) {
        return base::Error::format("Cannot resize an empty {}x{} image to {}x{}", src_w, src_h,
                                   width, height);
    }
    return base::ok();
}

// The output rows of a checked, non-empty resize top to bottom: row y is made at
// `row_at(y)` (width * Channels bytes), then `made(y, row)` is called.
template <std::size_t Channels, typename RowAt, typename Made>
void make_rows(const std::vector<std::uint8_t>& pixels, std::uint32_t src_width,
               std::uint32_t src_height, std::uint32_t width, std::uint32_t height,
               ResizeFilter filter, RowAt&& row_at, Made&& made) {
    RowMaker<Channels> maker(src_width, src_height, width, height, filter);
    const std::size_t row_len = std::size_t{src_width} * Channels;
    std::vector<const std::uint8_t*> sources;
    for (std::uint32_t y = 0; y < height; ++y) {
        sources.clear();
        for (std::uint32_t r = maker.first(y); r < maker.last(y); ++r)
            sources.push_back(pixels.data() + r * row_len);
        std::uint8_t* row = row_at(y);
        maker.make(y, sources.data(), row);
        made(y, row);
    }
}

template <std::size_t Channels>
base::Result<std::vector<std::uint8_t>> resize_interleaved(
    const std::vector<std::uint8_t>& pixels, std::uint32_t src_width, std::uint32_t src_height,
    std::uint32_t width, std::uint32_t height, ResizeFilter filter) {
    TAVO_TRY_VOID(check_resize<Channels>(pixels, src_width, src_height, width, height));
    std::vector<std::uint8_t> out;
    if (width == 0 || height == 0) return out;
    // Grown a row at a time: a row's zeros are written while its lines are in the cache and
    // overwritten at once, rather than the whole output zeroed first and written again.
    const std::size_t out_row = std::size_t{width} * Channels;
    out.reserve(out_row * height);
    make_rows<Channels>(
        pixels, src_width, src_height, width, height, filter,
        [&](std::uint32_t) {
            out.resize(out.size() + out_row);
            return out.data() + out.size() - out_row;
        },
        [](std::uint32_t, const std::uint8_t*) {});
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

base::Result<Rgb8Image> resize_cpu_samples(const Rgb8Image& image, std::uint32_t width,
                                           std::uint32_t height, ResizeFilter filter,
                                           std::span<const std::uint32_t> xs,
                                           std::span<const std::uint32_t> ys) {
    TAVO_TRY_VOID(check_resize<3>(image.pixels, image.width, image.height, width, height));
    for (const auto& [positions, side] : {std::pair{xs, width}, std::pair{ys, height}}) {
        if (std::any_of(positions.begin(), positions.end(),
                        [side](std::uint32_t p) { return p >= side; })) {
            return base::Error::format("A sample outside the {}x{} resize", width, height);
        }
    }
    Rgb8Image out{static_cast<std::uint32_t>(xs.size()), static_cast<std::uint32_t>(ys.size()),
                  std::vector<std::uint8_t>(xs.size() * ys.size() * 3)};
    if (out.pixels.empty()) return out;
    // The weights are the whole resize's (either plan's: the vector code's differ only in how
    // they are laid out), and each sum adds the same products in the same order as the
    // height and width passes, one sample at a time; a window's zero weights past the row's
    // end read the zeros the passes' row holds there.
    const auto plan =
        PlanCache::shared().plan(image.width, image.height, width, height, filter, 3, has_avx2());
    const Taps& rows = plan->rows;
    const EvenTaps& cols = plan->cols;
    const std::size_t row_len = std::size_t{image.width} * 3;
    // The source columns the samples' windows read, each once however many windows share
    // it (neighbouring samples' windows overlap), and where each sits in the row of them.
    std::vector<std::uint32_t> slot(std::size_t{image.width} + cols.span, 0);
    std::vector<std::uint32_t> read;
    for (const std::uint32_t x : xs) {
        for (std::uint32_t k = 0; k < cols.span; ++k) {
            const std::uint32_t column = cols.first[x] + k;
            if (column < image.width && slot[column] == 0) {
                read.push_back(column);
                slot[column] = static_cast<std::uint32_t>(read.size());
            }
        }
    }
    // Each window's taps as places in that row of them, the columns past the row's end at
    // the zero kept after it: the same for every sampled row, so found once.
    const std::size_t past_end = read.size();
    std::vector<std::uint32_t> tap_at(xs.size() * cols.span);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        for (std::uint32_t k = 0; k < cols.span; ++k) {
            const std::uint32_t column = cols.first[xs[i]] + k;
            tap_at[i * cols.span + k] =
                static_cast<std::uint32_t>(column < image.width ? slot[column] - 1 : past_end);
        }
    }
    // A column's three sums side by side in one vector, as the width pass of a whole row
    // keeps them (its fourth lane reads the next pixel's red and is never stored): each
    // lane adds the same products in the same order as one channel at a time, so the same
    // bytes. The source's last pixel has no byte after it; its fourth lane reads a zero.
    std::vector<Lanes> heights(read.size() + 1, Lanes{0.0f, 0.0f, 0.0f, 0.0f});
    const std::size_t last_pixel = std::size_t{image.width} - 1;
    const auto pixel = [&](std::uint32_t source_row, std::uint32_t column) {
        const std::uint8_t* p =
            image.pixels.data() + std::size_t{source_row} * row_len + std::size_t{column} * 3;
        const bool last = column == last_pixel;
        return Lanes{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]),
                     last ? 0.0f : static_cast<float>(p[3])};
    };
    const Lanes low{0.0f, 0.0f, 0.0f, 0.0f}, high{255.0f, 255.0f, 255.0f, 255.0f};
    for (std::size_t j = 0; j < ys.size(); ++j) {
        const std::uint32_t y = ys[j];
        const float* wy = rows.weights.data() + rows.offset[y];
        const std::uint32_t taps = rows.count[y];
        const std::uint32_t top = rows.first[y];
        if (taps == 0) std::fill(heights.begin(), heights.end(), low);
        for (std::size_t r = 0; r < read.size() && taps > 0; ++r) {
            Lanes v = wy[0] * pixel(top, read[r]);
            for (std::uint32_t t = 1; t < taps; ++t) {
                const Lanes product = wy[t] * pixel(top + t, read[r]);
                v += product;
            }
            // std::clamp(v, 0, 255) lane by lane: 0 when 0 > v, else 255 when 255 < v.
            v = v < low ? low : v;
            v = high < v ? high : v;
            heights[r] = v;
        }
        // The width pass over them.
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const float* wx = cols.weights.data() + std::size_t{xs[i]} * cols.span;
            const std::uint32_t* at = tap_at.data() + i * cols.span;
            Lanes acc{0.0f, 0.0f, 0.0f, 0.0f};
            for (std::uint32_t k = 0; k < cols.span; ++k) {
                const Lanes product = wx[k] * heights[at[k]];
                acc += product;
            }
            std::uint8_t* dst = out.pixels.data() + (j * xs.size() + i) * 3;
            for (std::size_t c = 0; c < 3; ++c) dst[c] = to_byte(acc[c]);
        }
    }
    return out;
}

base::Result<void> resize_cpu_rows(
    const Rgb8Image& image, std::uint32_t width, std::uint32_t height, ResizeFilter filter,
    const std::function<void(std::uint32_t, const std::uint8_t*)>& row) {
    base::log::Span span("resize_cpu");
    TAVO_TRY_VOID(check_resize<3>(image.pixels, image.width, image.height, width, height));
    if (width == 0 || height == 0) return base::ok();
    // Each row is made here and handed on: the image is never held whole.
    std::vector<std::uint8_t> scratch(std::size_t{width} * 3);
    make_rows<3>(
        image.pixels, image.width, image.height, width, height, filter,
        [&](std::uint32_t) { return scratch.data(); },
        [&](std::uint32_t y, const std::uint8_t* made) { row(y, made); });
    return base::ok();
}

base::Result<std::vector<std::uint8_t>> resize_gray_cpu(const std::vector<std::uint8_t>& luma,
                                                        std::uint32_t src_width,
                                                        std::uint32_t src_height,
                                                        std::uint32_t width, std::uint32_t height,
                                                        ResizeFilter filter) {
    base::log::Span span("resize_gray_cpu");
    return resize_interleaved<1>(luma, src_width, src_height, width, height, filter);
}

struct GrayRowResize::State {
    State(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t out_width,
          std::uint32_t out_height, ResizeFilter filter)
        : maker(src_width, src_height, out_width, out_height, filter),
          src_w(src_width),
          src_h(src_height),
          width(out_width),
          height(out_height) {
        // Grown a row at a time as the rows are made (see resize_interleaved).
        out.reserve(std::size_t{out_width} * out_height);
        // Row r lives in slot r % held. Once the rows before r are in, every output row
        // left (y and on, the first not yet made) reads from the least first row of
        // those outputs on, and row r < last(y): so `held` of at least last(y) minus that
        // least first row, over every y, never overwrites a row still to be read.
        std::uint32_t least = src_height;
        for (std::uint32_t y = height; y-- > 0;) {
            least = std::min(least, maker.first(y));
            held = std::max(held, maker.last(y) - least);
        }
        held = std::max<std::uint32_t>(held, 1);
        window.resize(std::size_t{held} * src_w);
    }

    RowMaker<1> maker;
    std::uint32_t src_w, src_h, width, height;
    std::uint32_t held = 0;
    std::vector<std::uint8_t> window;  // `held` source rows
    std::uint32_t rows_in = 0;
    std::uint32_t next = 0;  // the next output row to make
    std::vector<const std::uint8_t*> sources;
    std::vector<std::uint8_t> out;
};

base::Result<GrayRowResize> GrayRowResize::make(std::uint32_t src_width, std::uint32_t src_height,
                                                std::uint32_t width, std::uint32_t height,
                                                ResizeFilter filter) {
    if (width != 0 && height != 0 && (src_width == 0 || src_height == 0)) {
        return base::Error::format("Cannot resize an empty {}x{} image to {}x{}", src_width,
                                   src_height, width, height);
    }
    if (width == 0 || height == 0) {
        // Nothing to make: the rows are taken and dropped.
        width = height = 0;
    }
    return GrayRowResize(std::make_unique<State>(src_width, src_height, width, height, filter));
}

GrayRowResize::GrayRowResize(std::unique_ptr<State> state) : state_(std::move(state)) {}
GrayRowResize::GrayRowResize(GrayRowResize&&) noexcept = default;
GrayRowResize& GrayRowResize::operator=(GrayRowResize&&) noexcept = default;
GrayRowResize::~GrayRowResize() = default;

std::uint8_t* GrayRowResize::next_row() {
    State& s = *state_;
    if (s.rows_in >= s.src_h) return nullptr;
    return s.window.data() + std::size_t{s.rows_in % s.held} * s.src_w;
}

void GrayRowResize::row_written() {
    State& s = *state_;
    if (s.rows_in >= s.src_h) return;
    ++s.rows_in;
    for (; s.next < s.height && s.maker.last(s.next) <= s.rows_in; ++s.next) {
        s.sources.clear();
        for (std::uint32_t r = s.maker.first(s.next); r < s.maker.last(s.next); ++r)
            s.sources.push_back(s.window.data() + std::size_t{r % s.held} * s.src_w);
        s.out.resize(s.out.size() + s.width);
        s.maker.make(s.next, s.sources.data(), s.out.data() + std::size_t{s.next} * s.width);
    }
}

std::uint32_t GrayRowResize::rows_in() const { return state_->rows_in; }

bool GrayRowResize::done() const { return state_->next == state_->height; }

std::vector<std::uint8_t> GrayRowResize::take() { return std::move(state_->out); }

}  // namespace tavo::image
