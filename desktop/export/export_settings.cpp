/*
 * Builds the settings value the rest of an export run reads, in one pass and with no state kept
 * between calls. Text choices are trimmed and matched against fixed lists, and numbers are forced
 * into their ranges. The format is settled first because the bit depth, the render flag and the
 * file size limit are all derived from it. An error returns at once, so a caller gets either a
 * complete set of settings or none.
 */
#include "desktop/export/export_settings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "desktop/core/ui_language.hpp"

namespace tavo::desktop {

namespace {

std::string_view trimmed(const std::string& text) { return base::trim_unicode_white_space(text); }

// Changes ASCII letters only, whatever the locale; bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_case(std::string_view text, bool upper) {
    std::string out(text);
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The trimmed text when it is one of `kept`, else the fallback. Letter case matters.
template <std::size_t N>
std::string one_of(const std::string& text, const std::array<std::string_view, N>& kept,
                   std::string_view fallback) {
    const std::string_view t = trimmed(text);
    for (std::string_view k : kept)
        if (t == k) return std::string(k);
    return std::string(fallback);
}

// Case and outer spaces are ignored, but inner spacing must match one of the spellings: "
// DisplayP3 " gives "Display P3", while "display  p3" with two spaces falls to "sRGB".
std::string canonical_color_space(const std::string& text) {
    const std::string t = ascii_case(trimmed(text), false);
    if (t == "p3" || t == "displayp3" || t == "display p3") return "Display P3";
    if (t == "adobergb" || t == "adobe rgb" || t == "adobe rgb (1998)") return "Adobe RGB";
    if (t == "prophoto" || t == "prophotorgb" || t == "prophoto rgb") return "ProPhoto RGB";
    return "sRGB";
}

// The finite check comes first because std::clamp would hand a NaN straight back. Infinity takes
// the fallback too, not the nearer bound: for opacity, 1.7 becomes 1.0 but infinity becomes 0.75.
float clamped_or(float value, float low, float high, float fallback) {
    return std::isfinite(value) ? std::clamp(value, low, high) : fallback;
}

}  // namespace

base::Result<NormalizedExportSettings> normalize_export_settings(const WorkflowExportSettings& s) {
    NormalizedExportSettings n;

    const std::string format = ascii_case(trimmed(s.format), true);
    if (format == "ORIGINAL") {
        n.format = "ORIGINAL";
    } else if (format == "JPEG" || format == "JPG") {
        n.format = "JPEG";
    } else if (format == "TIFF" || format == "TIF") {
        n.format = "TIFF";
    } else if (format == "HEIC" || format == "HEIF") {
        n.format = "HEIC";
    } else if (format == "PNG") {
        n.format = "PNG";
    } else {
        // The message shows the trimmed, upper-case text, so " webp " is reported as "WEBP". An
        // empty format ends here as well.
        return base::Error(ui_format("Export format not supported: {}",
                                     "Định dạng xuất không được hỗ trợ: {}", format));
    }
    n.renders = n.format != "ORIGINAL";
    // 16 bits survive only for TIFF and PNG. JPEG asked for 16 gets 8, and so does TIFF asked for
    // 12.
    n.bit_depth = (n.format == "TIFF" || n.format == "PNG") && s.bit_depth >= 16 ? 16 : 8;

    n.color_space = canonical_color_space(s.color_space);

    // The default is left out of the list, since the fallback already yields it: "long_edge" and
    // an unknown name both end as "long_edge".
    n.resize_mode = one_of(
        s.resize_mode,
        std::array<std::string_view, 5>{"percent", "short_edge", "megapixels", "width", "height"},
        "long_edge");
    // A value that is not a finite number is passed on as it is: the tool decides.
    n.resize_value = std::isfinite(s.resize_value) && s.resize_value < 0 ? 0.0f : s.resize_value;
    // Negative sizes are already 0 here, so "percent" with -5 fails, while "long_edge" accepts 0.
    if (n.resize_mode != "long_edge" && n.resize_value <= 0)
        return base::Error(std::string(
            ui_text("The export size must be larger than 0", "Kích thước xuất phải lớn hơn 0")));
    n.dont_enlarge = s.dont_enlarge;

    n.sharpen_for =
        one_of(s.sharpen_for, std::array<std::string_view, 3>{"matte", "screen", "glossy"}, "none");
    n.sharpen_amount =
        one_of(s.sharpen_amount, std::array<std::string_view, 2>{"high", "low"}, "standard");
    n.metadata_mode = one_of(s.metadata_mode,
                             std::array<std::string_view, 4>{
                                 "none", "copyright", "all_except_camera", "copyright_contact"},
                             "all");
    n.remove_location = s.remove_location;
    n.tiff_compression = one_of(s.tiff_compression, std::array<std::string_view, 1>{"lzw"}, "none");

    n.watermark_position = one_of(s.watermark_position,
                                  std::array<std::string_view, 5>{"center", "top_left", "top_right",
                                                                  "bottom_left", "bottom_right"},
                                  "bottom_right");
    n.watermark_text = std::string(trimmed(s.watermark_text));
    // Tests the trimmed text, so it must follow the line above: a watermark of spaces alone is
    // switched off.
    n.watermark_enabled = s.watermark_enabled && !n.watermark_text.empty();

    n.quality = std::clamp<std::uint8_t>(s.quality, 50, 100);
    n.ppi = std::clamp<std::uint32_t>(s.ppi, 72, 1200);
    // 0 is kept as a value of its own and not raised to the minimum; 300 becomes 512, and there is
    // no upper bound.
    n.max_long_edge_px =
        s.max_long_edge_px == 0 ? 0 : std::max<std::uint32_t>(s.max_long_edge_px, 512);
    n.watermark_opacity = clamped_or(s.watermark_opacity, 0.0f, 1.0f, 0.75f);
    n.watermark_scale = clamped_or(s.watermark_scale, 0.1f, 5.0f, 1.0f);
    n.limit_file_size_kb = n.format == "JPEG" || n.format == "HEIC" ? s.limit_file_size_kb : 0;
    return n;
}

}  // namespace tavo::desktop
