#pragma once
// An encoded image as the engine serves it: a thumbnail or a mini thumbnail.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image/mini_thumb_types.hpp"

namespace tavo::engine::cache {

inline constexpr const char* kJpegContentType = "image/jpeg";

struct EncodedImage {
    std::vector<std::uint8_t> data;
    std::string content_type;  // the media type of `data`
    // The original photo's width and height, when the source gives them; served as the
    // "Original-Width" and "Original-Height" headers.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> original_size;
    // The asset's EXIF orientation (1..8), 0 when none was found; the pixels in `data` are
    // never turned by it. Served as the "Rotation" header when not 0.
    std::uint32_t rotation = 0;

    static EncodedImage jpeg(std::vector<std::uint8_t> bytes) {
        return EncodedImage{std::move(bytes), kJpegContentType, std::nullopt, 0};
    }
    // A mini thumbnail as its file gave it.
    static EncodedImage from(image::MiniThumb thumb) {
        return EncodedImage{std::move(thumb.data), std::move(thumb.mime_type), thumb.size,
                            thumb.orientation};
    }

    friend bool operator==(const EncodedImage&, const EncodedImage&) = default;
};

}  // namespace tavo::engine::cache
