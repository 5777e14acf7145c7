#pragma once
// The small thumbnail of a photo that the engine serves without decoding the photo.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavo::image {

struct MiniThumb {
    std::vector<std::uint8_t> data;  // a complete JPEG or BMP file
    std::string mime_type;           // "image/jpeg" or "image/bmp"
    // The photo's pixel size (not the thumbnail's) as the source reports it.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    std::uint32_t orientation = 0;  // EXIF orientation 1..8; 0 when unknown

    bool operator==(const MiniThumb&) const = default;
};

}  // namespace tavo::image
