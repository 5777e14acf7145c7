#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vision-cull/image.hpp"

namespace tavo::vision_cull {

// Encodes one still image. The format name is compared upper-cased: "PNG" gives PNG, "TIFF"
// or "TIF" gives TIFF, anything else JPEG. `quality` runs from 0 to 1 (JPEG only). JPEG
// output has no alpha (transparent pixels come out black) and carries the image's ICC
// profile. Nothing when encoding fails.
std::optional<std::vector<std::uint8_t>> encode_still(const Image& image, std::string_view format,
                                                      double quality);

// Extra content of a JPEG file: application segments written after the JFIF header (marker
// and payload, at most 65533 bytes each) and the resolution in dots per inch.
struct JpegExtras {
    std::vector<std::pair<int, std::vector<std::uint8_t>>> markers;
    int dpi = 0;  // 0: no resolution
};

// JPEG bytes of 8-bit RGB pixels with an optional ICC profile; quality 1..100.
std::optional<std::vector<std::uint8_t>> encode_jpeg(const cv::Mat& rgb8,
                                                     const std::vector<std::uint8_t>& icc,
                                                     int quality, const JpegExtras& extras = {});

}  // namespace tavo::vision_cull
