#include "ml/foreground_instances.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/log.hpp"
#include "image/resize.hpp"

namespace tavo::ml::foreground {
namespace {

constexpr const char* kPrepareTarget = "tavo_ai_ml::inference::apple::prepare";
constexpr const char* kForegroundTarget = "tavo_ai_ml::inference::apple::foreground";

struct LabelBox {
    std::uint32_t min_x, min_y, max_x, max_y;
};

Box to_fractions(const LabelBox& b, std::uint32_t mw, std::uint32_t mh) {
    const float w = static_cast<float>(mw), h = static_cast<float>(mh);
    return {static_cast<float>(b.min_x) / w, static_cast<float>(b.min_y) / h,
            static_cast<float>(b.max_x - b.min_x + 1) / w,
            static_cast<float>(b.max_y - b.min_y + 1) / h};
}

// Pixels [from, to) of three bytes each as four, the fourth 255.
void expand_baseline(const std::uint8_t* px, std::uint8_t* out, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        out[i * 4] = px[i * 3];
        out[i * 4 + 1] = px[i * 3 + 1];
        out[i * 4 + 2] = px[i * 3 + 2];
        out[i * 4 + 3] = 255;
    }
}

// Eight pixels a step, each half of a vector taking four from 16 bytes read at 12 apart; a
// step reads 28 bytes, so it runs while 28 bytes remain and the last pixels go byte by byte.
[[gnu::target("avx2")]] void expand_avx2(const std::uint8_t* px, std::uint8_t* out, std::size_t n) {
    constexpr char z = static_cast<char>(0x80);  // a zero byte
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, z, 3, 4, 5, z, 6, 7, 8, z, 9, 10, 11, z,  //
                                            0, 1, 2, z, 3, 4, 5, z, 6, 7, 8, z, 9, 10, 11, z);
    const __m256i opaque = _mm256_set1_epi32(static_cast<std::int32_t>(0xFF000000u));
    std::size_t i = 0;
    for (; (i + 8) * 3 + 4 <= n * 3; i += 8) {
        const std::uint8_t* p = px + i * 3;
        const __m256i both = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4),
                            _mm256_or_si256(_mm256_shuffle_epi8(both, spread), opaque));
    }
    expand_baseline(px, out, i, n);
}

// `n` pixels of three bytes each as four, the fourth 255.
void expand(const std::uint8_t* px, std::uint8_t* out, std::size_t n) {
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) {
        expand_avx2(px, out, n);
    } else {
        expand_baseline(px, out, 0, n);
    }
}

}  // namespace

std::array<std::uint32_t, 2> vision_input_size(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t s = std::min(width, height);
    if (s <= kMaxShortSide) return {width, height};
    const double k = static_cast<double>(kMaxShortSide) / s;
    // std::round takes halves away from zero.
    const auto scaled = [k](std::uint32_t v) {
        return std::max(static_cast<std::uint32_t>(std::round(k * v)), 1u);
    };
    return {scaled(width), scaled(height)};
}

base::Result<VisionInput> prepare_vision_input(const image::Rgb8Image& decoded,
                                               std::uint32_t orig_width,
                                               std::uint32_t orig_height) {
    TAVO_DEBUG(kPrepareTarget, "Preparing vision input: orig {}x{}, decoded {}x{}", orig_width,
               orig_height, decoded.width, decoded.height);
    const std::size_t count = std::size_t{decoded.width} * decoded.height;
    if (decoded.pixels.size() < count * 3) {
        return base::Error::format("Source buffer of {} bytes is too small for a {}x{} image",
                                   decoded.pixels.size(), decoded.width, decoded.height);
    }
    const auto [w, h] = vision_input_size(decoded.width, decoded.height);
    VisionInput input;
    input.width = w;
    input.height = h;
    input.orig_width = orig_width;
    input.orig_height = orig_height;
    // Grown a row at a time, each row expanded as soon as it is made: a row's zeros are
    // written while its lines are in the cache and overwritten at once, and the shrunk
    // photo is never held whole (a 24-megapixel photo's is 4.7 MB).
    const std::size_t row_bytes = std::size_t{w} * 4;
    input.rgbx.reserve(row_bytes * h);
    const auto expand_row = [&](std::uint32_t, const std::uint8_t* row) {
        input.rgbx.resize(input.rgbx.size() + row_bytes);
        expand(row, input.rgbx.data() + input.rgbx.size() - row_bytes, w);
    };
    if (w != decoded.width || h != decoded.height) {
        TAVO_TRY_VOID(
            image::resize_cpu_rows(decoded, w, h, image::ResizeFilter::Triangle, expand_row));
    } else {
        for (std::uint32_t y = 0; y < h; ++y)
            expand_row(y, decoded.pixels.data() + std::size_t{y} * w * 3);
    }
    return input;
}

base::Result<InstanceMask> read_instance_mask(const std::uint8_t* base, std::size_t bytes_per_row,
                                              std::uint32_t width, std::uint32_t height,
                                              std::uint32_t pixel_format) {
    if (base == nullptr) return base::Error("Instance mask pixel buffer base address is null");
    if (pixel_format != kOneComponent8) {
        return base::Error::format(
            "Unexpected instanceMask pixel format: 0x{:08X}, expected 8-bit (0x{:08X})",
            pixel_format, kOneComponent8);
    }
    if (bytes_per_row < width) {
        return base::Error::format("Instance mask rows of {} bytes are shorter than its width {}",
                                   bytes_per_row, width);
    }
    InstanceMask mask{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
    for (std::uint32_t y = 0; y < height; ++y) {
        std::memcpy(mask.labels.data() + std::size_t{y} * width, base + y * bytes_per_row, width);
    }
    return mask;
}

ForegroundResult foreground_from_instance_mask(const InstanceMask& labels, std::uint32_t width,
                                               std::uint32_t height) {
    ForegroundResult result;
    result.width = width;
    result.height = height;
    const std::uint32_t mw = labels.width, mh = labels.height;
    if (mw == 0 || mh == 0 || labels.labels.size() < std::size_t{mw} * mh) return result;
    const float sx = static_cast<float>(width) / static_cast<float>(mw);
    const float sy = static_cast<float>(height) / static_cast<float>(mh);
    // Full-size column span of mask column x (may be empty when the photo is smaller).
    const auto col_lo = [&](std::uint32_t x) {
        return std::min(static_cast<std::uint32_t>(std::floor(sx * static_cast<float>(x))), width);
    };
    const auto col_hi = [&](std::uint32_t x) {
        return std::min(static_cast<std::uint32_t>(std::floor(sx * static_cast<float>(x + 1))),
                        width);
    };

    std::array<std::optional<LabelBox>, 256> boxes;
    std::vector<std::uint8_t> seen;  // labels in the order they were first met
    std::optional<LabelBox> extent;
    std::vector<std::array<std::uint32_t, 2>> runs;  // full-size column spans of one mask row
    for (std::uint32_t y = 0; y < mh; ++y) {
        const std::uint8_t* row = labels.labels.data() + std::size_t{y} * mw;
        runs.clear();
        std::uint32_t x = 0;
        while (x < mw) {
            if (row[x] == 0) {
                // Most of a mask is background: eight bytes at a time past it.
                std::uint64_t word = 0;
                while (x + 8 <= mw && (std::memcpy(&word, row + x, 8), word == 0)) x += 8;
                if (x < mw && row[x] == 0) ++x;
                continue;
            }
            // A run of foreground pixels: their per-pixel column spans tile it, so one
            // range per full-size row covers the whole run.
            const std::uint32_t run_start = x;
            while (x < mw && row[x] != 0) {
                // Pixels of one label side by side widen its box as the last of them would.
                const std::uint8_t label = row[x];
                const std::uint32_t first = x;
                while (x + 1 < mw && row[x + 1] == label) ++x;
                auto& box = boxes[label];
                if (!box) {
                    box = LabelBox{first, y, x, y};
                    seen.push_back(label);
                } else {
                    box->min_x = std::min(box->min_x, first);
                    box->max_x = std::max(box->max_x, x);
                    box->max_y = y;
                }
                ++x;
            }
            if (!extent) extent = LabelBox{run_start, y, x - 1, y};
            extent->min_x = std::min(extent->min_x, run_start);
            extent->max_x = std::max(extent->max_x, x - 1);
            extent->max_y = y;
            runs.push_back({col_lo(run_start), col_hi(x - 1)});
        }
        // Row by row, run by run: the ranges arrive in increasing order.
        const std::uint32_t r0 = static_cast<std::uint32_t>(std::floor(sy * static_cast<float>(y)));
        const std::uint32_t r1 = std::min(
            static_cast<std::uint32_t>(std::floor(sy * static_cast<float>(y + 1))), height);
        for (std::uint32_t r = r0; r < r1; ++r) {
            const std::uint64_t base = std::uint64_t{r} * width;
            for (const auto& [c0, c1] : runs) {
                if (c0 < c1) result.mask.addRange(base + c0, base + c1);
            }
        }
    }
    if (extent) result.bbox = to_fractions(*extent, mw, mh);
    result.instance_bboxes.reserve(seen.size());
    for (auto label : seen) result.instance_bboxes.push_back(to_fractions(*boxes[label], mw, mh));
    std::stable_sort(result.instance_bboxes.begin(), result.instance_bboxes.end(),
                     [](const Box& a, const Box& b) { return a[2] * a[3] > b[2] * b[3]; });
    return result;
}

bool is_foreground_detection_available() { return false; }

base::Result<std::optional<ForegroundResult>> detect_foreground_instances(
    const VisionInput& input, const InstanceMaskRequest& request) {
    base::log::Span span(base::log::Level::Info, kForegroundTarget, "detect_foreground_instances");
    if (!request) {
        return base::Error(
            "Foreground detection is not available on this system. Use "
            "is_foreground_detection_available() to check before calling.");
    }
    TAVO_TRY(auto labels, request(input));
    if (!labels) return std::optional<ForegroundResult>();
    return std::optional<ForegroundResult>(
        foreground_from_instance_mask(*labels, input.orig_width, input.orig_height));
}

}  // namespace tavo::ml::foreground
