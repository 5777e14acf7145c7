/*
 * Rates the sharpness of an image region from 1 to 100 by how much of the local contrast a single
 * pixel step covers, and names the likely cause when a photo is soft. focus_issue_of takes a value
 * already measured and runs measure_sharpness again over a grid of tiles to compare it with the
 * rest of the frame; focus_score_of turns such a value into a score from 1 to 10. A sharpness of 0
 * means that nothing could be measured, and both treat it so.
 */
#include "vision-cull/analysis/sharpness.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vision-cull/platform/side_by_side.hpp"

namespace tavo::vision_cull {

namespace {

constexpr int kMinSide = 16;
constexpr int kEdgeRangeMin = 24;
constexpr std::size_t kMinRatios = 24;

// Brings a region to 8-bit grey of the given size. A single-channel 8-bit region that already fits
// is returned without a copy and shares the image's pixels, so callers must only read the result.
cv::Mat grey_of(const cv::Mat& rgb_region, int width, int height, int interpolation) {
    cv::Mat region = rgb_region;
    cv::Mat grey;
    if (region.channels() == 3) {
        cv::cvtColor(region, grey, cv::COLOR_RGB2GRAY);
    } else if (region.channels() == 4) {
        cv::cvtColor(region, grey, cv::COLOR_RGBA2GRAY);
    } else {
        grey = region;
    }
    if (grey.depth() != CV_8U)
        grey.convertTo(grey, CV_8U, grey.depth() == CV_16U ? 1.0 / 257.0 : 255.0);
    if (grey.cols == width && grey.rows == height) return grey;
    cv::Mat out;
    cv::resize(grey, out, cv::Size(width, height), 0, 0, interpolation);
    return out;
}

}  // namespace

float measure_sharpness(const Image& image, double x, double y, double w, double h) {
    if (image.empty()) return 0;
    const double iw = image.width();
    const double ih = image.height();
    // Outward to whole pixels, then clipped to the image.
    double x0 = std::floor(x * iw);
    double y0 = std::floor(y * ih);
    double x1 = std::ceil((x + w) * iw);
    double y1 = std::ceil((y + h) * ih);
    // Checked before clipping, which would turn an infinite edge into the image's border.
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
        return 0;
    x0 = std::max(x0, 0.0);
    y0 = std::max(y0, 0.0);
    x1 = std::min(x1, iw);
    y1 = std::min(y1, ih);
    const double rw = x1 - x0;
    const double rh = y1 - y0;
    if (rw < kMinSide || rh < kMinSide) return 0;

    const double scale = std::min(kSharpnessSampleMaxPixels / std::max(rw, rh), 1.0);
    // The short side of a long, narrow region could shrink below 16; it is held there, leaving at
    // least 10 positions for the 7 x 7 windows.
    const int gw = static_cast<int>(std::max<std::int64_t>(round_half_away(rw * scale), kMinSide));
    const int gh = static_cast<int>(std::max<std::int64_t>(round_half_away(rh * scale), kMinSide));
    const cv::Rect rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(rw),
                        static_cast<int>(rh));
    cv::Mat grey = grey_of(image.pixels(rect), gw, gh, cv::INTER_AREA);

    // 7 x 7 local minimum and maximum; only windows fully inside the sample are used.
    cv::Mat lo;
    cv::Mat hi;
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7));
    cv::erode(grey, lo, kernel);
    cv::dilate(grey, hi, kernel);

    std::vector<float> ratios;
    ratios.reserve(static_cast<std::size_t>(gw) * gh / 2);
    for (int r = 3; r <= gh - 4; ++r) {
        const std::uint8_t* row = grey.ptr(r);
        const std::uint8_t* below = grey.ptr(r + 1);
        const std::uint8_t* lo_row = lo.ptr(r);
        const std::uint8_t* hi_row = hi.ptr(r);
        for (int c = 3; c <= gw - 4; ++c) {
            const int range = hi_row[c] - lo_row[c];
            if (range < kEdgeRangeMin) continue;
            // Both neighbours lie inside the window, so the ratio is at most 1. In a window from
            // 40 to 200, a step of 80 gives 80 / 160 = 0.5, whatever the picture's overall
            // contrast.
            const int g = std::max(std::abs(row[c] - row[c + 1]), std::abs(row[c] - below[c]));
            ratios.push_back(static_cast<float>(g) / static_cast<float>(range));
        }
    }
    if (ratios.size() < kMinRatios) return 0;
    // The sharpest quarter, but at least 8: 24 ratios give 8 and 400 give 100.
    const std::size_t k = std::max<std::size_t>(ratios.size(), 32) / 4;
    // The k largest, largest first: picked out, then only they are ordered.
    const auto kth = ratios.begin() + static_cast<std::ptrdiff_t>(k);
    std::nth_element(ratios.begin(), kth, ratios.end(), std::greater<float>());
    // Float sums depend on the order of the terms; sorting makes the result repeatable.
    std::sort(ratios.begin(), kth, std::greater<float>());
    float sum = 0;
    for (std::size_t i = 0; i < k; ++i) sum += ratios[i];
    const float mean = sum / static_cast<float>(k);
    // A mean of 0.17 maps to 0 and 0.32 to 100, so 0.23 gives about 40. The lower limit of 1 below
    // keeps 0 free for "not measured".
    const float value = std::round(((mean - 0.17f) / 0.14999999f) * 100.0f * 10.0f) / 10.0f;
    return std::min(std::max(value, 1.0f), 100.0f);
}

std::string focus_issue_of(const Image& image, float sharpness) {
    if (!(sharpness > 0) || sharpness >= kSharpFaceThreshold) return "";
    // Twelve tiles, row by row, measured side by side, and beside them the small grey copy
    // of the whole frame that the shake test reads: made after the tiles, it held up the
    // photo's analysis on one thread.
    std::vector<float> tiles(12, 0.0f);
    cv::Mat grey;
    // Each job writes only its own tile or the grey copy, so no lock is needed. The code below
    // needs all jobs finished when this returns.
    run_side_by_side(tiles.size() + 1, [&](std::size_t job) {
        if (job == 0) {
            if (!image.empty()) grey = grey_of(image.pixels, 128, 128, cv::INTER_AREA);
            return;
        }
        const std::size_t t = job - 1;
        const int i = static_cast<int>(t / 4);
        const double x = 0.25 * static_cast<double>(t % 4);
        tiles[t] = measure_sharpness(image, x, i / 3.0, 0.25, 1.0 / 3.0);
    });
    std::sort(tiles.begin(), tiles.end());
    const float top = tiles.back();
    const float middle = tiles[tiles.size() / 2];
    // A best tile of 80 against a middle tile of 70 fails the last test: the frame is about
    // equally sharp all over, so focus did not land elsewhere.
    if (top >= 75.0f && top - sharpness >= 12.0f && top - middle >= 18.0f) return "missed_focus";

    if (image.empty()) return "soft";
    float sx = 0;
    float sy = 0;
    for (int r = 1; r <= 126; ++r) {
        const std::uint8_t* row = grey.ptr(r);
        const std::uint8_t* below = grey.ptr(r + 1);
        for (int c = 1; c <= 126; ++c) {
            const int dx = std::abs(row[c] - row[c + 1]);
            const int dy = std::abs(row[c] - below[c]);
            if (dx + dy >= 6) {
                sx += static_cast<float>(dx);
                sy += static_cast<float>(dy);
            }
        }
    }
    // Movement in one direction weakens the steps along it. Sums of 700 and 300 give 0.4, a shake;
    // 550 and 450 give 0.1, merely soft. The first test prevents a division by zero.
    if (sx + sy > 1.0f && std::abs(sx - sy) / (sx + sy) >= 0.24f) return "camera_shake";
    return "soft";
}

std::optional<float> focus_score_of(float sharpness) {
    // The negated comparison also catches NaN.
    if (!(sharpness > 0) || !std::isfinite(sharpness)) return std::nullopt;
    const float v = sharpness / 10.0f;
    if (v < 1.0f) return 1.0f;
    // 87.4 becomes 8.7, and anything above 100 becomes 10.
    return std::round(std::min(v, 10.0f) * 10.0f) / 10.0f;
}

}  // namespace tavo::vision_cull
