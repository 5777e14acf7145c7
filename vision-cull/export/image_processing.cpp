/*
 * Works out and applies the size, turn, colour target and sharpening of an export. The colour
 * space kind steers the pixel depth: targets other than sRGB ask for floating-point decoding and
 * sharpening, while sRGB is sharpened into 16 bits. `decode_for_export` turns before it enlarges
 * and reports whether sharpening should run in linear light, a flag meant for
 * `apply_output_sharpening`. OpenCV exceptions during enlarging or sharpening are caught, and the
 * picture from before that step is used.
 */
#include "vision-cull/export/image_processing.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vision-cull/platform/color.hpp"
#include "vision-cull/platform/image_decode.hpp"

namespace tavo::vision_cull {

namespace {

std::string normalise_color_space_name(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Drops spaces and hyphens only: "Display P3" and "display-p3" both become "displayp3",
        // while an underscore stays and prevents a match.
        if (c == ' ' || c == '-') continue;
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

}  // namespace

base::Result<TargetColorSpace> resolve_color_space(std::string_view text) {
    std::string name = normalise_color_space_name(text);
    TargetColorSpace space;
    OutputProfile profile = OutputProfile::Srgb;
    if (name == "srgb") {
        space.kind = TargetColorSpaceKind::srgb;
        profile = OutputProfile::Srgb;
    } else if (name == "displayp3" || name == "p3") {
        space.kind = TargetColorSpaceKind::displayP3;
        profile = OutputProfile::DisplayP3;
    } else if (name == "adobergb" || name == "adobergb1998") {
        space.kind = TargetColorSpaceKind::adobeRGB;
        profile = OutputProfile::AdobeRgb1998;
    } else if (name == "prophotorgb" || name == "prophoto") {
        space.kind = TargetColorSpaceKind::proPhotoRGB;
        profile = OutputProfile::ProPhotoRgb;
    } else {
        // Messages quote the name as it was given, not the normalised form.
        return base::Error("unsupported color_space \"" + std::string(text) + "\"");
    }
    space.icc = output_profile_bytes(profile);
    // Success therefore guarantees a non-empty ICC profile, which the conversion and the encoder
    // are given later.
    if (space.icc.empty()) {
        return base::Error("color space " + std::string(text) + " unavailable");
    }
    return space;
}

// Reduces the resize modes to one scale `s` and returns the resulting long edge. For a 6000x4000
// picture, "short_edge" 2000, "width" 3000, "percent" 50 and "megapixels" 6 all give 0.5 and so
// 3000.
std::int64_t export_target_long_edge(std::string_view mode, bool dont_enlarge,
                                     std::int64_t display_width, std::int64_t display_height,
                                     std::int64_t max_px, double value) {
    const double w = static_cast<double>(display_width);
    const double h = static_cast<double>(display_height);
    const double long_edge = std::max(w, h);
    const double short_edge = std::min(w, h);
    double s = 1.0;
    if (mode == "short_edge") {
        s = value / short_edge;
    } else if (mode == "width") {
        s = value / w;
    } else if (mode == "height") {
        s = value / h;
    } else if (mode == "megapixels") {
        // The root is needed because area grows with the square of the scale: 6 of 24 megapixels
        // is a quarter of the area but half the edge.
        s = std::sqrt(value * 1'000'000.0 / (w * h));
    } else if (mode == "percent") {
        s = value / 100.0;
    } else {
        // Any other mode name lands here, "long_edge" included, and uses `max_px` instead of
        // `value`.
        s = max_px > 0 ? static_cast<double>(max_px) / long_edge : 1.0;
    }
    if (dont_enlarge && s > 1.0) s = 1.0;
    const double target = long_edge * s;
    // A zero-sized source or a non-finite value (a zero side, a negative megapixel count)
    // falls to the smallest size rather than to an undefined conversion.
    if (!std::isfinite(target) || target < 16.0) return 16;
    // Caps the value well inside the 64-bit range before converting, since an out-of-range
    // conversion from double is undefined.
    if (target > 1e15) return static_cast<std::int64_t>(1e15);
    return std::max<std::int64_t>(round_half_away(target), 16);
}

Image turn_upright(const Image& image, int orientation) {
    // For other orientations the returned image shares its pixel buffer with the input, as copying
    // a `cv::Mat` does not copy the pixels.
    if (orientation != 3 && orientation != 6 && orientation != 8) return image;
    Image out;
    out.pixels = apply_orientation(image.pixels, orientation);
    out.icc = image.icc;
    return out;
}

base::Result<Image> decode_for_export(const std::filesystem::path& source, std::int64_t target,
                                      bool dont_enlarge, TargetColorSpaceKind kind,
                                      int effective_orientation, bool* sharpen_in_linear_light) {
    if (sharpen_in_linear_light != nullptr) *sharpen_in_linear_light = false;
    const bool floating = kind != TargetColorSpaceKind::srgb;
    std::string refusal;
    auto decoded =
        decode_thumbnail(source, std::max<std::int64_t>(target, 64), floating, true, &refusal);
    if (!decoded || decoded->empty()) {
        return base::Error("cannot decode " + source.string() +
                           (refusal.empty() ? "" : ": " + refusal));
    }
    Image image = turn_upright(*decoded, effective_orientation);
    const bool turned =
        effective_orientation == 3 || effective_orientation == 6 || effective_orientation == 8;
    // Set for a picture turned here; a successful enlargement below clears it again.
    if (sharpen_in_linear_light != nullptr) *sharpen_in_linear_light = turned;
    if (!dont_enlarge) {
        const int long_edge = std::max(image.width(), image.height());
        // Runs only if the decoded picture falls short of the target: 3000x2000 with a target of
        // 6000 gives a scale of 2 and 6000x4000.
        if (long_edge > 0 && long_edge < target) {
            const double s = static_cast<double>(target) / long_edge;
            const auto new_w = std::max<std::int64_t>(round_half_away(s * image.width()), 1);
            const auto new_h = std::max<std::int64_t>(round_half_away(s * image.height()), 1);
            try {
                cv::Mat wide;
                // Brings the depths to the 16-bit range: 255 * 257 is 65535, and a float of 1.0
                // becomes 65535. Floats outside 0..1 are clipped by the conversion.
                const double unit = image.pixels.depth() == CV_8U    ? 257.0
                                    : image.pixels.depth() == CV_16U ? 1.0
                                                                     : 65535.0;
                image.pixels.convertTo(wide, CV_MAKETYPE(CV_16U, image.pixels.channels()), unit);
                cv::Mat enlarged;
                cv::resize(wide, enlarged,
                           cv::Size(static_cast<int>(new_w), static_cast<int>(new_h)), 0, 0,
                           cv::INTER_CUBIC);
                // Pixels and flag change only after the resize has succeeded, so an exception
                // leaves both as they were.
                image.pixels = enlarged;
                if (sharpen_in_linear_light != nullptr) *sharpen_in_linear_light = false;
            } catch (const cv::Exception&) {
                // Too large to draw: the unenlarged picture is exported.
            }
        }
    }
    return image;
}

std::optional<SharpeningParameters> sharpening_parameters(int width, int height,
                                                          std::string_view for_medium,
                                                          std::string_view amount) {
    if (for_medium == "none") return std::nullopt;
    const bool screen = for_medium == "screen";
    // The radius grows with the picture: a long edge of 6000 gives 3, hence 1.8 for screen and 3.0
    // for other media. At 2000 and below it stays at 0.6 and 1.0.
    const double base = static_cast<double>(std::max(width, height)) / 2000.0;
    SharpeningParameters p;
    if (screen) {
        p.radius = base >= 1.0 ? base * 0.6 : 0.6;
    } else {
        p.radius = std::max(base, 1.0);
    }
    if (amount == "low") {
        p.strength = screen ? 0.25 : 0.45;
    } else if (amount == "high") {
        p.strength = screen ? 0.7 : 1.1;
    } else {
        // Any amount other than "low" or "high" gets the middle strength.
        p.strength = screen ? 0.45 : 0.75;
    }
    // Applied on top of the chosen amount, so "high" for glossy is 1.1 * 0.85 = 0.935.
    if (for_medium == "glossy") p.strength *= 0.85;
    return p;
}

namespace {

// The sRGB transfer curve and its inverse, mirrored for values below zero so that extended
// (wide-gamut) components survive the round trip.
float srgb_to_linear(float v) {
    const float a = std::fabs(v);
    const float l = a <= 0.04045f ? a / 12.92f : std::pow((a + 0.055f) / 1.055f, 2.4f);
    return std::copysign(l, v);
}
float linear_to_srgb(float v) {
    const float a = std::fabs(v);
    const float e = a <= 0.0031308f ? a * 12.92f : 1.055f * std::pow(a, 1.0f / 2.4f) - 0.055f;
    return std::copysign(e, v);
}
void map_plane(cv::Mat& plane, float (*curve)(float)) {
    // Changes the plane in place and requires 32-bit float elements. OpenCV may run `forEach` on
    // several threads, so `curve` must not keep state.
    plane.forEach<float>([curve](float& v, const int*) { v = curve(v); });
}

}  // namespace

Image apply_output_sharpening(const Image& image, std::string_view for_medium,
                              std::string_view amount, bool floating, bool linear_light) {
    if (image.empty()) return image;
    auto params = sharpening_parameters(image.width(), image.height(), for_medium, amount);
    // Returned in its original depth here, so callers cannot assume 16-bit or float pixels when
    // sharpening is off.
    if (!params) return image;
    try {
        const int depth = image.pixels.depth();
        // Scales the components to 0..1, the range the transfer curves and strengths are written
        // for.
        const double unit = depth == CV_8U ? 255.0 : depth == CV_16U ? 65535.0 : 1.0;
        cv::Mat f;
        image.pixels.convertTo(f, CV_MAKETYPE(CV_32F, image.pixels.channels()), 1.0 / unit);
        std::vector<cv::Mat> planes;
        cv::split(f, planes);
        // Only the first three planes are sharpened; a fourth is merged back unchanged.
        for (int c = 0; c < 3 && c < static_cast<int>(planes.size()); ++c) {
            if (linear_light) map_plane(planes[c], srgb_to_linear);
            cv::Mat blurred;
            // With a zero kernel size OpenCV derives the kernel from the radius. Replicating the
            // border keeps the frame edge from being blurred against foreign values.
            cv::GaussianBlur(planes[c], blurred, cv::Size(0, 0), params->radius, params->radius,
                             cv::BORDER_REPLICATE);
            // Adds back the difference from the blur: a value of 0.6 over a blurred 0.5 at
            // strength 0.75 becomes 0.675. Flat areas, where the two are equal, do not change.
            planes[c] = planes[c] + static_cast<float>(params->strength) * (planes[c] - blurred);
            if (linear_light) map_plane(planes[c], linear_to_srgb);
        }
        cv::merge(planes, f);
        Image out;
        out.icc = image.icc;
        // Float output keeps values pushed outside 0..1, which wide-gamut colours need until the
        // profile conversion; the 16-bit branch clips them.
        if (floating) {
            out.pixels = f;
        } else {
            f.convertTo(out.pixels, CV_MAKETYPE(CV_16U, f.channels()), 65535.0);
        }
        return out;
    } catch (const cv::Exception&) {
        return image;
    }
}

}  // namespace tavo::vision_cull
