#include "engine/scan/asset/saliency.hpp"

#include "engine/scan/asset/opencv_threads.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/softfloat.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/saliency.hpp>

#include "image/resize.hpp"
#include "image/scratch_pool.hpp"

namespace tavo::engine::scan::asset {
namespace {

// The smallest region kept as a foreground instance, as a share of the image.
constexpr double kMinInstanceShare = 0.002;
constexpr int kMaxInstances = 255;
// Below this spread (as a share of the peak) the map is flat: a blank or evenly lit frame,
// whose faint ripples Otsu's threshold would otherwise turn into made-up subjects.
constexpr double kMinSpread = 0.05;

// The side the detector shrinks its input to before anything else (its default).
constexpr std::uint32_t kDetectorSide = 64;

// The saliency step's photo-sized images: the map, the size of the vision input in floats
// (6 MB for a camera's photo), and the gray image it is made from. Each lives for one
// photo's vision step: made afresh for every photo, their pages were faulted in and zeroed
// each time. Their buffers now come from a pool, one for each kind so that each pool's
// buffers stay one size, and go back when the image's last holder lets go of it.
class PooledMatAllocator final : public cv::MatAllocator {
  public:
    using Pool = image::ScratchPool<float>;

    // One image kept, none above a 4096 x 1024 input's map: a kept buffer is memory the
    // scan's peak holds while the photos at work are in their decodes, so the pool keeps
    // the one the next photo's step most likely takes and no more. Every pool lets go of
    // what it keeps once a scan is finished.
    PooledMatAllocator() : pool_(1, std::size_t{16} << 20) {}

    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        // Storage given by the caller is OpenCV's own allocator's to wrap.
        if (data != nullptr) {
            return cv::Mat::getDefaultAllocator()->allocate(dims, sizes, type, data, step, flags,
                                                            usage);
        }
        // The steps and the total as OpenCV's own allocator works them out.
        std::size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step != nullptr) step[i] = total;
            total *= static_cast<std::size_t>(sizes[i]);
        }
        auto* lease = new Pool::Lease(pool_.take());
        (*lease)->resize((total + sizeof(float) - 1) / sizeof(float));
        auto* u = new cv::UMatData(this);
        u->size = total;
        u->data = u->origdata = reinterpret_cast<uchar*>((*lease)->data());
        u->userdata = lease;
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override {
        return u != nullptr;
    }

    void deallocate(cv::UMatData* u) const override {
        if (u == nullptr) return;
        // The lease hands the buffer back to the pool as it ends.
        delete static_cast<Pool::Lease*>(u->userdata);
        u->userdata = nullptr;
        u->origdata = nullptr;
        delete u;
    }

  private:
    mutable Pool pool_;
};

// Never destroyed: an image may outlive the process's statics on a blocking thread.
cv::MatAllocator* map_allocator() {
    static auto* allocator = new PooledMatAllocator;
    return allocator;
}
cv::MatAllocator* gray_allocator() {
    static auto* allocator = new PooledMatAllocator;
    return allocator;
}

// The map of a gray image, as float.
base::Result<cv::Mat> saliency_of_gray(const cv::Mat& gray) {
    try {
        auto detector = cv::saliency::StaticSaliencySpectralResidual::create();
        cv::Mat map;
        map.allocator = map_allocator();
        if (!detector->computeSaliency(gray, map) || map.empty()) {
            return base::Error("the spectral-residual saliency gave no map");
        }
        // The detector's map is float already: converting it would only copy it, one more
        // photo-sized buffer in every photo's vision step.
        if (map.type() == CV_32F && map.isContinuous()) return map;
        cv::Mat out;
        map.convertTo(out, CV_32F);
        return out;
    } catch (const cv::Exception& e) {
        return base::Error::format("OpenCV saliency failed: {}", e.what());
    }
}

base::Result<cv::Mat> make_saliency_map(const ml::foreground::VisionInput& input) {
    if (input.width == 0 || input.height == 0 ||
        input.rgbx.size() < std::size_t{input.width} * input.height * 4) {
        return base::Error::format("the vision input of {}x{} holds {} bytes", input.width,
                                   input.height, input.rgbx.size());
    }
    cv::Mat gray;
    try {
        // OpenCV reads the buffer in place; the matrix never writes through it.
        const cv::Mat rgbx(static_cast<int>(input.height), static_cast<int>(input.width), CV_8UC4,
                           const_cast<std::uint8_t*>(input.rgbx.data()));
        // The detector turns a colour image to gray before anything else; the gray image
        // made straight from the four-byte pixels is the same (the same fixed-point weights)
        // at a quarter of the colour copy it would otherwise be made from.
        cv::cvtColor(rgbx, gray, cv::COLOR_RGBA2GRAY);
    } catch (const cv::Exception& e) {
        return base::Error::format("OpenCV saliency failed: {}", e.what());
    }
    return saliency_of_gray(gray);
}

// The positions along a side of `n` that cv::resize(..., INTER_LINEAR) reads to make it
// `out`: the two about each output's centre, (i + 0.5) * n / out - 0.5, and one more on
// either side, should the library round a centre the other way. Every one when the side is
// shrunk less than four times, where that would save little.
std::vector<std::uint32_t> linear_reads(std::uint32_t n, std::uint32_t out) {
    std::vector<std::uint32_t> at;
    if (n <= out * 4) {
        for (std::uint32_t i = 0; i < n; ++i) at.push_back(i);
        return at;
    }
    const double scale = static_cast<double>(n) / out;
    for (std::uint32_t i = 0; i < out; ++i) {
        const auto centre = static_cast<std::int64_t>(std::floor((i + 0.5) * scale - 0.5));
        for (std::int64_t p = centre - 1; p <= centre + 2; ++p) {
            const auto clamped =
                static_cast<std::uint32_t>(std::clamp<std::int64_t>(p, 0, std::int64_t{n} - 1));
            if (at.empty() || at.back() < clamped) at.push_back(clamped);
        }
    }
    return at;
}

// The map prepare_vision_input's w x h image of `decoded` gives, from the pixels of it the
// detector reads: their gray values in an image of that size that is zero elsewhere.
base::Result<cv::Mat> saliency_map_of_decode(const image::Rgb8Image& decoded, std::uint32_t w,
                                             std::uint32_t h) {
    if (w == 0 || h == 0 ||
        decoded.pixels.size() < std::size_t{decoded.width} * decoded.height * 3) {
        return base::Error::format("the {}x{} decode holds {} bytes", decoded.width, decoded.height,
                                   decoded.pixels.size());
    }
    const auto xs = linear_reads(w, kDetectorSide);
    const auto ys = linear_reads(h, kDetectorSide);
    image::Rgb8Image samples;
    if (w == decoded.width && h == decoded.height) {
        samples = {static_cast<std::uint32_t>(xs.size()), static_cast<std::uint32_t>(ys.size()),
                   std::vector<std::uint8_t>(xs.size() * ys.size() * 3)};
        std::uint8_t* out = samples.pixels.data();
        for (const std::uint32_t y : ys) {
            for (const std::uint32_t x : xs) {
                std::memcpy(out, decoded.pixels.data() + (std::size_t{y} * w + x) * 3, 3);
                out += 3;
            }
        }
    } else {
        TAVO_TRY(samples,
                 image::resize_cpu_samples(decoded, w, h, image::ResizeFilter::Triangle, xs, ys));
    }
    cv::Mat gray;
    try {
        const cv::Mat rgb(static_cast<int>(samples.height), static_cast<int>(samples.width),
                          CV_8UC3, samples.pixels.data());
        // The same fixed-point weights as from the four-byte pixels.
        cv::Mat sample_gray;
        cv::cvtColor(rgb, sample_gray, cv::COLOR_RGB2GRAY);
        gray.allocator = gray_allocator();
        gray.create(static_cast<int>(h), static_cast<int>(w), CV_8U);
        gray.setTo(0);
        for (std::size_t j = 0; j < ys.size(); ++j) {
            const std::uint8_t* from = sample_gray.ptr<std::uint8_t>(static_cast<int>(j));
            std::uint8_t* row = gray.ptr<std::uint8_t>(static_cast<int>(ys[j]));
            for (std::size_t i = 0; i < xs.size(); ++i) row[xs[i]] = from[i];
        }
    } catch (const cv::Exception& e) {
        return base::Error::format("OpenCV saliency failed: {}", e.what());
    }
    return saliency_of_gray(gray);
}

}  // namespace

namespace saliency_passes {
namespace {

// One weight of OpenCV's area shrink along an axis: `src` adds `alpha` times itself to
// `dst`.
struct AreaTap {
    int dst;
    int src;
    float alpha;
};

// The weights OpenCV's area shrink gives one axis of `ssize` cells made `dsize` (its
// table for one channel): each output cell the covered source cells in order, the partly
// covered first and last by their share.
std::vector<AreaTap> area_taps(int ssize, int dsize, double scale) {
    std::vector<AreaTap> taps;
    taps.reserve(static_cast<std::size_t>(ssize) * 2);
    for (int d = 0; d < dsize; ++d) {
        const double first = d * scale;
        const double last = first + scale;
        const double cell = std::min(scale, ssize - first);
        int s1 = cvCeil(first);
        int s2 = cvFloor(last);
        s2 = std::min(s2, ssize - 1);
        s1 = std::min(s1, s2);
        if (s1 - first > 1e-3) taps.push_back({d, s1 - 1, static_cast<float>((s1 - first) / cell)});
        for (int s = s1; s < s2; ++s) taps.push_back({d, s, static_cast<float>(1.0 / cell)});
        if (last - s2 > 1e-3) {
            taps.push_back(
                {d, s2, static_cast<float>(std::min(std::min(last - s2, 1.), cell) / cell)});
        }
    }
    return taps;
}

// One source row's horizontal sums, each output cell's products added in the table's order
// from zero, as OpenCV adds them.
void area_row(const float* row, const AreaTap* taps, const int* first_tap, int out_width,
              float* sums) {
    for (int d = 0; d < out_width; ++d) {
        float acc = 0.0f;
        for (int k = first_tap[d]; k < first_tap[d + 1]; ++k)
            acc += row[taps[k].src] * taps[k].alpha;
        sums[d] = acc;
    }
}

// Eight source rows' horizontal sums at once: the rows are turned into columns, a lane
// each, so every lane adds its row's products in the same order as `area_row`.
[[gnu::target("avx2")]] void area_rows8(const float* src, std::size_t stride, int width,
                                        const AreaTap* taps, const int* first_tap, int out_width,
                                        float* columns, float* sums) {
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        __m256 r0 = _mm256_loadu_ps(src + x);
        __m256 r1 = _mm256_loadu_ps(src + stride + x);
        __m256 r2 = _mm256_loadu_ps(src + 2 * stride + x);
        __m256 r3 = _mm256_loadu_ps(src + 3 * stride + x);
        __m256 r4 = _mm256_loadu_ps(src + 4 * stride + x);
        __m256 r5 = _mm256_loadu_ps(src + 5 * stride + x);
        __m256 r6 = _mm256_loadu_ps(src + 6 * stride + x);
        __m256 r7 = _mm256_loadu_ps(src + 7 * stride + x);
        const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
        const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
        const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
        const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
        const __m256 t4 = _mm256_unpacklo_ps(r4, r5);
        const __m256 t5 = _mm256_unpackhi_ps(r4, r5);
        const __m256 t6 = _mm256_unpacklo_ps(r6, r7);
        const __m256 t7 = _mm256_unpackhi_ps(r6, r7);
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
        float* c = columns + std::size_t(x) * 8;
        _mm256_storeu_ps(c, _mm256_permute2f128_ps(u0, u4, 0x20));
        _mm256_storeu_ps(c + 8, _mm256_permute2f128_ps(u1, u5, 0x20));
        _mm256_storeu_ps(c + 16, _mm256_permute2f128_ps(u2, u6, 0x20));
        _mm256_storeu_ps(c + 24, _mm256_permute2f128_ps(u3, u7, 0x20));
        _mm256_storeu_ps(c + 32, _mm256_permute2f128_ps(u0, u4, 0x31));
        _mm256_storeu_ps(c + 40, _mm256_permute2f128_ps(u1, u5, 0x31));
        _mm256_storeu_ps(c + 48, _mm256_permute2f128_ps(u2, u6, 0x31));
        _mm256_storeu_ps(c + 56, _mm256_permute2f128_ps(u3, u7, 0x31));
    }
    for (; x < width; ++x) {
        for (int r = 0; r < 8; ++r) columns[std::size_t(x) * 8 + r] = src[r * stride + x];
    }
    alignas(32) float lanes[8];
    for (int d = 0; d < out_width; ++d) {
        __m256 acc = _mm256_setzero_ps();
        for (int k = first_tap[d]; k < first_tap[d + 1]; ++k) {
            const __m256 v = _mm256_loadu_ps(columns + std::size_t(taps[k].src) * 8);
            // A product, then a sum: the two roundings OpenCV's own loop makes.
            acc = _mm256_add_ps(acc, _mm256_mul_ps(v, _mm256_set1_ps(taps[k].alpha)));
        }
        _mm256_store_ps(lanes, acc);
        for (int r = 0; r < 8; ++r) sums[std::size_t(r) * out_width + d] = lanes[r];
    }
}

}  // namespace

void shrink_area(const float* src, std::size_t stride, int width, int height, int out_width,
                 int out_height, float* out) {
    // OpenCV's scales, made as it makes them from the sizes.
    const double scale_x = 1. / (static_cast<double>(out_width) / width);
    const double scale_y = 1. / (static_cast<double>(out_height) / height);
    const int iscale_x = cv::saturate_cast<int>(scale_x);
    const int iscale_y = cv::saturate_cast<int>(scale_y);
    const bool whole_cells =
        std::abs(scale_x - iscale_x) < DBL_EPSILON && std::abs(scale_y - iscale_y) < DBL_EPSILON;
    if (whole_cells || scale_x < 1 || scale_y < 1) {
        // Whole-cell shrinks and enlargements take other paths in OpenCV; they are left to it.
        const cv::Mat in(height, width, CV_32F, const_cast<float*>(src), stride * sizeof(float));
        cv::Mat grid(out_height, out_width, CV_32F, out);
        cv::resize(in, grid, grid.size(), 0, 0, cv::INTER_AREA);
        return;
    }
    const std::vector<AreaTap> xtaps = area_taps(width, out_width, scale_x);
    const std::vector<AreaTap> ytaps = area_taps(height, out_height, scale_y);
    std::vector<int> first_tap(static_cast<std::size_t>(out_width) + 1, 0);
    for (std::size_t k = 0; k < xtaps.size(); ++k)
        first_tap[static_cast<std::size_t>(xtaps[k].dst) + 1] = static_cast<int>(k) + 1;
    for (int d = 1; d <= out_width; ++d) first_tap[d] = std::max(first_tap[d], first_tap[d - 1]);

    // Every source row's horizontal sums first: a row that two output rows share is summed
    // once, where OpenCV sums it for each, to the same floats.
    std::vector<float> sums(static_cast<std::size_t>(height) * out_width);
    int y = 0;
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) {
        std::vector<float> columns(static_cast<std::size_t>(width) * 8);
        for (; y + 8 <= height; y += 8) {
            area_rows8(src + y * stride, stride, width, xtaps.data(), first_tap.data(), out_width,
                       columns.data(), sums.data() + std::size_t(y) * out_width);
        }
    }
    for (; y < height; ++y) {
        area_row(src + y * stride, xtaps.data(), first_tap.data(), out_width,
                 sums.data() + std::size_t(y) * out_width);
    }

    // The rows weighed into each output row in OpenCV's order: the first row's share is
    // the sum's start, the others added to it.
    std::vector<float> acc(static_cast<std::size_t>(out_width), 0.0f);
    int row = ytaps.front().dst;
    for (const AreaTap& tap : ytaps) {
        const float* h = sums.data() + std::size_t(tap.src) * out_width;
        if (tap.dst != row) {
            float* o = out + std::size_t(row) * out_width;
            for (int d = 0; d < out_width; ++d) {
                o[d] = acc[d];
                acc[d] = tap.alpha * h[d];
            }
            row = tap.dst;
        } else {
            for (int d = 0; d < out_width; ++d) acc[d] += tap.alpha * h[d];
        }
    }
    std::copy(acc.begin(), acc.end(), out + std::size_t(row) * out_width);
}

namespace {

// OpenCV's fixed-point Gaussian of `n` taps for bytes: its exact double kernel in eight
// fraction bits, each rounding's error carried to the next tap, the centre taking what
// makes the sum exactly one.
std::vector<std::uint16_t> fixed_point_gaussian(int n) {
    const cv::Mat exact = cv::getGaussianKernel(n, 0, CV_64F);
    std::vector<std::uint16_t> taps(static_cast<std::size_t>(n));
    const cv::softdouble one_fixed(static_cast<std::int64_t>(256));
    cv::softdouble err = cv::softdouble::zero();
    std::int64_t sum = 0;
    for (int i = 0; i < n / 2; ++i) {
        const cv::softdouble adjusted = cv::softdouble(exact.at<double>(i)) * one_fixed + err;
        const std::int64_t v = cvRound(adjusted);
        err = adjusted - cv::softdouble(v);
        taps[static_cast<std::size_t>(i)] = taps[static_cast<std::size_t>(n - 1 - i)] =
            static_cast<std::uint16_t>(v);
        sum += v;
    }
    taps[static_cast<std::size_t>(n / 2)] = static_cast<std::uint16_t>(256 - 2 * sum);
    return taps;
}

// A source row's bytes into `l`, with the `rx` reflected border bytes either side.
inline void lay_row(const std::uint8_t* s, int width, int rx, const std::vector<int>& left,
                    const std::vector<int>& right, std::uint8_t* l) {
    for (int i = 0; i < rx; ++i) {
        l[i] = s[left[static_cast<std::size_t>(i)]];
        l[rx + width + i] = s[right[static_cast<std::size_t>(i)]];
    }
    std::memcpy(l + rx, s, static_cast<std::size_t>(width));
}

// One source row's pass into `d`: its bytes with their reflected borders laid in `line`,
// then each 16 outputs' sums of the taps' pairs, less 32768.
[[gnu::target("avx2")]] void blur_row_pass(const std::uint8_t* s, int width,
                                           const std::vector<std::uint16_t>& kx,
                                           const std::vector<int>& left,
                                           const std::vector<int>& right, int padded,
                                           std::uint8_t* l, std::uint16_t* d) {
    const int rx = static_cast<int>(kx.size()) / 2;
    lay_row(s, width, rx, left, right, l);
    const __m256i centre = _mm256_set1_epi16(static_cast<short>(kx[static_cast<std::size_t>(rx)]));
    const __m256i offset = _mm256_set1_epi16(static_cast<short>(0x8000));
    for (int x = 0; x < padded; x += 16) {
        __m256i acc = _mm256_mullo_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l + x + rx))),
            centre);
        for (int j = 0; j < rx; ++j) {
            const __m256i a =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l + x + j)));
            const __m256i b = _mm256_cvtepu8_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(l + x + 2 * rx - j)));
            const __m256i k =
                _mm256_set1_epi16(static_cast<short>(kx[static_cast<std::size_t>(j)]));
            acc = _mm256_add_epi16(acc, _mm256_mullo_epi16(_mm256_add_epi16(a, b), k));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), _mm256_xor_si256(acc, offset));
    }
}

// The same row pass, 32 outputs a step, for taps small enough to multiply as signed bytes:
// each pair of neighbouring taps multiplies neighbouring bytes in one instruction, the even
// outputs from `l + x`, the odd ones from a byte later. A pair's sum (at most 128 times 255)
// stays below the instruction's 16-bit limit.
[[gnu::target("avx2")]] void blur_row_pass_pairs(const std::uint8_t* s, int width,
                                                 const std::vector<std::uint16_t>& kx,
                                                 const std::vector<int>& left,
                                                 const std::vector<int>& right, int padded,
                                                 std::uint8_t* l, std::uint16_t* d) {
    const int rx = static_cast<int>(kx.size()) / 2;
    lay_row(s, width, rx, left, right, l);
    const int n = static_cast<int>(kx.size());
    const __m256i offset = _mm256_set1_epi16(static_cast<short>(0x8000));
    for (int x = 0; x < padded; x += 32) {
        __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
        for (int j = 0; j < n; j += 2) {
            const int lo = kx[static_cast<std::size_t>(j)];
            const int hi = j + 1 < n ? kx[static_cast<std::size_t>(j) + 1] : 0;
            const __m256i k = _mm256_set1_epi16(static_cast<short>(lo | (hi << 8)));
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l + x + j));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l + x + j + 1));
            even = _mm256_add_epi16(even, _mm256_maddubs_epi16(a, k));
            odd = _mm256_add_epi16(odd, _mm256_maddubs_epi16(b, k));
        }
        // Even and odd outputs interleaved back, each 128-bit half holding eight of them.
        const __m256i first = _mm256_unpacklo_epi16(even, odd);   // x 0-7 and 16-23
        const __m256i second = _mm256_unpackhi_epi16(even, odd);  // x 8-15 and 24-31
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(d + x),
            _mm256_xor_si256(_mm256_permute2x128_si256(first, second, 0x20), offset));
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(d + x + 16),
            _mm256_xor_si256(_mm256_permute2x128_si256(first, second, 0x31), offset));
    }
}

// The column pass of one output row, 64 outputs a step on 512-bit vectors where the
// processor has AVX-512: the sums blur_bytes_avx2 makes 32 at a time, each 128-bit lane
// interleaved and packed back as there; the words, at most 255, narrowed to bytes. Returns
// how many outputs it made (whole steps only; the rest are left to the 256-bit steps).
[[gnu::target("avx512f,avx512bw")]] int blur_columns_avx512(
    const std::vector<const std::uint16_t*>& taps, const std::vector<int>& pairs, int ny, int width,
    std::uint8_t* o) {
    const __m512i bias = _mm512_set1_epi32(32768 * 256 + 32768);
    int x = 0;
    for (; x + 64 <= width; x += 64) {
        __m512i lo0 = bias, hi0 = bias, lo1 = bias, hi1 = bias;
        for (int i = 0; i < ny; i += 2) {
            const std::uint16_t* pa = taps[static_cast<std::size_t>(i)] + x;
            const std::uint16_t* pb = taps[static_cast<std::size_t>(i) + 1] + x;
            const __m512i k = _mm512_set1_epi32(pairs[static_cast<std::size_t>(i / 2)]);
            const __m512i a0 = _mm512_loadu_si512(pa), b0 = _mm512_loadu_si512(pb);
            const __m512i a1 = _mm512_loadu_si512(pa + 32), b1 = _mm512_loadu_si512(pb + 32);
            lo0 = _mm512_add_epi32(lo0, _mm512_madd_epi16(_mm512_unpacklo_epi16(a0, b0), k));
            hi0 = _mm512_add_epi32(hi0, _mm512_madd_epi16(_mm512_unpackhi_epi16(a0, b0), k));
            lo1 = _mm512_add_epi32(lo1, _mm512_madd_epi16(_mm512_unpacklo_epi16(a1, b1), k));
            hi1 = _mm512_add_epi32(hi1, _mm512_madd_epi16(_mm512_unpackhi_epi16(a1, b1), k));
        }
        const __m512i words0 =
            _mm512_packus_epi32(_mm512_srli_epi32(lo0, 16), _mm512_srli_epi32(hi0, 16));
        const __m512i words1 =
            _mm512_packus_epi32(_mm512_srli_epi32(lo1, 16), _mm512_srli_epi32(hi1, 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + x), _mm512_cvtusepi16_epi8(words0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + x + 32), _mm512_cvtusepi16_epi8(words1));
    }
    return x;
}

// The blur as OpenCV's fixed-point filter computes it: a row pass to 16-bit sums of bytes
// times eight-bit taps, a column pass of those times the taps, and the result rounded from
// its 16 fraction bits. Every sum is exact in its integers (the taps add up to one, so no
// sum can pass 255 in its format), so the order of the additions changes nothing.
[[gnu::target("avx2")]] void blur_bytes_avx2(const std::uint8_t* src, int width, int height,
                                             const std::vector<std::uint16_t>& kx,
                                             const std::vector<std::uint16_t>& ky,
                                             std::uint8_t* out) {
    const int rx = static_cast<int>(kx.size()) / 2;
    const int ry = static_cast<int>(ky.size()) / 2;
    // Taps that fit the byte pairs' multiply take the faster row pass.
    bool byte_taps = true;
    for (std::size_t j = 0; j < kx.size(); j += 2) {
        const int pair = kx[j] + (j + 1 < kx.size() ? kx[j + 1] : 0);
        if (kx[j] > 127 || (j + 1 < kx.size() && kx[j + 1] > 127) || pair > 128) byte_taps = false;
    }
    const int padded = (width + 31) & ~31;
    std::vector<int> left(static_cast<std::size_t>(rx)), right(static_cast<std::size_t>(rx));
    for (int i = 0; i < rx; ++i) {
        left[static_cast<std::size_t>(i)] =
            cv::borderInterpolate(i - rx, width, cv::BORDER_REFLECT_101);
        right[static_cast<std::size_t>(i)] =
            cv::borderInterpolate(width + i, width, cv::BORDER_REFLECT_101);
    }
    // One source row with its reflected borders; what lies past them only feeds the
    // sums past the row's end, which are never stored.
    std::vector<std::uint8_t> line(static_cast<std::size_t>(padded + 2 * rx + 32), 0);
    // The row pass's last 2 * ry + 1 rows, each sum stored less 32768 so that the column
    // pass can multiply it as a signed 16-bit value.
    const int ring = 2 * ry + 1;
    std::vector<std::uint16_t> rows(static_cast<std::size_t>(ring) * padded);
    // The column taps in pairs for the multiply-add, an odd last one paired with nothing.
    const int ny = static_cast<int>(ky.size());
    std::vector<int> pairs;
    for (int i = 0; i < ny; i += 2) {
        const std::uint32_t lo = ky[static_cast<std::size_t>(i)];
        const std::uint32_t hi = i + 1 < ny ? ky[static_cast<std::size_t>(i) + 1] : 0;
        pairs.push_back(static_cast<int>(lo | (hi << 16)));
    }
    // The stored sums are 32768 short each, and the taps add up to 256; the rest is the
    // rounding of the 16 fraction bits.
    const __m256i bias = _mm256_set1_epi32(32768 * 256 + 32768);
    std::vector<const std::uint16_t*> taps(static_cast<std::size_t>(ny) + 1);
    int filtered = -1;
    alignas(16) std::uint8_t tail[32];
    for (int y = 0; y < height; ++y) {
        const int needed = std::min(height - 1, y + ry);
        while (filtered < needed) {
            ++filtered;
            (byte_taps ? blur_row_pass_pairs : blur_row_pass)(
                src + std::size_t(filtered) * width, width, kx, left, right, padded, line.data(),
                rows.data() + std::size_t(filtered % ring) * padded);
        }
        for (int i = 0; i < ny; ++i) {
            const int sy = cv::borderInterpolate(y + i - ry, height, cv::BORDER_REFLECT_101);
            taps[static_cast<std::size_t>(i)] = rows.data() + std::size_t(sy % ring) * padded;
        }
        taps[static_cast<std::size_t>(ny)] = taps[static_cast<std::size_t>(ny) - 1];
        std::uint8_t* o = out + std::size_t(y) * width;
        // Two steps of 16 outputs at once, each row's pointer and taps read once for both.
        static const bool widest =
            __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
        const int made = widest ? blur_columns_avx512(taps, pairs, ny, width, o) : 0;
        for (int x = made; x < width; x += 32) {
            __m256i lo0 = bias, hi0 = bias, lo1 = bias, hi1 = bias;
            for (int i = 0; i < ny; i += 2) {
                const std::uint16_t* pa = taps[static_cast<std::size_t>(i)] + x;
                const std::uint16_t* pb = taps[static_cast<std::size_t>(i) + 1] + x;
                const __m256i k = _mm256_set1_epi32(pairs[static_cast<std::size_t>(i / 2)]);
                const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa));
                const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb));
                const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa + 16));
                const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb + 16));
                lo0 = _mm256_add_epi32(lo0, _mm256_madd_epi16(_mm256_unpacklo_epi16(a0, b0), k));
                hi0 = _mm256_add_epi32(hi0, _mm256_madd_epi16(_mm256_unpackhi_epi16(a0, b0), k));
                lo1 = _mm256_add_epi32(lo1, _mm256_madd_epi16(_mm256_unpacklo_epi16(a1, b1), k));
                hi1 = _mm256_add_epi32(hi1, _mm256_madd_epi16(_mm256_unpackhi_epi16(a1, b1), k));
            }
            // The packs undo the unpacks' interleaving of the two 128-bit halves.
            const __m256i words0 =
                _mm256_packus_epi32(_mm256_srli_epi32(lo0, 16), _mm256_srli_epi32(hi0, 16));
            const __m256i words1 =
                _mm256_packus_epi32(_mm256_srli_epi32(lo1, 16), _mm256_srli_epi32(hi1, 16));
            const __m128i bytes0 = _mm_packus_epi16(_mm256_castsi256_si128(words0),
                                                    _mm256_extracti128_si256(words0, 1));
            const __m128i bytes1 = _mm_packus_epi16(_mm256_castsi256_si128(words1),
                                                    _mm256_extracti128_si256(words1, 1));
            if (x + 32 <= width) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), bytes0);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x + 16), bytes1);
            } else {
                _mm_store_si128(reinterpret_cast<__m128i*>(tail), bytes0);
                _mm_store_si128(reinterpret_cast<__m128i*>(tail + 16), bytes1);
                std::memcpy(o + x, tail, static_cast<std::size_t>(width - x));
            }
        }
    }
}

}  // namespace

void blur_bytes(const std::uint8_t* src, int width, int height, int side, std::uint8_t* out) {
    static const bool wide = __builtin_cpu_supports("avx2");
    if (!wide) {
        const cv::Mat in(height, width, CV_8U, const_cast<std::uint8_t*>(src));
        cv::Mat blurred(height, width, CV_8U, out);
        cv::GaussianBlur(in, blurred, cv::Size(side, side), 0);
        return;
    }
    // A one-pixel-wide (or -high) image is blurred along its length only, as OpenCV does.
    const std::vector<std::uint16_t> kx = fixed_point_gaussian(width == 1 ? 1 : side);
    const std::vector<std::uint16_t> ky = fixed_point_gaussian(height == 1 ? 1 : side);
    blur_bytes_avx2(src, width, height, kx, ky, out);
}

namespace {

// A run of foreground pixels in one row, from x0 up to (not including) x1.
struct Run {
    int x0, x1;
};

// Foreground is a byte above `above` (-1 to 254).
int next_foreground_baseline(const std::uint8_t* row, int x, int width, int above) {
    while (x < width && row[x] <= above) ++x;
    return x;
}

int next_background_baseline(const std::uint8_t* row, int x, int width, int above) {
    while (x < width && row[x] > above) ++x;
    return x;
}

void row_runs_baseline(const std::uint8_t* row, int width, int above, std::vector<Run>& runs) {
    for (int x = next_foreground_baseline(row, 0, width, above); x < width;
         x = next_foreground_baseline(row, x, width, above)) {
        const int start = x;
        x = next_background_baseline(row, x, width, above);
        runs.push_back({start, x});
    }
}

// The foreground bits of 32 bytes: a byte is above the threshold when it is its own maximum
// with `least`, the threshold plus one.
[[gnu::target("avx2")]] std::uint32_t foreground_bits(const std::uint8_t* p, __m256i least) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(v, least), v)));
}

// 32 pixels a step: most steps of a mask are all background or all foreground.
[[gnu::target("avx2")]] int next_foreground_avx2(const std::uint8_t* row, int x, int width,
                                                 int above) {
    const __m256i least = _mm256_set1_epi8(static_cast<char>(above + 1));
    for (; x + 32 <= width; x += 32) {
        const std::uint32_t fg = foreground_bits(row + x, least);
        if (fg != 0) return x + __builtin_ctz(fg);
    }
    return next_foreground_baseline(row, x, width, above);
}

[[gnu::target("avx2")]] int next_background_avx2(const std::uint8_t* row, int x, int width,
                                                 int above) {
    const __m256i least = _mm256_set1_epi8(static_cast<char>(above + 1));
    for (; x + 32 <= width; x += 32) {
        const std::uint32_t fg = foreground_bits(row + x, least);
        if (fg != 0xFFFFFFFFu) return x + __builtin_ctz(~fg);
    }
    return next_background_baseline(row, x, width, above);
}

[[gnu::target("avx2")]] void row_runs_avx2(const std::uint8_t* row, int width, int above,
                                           std::vector<Run>& runs) {
    for (int x = next_foreground_avx2(row, 0, width, above); x < width;
         x = next_foreground_avx2(row, x, width, above)) {
        const int start = x;
        x = next_background_avx2(row, x, width, above);
        runs.push_back({start, x});
    }
}

std::int32_t find_root(std::vector<std::int32_t>& parent, std::int32_t i) {
    while (parent[static_cast<std::size_t>(i)] != i) {
        parent[static_cast<std::size_t>(i)] =
            parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(i)])];
        i = parent[static_cast<std::size_t>(i)];
    }
    return i;
}

}  // namespace

int otsu_threshold(const std::uint8_t* bytes, std::size_t count) {
    // Four histograms, so that neighbouring bytes of one value do not wait on each other.
    std::vector<std::int32_t> counts(4 * 256, 0);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        ++counts[bytes[i]];
        ++counts[256 + bytes[i + 1]];
        ++counts[512 + bytes[i + 2]];
        ++counts[768 + bytes[i + 3]];
    }
    for (; i < count; ++i) ++counts[bytes[i]];
    // OpenCV's search, in its order of double operations: the threshold that maximises the
    // between-class variance, the first of equals.
    constexpr int n = 256;
    int h[n];
    double mu = 0;
    const double scale = 1. / static_cast<double>(count);
    for (int v = 0; v < n; ++v) {
        const auto at = static_cast<std::size_t>(v);
        h[v] = counts[at] + counts[256 + at] + counts[512 + at] + counts[768 + at];
        mu += v * static_cast<double>(h[v]);
    }
    mu *= scale;
    double mu1 = 0, q1 = 0;
    double max_sigma = 0, max_val = 0;
    for (int v = 0; v < n; ++v) {
        const double p_i = h[v] * scale;
        mu1 *= q1;
        q1 += p_i;
        const double q2 = 1. - q1;
        if (std::min(q1, q2) < FLT_EPSILON || std::max(q1, q2) > 1. - FLT_EPSILON) continue;
        mu1 = (mu1 + v * p_i) / q1;
        const double mu2 = (mu - q1 * mu1) / q2;
        const double sigma = q1 * q2 * (mu1 - mu2) * (mu1 - mu2);
        if (sigma > max_sigma) {
            max_sigma = sigma;
            max_val = v;
        }
    }
    return cvFloor(max_val);
}

namespace {

void value_range_baseline(const float* row, int width, float& low, float& high, bool& nan) {
    for (int x = 0; x < width; ++x) {
        if (std::isnan(row[x])) nan = true;
        low = std::min(low, row[x]);
        high = std::max(high, row[x]);
    }
}

[[gnu::target("avx2")]] void value_range_avx2(const float* row, int width, float& low, float& high,
                                              bool& nan) {
    __m256 lo = _mm256_set1_ps(low), hi = _mm256_set1_ps(high);
    __m256 unordered = _mm256_setzero_ps();
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256 v = _mm256_loadu_ps(row + x);
        unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        lo = _mm256_min_ps(lo, v);
        hi = _mm256_max_ps(hi, v);
    }
    alignas(32) float l[8], h[8];
    _mm256_store_ps(l, lo);
    _mm256_store_ps(h, hi);
    for (int i = 0; i < 8; ++i) {
        low = std::min(low, l[i]);
        high = std::max(high, h[i]);
    }
    if (_mm256_movemask_ps(unordered) != 0) nan = true;
    value_range_baseline(row + x, width - x, low, high, nan);
}

}  // namespace

bool value_range(const float* src, std::size_t stride, int width, int height, double& low,
                 double& high) {
    if (width <= 0 || height <= 0) return false;
    static const bool wide = __builtin_cpu_supports("avx2");
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    bool nan = false;
    for (int y = 0; y < height; ++y) {
        (wide ? value_range_avx2 : value_range_baseline)(src + y * stride, width, lo, hi, nan);
    }
    if (nan) return false;
    low = lo;
    high = hi;
    return true;
}

std::vector<std::uint8_t> rank_components(const std::uint8_t* bytes, int width, int height,
                                          int above, double min_area, int max_instances) {
    if (above >= 255) return {};
    above = std::max(above, -1);
    static const bool wide = __builtin_cpu_supports("avx2");
    // The runs of each row, each joined to the runs of the row above that it touches,
    // diagonals included.
    std::vector<Run> runs;
    std::vector<std::size_t> row_start(static_cast<std::size_t>(height) + 1, 0);
    std::vector<std::int32_t> parent;
    for (int y = 0; y < height; ++y) {
        const std::size_t begin = runs.size();
        row_start[static_cast<std::size_t>(y)] = begin;
        (wide ? row_runs_avx2 : row_runs_baseline)(bytes + std::size_t(y) * width, width, above,
                                                   runs);
        for (std::size_t i = begin; i < runs.size(); ++i)
            parent.push_back(static_cast<std::int32_t>(i));
        if (y == 0) continue;
        std::size_t above = row_start[static_cast<std::size_t>(y) - 1];
        for (std::size_t i = begin; i < runs.size(); ++i) {
            while (above < begin && runs[above].x1 < runs[i].x0) ++above;
            for (std::size_t j = above; j < begin && runs[j].x0 <= runs[i].x1; ++j) {
                const std::int32_t a = find_root(parent, static_cast<std::int32_t>(i));
                const std::int32_t b = find_root(parent, static_cast<std::int32_t>(j));
                if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
            }
        }
    }
    row_start[static_cast<std::size_t>(height)] = runs.size();

    // Each region's area, and the first 2 x 2 block (two rows, then two columns at a
    // time) that holds a pixel of it: OpenCV's labelling scans the image by such blocks
    // and numbers the regions in the order it first meets them.
    const std::int64_t block_columns = (width + 1) / 2;
    std::vector<std::int64_t> area(runs.size(), 0);
    std::vector<std::int64_t> first_block(runs.size(), INT64_MAX);
    for (int y = 0; y < height; ++y) {
        for (std::size_t i = row_start[static_cast<std::size_t>(y)];
             i < row_start[static_cast<std::size_t>(y) + 1]; ++i) {
            const auto root =
                static_cast<std::size_t>(find_root(parent, static_cast<std::int32_t>(i)));
            parent[i] = static_cast<std::int32_t>(root);
            area[root] += runs[i].x1 - runs[i].x0;
            first_block[root] =
                std::min(first_block[root], (y / 2) * block_columns + runs[i].x0 / 2);
        }
    }
    std::vector<std::int32_t> regions;  // roots, in OpenCV's order
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (parent[i] == static_cast<std::int32_t>(i))
            regions.push_back(static_cast<std::int32_t>(i));
    }
    std::sort(regions.begin(), regions.end(), [&](std::int32_t a, std::int32_t b) {
        return first_block[static_cast<std::size_t>(a)] < first_block[static_cast<std::size_t>(b)];
    });
    std::vector<std::int32_t> kept;
    for (const std::int32_t root : regions) {
        if (static_cast<double>(area[static_cast<std::size_t>(root)]) >= min_area)
            kept.push_back(root);
    }
    if (kept.empty()) return {};
    std::stable_sort(kept.begin(), kept.end(), [&](std::int32_t a, std::int32_t b) {
        return area[static_cast<std::size_t>(a)] > area[static_cast<std::size_t>(b)];
    });
    if (kept.size() > static_cast<std::size_t>(max_instances))
        kept.resize(static_cast<std::size_t>(max_instances));
    std::vector<std::uint8_t> rank(runs.size(), 0);
    for (std::size_t i = 0; i < kept.size(); ++i)
        rank[static_cast<std::size_t>(kept[i])] = static_cast<std::uint8_t>(i + 1);

    std::vector<std::uint8_t> mask(std::size_t(width) * height, 0);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = mask.data() + std::size_t(y) * width;
        for (std::size_t i = row_start[static_cast<std::size_t>(y)];
             i < row_start[static_cast<std::size_t>(y) + 1]; ++i) {
            const std::uint8_t r = rank[static_cast<std::size_t>(parent[i])];
            if (r != 0)
                std::memset(row + runs[i].x0, r, static_cast<std::size_t>(runs[i].x1 - runs[i].x0));
        }
    }
    return mask;
}

}  // namespace saliency_passes

struct SaliencyMapScope::State {
    const ml::foreground::VisionInput* input = nullptr;
    std::optional<cv::Mat> map;
    State* outer = nullptr;
};

namespace {

// The innermost open scope of this thread.
thread_local SaliencyMapScope::State* t_scope = nullptr;

// Both readers only read the map, so the one the scope keeps can be handed to each.
base::Result<cv::Mat> saliency_map(const ml::foreground::VisionInput& input) {
    SaliencyMapScope::State* scope = t_scope;
    if (scope == nullptr || scope->input != &input) return make_saliency_map(input);
    if (!scope->map) {
        TAVO_TRY(cv::Mat made, make_saliency_map(input));
        scope->map = std::move(made);
    }
    return *scope->map;
}

}  // namespace

SaliencyMapScope::SaliencyMapScope(const ml::foreground::VisionInput& input)
    : state_(std::make_unique<State>()) {
    state_->input = &input;
    state_->outer = t_scope;
    t_scope = state_.get();
}

SaliencyMapScope::~SaliencyMapScope() { t_scope = state_->outer; }

bool SaliencyMapScope::make_map_now() {
    if (!state_->map) {
        auto made = make_saliency_map(*state_->input);
        if (!made.ok()) return false;
        state_->map = std::move(*made);
    }
    return true;
}

bool SaliencyMapScope::make_map_from(const image::Rgb8Image& decoded) {
    if (!state_->map) {
        auto made = saliency_map_of_decode(decoded, state_->input->width, state_->input->height);
        if (!made.ok()) return false;
        state_->map = std::move(*made);
    }
    return true;
}

base::Result<SaliencyHeatmap> read_saliency_heatmap(const SaliencyBuffer& buffer) {
    if (buffer.bytes.empty()) return base::Error("Saliency pixel buffer base address is null");
    if (buffer.pixel_format != kOneComponent32Float) {
        return base::Error::format(
            "Unexpected saliency pixel format: 0x{:08x}, expected 32-bit float (0x{:08x})",
            buffer.pixel_format, kOneComponent32Float);
    }
    const std::size_t row_bytes = std::size_t{buffer.width} * sizeof(float);
    if (buffer.height > 0 &&
        (buffer.bytes_per_row < row_bytes ||
         buffer.bytes.size() < buffer.bytes_per_row * (buffer.height - 1) + row_bytes)) {
        return base::Error::format("Saliency pixel buffer of {} bytes is too short for {}x{}",
                                   buffer.bytes.size(), buffer.width, buffer.height);
    }
    SaliencyHeatmap heatmap;
    heatmap.width = buffer.width;
    heatmap.height = buffer.height;
    heatmap.values.resize(std::size_t{buffer.width} * buffer.height);
    for (std::uint32_t y = 0; y < buffer.height; ++y) {
        std::memcpy(heatmap.values.data() + std::size_t{y} * buffer.width,
                    buffer.bytes.data() + y * buffer.bytes_per_row, row_bytes);
    }
    return heatmap;
}

base::Result<std::optional<SaliencyBuffer>> spectral_residual_saliency(
    const ml::foreground::VisionInput& input) {
    TAVO_TRY(cv::Mat map, saliency_map(input));
    cv::Mat grid(kHeatmapSide, kHeatmapSide, CV_32F);
    try {
        saliency_passes::shrink_area(map.ptr<float>(), map.step1(), map.cols, map.rows, grid.cols,
                                     grid.rows, grid.ptr<float>());
    } catch (const cv::Exception& e) {
        return base::Error::format("OpenCV saliency failed: {}", e.what());
    }
    double peak = 0.0;
    cv::minMaxLoc(grid, nullptr, &peak);
    if (!(peak > 0.0)) return std::optional<SaliencyBuffer>();
    SaliencyBuffer buffer;
    buffer.width = kHeatmapSide;
    buffer.height = kHeatmapSide;
    buffer.bytes_per_row = kHeatmapSide * sizeof(float);
    buffer.bytes.resize(buffer.bytes_per_row * kHeatmapSide);
    for (int y = 0; y < grid.rows; ++y) {
        const float* row = grid.ptr<float>(y);
        for (int x = 0; x < grid.cols; ++x) {
            const float v = std::clamp(static_cast<float>(row[x] / peak), 0.0f, 1.0f);
            std::memcpy(buffer.bytes.data() + y * buffer.bytes_per_row + x * sizeof(float), &v,
                        sizeof v);
        }
    }
    return std::optional<SaliencyBuffer>(std::move(buffer));
}

base::Result<std::optional<ml::foreground::InstanceMask>> salient_instances(
    const ml::foreground::VisionInput& input) {
    TAVO_TRY(cv::Mat map, saliency_map(input));
    try {
        double low = 0.0, peak = 0.0;
        if (!saliency_passes::value_range(map.ptr<float>(), map.step1(), map.cols, map.rows, low,
                                          peak)) {
            cv::minMaxLoc(map, &low, &peak);
        }
        if (!(peak > 0.0) || peak - low < kMinSpread * peak) {
            return std::optional<ml::foreground::InstanceMask>();
        }
        cv::Mat bytes;
        map.convertTo(bytes, CV_8U, 255.0 / peak);
        const int side = std::max(3, (std::min(bytes.cols, bytes.rows) / 32) | 1);
        cv::Mat blurred(bytes.size(), CV_8U);
        saliency_passes::blur_bytes(bytes.ptr(), bytes.cols, bytes.rows, side, blurred.ptr());
        // The regions are read straight from the blurred bytes above Otsu's threshold: the
        // binary image is never made.
        const int above = saliency_passes::otsu_threshold(blurred.ptr(), blurred.total());
        ml::foreground::InstanceMask mask;
        mask.labels = saliency_passes::rank_components(
            blurred.ptr(), blurred.cols, blurred.rows, above,
            kMinInstanceShare * blurred.cols * blurred.rows, kMaxInstances);
        if (mask.labels.empty()) return std::optional<ml::foreground::InstanceMask>();
        mask.width = static_cast<std::uint32_t>(blurred.cols);
        mask.height = static_cast<std::uint32_t>(blurred.rows);
        return std::optional<ml::foreground::InstanceMask>(std::move(mask));
    } catch (const cv::Exception& e) {
        return base::Error::format("OpenCV foreground segmentation failed: {}", e.what());
    }
}

void run_opencv_on_calling_threads() { cv::setNumThreads(0); }

VisionLayers platform_vision_layers() {
    VisionLayers layers{spectral_residual_saliency, salient_instances};
    layers.heatmap_width = kHeatmapSide;
    layers.heatmap_height = kHeatmapSide;
    layers.read_through_map = true;
    return layers;
}

}  // namespace tavo::engine::scan::asset
