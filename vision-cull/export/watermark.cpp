#include "vision-cull/export/watermark.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vision-cull/platform/text.hpp"
#include "vision-cull/platform/text_raster.hpp"

namespace tavo::vision_cull {

namespace {

constexpr const char* kWatermarkFont = "Helvetica Neue";

// Blends `colour` (0 or 1 of full scale) into the bitmap through `mask` (0..1) times `alpha`,
// with the mask's pixel (mx, my) landing on bitmap pixel (mx + dx, my + dy).
template <typename T>
void blend(cv::Mat& bitmap, const cv::Mat& mask, int dx, int dy, double colour, double alpha,
           double full_scale) {
    const int channels = bitmap.channels();
    for (int my = 0; my < mask.rows; ++my) {
        const int y = my + dy;
        if (y < 0 || y >= bitmap.rows) continue;
        const float* m = mask.ptr<float>(my);
        T* row = bitmap.ptr<T>(y);
        for (int mx = 0; mx < mask.cols; ++mx) {
            const int x = mx + dx;
            if (x < 0 || x >= bitmap.cols) continue;
            const double a = static_cast<double>(m[mx]) * alpha;
            if (a <= 0.0) continue;
            for (int c = 0; c < std::min(channels, 3); ++c) {
                T& v = row[x * channels + c];
                const double out = static_cast<double>(v) * (1.0 - a) + colour * full_scale * a;
                v = static_cast<T>(std::clamp(std::lround(out), 0L, static_cast<long>(full_scale)));
            }
        }
    }
}

}  // namespace

double watermark_font_size(const ExportWatermark& watermark, int width, int height) {
    const double long_edge = std::max(width, height);
    return std::max(long_edge * 0.03 * watermark.scale, 8.0);
}

WatermarkLayout watermark_layout(const ExportWatermark& watermark, int width, int height,
                                 double line_width, double ascent, double descent) {
    WatermarkLayout l;
    const double long_edge = std::max(width, height);
    l.font_size = watermark_font_size(watermark, width, height);
    l.margin = long_edge * 0.025;
    const std::string& p = watermark.position;
    if (p == "bottom_left") {
        l.x = l.margin;
        l.y = l.margin + descent;
    } else if (p == "top_right") {
        l.x = width - l.margin - line_width;
        l.y = height - l.margin - ascent;
    } else if (p == "top_left") {
        l.x = l.margin;
        l.y = height - l.margin - ascent;
    } else if (p == "center") {
        l.x = (width - line_width) * 0.5;
        l.y = (height - ascent + descent) * 0.5;
    } else {
        l.x = width - l.margin - line_width;
        l.y = l.margin + descent;
    }
    return l;
}

WatermarkAlphas watermark_alphas(double opacity) { return {opacity, opacity * 0.5}; }

void draw_watermark(const ExportWatermark& watermark, cv::Mat& bitmap) {
    const std::string text = trim_whitespace(watermark.text);
    if (!watermark.enabled || text.empty() || !(watermark.opacity > 0.0)) return;
    if (bitmap.empty() || (bitmap.depth() != CV_8U && bitmap.depth() != CV_16U)) return;
    const int width = bitmap.cols;
    const int height = bitmap.rows;
    const double size = watermark_font_size(watermark, width, height);
    // The shadow: the same shape moved down by 4% of the font size and softened; the blur
    // radius reads as about two standard deviations.
    const double blur = 0.12 * size;
    const int spread = static_cast<int>(std::ceil(blur * 1.5));
    const int shadow_shift = static_cast<int>(std::lround(0.04 * size));
    // Only the part of the line that can touch the picture is rendered: the picture's rectangle
    // in the line's pen coordinates, widened by what the shadow's shift and blur reach (the
    // blur's kernel reaches four standard deviations).
    const int reach = spread + static_cast<int>(std::ceil(2.0 * blur)) + std::abs(shadow_shift) + 2;
    const auto visible = [&](const TextLineMetrics& m) {
        const WatermarkLayout at =
            watermark_layout(watermark, width, height, m.width, m.ascent, m.descent);
        const double left = -at.x;
        const double top = -(height - at.y);
        const int x0 = static_cast<int>(std::floor(left)) - reach;
        const int y0 = static_cast<int>(std::floor(top)) - reach;
        return cv::Rect(x0, y0, width + 2 * reach + 1, height + 2 * reach + 1);
    };
    auto line = rasterize_text_line(text, kWatermarkFont, size, visible);
    if (!line) return;
    const WatermarkLayout layout =
        watermark_layout(watermark, width, height, line->width, line->ascent, line->descent);
    const WatermarkAlphas alphas = watermark_alphas(std::min(watermark.opacity, 1.0));

    cv::Mat mask;
    line->coverage.convertTo(mask, CV_32F, 1.0 / 255.0);
    // The line's baseline origin in bitmap rows (top to bottom) is height - y.
    const double origin_col = layout.x;
    const double baseline_row = height - layout.y;
    const int dx = static_cast<int>(std::lround(origin_col - line->origin_x));
    const int dy = static_cast<int>(std::lround(baseline_row - line->baseline_y));

    cv::Mat shadow;
    cv::copyMakeBorder(mask, shadow, spread, spread, spread, spread, cv::BORDER_CONSTANT, 0);
    cv::GaussianBlur(shadow, shadow, cv::Size(0, 0), std::max(blur / 2.0, 0.01));
    const int shadow_dy = dy + shadow_shift - spread;
    const int shadow_dx = dx - spread;

    if (bitmap.depth() == CV_8U) {
        blend<std::uint8_t>(bitmap, shadow, shadow_dx, shadow_dy, 0.0, alphas.shadow, 255.0);
        blend<std::uint8_t>(bitmap, mask, dx, dy, 1.0, alphas.text, 255.0);
    } else {
        blend<std::uint16_t>(bitmap, shadow, shadow_dx, shadow_dy, 0.0, alphas.shadow, 65535.0);
        blend<std::uint16_t>(bitmap, mask, dx, dy, 1.0, alphas.text, 65535.0);
    }
}

}  // namespace tavo::vision_cull
