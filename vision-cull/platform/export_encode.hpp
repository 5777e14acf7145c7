#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "vision-cull/platform/image_properties.hpp"
#include "vision-cull/platform/metadata_write.hpp"

namespace tavo::vision_cull {

enum class OutputType { Jpeg, Png, Tiff, Heic };

// Encodes the finished output pixels (RGB, 8-bit, or 16-bit for PNG and TIFF) with their ICC
// profile and metadata: the properties give orientation, resolution (DPIWidth/DPIHeight),
// the EXIF, TIFF, IPTC and GPS fields and, for TIFF, the compression (TIFF "Compression" 5
// is LZW); `xmp` is the XMP packet's content. `quality` runs from 1 to 100 (JPEG and HEIC).
// Nothing when encoding fails.
std::optional<std::vector<std::uint8_t>> encode_image_data(const cv::Mat& pixels,
                                                           const std::vector<std::uint8_t>& icc,
                                                           OutputType type,
                                                           const ImageProperties& properties,
                                                           const XmpMetadata& xmp, int quality);

}  // namespace tavo::vision_cull
