#include "ml/foreground_instances.hpp"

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
    std::optional<image::Rgb8Image> resized;
    const image::Rgb8Image* src = &decoded;
    if (w != decoded.width || h != decoded.height) {
        TAVO_TRY(auto r, image::resize_cpu(decoded, w, h, image::ResizeFilter::Triangle));
        resized = std::move(r);
        src = &*resized;
    }
    VisionInput input;
    input.width = w;
    input.height = h;
    input.orig_width = orig_width;
    input.orig_height = orig_height;
    const std::size_t n = std::size_t{w} * h;
    input.rgbx.resize(n * 4);
    const std::uint8_t* px = src->pixels.data();
    std::uint8_t* out = input.rgbx.data();
    for (std::size_t i = 0; i < n; ++i, px += 3, out += 4) {
        out[0] = px[0];
        out[1] = px[1];
        out[2] = px[2];
        out[3] = 255;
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
                ++x;
                continue;
            }
            // A run of foreground pixels: their per-pixel column spans tile it, so one
            // range per full-size row covers the whole run.
            const std::uint32_t run_start = x;
            for (; x < mw && row[x] != 0; ++x) {
                auto& box = boxes[row[x]];
                if (!box) {
                    box = LabelBox{x, y, x, y};
                    seen.push_back(row[x]);
                } else {
                    box->min_x = std::min(box->min_x, x);
                    box->max_x = std::max(box->max_x, x);
                    box->max_y = y;
                }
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
