#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>
#include <dlib/opencv/cv_image.h>
#include <dlib/simd.h>

#include <fcntl.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <type_traits>

#include "vision-cull/platform/dlib_kernels.hpp"
#include "vision-cull/platform/landmark_model_layout.hpp"
#include "vision-cull/platform/side_by_side.hpp"

namespace tavo::vision_cull::dlib_kernels {

// dlib's shape predictor, its parts as its own file format holds them, so that they can be
// read by a faster reader than dlib's; landmarks are placed by the same steps as dlib's own.
class LandmarkModel {
  public:
    dlib::matrix<float, 0, 1> initial_shape;
    std::vector<std::vector<dlib::impl::regression_tree>> forests;
    std::vector<std::vector<unsigned long>> anchor_idx;
    std::vector<std::vector<dlib::vector<float, 2>>> deltas;
};

// The whole model read one number after another, in the order of dlib's own reader and with
// its errors; found by dlib's file reader for a LandmarkModel.
void deserialize(LandmarkModel& item, std::istream& in) {
    int version = 0;
    dlib::deserialize(version, in);
    if (version != 1) {
        throw dlib::serialization_error(
            "Unexpected version found while deserializing dlib::shape_predictor.");
    }
    dlib::deserialize(item.initial_shape, in);
    dlib::deserialize(item.forests, in);
    dlib::deserialize(item.anchor_idx, in);
    dlib::deserialize(item.deltas, in);
}

namespace {

using RgbImage = dlib::array2d<dlib::rgb_pixel>;

void to_dlib(const cv::Mat& px, RgbImage& out) {
    out.set_size(px.rows, px.cols);
    for (int r = 0; r < px.rows; ++r) {
        const std::uint8_t* s = px.ptr(r);
        for (int c = 0; c < px.cols; ++c, s += 3) out[r][c] = dlib::rgb_pixel(s[0], s[1], s[2]);
    }
}

PixelBox box_of(const dlib::rectangle& r) { return {r.left(), r.top(), r.right(), r.bottom()}; }

using Detector = dlib::frontal_face_detector;
using Scanner = Detector::image_scanner_type;
using Pyramid = dlib::pyramid_down<6>;
using Features = dlib::array<dlib::array<dlib::array2d<float>>>;

const Detector& prototype_detector() {
    static const Detector detector = dlib::get_frontal_face_detector();
    return detector;
}

// The detector's filters as its own detection prepares them, and their thresholds.
struct Filters {
    std::vector<Scanner::fhog_filterbank> banks;
    std::vector<double> thresholds;
};

const Filters& detector_filters() {
    static const Filters filters = [] {
        const Detector& detector = prototype_detector();
        const Scanner& scanner = detector.get_scanner();
        Filters f;
        for (unsigned long i = 0; i < detector.num_detectors(); ++i) {
            const auto& w = detector.get_w(i);
            f.banks.push_back(scanner.build_fhog_filterbank(w));
            f.thresholds.push_back(w(scanner.get_num_dimensions()));
        }
        return f;
    }();
    return filters;
}

// One level of the detector's pyramid (dlib's pyramid_down<6>) from the level above it: the
// output size dlib gives it and dlib's bilinear resampling of RGB pixels, worked out row band
// by row band side by side. Every pixel is computed with the same numbers as dlib's own loop:
// its column positions and weights (which do not depend on the row) are found once with
// dlib's own steps, and each row repeats its running row position and its sums in the same
// single-precision order.

// Where dlib's four-pixels-at-a-time loop reads each output column from, and its weights.
struct ShrinkColumns {
    std::vector<dlib::int32> left;
    std::vector<dlib::int32> right;
    std::vector<float> lr_frac;
    std::vector<float> inv_lr_frac;
    long vector_end = 0;  // the columns before this one are done four at a time
    // The same columns' byte offsets in a row, and the columns before `wide_end` (a multiple of
    // eight) whose pixels can all be read four bytes at a time inside the row.
    std::vector<std::int32_t> left_bytes;
    std::vector<std::int32_t> right_bytes;
    long wide_end = 0;
};

ShrinkColumns shrink_columns(long in_nc, double x_scale) {
    ShrinkColumns cols;
    const double x = -4 * x_scale;
    const dlib::simd4f _x_scale = 4 * x_scale;
    dlib::simd4f _x(x, x + x_scale, x + 2 * x_scale, x + 3 * x_scale);
    long c = 0;
    for (;; c += 4) {
        _x += _x_scale;
        const dlib::simd4i left = dlib::simd4i(_x);
        const dlib::simd4f lr_frac = _x - left;
        const dlib::simd4f inv_lr_frac = 1 - lr_frac;
        const dlib::simd4i right = left + 1;
        dlib::int32 fleft[4];
        dlib::int32 fright[4];
        float flr[4];
        float finv[4];
        left.store(fleft);
        right.store(fright);
        lr_frac.store(flr);
        inv_lr_frac.store(finv);
        if (fright[3] >= in_nc) break;
        for (int k = 0; k < 4; ++k) {
            cols.left.push_back(fleft[k]);
            cols.right.push_back(fright[k]);
            cols.lr_frac.push_back(flr[k]);
            cols.inv_lr_frac.push_back(finv[k]);
        }
    }
    cols.vector_end = c;
    long wide = 0;
    while (wide < c && cols.right[wide] + 1 < in_nc) ++wide;
    cols.wide_end = wide / 8 * 8;
    for (long k = 0; k < c; ++k) {
        cols.left_bytes.push_back(3 * cols.left[k]);
        cols.right_bytes.push_back(3 * cols.right[k]);
    }
    return cols;
}

bool has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

// Columns [0, cols.wide_end) of one output row, eight at a time: each pixel's four neighbours
// are read as four bytes (its red, green and blue and one more) and every channel is worked
// out with the same single-precision products and sums, in the same order, as one at a time.
__attribute__((target("avx2"))) void shrink_row_wide(const std::uint8_t* t, const std::uint8_t* b,
                                                     std::uint8_t* o, const ShrinkColumns& cols,
                                                     float tb, float inv_tb) {
    const __m256 wide_tb = _mm256_set1_ps(tb);
    const __m256 wide_inv_tb = _mm256_set1_ps(inv_tb);
    const __m256i byte = _mm256_set1_epi32(0xff);
    // Each pixel's three bytes, four pixels to a half.
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                          1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const auto* top = reinterpret_cast<const int*>(t);
    const auto* bottom = reinterpret_cast<const int*>(b);
    for (long c = 0; c < cols.wide_end; c += 8) {
        const __m256 inv_lr = _mm256_loadu_ps(cols.inv_lr_frac.data() + c);
        const __m256 lr = _mm256_loadu_ps(cols.lr_frac.data() + c);
        const __m256 tlf = _mm256_mul_ps(wide_inv_tb, inv_lr);
        const __m256 trf = _mm256_mul_ps(wide_inv_tb, lr);
        const __m256 blf = _mm256_mul_ps(wide_tb, inv_lr);
        const __m256 brf = _mm256_mul_ps(wide_tb, lr);
        const __m256i left =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols.left_bytes.data() + c));
        const __m256i right =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols.right_bytes.data() + c));
        const __m256i tl = _mm256_i32gather_epi32(top, left, 1);
        const __m256i tr = _mm256_i32gather_epi32(top, right, 1);
        const __m256i bl = _mm256_i32gather_epi32(bottom, left, 1);
        const __m256i br = _mm256_i32gather_epi32(bottom, right, 1);
        __m256i packed = _mm256_setzero_si256();
        for (int ch = 0; ch < 3; ++ch) {
            const __m128i shift = _mm_cvtsi32_si128(8 * ch);
            const __m256 tlv =
                _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srl_epi32(tl, shift), byte));
            const __m256 trv =
                _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srl_epi32(tr, shift), byte));
            const __m256 blv =
                _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srl_epi32(bl, shift), byte));
            const __m256 brv =
                _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srl_epi32(br, shift), byte));
            const __m256 sum = _mm256_add_ps(
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(tlf, tlv), _mm256_mul_ps(trf, trv)),
                              _mm256_mul_ps(blf, blv)),
                _mm256_mul_ps(brf, brv));
            // Truncated toward zero, and the low byte kept, as the cast of one value does.
            const __m256i value = _mm256_and_si256(_mm256_cvttps_epi32(sum), byte);
            packed = _mm256_or_si256(packed, _mm256_sll_epi32(value, shift));
        }
        alignas(32) std::uint8_t bytes[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), _mm256_shuffle_epi8(packed, pack));
        std::memcpy(o + 3 * c, bytes, 12);
        std::memcpy(o + 3 * c + 12, bytes + 16, 12);
    }
}

template <typename In>
void shrink_rows(const In& in_, RgbImage& out_, const ShrinkColumns& cols, long first, long last) {
    const dlib::const_image_view<In> in_img(in_);
    dlib::image_view<RgbImage> out_img(out_);
    const double x_scale = (in_img.nc() - 1) / (double)std::max<long>((out_img.nc() - 1), 1);
    const double y_scale = (in_img.nr() - 1) / (double)std::max<long>((out_img.nr() - 1), 1);
    double y = -y_scale;
    for (long r = 0; r < first; ++r) y += y_scale;
    for (long r = first; r < last; ++r) {
        y += y_scale;
        const long top = static_cast<long>(std::floor(y));
        const long bottom = std::min(top + 1, in_img.nr() - 1);
        const double tb_frac = y - top;

        const float tb = static_cast<float>(tb_frac);
        const float inv_tb = static_cast<float>(1 - tb_frac);
        const dlib::rgb_pixel* t = &in_img[top][0];
        const dlib::rgb_pixel* b = &in_img[bottom][0];
        dlib::rgb_pixel* o = &out_img[r][0];
        long c = 0;
        if (has_avx2()) {
            shrink_row_wide(reinterpret_cast<const std::uint8_t*>(t),
                            reinterpret_cast<const std::uint8_t*>(b),
                            reinterpret_cast<std::uint8_t*>(o), cols, tb, inv_tb);
            c = cols.wide_end;
        }
        for (; c < cols.vector_end; ++c) {
            const float tlf = inv_tb * cols.inv_lr_frac[c];
            const float trf = inv_tb * cols.lr_frac[c];
            const float blf = tb * cols.inv_lr_frac[c];
            const float brf = tb * cols.lr_frac[c];
            const dlib::rgb_pixel& tl = t[cols.left[c]];
            const dlib::rgb_pixel& tr = t[cols.right[c]];
            const dlib::rgb_pixel& bl = b[cols.left[c]];
            const dlib::rgb_pixel& br = b[cols.right[c]];
            // Truncated toward zero, as the four-lane conversion does.
            o[c].red = static_cast<unsigned char>(static_cast<dlib::int32>(
                tlf * static_cast<float>(tl.red) + trf * static_cast<float>(tr.red) +
                blf * static_cast<float>(bl.red) + brf * static_cast<float>(br.red)));
            o[c].green = static_cast<unsigned char>(static_cast<dlib::int32>(
                tlf * static_cast<float>(tl.green) + trf * static_cast<float>(tr.green) +
                blf * static_cast<float>(bl.green) + brf * static_cast<float>(br.green)));
            o[c].blue = static_cast<unsigned char>(static_cast<dlib::int32>(
                tlf * static_cast<float>(tl.blue) + trf * static_cast<float>(tr.blue) +
                blf * static_cast<float>(bl.blue) + brf * static_cast<float>(br.blue)));
        }
        // The last columns, one at a time in double precision, as dlib finishes a row.
        double x = -x_scale + cols.vector_end * x_scale;
        for (long c = cols.vector_end; c < out_img.nc(); ++c) {
            x += x_scale;
            const long left = static_cast<long>(std::floor(x));
            const long right = std::min(left + 1, in_img.nc() - 1);
            const double lr_frac = x - left;

            const dlib::rgb_pixel tl = in_img[top][left];
            const dlib::rgb_pixel tr = in_img[top][right];
            const dlib::rgb_pixel bl = in_img[bottom][left];
            const dlib::rgb_pixel br = in_img[bottom][right];

            dlib::rgb_pixel temp;
            dlib::assign_pixel(temp, 0);
            dlib::vector_to_pixel(
                temp, (1 - tb_frac) * ((1 - lr_frac) * dlib::pixel_to_vector<double>(tl) +
                                       lr_frac * dlib::pixel_to_vector<double>(tr)) +
                          tb_frac * ((1 - lr_frac) * dlib::pixel_to_vector<double>(bl) +
                                     lr_frac * dlib::pixel_to_vector<double>(br)));
            dlib::assign_pixel(out_img[r][c], temp);
        }
    }
}

// Rows of output a band covers: enough that a band's work outweighs handing it out.
constexpr long kShrinkBandRows = 96;

template <typename In>
void shrink(const In& in, RgbImage& out) {
    constexpr unsigned N = 6;
    static_assert(std::is_same_v<Pyramid, dlib::pyramid_down<N>>);
    dlib::set_image_size(out, ((N - 1) * dlib::num_rows(in)) / N + 0.5,
                         ((N - 1) * dlib::num_columns(in)) / N + 0.5);
    if (out.size() == 0 || dlib::num_rows(in) == 0 || dlib::num_columns(in) == 0) return;
    const long in_nc = dlib::num_columns(in);
    const double x_scale = (in_nc - 1) / (double)std::max<long>((out.nc() - 1), 1);
    const ShrinkColumns cols = shrink_columns(in_nc, x_scale);
    const long rows = out.nr();
    const long bands = std::max<long>(1, rows / kShrinkBandRows);
    run_side_by_side(static_cast<std::size_t>(bands), [&](std::size_t band) {
        const long first = rows * static_cast<long>(band) / bands;
        const long last = rows * (static_cast<long>(band) + 1) / bands;
        shrink_rows(in, out, cols, first, last);
    });
}

// dlib's float_spatially_filter_image_separable (a row filter into `scratch`, then a column
// filter into `out`, added to it or over it), with the eight-lane sums as eight-lane
// instructions where the processor has them: the same products and sums in the same order,
// lane by lane, as dlib's four-lane pairs make them, so the same scores.
using FloatImage = dlib::array2d<float>;

__attribute__((target("avx"))) dlib::rectangle filter_separable_wide(
    const FloatImage& in_img, FloatImage& out_img, const float* row_filter, long row_size,
    const float* col_filter, long col_size, FloatImage& scratch, bool add_to) {
    if (in_img.size() == 0) {
        out_img.clear();
        return dlib::rectangle();
    }
    out_img.set_size(in_img.nr(), in_img.nc());
    const long first_row = col_size / 2;
    const long first_col = row_size / 2;
    const long last_row = in_img.nr() - ((col_size - 1) / 2);
    const long last_col = in_img.nc() - ((row_size - 1) / 2);
    const dlib::rectangle non_border(first_col, first_row, last_col - 1, last_row - 1);
    if (!add_to) dlib::zero_border_pixels(out_img, non_border);
    scratch.set_size(in_img.nr(), in_img.nc());

    for (long r = 0; r < in_img.nr(); ++r) {
        const float* in = &in_img[r][0];
        float* sc = &scratch[r][0];
        long c = first_col;
        for (; c < last_col - 7; c += 8) {
            __m256 temp = _mm256_setzero_ps();
            __m256 temp2 = _mm256_setzero_ps();
            __m256 temp3 = _mm256_setzero_ps();
            long n = 0;
            for (; n < row_size - 2; n += 3) {
                const float* at = in + c - first_col + n;
                temp = _mm256_add_ps(
                    temp, _mm256_mul_ps(_mm256_loadu_ps(at), _mm256_set1_ps(row_filter[n])));
                temp2 = _mm256_add_ps(temp2, _mm256_mul_ps(_mm256_loadu_ps(at + 1),
                                                           _mm256_set1_ps(row_filter[n + 1])));
                temp3 = _mm256_add_ps(temp3, _mm256_mul_ps(_mm256_loadu_ps(at + 2),
                                                           _mm256_set1_ps(row_filter[n + 2])));
            }
            for (; n < row_size; ++n) {
                temp = _mm256_add_ps(temp, _mm256_mul_ps(_mm256_loadu_ps(in + c - first_col + n),
                                                         _mm256_set1_ps(row_filter[n])));
            }
            temp = _mm256_add_ps(temp, _mm256_add_ps(temp2, temp3));
            _mm256_storeu_ps(sc + c, temp);
        }
        for (; c < last_col; ++c) {
            float temp = 0;
            for (long n = 0; n < row_size; ++n) temp += in[c - first_col + n] * row_filter[n];
            sc[c] = temp;
        }
    }

    for (long r = first_row; r < last_row; ++r) {
        float* out = &out_img[r][0];
        long c = first_col;
        for (; c < last_col - 7; c += 8) {
            __m256 temp = _mm256_setzero_ps();
            __m256 temp2 = _mm256_setzero_ps();
            __m256 temp3 = _mm256_setzero_ps();
            long m = 0;
            for (; m < col_size - 2; m += 3) {
                temp = _mm256_add_ps(temp,
                                     _mm256_mul_ps(_mm256_loadu_ps(&scratch[r - first_row + m][c]),
                                                   _mm256_set1_ps(col_filter[m])));
                temp2 = _mm256_add_ps(
                    temp2, _mm256_mul_ps(_mm256_loadu_ps(&scratch[r - first_row + m + 1][c]),
                                         _mm256_set1_ps(col_filter[m + 1])));
                temp3 = _mm256_add_ps(
                    temp3, _mm256_mul_ps(_mm256_loadu_ps(&scratch[r - first_row + m + 2][c]),
                                         _mm256_set1_ps(col_filter[m + 2])));
            }
            for (; m < col_size; ++m) {
                temp = _mm256_add_ps(temp,
                                     _mm256_mul_ps(_mm256_loadu_ps(&scratch[r - first_row + m][c]),
                                                   _mm256_set1_ps(col_filter[m])));
            }
            temp = _mm256_add_ps(temp, _mm256_add_ps(temp2, temp3));
            if (add_to) temp = _mm256_add_ps(temp, _mm256_loadu_ps(out + c));
            _mm256_storeu_ps(out + c, temp);
        }
        for (; c < last_col; ++c) {
            float temp = 0;
            for (long m = 0; m < col_size; ++m)
                temp += scratch[r - first_row + m][c] * col_filter[m];
            if (add_to) {
                out[c] += temp;
            } else {
                out[c] = temp;
            }
        }
    }
    return non_border;
}

// The same sums for filters of kTaps by kTaps (the detector's own are 10 by 10), with the
// taps held in registers across each pass instead of read again for every eight columns: the
// same products added in the same order.
template <long kTaps>
__attribute__((target("avx"))) dlib::rectangle filter_separable_fixed(
    const FloatImage& in_img, FloatImage& out_img, const float* row_filter, const float* col_filter,
    FloatImage& scratch, bool add_to) {
    static_assert(kTaps >= 3);
    if (in_img.size() == 0) {
        out_img.clear();
        return dlib::rectangle();
    }
    out_img.set_size(in_img.nr(), in_img.nc());
    const long first_row = kTaps / 2;
    const long first_col = kTaps / 2;
    const long last_row = in_img.nr() - ((kTaps - 1) / 2);
    const long last_col = in_img.nc() - ((kTaps - 1) / 2);
    const dlib::rectangle non_border(first_col, first_row, last_col - 1, last_row - 1);
    if (!add_to) dlib::zero_border_pixels(out_img, non_border);
    scratch.set_size(in_img.nr(), in_img.nc());

    __m256 taps[kTaps];
    for (long n = 0; n < kTaps; ++n) taps[n] = _mm256_set1_ps(row_filter[n]);
    // Where dlib's loop of three sums at a time stops (the first multiple of three not below
    // kTaps - 2); the taps after it go to the first sum.
    constexpr long kTriples = kTaps / 3 * 3;
    for (long r = 0; r < in_img.nr(); ++r) {
        const float* in = &in_img[r][0];
        float* sc = &scratch[r][0];
        long c = first_col;
        for (; c < last_col - 7; c += 8) {
            const float* at = in + c - first_col;
            __m256 temp = _mm256_setzero_ps();
            __m256 temp2 = _mm256_setzero_ps();
            __m256 temp3 = _mm256_setzero_ps();
            for (long n = 0; n < kTriples; n += 3) {
                temp = _mm256_add_ps(temp, _mm256_mul_ps(_mm256_loadu_ps(at + n), taps[n]));
                temp2 =
                    _mm256_add_ps(temp2, _mm256_mul_ps(_mm256_loadu_ps(at + n + 1), taps[n + 1]));
                temp3 =
                    _mm256_add_ps(temp3, _mm256_mul_ps(_mm256_loadu_ps(at + n + 2), taps[n + 2]));
            }
            for (long n = kTriples; n < kTaps; ++n) {
                temp = _mm256_add_ps(temp, _mm256_mul_ps(_mm256_loadu_ps(at + n), taps[n]));
            }
            temp = _mm256_add_ps(temp, _mm256_add_ps(temp2, temp3));
            _mm256_storeu_ps(sc + c, temp);
        }
        for (; c < last_col; ++c) {
            float temp = 0;
            for (long n = 0; n < kTaps; ++n) temp += in[c - first_col + n] * row_filter[n];
            sc[c] = temp;
        }
    }

    for (long m = 0; m < kTaps; ++m) taps[m] = _mm256_set1_ps(col_filter[m]);
    for (long r = first_row; r < last_row; ++r) {
        float* out = &out_img[r][0];
        const float* rows[kTaps];
        for (long m = 0; m < kTaps; ++m) rows[m] = &scratch[r - first_row + m][0];
        long c = first_col;
        for (; c < last_col - 7; c += 8) {
            __m256 temp = _mm256_setzero_ps();
            __m256 temp2 = _mm256_setzero_ps();
            __m256 temp3 = _mm256_setzero_ps();
            for (long m = 0; m < kTriples; m += 3) {
                temp = _mm256_add_ps(temp, _mm256_mul_ps(_mm256_loadu_ps(rows[m] + c), taps[m]));
                temp2 = _mm256_add_ps(temp2,
                                      _mm256_mul_ps(_mm256_loadu_ps(rows[m + 1] + c), taps[m + 1]));
                temp3 = _mm256_add_ps(temp3,
                                      _mm256_mul_ps(_mm256_loadu_ps(rows[m + 2] + c), taps[m + 2]));
            }
            for (long m = kTriples; m < kTaps; ++m) {
                temp = _mm256_add_ps(temp, _mm256_mul_ps(_mm256_loadu_ps(rows[m] + c), taps[m]));
            }
            temp = _mm256_add_ps(temp, _mm256_add_ps(temp2, temp3));
            if (add_to) temp = _mm256_add_ps(temp, _mm256_loadu_ps(out + c));
            _mm256_storeu_ps(out + c, temp);
        }
        for (; c < last_col; ++c) {
            float temp = 0;
            for (long m = 0; m < kTaps; ++m) temp += rows[m][c] * col_filter[m];
            if (add_to) {
                out[c] += temp;
            } else {
                out[c] = temp;
            }
        }
    }
    return non_border;
}

bool has_wide_lanes() {
    static const bool wide = __builtin_cpu_supports("avx");
    return wide;
}

// dlib's apply_filters_to_fhog: the saliency of one level's features under one filter bank.
dlib::rectangle apply_filters(const Scanner::fhog_filterbank& w,
                              const dlib::array<FloatImage>& feats, FloatImage& saliency_image,
                              bool wide) {
    const unsigned long num_separable_filters = w.num_separable_filters();
    if (!wide || num_separable_filters >
                     w.filters.size() * std::min(w.filters[0].nr(), w.filters[0].nc()) / 3.0) {
        return dlib::impl::apply_filters_to_fhog(w, feats, saliency_image);
    }
    dlib::rectangle area;
    saliency_image.clear();
    FloatImage scratch;
    unsigned long i = 0;
    while (i < w.row_filters.size() && w.row_filters[i].size() == 0) ++i;
    for (; i < w.row_filters.size(); ++i) {
        for (unsigned long j = 0; j < w.row_filters[i].size(); ++j) {
            const auto& rf = w.row_filters[i][j];
            const auto& cf = w.col_filters[i][j];
            const bool add_to = saliency_image.size() != 0;
            if (rf.size() == 10 && cf.size() == 10) {
                area = filter_separable_fixed<10>(feats[i], saliency_image, &rf(0), &cf(0), scratch,
                                                  add_to);
            } else {
                area = filter_separable_wide(feats[i], saliency_image, &rf(0), rf.size(), &cf(0),
                                             cf.size(), scratch, add_to);
            }
        }
    }
    if (saliency_image.size() == 0) {
        saliency_image.set_size(feats[0].nr(), feats[0].nc());
        dlib::assign_all_pixels(saliency_image, 0);
    }
    return area;
}

// dlib's extract_fhog_features (the scanner's own feature extractor) for cells of more than
// one pixel, with each row's gradients, orientations and votes worked out eight pixels at a
// time with eight-lane instructions where the processor has them. Every number is made as
// dlib's own loop makes it: the same integer gradients, the same single-precision products
// and sums in the same order, and the votes added to the histograms one by one in dlib's
// order, so the same features bit for bit. The eight-lane parts are functions of our own
// with raw instructions only, so no dlib code is compiled for another processor.

// Eighteen orientation bins a cell.
constexpr int kBins = 18;

// Eight bytes as eight 32-bit integers.
__attribute__((target("avx2"))) inline __m256i bytes8(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// A row of RGB pixels as planes of red, green and blue (`plane` bytes apart), sixteen pixels
// at a time.
__attribute__((target("avx2"))) void split_row_wide(const std::uint8_t* px, long nc,
                                                    std::uint8_t* out, long plane) {
    // For each plane, where its bytes lie in the three 16-byte loads (-1: not in that one).
    const __m128i r0 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i r1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
    const __m128i r2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
    const __m128i g0 = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i g1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1);
    const __m128i g2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14);
    const __m128i b0 = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i b1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1);
    const __m128i b2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15);
    long c = 0;
    for (; c + 16 <= nc; c += 16, px += 48) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 16));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 32));
        const __m128i red =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, r0), _mm_shuffle_epi8(b, r1)),
                         _mm_shuffle_epi8(d, r2));
        const __m128i green =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, g0), _mm_shuffle_epi8(b, g1)),
                         _mm_shuffle_epi8(d, g2));
        const __m128i blue =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, b0), _mm_shuffle_epi8(b, b1)),
                         _mm_shuffle_epi8(d, b2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), red);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + plane + c), green);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * plane + c), blue);
    }
    for (; c < nc; ++c, px += 3) {
        out[c] = px[0];
        out[plane + c] = px[1];
        out[2 * plane + c] = px[2];
    }
}

// One row's votes, eight pixels at a time: what dlib's loop over x < visible_nc - 7 does.
// `top`, `mid` and `bottom` hold rows y - 1, y and y + 1 as planes of red, green and blue
// (each `plane` bytes apart). Returns the first column left for one at a time.
__attribute__((target("avx2"))) int row_votes_wide(const std::uint8_t* top, const std::uint8_t* mid,
                                                   const std::uint8_t* bottom, long plane,
                                                   int visible_nc, int cell_size, float vy0,
                                                   float vy1, float* hist_upper,
                                                   float* hist_lower) {
    // The unit vectors dlib snaps gradients to, as the floats it stores them as.
    static constexpr float kDirX[9] = {1.0000f,  0.9397f,  0.7660f,  0.500f,  0.1736f,
                                       -0.1736f, -0.5000f, -0.7660f, -0.9397f};
    static constexpr float kDirY[9] = {0.0000f, 0.3420f, 0.6428f, 0.8660f, 0.9848f,
                                       0.9848f, 0.8660f, 0.6428f, 0.3420f};
    const __m256 cell = _mm256_set1_ps(static_cast<float>(cell_size));
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 minus_one = _mm256_set1_ps(-1.0f);
    const __m256 wy0 = _mm256_set1_ps(vy0);
    const __m256 wy1 = _mm256_set1_ps(vy1);
    const __m256 lane_offsets = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    int x = 1;
    for (; x < visible_nc - 7; x += 8) {
        __m256i gx[3];
        __m256i gy[3];
        __m256i len[3];
        for (int ch = 0; ch < 3; ++ch) {
            const long o = ch * plane;
            gx[ch] = _mm256_sub_epi32(bytes8(mid + o + x + 1), bytes8(mid + o + x - 1));
            gy[ch] = _mm256_sub_epi32(bytes8(bottom + o + x), bytes8(top + o + x));
            len[ch] = _mm256_add_epi32(_mm256_mullo_epi32(gx[ch], gx[ch]),
                                       _mm256_mullo_epi32(gy[ch], gy[ch]));
        }
        // The colour with the strongest gradient: red over green only when stronger, then
        // that over blue only when stronger.
        __m256i cmp = _mm256_cmpgt_epi32(len[0], len[1]);
        const __m256i tgx = _mm256_blendv_epi8(gx[1], gx[0], cmp);
        const __m256i tgy = _mm256_blendv_epi8(gy[1], gy[0], cmp);
        const __m256i tlen = _mm256_blendv_epi8(len[1], len[0], cmp);
        cmp = _mm256_cmpgt_epi32(tlen, len[2]);
        const __m256 grad_x = _mm256_cvtepi32_ps(_mm256_blendv_epi8(gx[2], tgx, cmp));
        const __m256 grad_y = _mm256_cvtepi32_ps(_mm256_blendv_epi8(gy[2], tgy, cmp));
        const __m256 v = _mm256_sqrt_ps(_mm256_cvtepi32_ps(_mm256_blendv_epi8(len[2], tlen, cmp)));

        const __m256 xx = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(x)), lane_offsets);
        const __m256 xp = _mm256_add_ps(_mm256_div_ps(_mm256_add_ps(xx, half), cell), half);
        const __m256i ixp = _mm256_cvttps_epi32(xp);
        const __m256 vx0 = _mm256_sub_ps(xp, _mm256_cvtepi32_ps(ixp));
        const __m256 vx1 = _mm256_sub_ps(one, vx0);

        __m256 best_dot = _mm256_setzero_ps();
        __m256i best_o = _mm256_setzero_si256();
        for (int o = 0; o < 9; ++o) {
            __m256 dot = _mm256_add_ps(_mm256_mul_ps(grad_x, _mm256_set1_ps(kDirX[o])),
                                       _mm256_mul_ps(grad_y, _mm256_set1_ps(kDirY[o])));
            __m256 gt = _mm256_cmp_ps(dot, best_dot, _CMP_GT_OQ);
            best_dot = _mm256_blendv_ps(best_dot, dot, gt);
            dot = _mm256_mul_ps(dot, minus_one);
            best_o = _mm256_blendv_epi8(best_o, _mm256_set1_epi32(o), _mm256_castps_si256(gt));
            gt = _mm256_cmp_ps(dot, best_dot, _CMP_GT_OQ);
            best_dot = _mm256_blendv_ps(best_dot, dot, gt);
            best_o = _mm256_blendv_epi8(best_o, _mm256_set1_epi32(o + 9), _mm256_castps_si256(gt));
        }

        const __m256 wx1 = _mm256_mul_ps(vx1, v);
        const __m256 wx0 = _mm256_mul_ps(vx0, v);
        alignas(32) std::int32_t bins[8];
        alignas(32) std::int32_t cells[8];
        alignas(32) float v11[8];
        alignas(32) float v01[8];
        alignas(32) float v10[8];
        alignas(32) float v00[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(bins), best_o);
        _mm256_store_si256(reinterpret_cast<__m256i*>(cells),
                           _mm256_mullo_epi32(ixp, _mm256_set1_epi32(kBins)));
        _mm256_store_ps(v11, _mm256_mul_ps(wy1, wx1));
        _mm256_store_ps(v01, _mm256_mul_ps(wy0, wx1));
        _mm256_store_ps(v10, _mm256_mul_ps(wy1, wx0));
        _mm256_store_ps(v00, _mm256_mul_ps(wy0, wx0));
        // One by one, in dlib's order: a bin can take several of these eight votes.
        for (int k = 0; k < 8; ++k) {
            const int at = cells[k] + bins[k];
            hist_upper[at] += v11[k];
            hist_lower[at] += v01[k];
            hist_upper[at + kBins] += v10[k];
            hist_lower[at + kBins] += v00[k];
        }
    }
    return x;
}

template <typename Img>
void extract_features(const Img& img_, dlib::array<FloatImage>& hog, int cell_size,
                      int filter_rows_padding, int filter_cols_padding) {
    static_assert(sizeof(dlib::rgb_pixel) == 3);
    static_assert(std::is_same_v<typename dlib::image_traits<Img>::pixel_type, dlib::rgb_pixel>);
    if (cell_size == 1 || !has_avx2()) {
        dlib::extract_fhog_features(img_, hog, cell_size, filter_rows_padding, filter_cols_padding);
        return;
    }
    const dlib::const_image_view<Img> img(img_);

    const int cells_nr = (int)((float)img.nr() / (float)cell_size + 0.5);
    const int cells_nc = (int)((float)img.nc() / (float)cell_size + 0.5);
    const int hog_nr = std::max(cells_nr - 2, 0);
    const int hog_nc = std::max(cells_nc - 2, 0);
    if (cells_nr == 0 || cells_nc == 0 || hog_nr == 0 || hog_nc == 0) {
        // Too small: 31 empty planes, as dlib gives.
        hog.clear();
        hog.resize(31);
        return;
    }

    // The histograms with a cell of padding all round, as dlib keeps them.
    const long hist_nc = cells_nc + 2;
    std::vector<float> hist(static_cast<std::size_t>(cells_nr + 2) * hist_nc * kBins, 0.0f);
    auto hist_at = [&](long r, long c) { return hist.data() + (r * hist_nc + c) * kBins; };
    std::vector<float> norm(static_cast<std::size_t>(cells_nr) * cells_nc, 0.0f);

    const int padding_rows_offset = (filter_rows_padding - 1) / 2;
    const int padding_cols_offset = (filter_cols_padding - 1) / 2;
    dlib::impl_fhog::init_hog(hog, hog_nr, hog_nc, filter_rows_padding, filter_cols_padding);

    const int visible_nr = std::min((long)cells_nr * cell_size, img.nr()) - 1;
    const int visible_nc = std::min((long)cells_nc * cell_size, img.nc()) - 1;

    // Three rows as planes of red, green and blue, reused as the rows move down; eight bytes
    // to spare at the end of each plane for the last group's loads.
    const long nc = img.nc();
    const long plane = nc + 8;
    std::vector<std::uint8_t> planes(static_cast<std::size_t>(3 * 3 * plane), 0);
    auto planes_of = [&](long r) { return planes.data() + (r % 3) * 3 * plane; };
    auto split_row = [&](long r) {
        split_row_wide(reinterpret_cast<const std::uint8_t*>(&img[r][0]), nc, planes_of(r), plane);
    };
    if (visible_nr > 1) {
        split_row(0);
        split_row(1);
    }

    dlib::matrix<float, 2, 1> directions[9];
    directions[0] = 1.0000, 0.0000;
    directions[1] = 0.9397, 0.3420;
    directions[2] = 0.7660, 0.6428;
    directions[3] = 0.500, 0.8660;
    directions[4] = 0.1736, 0.9848;
    directions[5] = -0.1736, 0.9848;
    directions[6] = -0.5000, 0.8660;
    directions[7] = -0.7660, 0.6428;
    directions[8] = -0.9397, 0.3420;

    for (int y = 1; y < visible_nr; y++) {
        split_row(y + 1);
        const float yp = ((float)y + 0.5) / (float)cell_size - 0.5;
        const int iyp = (int)std::floor(yp);
        const float vy0 = yp - iyp;
        const float vy1 = 1.0 - vy0;
        int x = row_votes_wide(planes_of(y - 1), planes_of(y), planes_of(y + 1), plane, visible_nc,
                               cell_size, vy0, vy1, hist_at(iyp + 1, 0), hist_at(iyp + 2, 0));
        // The last columns one at a time, as dlib finishes a row.
        for (; x < visible_nc; x++) {
            dlib::matrix<float, 2, 1> grad;
            float v;
            dlib::impl_fhog::get_gradient(y, x, img, grad, v);
            float best_dot = 0;
            int best_o = 0;
            for (int o = 0; o < 9; o++) {
                const float dot = dlib::dot(directions[o], grad);
                if (dot > best_dot) {
                    best_dot = dot;
                    best_o = o;
                } else if (-dot > best_dot) {
                    best_dot = -dot;
                    best_o = o + 9;
                }
            }
            v = std::sqrt(v);
            const float xp = ((double)x + 0.5) / (double)cell_size - 0.5;
            const int ixp = (int)std::floor(xp);
            const float vx0 = xp - ixp;
            const float vx1 = 1.0 - vx0;
            hist_at(iyp + 1, ixp + 1)[best_o] += vy1 * vx1 * v;
            hist_at(iyp + 1 + 1, ixp + 1)[best_o] += vy0 * vx1 * v;
            hist_at(iyp + 1, ixp + 1 + 1)[best_o] += vy1 * vx0 * v;
            hist_at(iyp + 1 + 1, ixp + 1 + 1)[best_o] += vy0 * vx0 * v;
        }
    }

    // The energy of each cell, summed over orientations.
    for (int r = 0; r < cells_nr; ++r) {
        for (int c = 0; c < cells_nc; ++c) {
            const float* h = hist_at(r + 1, c + 1);
            float& n = norm[static_cast<std::size_t>(r) * cells_nc + c];
            for (int o = 0; o < 9; o++) n += (h[o] + h[o + 9]) * (h[o] + h[o + 9]);
        }
    }
    auto norm_at = [&](int r, int c) { return norm[static_cast<std::size_t>(r) * cells_nc + c]; };

    const float eps = 0.0001;
    for (int y = 0; y < hog_nr; y++) {
        const int yy = y + padding_rows_offset;
        for (int x = 0; x < hog_nc; x++) {
            const dlib::simd4f z1(norm_at(y + 1, x + 1), norm_at(y, x + 1), norm_at(y + 1, x),
                                  norm_at(y, x));
            const dlib::simd4f z2(norm_at(y + 1, x + 2), norm_at(y, x + 2), norm_at(y + 1, x + 1),
                                  norm_at(y, x + 1));
            const dlib::simd4f z3(norm_at(y + 2, x + 1), norm_at(y + 1, x + 1), norm_at(y + 2, x),
                                  norm_at(y + 1, x));
            const dlib::simd4f z4(norm_at(y + 2, x + 2), norm_at(y + 1, x + 2),
                                  norm_at(y + 2, x + 1), norm_at(y + 1, x + 1));
            const dlib::simd4f nn = 0.2 * dlib::sqrt(z1 + z2 + z3 + z4 + eps);
            const dlib::simd4f n = 0.1 / nn;
            dlib::simd4f t = 0;
            const int xx = x + padding_cols_offset;
            const float* h = hist_at(y + 1 + 1, x + 1 + 1);
            // Contrast-sensitive features.
            for (int o = 0; o < 18; o += 3) {
                dlib::simd4f temp0(h[o]);
                dlib::simd4f temp1(h[o + 1]);
                dlib::simd4f temp2(h[o + 2]);
                dlib::simd4f h0 = dlib::min(temp0, nn) * n;
                dlib::simd4f h1 = dlib::min(temp1, nn) * n;
                dlib::simd4f h2 = dlib::min(temp2, nn) * n;
                hog[o][yy][xx] = dlib::sum(h0);
                hog[o + 1][yy][xx] = dlib::sum(h1);
                hog[o + 2][yy][xx] = dlib::sum(h2);
                t += h0 + h1 + h2;
            }
            t *= 2 * 0.2357;
            // Contrast-insensitive features.
            for (int o = 0; o < 9; o += 3) {
                dlib::simd4f temp0 = h[o] + h[o + 9];
                dlib::simd4f temp1 = h[o + 1] + h[o + 9 + 1];
                dlib::simd4f temp2 = h[o + 2] + h[o + 9 + 2];
                dlib::simd4f h0 = dlib::min(temp0, nn) * n;
                dlib::simd4f h1 = dlib::min(temp1, nn) * n;
                dlib::simd4f h2 = dlib::min(temp2, nn) * n;
                hog[o + 18][yy][xx] = dlib::sum(h0);
                hog[o + 18 + 1][yy][xx] = dlib::sum(h1);
                hog[o + 18 + 2][yy][xx] = dlib::sum(h2);
            }
            float temp[4];
            t.store(temp);
            // Texture features.
            hog[27][yy][xx] = temp[0];
            hog[28][yy][xx] = temp[1];
            hog[29][yy][xx] = temp[2];
            hog[30][yy][xx] = temp[3];
        }
    }
}

// dlib's object detector, step for step (its feature pyramid, each filter's scan of it and
// the suppression of overlapping boxes), with the work spread over the helper threads. Each
// level is the one before it shrunk, and as soon as a level is there its features are worked
// out and scanned by every filter beside the shrinking of the next: a photo's search then
// takes about as long as its largest level's features and scans, not the whole chain of
// shrinks followed by all features followed by all scans. A level's pixels go once its
// features and the next level are made, its features once every filter has scanned it, so
// only the few levels being worked on are held at a time. Every number is the same in the
// same order, so the same boxes.
template <typename Img>
std::vector<dlib::rectangle> search(const Img& img) {
    const Detector& detector = prototype_detector();
    const Scanner& scanner = detector.get_scanner();
    const unsigned long width = scanner.get_fhog_window_width();
    const unsigned long height = scanner.get_fhog_window_height();
    const int cell = static_cast<int>(scanner.get_cell_size());
    const auto padding = static_cast<long>(scanner.get_padding());
    const auto& fe = scanner.get_feature_extractor();

    // The number of levels as the scanner counts them.
    Pyramid pyr;
    unsigned long levels = 0;
    dlib::rectangle rect = dlib::get_rect(img);
    do {
        rect = pyr.rect_down(rect);
        ++levels;
    } while (rect.width() >= scanner.get_min_pyramid_layer_width() &&
             rect.height() >= scanner.get_min_pyramid_layer_height() &&
             levels < scanner.get_max_pyramid_levels());

    // What dlib's detect_from_fhog_pyramid finds for filter i, level by level; the levels'
    // finds are then joined in level order and sorted as it sorts them.
    const Filters& filters = detector_filters();
    const std::size_t n = filters.banks.size();
    const unsigned long box_height = height - 2 * static_cast<unsigned long>(padding);
    const unsigned long box_width = width - 2 * static_cast<unsigned long>(padding);
    std::vector<std::vector<std::pair<double, dlib::rectangle>>> per_scan(n * levels);

    // Level l (l >= 1) is shrunk[l - 1]; level 0 is the picture itself.
    std::vector<RgbImage> shrunk(levels > 1 ? levels - 1 : 0);
    Features feats;
    feats.set_max_size(levels);
    feats.set_size(levels);
    // Each shrunk level is read by its features and by the shrink into the next level (the
    // last level only by its features): the second of them to end lets go of its pixels.
    std::vector<std::atomic<int>> pixel_readers(levels);
    for (unsigned long l = 0; l < levels; ++l) pixel_readers[l].store(l + 1 < levels ? 2 : 1);
    auto done_reading = [&](unsigned long l) {
        if (l >= 1 && pixel_readers[l].fetch_sub(1) == 1) shrunk[l - 1].clear();
    };

    auto features_and_scans = [&](unsigned long l) {
        if (l == 0) {
            extract_features(img, feats[0], cell, static_cast<int>(height),
                             static_cast<int>(width));
        } else {
            extract_features(shrunk[l - 1], feats[l], cell, static_cast<int>(height),
                             static_cast<int>(width));
        }
        done_reading(l);
        run_side_by_side(n, [&](std::size_t i) {
            dlib::array2d<float> saliency_image;
            const dlib::rectangle area =
                apply_filters(filters.banks[i], feats[l], saliency_image, has_wide_lanes());
            auto& dets = per_scan[l * n + i];
            for (long r = area.top(); r <= area.bottom(); ++r) {
                for (long c = area.left(); c <= area.right(); ++c) {
                    if (saliency_image[r][c] >= filters.thresholds[i]) {
                        dlib::rectangle found = fe.feats_to_image(
                            dlib::centered_rect(dlib::point(c, r), box_width, box_height), cell,
                            static_cast<int>(height), static_cast<int>(width));
                        found = pyr.rect_up(found, l);
                        dets.push_back(std::make_pair(saliency_image[r][c], found));
                    }
                }
            }
        });
        for (unsigned long p = 0; p < feats[l].size(); ++p) feats[l][p].clear();
    };

    // One job shrinks the levels one after another; each other job works on one level's
    // features and scans, the largest first, once its level is there. A shrink that fails
    // ends the waits for the levels it did not make; its error is the search's.
    std::mutex ready_lock;
    std::condition_variable ready_signal;
    unsigned long ready = 1;  // levels made so far: the picture itself is level 0
    bool shrinking_failed = false;
    auto made = [&](unsigned long count, bool failed) {
        {
            std::lock_guard lock(ready_lock);
            ready = count;
            shrinking_failed = failed;
        }
        ready_signal.notify_all();
    };
    run_side_by_side(levels + 1, [&](std::size_t job) {
        if (job == 0) {
            try {
                for (unsigned long l = 1; l < levels; ++l) {
                    if (l == 1) {
                        shrink(img, shrunk[0]);
                    } else {
                        shrink(shrunk[l - 2], shrunk[l - 1]);
                        done_reading(l - 1);
                    }
                    made(l + 1, false);
                }
            } catch (...) {
                made(ready, true);
                throw;
            }
            return;
        }
        const unsigned long l = job - 1;
        {
            std::unique_lock lock(ready_lock);
            ready_signal.wait(lock, [&] { return ready > l || shrinking_failed; });
            if (ready <= l) return;
        }
        features_and_scans(l);
    });

    std::vector<std::vector<std::pair<double, dlib::rectangle>>> found(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (unsigned long l = 0; l < levels; ++l) {
            const auto& dets = per_scan[l * n + i];
            found[i].insert(found[i].end(), dets.begin(), dets.end());
        }
        std::sort(found[i].rbegin(), found[i].rend(), dlib::impl::compare_pair_rect);
    }

    std::vector<dlib::rect_detection> all;
    for (std::size_t i = 0; i < n; ++i) {
        for (const auto& [score, box] : found[i]) {
            dlib::rect_detection d;
            d.detection_confidence = score - filters.thresholds[i];
            d.weight_index = i;
            d.rect = box;
            all.push_back(d);
        }
    }
    if (n > 1) std::sort(all.rbegin(), all.rend());
    const dlib::test_box_overlap& overlaps = detector.get_overlap_tester();
    std::vector<dlib::rectangle> kept;
    for (const auto& d : all) {
        const bool covered = std::any_of(kept.begin(), kept.end(), [&](const dlib::rectangle& k) {
            return overlaps(k, d.rect);
        });
        if (!covered) kept.push_back(d.rect);
    }
    return kept;
}

std::vector<PixelBox> upsampled_search(
    const cv::Mat& rgb8, const std::function<std::vector<dlib::rectangle>(const RgbImage&)>& run) {
    RgbImage img;
    to_dlib(rgb8, img);
    dlib::pyramid_up(img);
    dlib::pyramid_down<2> pyramid;
    std::vector<PixelBox> boxes;
    for (const dlib::rectangle& r : run(img)) boxes.push_back(box_of(pyramid.rect_down(r)));
    return boxes;
}

}  // namespace

void prepare_face_search() { (void)detector_filters(); }

std::vector<PixelBox> detect_frontal_faces(const cv::Mat& rgb8, bool upsample) {
    if (upsample) {
        return upsampled_search(rgb8, [](const RgbImage& img) { return search(img); });
    }
    // Searched where it lies: the pixels are read in place, not copied.
    const dlib::cv_image<dlib::rgb_pixel> img(rgb8);
    std::vector<PixelBox> boxes;
    for (const dlib::rectangle& r : search(img)) boxes.push_back(box_of(r));
    return boxes;
}

std::vector<PixelBox> detect_frontal_faces_one_thread(const cv::Mat& rgb8, bool upsample) {
    // The detector keeps scratch state: one per thread, copied from one decompressed once.
    thread_local Detector detector = prototype_detector();
    if (upsample) {
        return upsampled_search(rgb8, [](const RgbImage& img) { return detector(img); });
    }
    RgbImage img;
    to_dlib(rgb8, img);
    std::vector<PixelBox> boxes;
    for (const dlib::rectangle& r : detector(img)) boxes.push_back(box_of(r));
    return boxes;
}

namespace {

cv::Mat from_dlib(const RgbImage& img) {
    cv::Mat out(static_cast<int>(img.nr()), static_cast<int>(img.nc()), CV_8UC3);
    for (int r = 0; r < out.rows; ++r) {
        std::uint8_t* d = out.ptr(r);
        for (int c = 0; c < out.cols; ++c, d += 3) {
            const dlib::rgb_pixel& p = img[r][c];
            d[0] = p.red;
            d[1] = p.green;
            d[2] = p.blue;
        }
    }
    return out;
}

}  // namespace

cv::Mat next_search_level(const cv::Mat& rgb8) {
    RgbImage out;
    shrink(dlib::cv_image<dlib::rgb_pixel>(rgb8), out);
    return from_dlib(out);
}

cv::Mat next_search_level_one_thread(const cv::Mat& rgb8) {
    RgbImage img;
    to_dlib(rgb8, img);
    RgbImage out;
    Pyramid()(img, out);
    return from_dlib(out);
}

double filter_score_difference(const cv::Mat& rgb8) {
    const Detector& detector = prototype_detector();
    const Scanner& scanner = detector.get_scanner();
    const int width = static_cast<int>(scanner.get_fhog_window_width());
    const int height = static_cast<int>(scanner.get_fhog_window_height());
    const int cell = static_cast<int>(scanner.get_cell_size());
    const dlib::cv_image<dlib::rgb_pixel> img(rgb8);
    RgbImage smaller;
    shrink(img, smaller);
    Features feats;
    feats.set_max_size(2);
    feats.set_size(2);
    scanner.get_feature_extractor()(img, feats[0], cell, height, width);
    scanner.get_feature_extractor()(smaller, feats[1], cell, height, width);
    double largest = 0;
    for (const auto& bank : detector_filters().banks) {
        for (unsigned long l = 0; l < 2; ++l) {
            FloatImage ours;
            FloatImage theirs;
            const dlib::rectangle a = apply_filters(bank, feats[l], ours, has_wide_lanes());
            const dlib::rectangle b = dlib::impl::apply_filters_to_fhog(bank, feats[l], theirs);
            if (a != b || ours.nr() != theirs.nr() || ours.nc() != theirs.nc()) {
                return std::numeric_limits<double>::infinity();
            }
            for (long r = 0; r < ours.nr(); ++r) {
                for (long c = 0; c < ours.nc(); ++c) {
                    if (std::memcmp(&ours[r][c], &theirs[r][c], sizeof(float)) != 0) {
                        largest = std::max(
                            largest, std::abs(static_cast<double>(ours[r][c]) - theirs[r][c]) +
                                         std::numeric_limits<double>::min());
                    }
                }
            }
        }
    }
    return largest;
}

double feature_difference(const cv::Mat& rgb8) {
    const Scanner& scanner = prototype_detector().get_scanner();
    const int width = static_cast<int>(scanner.get_fhog_window_width());
    const int height = static_cast<int>(scanner.get_fhog_window_height());
    const dlib::cv_image<dlib::rgb_pixel> img(rgb8);
    RgbImage smaller;
    shrink(img, smaller);
    double largest = 0;
    // Each picture at the detector's own cell size and at two others, and its next level.
    for (const int cell : {static_cast<int>(scanner.get_cell_size()), 4, 5}) {
        for (int l = 0; l < 2; ++l) {
            dlib::array<FloatImage> ours;
            dlib::array<FloatImage> theirs;
            if (l == 0) {
                extract_features(img, ours, cell, height, width);
                dlib::extract_fhog_features(img, theirs, cell, height, width);
            } else {
                extract_features(smaller, ours, cell, height, width);
                dlib::extract_fhog_features(smaller, theirs, cell, height, width);
            }
            if (ours.size() != theirs.size()) return std::numeric_limits<double>::infinity();
            for (unsigned long p = 0; p < ours.size(); ++p) {
                if (ours[p].nr() != theirs[p].nr() || ours[p].nc() != theirs[p].nc()) {
                    return std::numeric_limits<double>::infinity();
                }
                for (long r = 0; r < ours[p].nr(); ++r) {
                    for (long c = 0; c < ours[p].nc(); ++c) {
                        if (std::memcmp(&ours[p][r][c], &theirs[p][r][c], sizeof(float)) != 0) {
                            largest = std::max(
                                largest,
                                std::abs(static_cast<double>(ours[p][r][c]) - theirs[p][r][c]) +
                                    std::numeric_limits<double>::min());
                        }
                    }
                }
            }
        }
    }
    return largest;
}

namespace {

// Bytes [begin, end) of a file as a stream, read through a buffer of its own.
class FilePart final : public std::streambuf {
  public:
    FilePart(int fd, std::uint64_t begin, std::uint64_t end)
        : fd_(fd), next_(begin), end_(end), buffer_(1 << 18) {}

    // True when every byte of the part was read.
    bool all_read() { return gptr() == egptr() && next_ == end_; }

  protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (next_ >= end_) return traits_type::eof();
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), end_ - next_));
        ssize_t got = -1;
        do {
            got = pread(fd_, buffer_.data(), want, static_cast<off_t>(next_));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return traits_type::eof();
        next_ += static_cast<std::uint64_t>(got);
        setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
        return traits_type::to_int_type(*gptr());
    }

  private:
    const int fd_;
    std::uint64_t next_;
    const std::uint64_t end_;
    std::vector<char> buffer_;
};

// A part's numbers read straight from its bytes, as dlib's reader reads them: the same
// checks on each control byte and the same values, real numbers made by dlib's own
// conversion. False where dlib's reader would fail, and for the older text form of real
// numbers, which is left to it.
class PartNumbers {
  public:
    PartNumbers(int fd, std::uint64_t begin, std::uint64_t end)
        : fd_(fd), next_(begin), end_(end), buffer_(1 << 18) {}

    bool all_read() const { return pos_ == n_ && next_ == end_; }

    bool unsigned_long(unsigned long& value) {
        if (!have(1)) return false;
        const unsigned size = buffer_[pos_] & 0x8F;
        if (size > sizeof(unsigned long) || size == 0 || !have(1 + size)) return false;
        unsigned long v = 0;
        for (unsigned i = size; i > 0; --i) v = (v << 8) | buffer_[pos_ + i];
        pos_ += 1 + size;
        value = v;
        return true;
    }

    // A signed integer of `bytes` bytes at most, negated when its control byte says so,
    // kept in that many bytes as dlib keeps it.
    template <typename T>
    bool signed_int(T& value) {
        if (!have(1)) return false;
        const std::uint8_t control = buffer_[pos_];
        const unsigned size = control & 0x0F;
        if (size > sizeof(T) || size == 0 || !have(1 + size)) return false;
        std::uint64_t v = 0;
        for (unsigned i = size; i > 0; --i) v = (v << 8) | buffer_[pos_ + i];
        pos_ += 1 + size;
        using Unsigned = std::make_unsigned_t<T>;
        Unsigned u = static_cast<Unsigned>(v);
        if ((control & 0x80) != 0) u = static_cast<Unsigned>(Unsigned{0} - u);
        value = static_cast<T>(u);
        return true;
    }

    bool real(float& value) {
        if (!have(1) || (buffer_[pos_] & 0x70) != 0) return false;
        dlib::int64 mantissa = 0;
        dlib::int16 exponent = 0;
        if (!signed_int(mantissa) || !signed_int(exponent)) return false;
        value = static_cast<float>(dlib::float_details(mantissa, exponent));
        return true;
    }

    // A column of reals as dlib writes a matrix<float, 0, 1>.
    bool column(dlib::matrix<float, 0, 1>& m) {
        long rows = 0;
        long columns = 0;
        if (!signed_int(rows) || !signed_int(columns)) return false;
        if (rows < 0 || columns < 0) {
            rows = -rows;
            columns = -columns;
        }
        if (columns != 1 || rows < 0) return false;
        m.set_size(rows, 1);
        for (long r = 0; r < rows; ++r) {
            if (!real(m(r, 0))) return false;
        }
        return true;
    }

  private:
    bool have(std::size_t n) {
        if (n_ - pos_ >= n) return true;
        std::memmove(buffer_.data(), buffer_.data() + pos_, n_ - pos_);
        n_ -= pos_;
        pos_ = 0;
        while (n_ < n && next_ < end_) {
            const auto want = static_cast<std::size_t>(
                std::min<std::uint64_t>(buffer_.size() - n_, end_ - next_));
            const ssize_t got = pread(fd_, buffer_.data() + n_, want, static_cast<off_t>(next_));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            n_ += static_cast<std::size_t>(got);
            next_ += static_cast<std::uint64_t>(got);
        }
        return n_ >= n;
    }

    const int fd_;
    std::uint64_t next_;
    const std::uint64_t end_;
    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0;
    std::size_t n_ = 0;
};

// One cascade's trees, as dlib reads a std::vector<regression_tree>.
bool read_trees(PartNumbers& in, std::vector<dlib::impl::regression_tree>& trees) {
    unsigned long count = 0;
    if (!in.unsigned_long(count)) return false;
    trees.resize(count);
    for (dlib::impl::regression_tree& tree : trees) {
        unsigned long splits = 0;
        if (!in.unsigned_long(splits)) return false;
        tree.splits.resize(splits);
        for (dlib::impl::split_feature& split : tree.splits) {
            if (!in.unsigned_long(split.idx1) || !in.unsigned_long(split.idx2) ||
                !in.real(split.thresh)) {
                return false;
            }
        }
        unsigned long leaves = 0;
        if (!in.unsigned_long(leaves)) return false;
        tree.leaf_values.resize(leaves);
        for (auto& leaf : tree.leaf_values) {
            if (!in.column(leaf)) return false;
        }
    }
    return true;
}

// The model's cascades read straight from their bytes, each part of the layout on its own
// (the numbers before and after them by dlib's own reader). Each part must end where the
// next begins, so every number is the one dlib's reading of the whole file finds; the
// layout has checked every count against the bytes left before any vector is sized by it.
// False (and the model left partly filled) when anything does not fit: the file is then
// read as a whole.
bool read_by_parts(const std::string& path, LandmarkModel& model) {
    const std::optional<LandmarkModelLayout> layout = landmark_model_layout(path);
    if (!layout) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    try {
        {
            FilePart head(fd, 0, layout->cascades_begin);
            std::istream in(&head);
            int version = 0;
            unsigned long cascades = 0;
            dlib::deserialize(version, in);
            dlib::deserialize(model.initial_shape, in);
            dlib::deserialize(cascades, in);
            ok = version == 1 && cascades == layout->cascades.size() && head.all_read();
        }
        model.forests.resize(layout->cascades.size());
        // One cascade after another on this thread: reading them side by side on the
        // helpers cost more than it saved, every tree's blocks taken from the one allocator
        // arena at once.
        for (std::size_t k = 0; ok && k < layout->cascades.size(); ++k) {
            PartNumbers in(fd, layout->cascades[k].begin, layout->cascades[k].end);
            ok = read_trees(in, model.forests[k]) && in.all_read();
        }
        if (ok) {
            FilePart rest(fd, layout->rest_begin, layout->file_size);
            std::istream in(&rest);
            dlib::deserialize(model.anchor_idx, in);
            dlib::deserialize(model.deltas, in);
        }
    } catch (const std::exception&) {
        ok = false;
    }
    close(fd);
    return ok;
}

}  // namespace

std::shared_ptr<const LandmarkModel> load_landmark_model(const std::string& path) {
    auto model = std::make_shared<LandmarkModel>();
    if (!read_by_parts(path, *model)) {
        *model = LandmarkModel{};
        dlib::deserialize(path) >> *model;
    }
    return model;
}

unsigned landmark_count(const LandmarkModel& model) {
    return static_cast<unsigned>(model.initial_shape.size() / 2);
}

namespace {

std::vector<PixelPoint> points_of(const dlib::full_object_detection& shape) {
    std::vector<PixelPoint> points;
    points.reserve(shape.num_parts());
    for (unsigned i = 0; i < shape.num_parts(); ++i) {
        points.push_back(
            {static_cast<double>(shape.part(i).x()), static_cast<double>(shape.part(i).y())});
    }
    return points;
}

}  // namespace

std::vector<PixelPoint> predict_landmarks(const LandmarkModel& model, const cv::Mat& rgb8,
                                          const PixelBox& box) {
    // The pixels are read in place, not copied: several faces of one picture are placed at
    // the same time.
    const dlib::cv_image<dlib::rgb_pixel> img(rgb8);
    const dlib::rectangle rect(box.left, box.top, box.right, box.bottom);
    // dlib's shape_predictor::operator(), step for step, on the same parts.
    dlib::matrix<float, 0, 1> current_shape = model.initial_shape;
    std::vector<float> feature_pixel_values;
    for (unsigned long iter = 0; iter < model.forests.size(); ++iter) {
        dlib::impl::extract_feature_pixel_values(img, rect, current_shape, model.initial_shape,
                                                 model.anchor_idx[iter], model.deltas[iter],
                                                 feature_pixel_values);
        unsigned long leaf_idx = 0;
        for (unsigned long i = 0; i < model.forests[iter].size(); ++i) {
            current_shape += model.forests[iter][i](feature_pixel_values, leaf_idx);
        }
    }
    const dlib::point_transform_affine tform_to_img = dlib::impl::unnormalizing_tform(rect);
    std::vector<dlib::point> parts(static_cast<std::size_t>(current_shape.size() / 2));
    for (unsigned long i = 0; i < parts.size(); ++i) {
        parts[i] = tform_to_img(dlib::impl::location(current_shape, i));
    }
    return points_of(dlib::full_object_detection(rect, parts));
}

std::vector<std::vector<PixelPoint>> landmarks_as_dlib_places_them(
    const std::string& path, const cv::Mat& rgb8, const std::vector<PixelBox>& boxes) {
    dlib::shape_predictor predictor;
    dlib::deserialize(path) >> predictor;
    std::vector<std::vector<PixelPoint>> out;
    if (boxes.empty()) return out;
    const dlib::cv_image<dlib::rgb_pixel> img(rgb8);
    for (const PixelBox& box : boxes) {
        out.push_back(
            points_of(predictor(img, dlib::rectangle(box.left, box.top, box.right, box.bottom))));
    }
    return out;
}

std::string model_load_difference(const std::string& path) {
    // Each side's parts written back in the file format, or the error its reading gave.
    auto ours = [&]() -> std::string {
        try {
            const auto model = load_landmark_model(path);
            std::ostringstream out;
            dlib::serialize(1, out);
            dlib::serialize(model->initial_shape, out);
            dlib::serialize(model->forests, out);
            dlib::serialize(model->anchor_idx, out);
            dlib::serialize(model->deltas, out);
            return "model " + out.str();
        } catch (const std::exception& e) {
            return std::string("error ") + e.what();
        }
    }();
    auto theirs = [&]() -> std::string {
        try {
            dlib::shape_predictor predictor;
            dlib::deserialize(path) >> predictor;
            std::ostringstream out;
            dlib::serialize(predictor, out);
            return "model " + out.str();
        } catch (const std::exception& e) {
            return std::string("error ") + e.what();
        }
    }();
    if (ours == theirs) return "";
    auto head = [](const std::string& s) {
        return s.substr(0, std::min<std::size_t>(s.size(), 200));
    };
    return "ours: " + head(ours) + "\ndlib's: " + head(theirs);
}

}  // namespace tavo::vision_cull::dlib_kernels
