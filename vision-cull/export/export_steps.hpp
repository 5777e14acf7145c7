#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "base/error.hpp"
#include "vision-cull/export/image_processing.hpp"
#include "vision-cull/export/job.hpp"
#include "vision-cull/platform/export_encode.hpp"
#include "vision-cull/platform/image_properties.hpp"

namespace tavo::vision_cull {

// The output type of an export format argument (compared upper-cased); nothing for a
// format outside JPEG, JPG, PNG, TIFF, TIF, HEIC and HEIF.
std::optional<OutputType> output_type_of(std::string_view format);

// True when the output is written with 16-bit components: PNG and TIFF with bit depth 16.
bool output_is_16_bit(OutputType type, std::int64_t bit_depth);

// The extra turn for a rendering that lost its orientation: 1, 3, 6 or 8.
int effective_orientation(std::int64_t file_orientation, const ExportJob& job,
                          std::int64_t pixel_width, std::int64_t pixel_height);

// The output resolution in pixels per inch, held to 72..1200.
double output_resolution(std::int64_t ppi);

// Lowers the quality until the encoded bytes fit the limit: a bisection over qualities
// 1..quality-1 that keeps the best fitting result. `encoded` is the result at `quality`.
// Fails with "cannot fit <file name> under <kb> KB" or with the encoder's own failure.
base::Result<std::vector<std::uint8_t>> fit_size_limit(
    std::vector<std::uint8_t> encoded, int quality, std::int64_t limit_kb,
    std::string_view file_name,
    const std::function<base::Result<std::vector<std::uint8_t>>(int)>& encode);

}  // namespace tavo::vision_cull

namespace tavo::vision_cull {

// The finished output pixels of an export before encoding: RGB with 8-bit or 16-bit
// components in the target colour space, sharpened and watermarked, with that space's
// ICC profile.
struct ExportBitmap {
    cv::Mat pixels;
    std::vector<std::uint8_t> icc;
    std::int64_t file_orientation = 1;
    ImageProperties source_properties;  // as read from the source file
};

// Reads the source's size and orientation, decodes it at the output size, turns it upright,
// sharpens it, converts it into the target colour space and draws the watermark. Fails with
// "cannot read <src>", "cannot determine size of <src>", "cannot decode <src>",
// or "cannot allocate <8|16>-bit output bitmap".
base::Result<ExportBitmap> render_export_bitmap(const std::filesystem::path& source,
                                                const ExportJob& job, std::int64_t max_px,
                                                const TargetColorSpace& space, bool sixteen_bit);

}  // namespace tavo::vision_cull
