#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "vision-cull/image.hpp"

namespace tavo::vision_cull {

enum class TargetColorSpaceKind { srgb, displayP3, adobeRGB, proPhotoRGB };

// The output colour space of an export: its kind and its ICC profile.
struct TargetColorSpace {
    TargetColorSpaceKind kind = TargetColorSpaceKind::srgb;
    std::vector<std::uint8_t> icc;
};

// The colour space named by the job's text (case, spaces and hyphens ignored). Fails with
// `unsupported color_space "<text>"` or "color space <text> unavailable".
base::Result<TargetColorSpace> resolve_color_space(std::string_view text);

// The output's long edge in pixels, at least 16, from the resize mode and value, the
// displayed (upright) size and maxPx.
std::int64_t export_target_long_edge(std::string_view mode, bool dont_enlarge,
                                     std::int64_t display_width, std::int64_t display_height,
                                     std::int64_t max_px, double value);

// Turns an image by the orientation 3, 6 or 8; any other value leaves it as it is.
Image turn_upright(const Image& image, int orientation);

// Decodes the source for a target long edge (never below 64 pixels), turned upright by the
// file's orientation and then by `effective_orientation`, and enlarged to the target unless
// `dont_enlarge`. Fails with "cannot decode <path>". `sharpen_in_linear_light`, when given,
// tells whether the picture was turned and not enlarged afterwards: the turn works in
// linear light, and only an enlargement brings the picture back to its encoded values
// before sharpening.
base::Result<Image> decode_for_export(const std::filesystem::path& source, std::int64_t target,
                                      bool dont_enlarge, TargetColorSpaceKind kind,
                                      int effective_orientation,
                                      bool* sharpen_in_linear_light = nullptr);

// Unsharp-mask settings for an output medium and amount; nothing for the medium "none".
struct SharpeningParameters {
    double radius = 0.0;
    double strength = 0.0;
};
std::optional<SharpeningParameters> sharpening_parameters(int width, int height,
                                                          std::string_view for_medium,
                                                          std::string_view amount);

// Output sharpening: I + strength * (I - Gaussian(I, radius)) on the colour components,
// computed in floating point when `floating` (the result then stays floating point) and
// otherwise given back with 16-bit components. With `linear_light` the mask works on the
// components with the sRGB transfer curve taken off (extended past 0 and 1) and the curve
// is put back afterwards. The input comes back unchanged for the medium "none" or when
// anything goes wrong.
Image apply_output_sharpening(const Image& image, std::string_view for_medium,
                              std::string_view amount, bool floating, bool linear_light = false);

}  // namespace tavo::vision_cull
