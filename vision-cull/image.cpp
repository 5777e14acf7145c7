/*
 * Turns decoded pictures upright, flattens them to plain 8-bit RGB and resizes them.
 * render_rgb_bytes chains the steps: it picks a size for the mode, flattens first so that resample
 * sees three 8-bit channels, the one layout shrink_by_area takes, and copies the rows into a
 * packed buffer. Where nothing has to change, matrices are handed on without a copy, so a result
 * may share its pixels with the input; writing into it would change both.
 */
#include "vision-cull/image.hpp"

#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vision-cull/platform/area_shrink.hpp"
#include "vision-cull/platform/color.hpp"

namespace tavo::vision_cull {

cv::Mat apply_orientation(const cv::Mat& pixels, int orientation) {
    cv::Mat out;
    switch (orientation) {
        case 2:
            cv::flip(pixels, out, 1);
            return out;
        case 3:
            cv::rotate(pixels, out, cv::ROTATE_180);
            return out;
        case 4:
            cv::flip(pixels, out, 0);
            return out;
        case 5:
            cv::transpose(pixels, out);
            return out;
        case 6:
            cv::rotate(pixels, out, cv::ROTATE_90_CLOCKWISE);
            return out;
        case 7: {
            cv::Mat t;
            cv::transpose(pixels, t);
            // Reversing rows and columns of the transpose mirrors the picture across its other
            // diagonal.
            cv::flip(t, out, -1);
            return out;
        }
        case 8:
            cv::rotate(pixels, out, cv::ROTATE_90_COUNTERCLOCKWISE);
            return out;
        default:
            return pixels;
    }
}

namespace {

cv::Mat to_depth8(const cv::Mat& pixels) {
    if (pixels.depth() == CV_8U) return pixels;
    cv::Mat out;
    if (pixels.depth() == CV_16U) {
        // 65535 / 257 is exactly 255, so full scale stays full scale.
        pixels.convertTo(out, CV_8U, 1.0 / 257.0);
    } else if (pixels.depth() == CV_32F || pixels.depth() == CV_64F) {
        // Floats count 1.0 as full scale; convertTo saturates, so 1.2 becomes 255 and -0.1 becomes
        // 0.
        pixels.convertTo(out, CV_8U, 255.0);
    } else {
        pixels.convertTo(out, CV_8U);
    }
    return out;
}

}  // namespace

Image flatten_to_srgb8(const Image& image) {
    if (image.pixels.empty()) return image;
    if (image.pixels.depth() == CV_8U && image.pixels.channels() == 3 && image.icc.empty()) {
        return image;
    }
    // Depth and channel count are settled before the profile is applied, because
    // convert_rgb8_to_srgb returns anything but 8-bit three-channel pixels unconverted.
    cv::Mat px = to_depth8(image.pixels);
    cv::Mat rgb;
    cv::Mat alpha;
    if (px.channels() == 4) {
        std::vector<cv::Mat> planes;
        cv::split(px, planes);
        alpha = planes[3];
        planes.pop_back();
        cv::merge(planes, rgb);
    } else if (px.channels() == 1) {
        cv::cvtColor(px, rgb, cv::COLOR_GRAY2RGB);
    } else {
        rgb = px;
    }
    if (!image.icc.empty()) rgb = convert_rgb8_to_srgb(rgb, image.icc);
    if (!alpha.empty()) {
        // Premultiplied over a zero-cleared bitmap: transparent pixels read as black.
        cv::Mat alpha3;
        cv::merge(std::vector<cv::Mat>{alpha, alpha, alpha}, alpha3);
        cv::Mat out;
        // Done after the colour conversion, since a profile's curves are not linear and would read
        // the darkened values as other colours. A 200 under alpha 128 becomes 200 * 128 / 255,
        // rounded to 100.
        cv::multiply(rgb, alpha3, out, 1.0 / 255.0);
        rgb = out;
    }
    Image result;
    // The profile stays empty, which marks the pixels as sRGB, so flattening the result again
    // returns it at once.
    result.pixels = rgb.isContinuous() ? rgb : rgb.clone();
    return result;
}

cv::Mat resample(const cv::Mat& pixels, int width, int height) {
    if (pixels.cols == width && pixels.rows == height) return pixels;
    cv::Mat out;
    // Both sides must not grow: 4000x6 to 256x8 counts as enlarging and goes bilinear.
    const bool shrinking = width <= pixels.cols && height <= pixels.rows;
    if (shrinking) {
        // The same bytes as cv::resize gives, for less processor time where it can.
        cv::Mat shrunk = shrink_by_area(pixels, width, height);
        if (!shrunk.empty()) return shrunk;
    }
    cv::resize(pixels, out, cv::Size(width, height), 0, 0,
               shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}

std::int64_t round_half_away(double v) { return static_cast<std::int64_t>(std::llround(v)); }

}  // namespace tavo::vision_cull

namespace tavo::vision_cull {

std::optional<RgbSample> render_rgb_bytes(const Image& image, std::int64_t n, SampleMode mode) {
    if (image.empty()) return std::nullopt;
    const std::int64_t w = image.width();
    const std::int64_t h = image.height();
    std::int64_t out_w;
    std::int64_t out_h;
    if (mode == SampleMode::Fit) {
        const std::int64_t long_edge = std::max(w, h);
        // Capped at 1, so Fit does not enlarge by itself. For 6000x4000 and n = 256 the scale is
        // 256 / 6000, giving 256 x 171 (170.67 rounded).
        const double scale =
            n < long_edge ? static_cast<double>(n) / static_cast<double>(long_edge) : 1.0;
        out_w = round_half_away(scale * static_cast<double>(w));
        out_h = round_half_away(scale * static_cast<double>(h));
    } else {
        out_w = std::min(w, n);
        out_h = std::min(h, n);
    }
    // The floor wins over the aspect: 1000x10 with n = 100 would be 100x1 and becomes 100x8.
    out_w = std::max<std::int64_t>(out_w, 8);
    out_h = std::max<std::int64_t>(out_h, 8);
    const Image flat = flatten_to_srgb8(image);
    cv::Mat drawn = resample(flat.pixels, static_cast<int>(out_w), static_cast<int>(out_h));
    RgbSample sample;
    sample.width = static_cast<int>(out_w);
    sample.height = static_cast<int>(out_h);
    sample.bytes.resize(static_cast<std::size_t>(out_w * out_h * 3));
    // Copied row by row because a matrix may have padding between its rows, while the sample has
    // none.
    for (int r = 0; r < drawn.rows; ++r) {
        std::memcpy(sample.bytes.data() + static_cast<std::size_t>(r) * out_w * 3, drawn.ptr(r),
                    static_cast<std::size_t>(out_w * 3));
    }
    return sample;
}

}  // namespace tavo::vision_cull
