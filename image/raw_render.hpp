#pragma once
// Turning a camera RAW file into JPEG bytes: converting the embedded preview LibRaw found,
// whatever its form, or developing the RAW data with a fixed tone curve.

#include <cstdint>
#include <filesystem>
#include <vector>

#include <libraw/libraw.h>

#include "base/error.hpp"
#include "libraw/raw_metadata.hpp"

namespace tavo::image {

using libraw::PreviewFormat;

// Why an embedded preview could not be turned into a JPEG: the kind its conversion errors
// carry, so that callers can tell a preview the file cannot give from a passing failure.
struct PreviewConversionError {
    enum class Kind { InvalidBufferSize, InvalidBufferAlignment, UnsupportedPreviewFormat };
    Kind kind = Kind::UnsupportedPreviewFormat;
};

struct EmbeddedPreview {
    std::vector<std::uint8_t> bytes;
    PreviewFormat format;
};

struct ToneCurve {
    std::vector<double> x;
    std::vector<double> y;
};
const ToneCurve& arw_tone_curve();
const ToneCurve& default_tone_curve();

// The 65536-entry table of a curve: the smoothing spline through its points evaluated at
// i / 65535, scaled to 16 bits, truncated and clamped.
std::vector<std::uint16_t> tone_curve_table(const ToneCurve& curve);

// Maps channels 0..2 of LibRaw's processed image through the curve and keeps LibRaw from
// brightening the memory image.
void apply_tone_curve(libraw_data_t* data, const ToneCurve& curve);

// Jpeg: unchanged. Bitmap: 8-bit RGB encoded at quality 83 (a short buffer is refused).
// Heif: decoded and re-encoded, or rendered from the RAW data when it is not a HEIF
// container. Unknown and Unsupported: "unsupported RAW preview format: {}". The short
// bitmap and the unsupported format carry a PreviewConversionError.
base::Result<std::vector<std::uint8_t>> preview_to_jpeg(EmbeddedPreview preview,
                                                        const std::filesystem::path& raw_path);

// Develops the RAW data at full size in the sensor's stored orientation and encodes it at
// quality 83. Refuses paths whose extension is not a RAW one.
base::Result<std::vector<std::uint8_t>> render_raw(const std::filesystem::path& path);

}  // namespace tavo::image
