#include "ml/model_io.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>

#include "image/opencl.hpp"

namespace tavo::ml {
namespace {

// Maps a float to an integer whose order is the total order of floats: negative NaNs,
// -inf, negatives, -0, +0, positives, +inf, positive NaNs.
std::int32_t total_order_key(float x) {
    const auto bits = std::bit_cast<std::int32_t>(x);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

void imagenet_planes_baseline(const std::uint8_t* rgb, std::size_t n, float* planes,
                              std::size_t stride, std::size_t from) {
    for (std::size_t i = from; i < n; ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            planes[c * stride + i] =
                (static_cast<float>(rgb[i * 3 + c]) / 255.0f - kImagenetMean[c]) / kImagenetStd[c];
        }
    }
}

// Channel c's eight bytes of the eight pixels at `p`, read as bytes 0-15 and 16-23 and no
// further, widened to floats.
[[gnu::target("avx2")]] inline __m256 eight_of_channel(const std::uint8_t* p, std::size_t c) {
    constexpr char z = static_cast<char>(0x80);  // a zero byte
    const __m128i from_low[3] = {_mm_setr_epi8(0, 3, 6, 9, 12, 15, z, z, z, z, z, z, z, z, z, z),
                                 _mm_setr_epi8(1, 4, 7, 10, 13, z, z, z, z, z, z, z, z, z, z, z),
                                 _mm_setr_epi8(2, 5, 8, 11, 14, z, z, z, z, z, z, z, z, z, z, z)};
    const __m128i from_high[3] = {_mm_setr_epi8(z, z, z, z, z, z, 2, 5, z, z, z, z, z, z, z, z),
                                  _mm_setr_epi8(z, z, z, z, z, 0, 3, 6, z, z, z, z, z, z, z, z),
                                  _mm_setr_epi8(z, z, z, z, z, 1, 4, 7, z, z, z, z, z, z, z, z)};
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i bytes =
        _mm_or_si128(_mm_shuffle_epi8(low, from_low[c]), _mm_shuffle_epi8(high, from_high[c]));
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
}

// Eight pixels a step: each channel's eight bytes picked out of the pixels' 24 (read as
// bytes 0-15 and 16-23, no further), widened to floats, and put through the same division,
// subtraction and division as one byte at a time, so each value is the same float.
[[gnu::target("avx2")]] void imagenet_planes_avx2(const std::uint8_t* rgb, std::size_t n,
                                                  float* planes, std::size_t stride) {
    const __m256 full = _mm256_set1_ps(255.0f);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint8_t* p = rgb + i * 3;
        for (std::size_t c = 0; c < 3; ++c) {
            const __m256 v = _mm256_div_ps(eight_of_channel(p, c), full);
            _mm256_storeu_ps(planes + c * stride + i,
                             _mm256_div_ps(_mm256_sub_ps(v, _mm256_set1_ps(kImagenetMean[c])),
                                           _mm256_set1_ps(kImagenetStd[c])));
        }
    }
    imagenet_planes_baseline(rgb, n, planes, stride, i);
}

// Channel c of pixels [from, to) as floats at `out` (index 0 for pixel `from`): each byte
// divided by 255 and, when `imagenet`, less the channel's mean over its deviation, as
// imagenet_planes_baseline computes them.
void channel_baseline(const std::uint8_t* rgb, std::size_t from, std::size_t to, std::size_t c,
                      bool imagenet, float* out) {
    for (std::size_t i = from; i < to; ++i) {
        const float v = static_cast<float>(rgb[i * 3 + c]) / 255.0f;
        out[i - from] = imagenet ? (v - kImagenetMean[c]) / kImagenetStd[c] : v;
    }
}

// The same eight pixels a step, each value by the operations imagenet_planes_avx2 does, so
// the same floats.
[[gnu::target("avx2")]] void channel_avx2(const std::uint8_t* rgb, std::size_t from, std::size_t to,
                                          std::size_t c, bool imagenet, float* out) {
    const __m256 full = _mm256_set1_ps(255.0f);
    const __m256 mean = _mm256_set1_ps(kImagenetMean[c]);
    const __m256 deviation = _mm256_set1_ps(kImagenetStd[c]);
    std::size_t i = from;
    for (; i + 8 <= to; i += 8) {
        __m256 v = _mm256_div_ps(eight_of_channel(rgb + i * 3, c), full);
        if (imagenet) v = _mm256_div_ps(_mm256_sub_ps(v, mean), deviation);
        _mm256_storeu_ps(out + (i - from), v);
    }
    channel_baseline(rgb, i, to, c, imagenet, out + (i - from));
}

// Values added to a vector a chunk at a time: a chunk's zeros are written while its lines
// are in the cache and overwritten at once, rather than a whole plane zeroed first and then
// written again.
constexpr std::size_t kChunk = 2048;

// One plane's eight values out of eight pixels' three vectors: permuted into place in each,
// then blended, `Second` and `Third` the lanes taken from the second and third vector.
template <int Second, int Third>
[[gnu::target("avx2")]] void store_plane(float* out, __m256 a, __m256 b, __m256 c, __m256i from_a,
                                         __m256i from_b, __m256i from_c) {
    const __m256 ab = _mm256_blend_ps(_mm256_permutevar8x32_ps(a, from_a),
                                      _mm256_permutevar8x32_ps(b, from_b), Second);
    _mm256_storeu_ps(out, _mm256_blend_ps(ab, _mm256_permutevar8x32_ps(c, from_c), Third));
}

// Eight pixels of three floats a step into three planes; returns how many pixels it did.
// Plane k takes value j from position 3j + k of the 24, so red takes lanes 0-2 from the
// first vector, 3-5 from the second and 6-7 from the third; green 0-2, 3-4 and 5-7; blue
// 0-1, 2-4 and 5-7.
[[gnu::target("avx2")]] std::size_t three_planes_avx2(const float* hwc, std::size_t n,
                                                      float* planes) {
    const __m256i red_a = _mm256_setr_epi32(0, 3, 6, 0, 0, 0, 0, 0);
    const __m256i red_b = _mm256_setr_epi32(0, 0, 0, 1, 4, 7, 0, 0);
    const __m256i red_c = _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 2, 5);
    const __m256i green_a = _mm256_setr_epi32(1, 4, 7, 0, 0, 0, 0, 0);
    const __m256i green_b = _mm256_setr_epi32(0, 0, 0, 2, 5, 0, 0, 0);
    const __m256i green_c = _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 3, 6);
    const __m256i blue_a = _mm256_setr_epi32(2, 5, 0, 0, 0, 0, 0, 0);
    const __m256i blue_b = _mm256_setr_epi32(0, 0, 0, 3, 6, 0, 0, 0);
    const __m256i blue_c = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 4, 7);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const float* p = hwc + i * 3;
        const __m256 a = _mm256_loadu_ps(p);
        const __m256 b = _mm256_loadu_ps(p + 8);
        const __m256 c = _mm256_loadu_ps(p + 16);
        store_plane<0x38, 0xC0>(planes + i, a, b, c, red_a, red_b, red_c);
        store_plane<0x18, 0xE0>(planes + n + i, a, b, c, green_a, green_b, green_c);
        store_plane<0x1C, 0xE0>(planes + 2 * n + i, a, b, c, blue_a, blue_b, blue_c);
    }
    return i;
}

// Eight interleaved pixels a step, as three vectors of eight values; returns how many
// pixels it did. The same subtraction and
// division as one value at a time, so the same floats.
[[gnu::target("avx2")]] std::size_t normalize_interleaved_avx2(float* p, std::size_t n) {
    // The statistics of the 24 values' channels, three vectors of each.
    std::array<float, 24> means{}, deviations{};
    for (std::size_t k = 0; k < 24; ++k) {
        means[k] = kImagenetMean[k % 3];
        deviations[k] = kImagenetStd[k % 3];
    }
    __m256 mean[3], deviation[3];
    for (std::size_t v = 0; v < 3; ++v) {
        mean[v] = _mm256_loadu_ps(means.data() + v * 8);
        deviation[v] = _mm256_loadu_ps(deviations.data() + v * 8);
    }
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        float* q = p + i * 3;
        for (std::size_t v = 0; v < 3; ++v) {
            const __m256 x = _mm256_loadu_ps(q + v * 8);
            _mm256_storeu_ps(q + v * 8, _mm256_div_ps(_mm256_sub_ps(x, mean[v]), deviation[v]));
        }
    }
    return i;
}

}  // namespace

void imagenet_planes_into(const std::uint8_t* rgb, std::size_t n, float* planes) {
    imagenet_planes_into(rgb, n, planes, n);
}

void imagenet_planes_into(const std::uint8_t* rgb, std::size_t n, float* planes,
                          std::size_t stride) {
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) {
        imagenet_planes_avx2(rgb, n, planes, stride);
    } else {
        imagenet_planes_baseline(rgb, n, planes, stride, 0);
    }
}

void append_channel_plane(std::vector<float>& out, const std::uint8_t* rgb, std::size_t n,
                          std::size_t c, bool imagenet) {
    static const bool wide = __builtin_cpu_supports("avx2");
    for (std::size_t from = 0; from < n; from += kChunk) {
        const std::size_t to = std::min(n, from + kChunk);
        out.resize(out.size() + (to - from));
        float* dst = out.data() + out.size() - (to - from);
        if (wide) {
            channel_avx2(rgb, from, to, c, imagenet, dst);
        } else {
            channel_baseline(rgb, from, to, c, imagenet, dst);
        }
    }
}

void normalize_imagenet(std::span<float> rgb) {
    assert(rgb.size() % 3 == 0);
    float* p = rgb.data();
    const std::size_t pixels = rgb.size() / 3;
    static const bool wide = __builtin_cpu_supports("avx2");
    const std::size_t done = wide ? normalize_interleaved_avx2(p, pixels) : 0;
    p += done * 3;
    for (std::size_t i = done; i < pixels; ++i, p += 3) {
        p[0] = (p[0] - kImagenetMean[0]) / kImagenetStd[0];
        p[1] = (p[1] - kImagenetMean[1]) / kImagenetStd[1];
        p[2] = (p[2] - kImagenetMean[2]) / kImagenetStd[2];
    }
}

void normalize_imagenet(StridedView<float, 3> pixels) {
    assert(pixels.shape[2] == 3);
    if (pixels.is_contiguous()) {
        normalize_imagenet(std::span<float>(pixels.data, pixels.size()));
        return;
    }
    for_each_indexed(pixels, [](float& v, const std::array<std::size_t, 3>& index) {
        v = (v - kImagenetMean[index[2]]) / kImagenetStd[index[2]];
    });
}

std::optional<std::vector<float>> square_normalized_input(const image::Rgb8Image& image,
                                                          std::uint32_t side) {
    auto resized = image::opencl_resize_rgb8(image, side, side, image::ResizeFilter::CatmullRom);
    if (!resized.ok()) return std::nullopt;
    std::vector<float> out(resized->pixels.size());
    std::transform(resized->pixels.begin(), resized->pixels.end(), out.begin(),
                   [](std::uint8_t b) { return static_cast<float>(b) / 255.0f; });
    normalize_imagenet(std::span<float>(out));
    return out;
}

std::optional<std::vector<float>> square_normalized_planes(const image::Rgb8Image& image,
                                                           std::uint32_t side) {
    auto resized = image::opencl_resize_rgb8(image, side, side, image::ResizeFilter::CatmullRom);
    if (!resized.ok()) return std::nullopt;
    const std::size_t n = std::size_t{side} * side;
    std::vector<float> planes;
    planes.reserve(n * 3);
    for (std::size_t c = 0; c < 3; ++c)
        append_channel_plane(planes, resized->pixels.data(), n, c, true);
    return planes;
}

std::vector<float> to_channels_first(StridedView<const float, 3> hwc) {
    const std::size_t rows = hwc.shape[0];
    const std::size_t cols = hwc.shape[1];
    const std::size_t channels = hwc.shape[2];
    std::vector<float> out(hwc.size());
    float* dst = out.data();
    // The common case, a contiguous image of three channels, one pass over its values.
    static const bool wide = __builtin_cpu_supports("avx2");
    if (channels == 3 && hwc.is_contiguous() && wide) {
        const std::size_t n = rows * cols;
        const std::size_t done = three_planes_avx2(hwc.data, n, dst);
        for (std::size_t i = done; i < n; ++i) {
            for (std::size_t c = 0; c < 3; ++c) dst[c * n + i] = hwc.data[i * 3 + c];
        }
        return out;
    }
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t r = 0; r < rows; ++r) {
            const float* src = hwc.data + static_cast<std::ptrdiff_t>(r) * hwc.strides[0] +
                               static_cast<std::ptrdiff_t>(c) * hwc.strides[2];
            for (std::size_t x = 0; x < cols; ++x) {
                *dst++ = src[static_cast<std::ptrdiff_t>(x) * hwc.strides[1]];
            }
        }
    }
    return out;
}

std::vector<float> to_channels_first(StridedView<const float, 4> nhwc) {
    std::vector<float> out;
    out.reserve(nhwc.size());
    for (std::size_t n = 0; n < nhwc.shape[0]; ++n) {
        const StridedView<const float, 3> image{
            nhwc.data + static_cast<std::ptrdiff_t>(n) * nhwc.strides[0],
            {nhwc.shape[1], nhwc.shape[2], nhwc.shape[3]},
            {nhwc.strides[1], nhwc.strides[2], nhwc.strides[3]}};
        const auto planes = to_channels_first(image);
        out.insert(out.end(), planes.begin(), planes.end());
    }
    return out;
}

float softmax_in_place(StridedView<float, 1> values) {
    const std::size_t n = values.shape[0];
    if (n == 0) return 0.0f;
    auto at = [&](std::size_t i) -> float& {
        return values.data[static_cast<std::ptrdiff_t>(i) * values.strides[0]];
    };
    float m = at(0);
    for (std::size_t i = 1; i < n; ++i) {
        if (total_order_key(at(i)) >= total_order_key(m)) m = at(i);
    }
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        at(i) = std::exp(at(i) - m);
        sum += at(i);
    }
    for (std::size_t i = 0; i < n; ++i) at(i) /= sum;
    return sum;
}

float softmax_in_place(std::span<float> values) {
    return softmax_in_place(StridedView<float, 1>::contiguous(values.data(), {values.size()}));
}

void subtract_plane_mean(StridedView<std::int16_t, 2> plane, std::int16_t k) {
    for_each_indexed(plane, [k](std::int16_t& v, const std::array<std::size_t, 2>&) {
        v = static_cast<std::int16_t>(static_cast<std::uint16_t>(v) -
                                      static_cast<std::uint16_t>(k));
    });
}

std::vector<float> copy_out(StridedView<const float, 1> values) {
    std::vector<float> out(values.shape[0]);
    if (values.is_contiguous()) {
        if (!out.empty()) std::memcpy(out.data(), values.data, out.size() * sizeof(float));
        return out;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = values.data[static_cast<std::ptrdiff_t>(i) * values.strides[0]];
    }
    return out;
}

}  // namespace tavo::ml
