#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tavo::vision_cull {

// A decoded picture. Pixels are RGB or RGBA (straight alpha) with 8-bit, 16-bit or 32-bit
// float components; `icc` holds the profile the source declared (empty means sRGB).
struct Image {
    cv::Mat pixels;
    std::vector<std::uint8_t> icc;

    [[nodiscard]] int width() const { return pixels.cols; }
    [[nodiscard]] int height() const { return pixels.rows; }
    [[nodiscard]] bool empty() const { return pixels.empty(); }
    [[nodiscard]] bool has_alpha() const { return pixels.channels() == 4; }
};

// Turns pixels stored under an EXIF orientation (1..8) upright. Other values leave them as
// they are.
cv::Mat apply_orientation(const cv::Mat& pixels, int orientation);

// The picture as 8-bit sRGB RGB with alpha premultiplied over black: what drawing it into a
// zero-cleared sRGB bitmap yields. Cheap (no copy) when it already is one.
Image flatten_to_srgb8(const Image& image);

// Resamples to exactly width x height: area averaging when shrinking, bilinear otherwise.
cv::Mat resample(const cv::Mat& pixels, int width, int height);

// Rounds half away from zero, as every size computation of the tool does.
std::int64_t round_half_away(double v);

}  // namespace tavo::vision_cull

namespace tavo::vision_cull {

// Packed 8-bit RGB samples of a picture drawn into an sRGB bitmap.
struct RgbSample {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;  // width * height * 3, rows top to bottom
};

enum class SampleMode {
    Fit,    // the long side brought down to n, aspect kept
    Clamp,  // each side limited to n, the picture squeezed into that box
};

// Samples the picture at the size the mode gives (each side at least 8 pixels); transparent
// pixels come out black. Nothing when the picture is empty.
std::optional<RgbSample> render_rgb_bytes(const Image& image, std::int64_t n, SampleMode mode);

}  // namespace tavo::vision_cull
