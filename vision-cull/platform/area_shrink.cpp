#include "vision-cull/platform/area_shrink.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "vision-cull/platform/side_by_side.hpp"

namespace tavo::vision_cull {

namespace {

// Every output column (or row) takes a weighted share of the input pixels its cell covers:
// a cell `scale` input pixels wide starting at out * scale, the partly covered pixels at
// its ends weighted by the part covered. The weights are worked out in double precision
// and kept as floats, as OpenCV keeps them.
struct Share {
    int in = 0;
    float weight = 0;
};

std::vector<std::vector<Share>> shares(int in_size, int out_size, double scale) {
    std::vector<std::vector<Share>> all(static_cast<std::size_t>(out_size));
    for (int out = 0; out < out_size; ++out) {
        auto& cell = all[static_cast<std::size_t>(out)];
        const double start = out * scale;
        const double end = start + scale;
        const double width = std::min(scale, in_size - start);
        int last = std::min(static_cast<int>(std::floor(end)), in_size - 1);
        int first = std::min(static_cast<int>(std::ceil(start)), last);
        if (first - start > 1e-3) {
            cell.push_back({first - 1, static_cast<float>((first - start) / width)});
        }
        for (int in = first; in < last; ++in) cell.push_back({in, static_cast<float>(1.0 / width)});
        if (end - last > 1e-3) {
            cell.push_back(
                {last, static_cast<float>(std::min(std::min(end - last, 1.), width) / width)});
        }
    }
    return all;
}

bool has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

// The columns' shares laid out for eight columns at a time: share k of column x at
// k * columns + x (its byte offset in a row and its weight), a column with fewer shares
// padded with weight 0, which adds nothing to a sum of non-negative products.
struct ColumnShares {
    int columns = 0;
    int most = 0;
    std::vector<std::int32_t> offset;
    std::vector<float> weight;
    std::vector<std::vector<Share>> each;
    int wide_end = 0;  // columns before this (a multiple of eight) read only whole four bytes
};

ColumnShares column_shares(int in_width, int out_width, double scale) {
    ColumnShares cols;
    cols.columns = out_width;
    cols.each = shares(in_width, out_width, scale);
    for (const auto& cell : cols.each) cols.most = std::max<int>(cols.most, cell.size());
    const auto size = static_cast<std::size_t>(cols.most) * out_width;
    cols.offset.assign(size, 0);
    cols.weight.assign(size, 0.0f);
    int wide = 0;
    bool inside = true;
    for (int x = 0; x < out_width; ++x) {
        const auto& cell = cols.each[static_cast<std::size_t>(x)];
        for (int k = 0; k < cols.most; ++k) {
            const auto at = static_cast<std::size_t>(k) * out_width + x;
            const Share& s = k < static_cast<int>(cell.size()) ? cell[k] : cell.back();
            cols.offset[at] = 3 * s.in;
            cols.weight[at] = k < static_cast<int>(cell.size()) ? s.weight : 0.0f;
        }
        // A pixel is read as four bytes: the last one of a row is read on its own.
        if (inside && cell.back().in + 1 < in_width) {
            wide = x + 1;
        } else {
            inside = false;
        }
    }
    cols.wide_end = wide / 8 * 8;
    return cols;
}

// One input row's column sums, as planes of red, green and blue floats: each column's
// products added in order, from the first.
void row_sums_narrow(const std::uint8_t* row, const ColumnShares& cols, int from, float* red,
                     float* green, float* blue) {
    for (int x = from; x < cols.columns; ++x) {
        float sums[3] = {0, 0, 0};
        for (const Share& s : cols.each[static_cast<std::size_t>(x)]) {
            for (int ch = 0; ch < 3; ++ch) sums[ch] += row[3 * s.in + ch] * s.weight;
        }
        red[x] = sums[0];
        green[x] = sums[1];
        blue[x] = sums[2];
    }
}

__attribute__((target("avx2"))) void row_sums_wide(const std::uint8_t* row,
                                                   const ColumnShares& cols, float* red,
                                                   float* green, float* blue) {
    const auto* base = reinterpret_cast<const int*>(row);
    const __m256i byte = _mm256_set1_epi32(0xff);
    for (int x = 0; x < cols.wide_end; x += 8) {
        __m256 r = _mm256_setzero_ps();
        __m256 g = _mm256_setzero_ps();
        __m256 b = _mm256_setzero_ps();
        for (int k = 0; k < cols.most; ++k) {
            const auto at = static_cast<std::size_t>(k) * cols.columns + x;
            const __m256i px = _mm256_i32gather_epi32(
                base, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols.offset.data() + at)),
                1);
            const __m256 w = _mm256_loadu_ps(cols.weight.data() + at);
            r = _mm256_add_ps(r, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(px, byte)), w));
            g = _mm256_add_ps(
                g, _mm256_mul_ps(
                       _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, 8), byte)), w));
            b = _mm256_add_ps(
                b, _mm256_mul_ps(
                       _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, 16), byte)), w));
        }
        _mm256_storeu_ps(red + x, r);
        _mm256_storeu_ps(green + x, g);
        _mm256_storeu_ps(blue + x, b);
    }
}

// Rounded to the nearest (ties to even) and held to 0..255, as OpenCV's saturate_cast does.
std::uint8_t to_byte(float v) {
    const long n = std::lrint(v);
    return static_cast<std::uint8_t>(std::clamp<long>(n, 0, 255));
}

__attribute__((target("avx2"))) inline __m256i rounded_bytes(const float* p) {
    return _mm256_min_epi32(
        _mm256_max_epi32(_mm256_cvtps_epi32(_mm256_loadu_ps(p)), _mm256_setzero_si256()),
        _mm256_set1_epi32(255));
}

__attribute__((target("avx2"))) int write_row_wide(const float* red, const float* green,
                                                   const float* blue, int columns,
                                                   std::uint8_t* out) {
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                          1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int x = 0;
    for (; x + 8 <= columns; x += 8) {
        // Rounded to the nearest, ties to even, as the conversion of one value does.
        const __m256i px = _mm256_or_si256(
            _mm256_or_si256(rounded_bytes(red + x), _mm256_slli_epi32(rounded_bytes(green + x), 8)),
            _mm256_slli_epi32(rounded_bytes(blue + x), 16));
        alignas(32) std::uint8_t bytes[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), _mm256_shuffle_epi8(px, pack));
        std::memcpy(out + 3 * x, bytes, 12);
        std::memcpy(out + 3 * x + 12, bytes + 16, 12);
    }
    return x;
}

}  // namespace

cv::Mat shrink_by_area(const cv::Mat& rgb8, int width, int height) {
    if (rgb8.type() != CV_8UC3 || width <= 0 || height <= 0 || width > rgb8.cols ||
        height > rgb8.rows || (width == rgb8.cols && height == rgb8.rows)) {
        return {};
    }
    // The scales as OpenCV works them out, and its test for a whole-number shrink.
    const double scale_x = 1. / (static_cast<double>(width) / rgb8.cols);
    const double scale_y = 1. / (static_cast<double>(height) / rgb8.rows);
    const int whole_x = cvRound(scale_x);
    const int whole_y = cvRound(scale_y);
    if (std::abs(scale_x - whole_x) < DBL_EPSILON && std::abs(scale_y - whole_y) < DBL_EPSILON) {
        return {};
    }
    const std::vector<std::vector<Share>> rows = shares(rgb8.rows, height, scale_y);
    for (const auto& both : {shares(rgb8.cols, width, scale_x), rows}) {
        for (const auto& cell : both) {
            if (cell.empty()) return {};  // not a case OpenCV's own tables allow
        }
    }
    const ColumnShares cols = column_shares(rgb8.cols, width, scale_x);
    const bool wide = has_avx2();

    cv::Mat out(height, width, CV_8UC3);
    constexpr int kBandRows = 64;
    const int bands = std::max(1, height / kBandRows);
    run_side_by_side(static_cast<std::size_t>(bands), [&](std::size_t band) {
        const int first = static_cast<int>(static_cast<long>(height) * band / bands);
        const int last = static_cast<int>(static_cast<long>(height) * (band + 1) / bands);
        const auto n = static_cast<std::size_t>(width);
        // An input row's column sums, kept while the next output row may take it again.
        std::vector<float> sums(3 * n);
        std::vector<float> total(3 * n);
        int summed_row = -1;
        for (int y = first; y < last; ++y) {
            bool started = false;
            for (const Share& s : rows[static_cast<std::size_t>(y)]) {
                if (s.in != summed_row) {
                    const std::uint8_t* row = rgb8.ptr<std::uint8_t>(s.in);
                    int from = 0;
                    if (wide) {
                        row_sums_wide(row, cols, sums.data(), sums.data() + n, sums.data() + 2 * n);
                        from = cols.wide_end;
                    }
                    row_sums_narrow(row, cols, from, sums.data(), sums.data() + n,
                                    sums.data() + 2 * n);
                    summed_row = s.in;
                }
                // The rows' products added in order, from the first.
                if (!started) {
                    for (std::size_t i = 0; i < 3 * n; ++i) total[i] = s.weight * sums[i];
                    started = true;
                } else {
                    for (std::size_t i = 0; i < 3 * n; ++i) total[i] += s.weight * sums[i];
                }
            }
            std::uint8_t* o = out.ptr<std::uint8_t>(y);
            int x = 0;
            if (wide)
                x = write_row_wide(total.data(), total.data() + n, total.data() + 2 * n, width, o);
            for (; x < width; ++x) {
                o[3 * x] = to_byte(total[static_cast<std::size_t>(x)]);
                o[3 * x + 1] = to_byte(total[n + x]);
                o[3 * x + 2] = to_byte(total[2 * n + x]);
            }
        }
    });
    return out;
}

}  // namespace tavo::vision_cull
