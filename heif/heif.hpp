#pragma once
// HEIF support of the engine: the pixel size of an image source, a HEIF file converted to
// JPEG, and the small JPEG thumbnail of a HEIF photo with its EXIF orientation. All of it
// blocks (file reads, decoding), so asynchronous callers run it on a blocking worker.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "heif/image_io_linux.hpp"

namespace tavo::heif {

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

// The width and height of the source's first image, without decoding pixels. Errors:
// "CGImageSourceCopyPropertiesAtIndex returned null", "HEIF properties missing PixelWidth",
// "HEIF properties missing PixelHeight".
base::Result<PixelSize> heif_pixel_size(const ImageSource& source);
// The same rules over properties already copied (none: the first error).
base::Result<PixelSize> pixel_size_from_properties(const std::optional<ImageProperties>& props);

struct HeifJpeg {
    std::vector<std::uint8_t> jpeg;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// No limit on the longer side.
inline constexpr std::uint32_t kNoMaxPixelSize = 4'294'967'295U;

// Decodes image 0 of a HEIF file (orientation not applied) and encodes it as JPEG, the
// longer side limited to `max_pixel_size`. The size reported is the image's, scaled in
// proportion when the limit is below its longer side.
base::Result<HeifJpeg> heif_file_to_jpeg(const std::string& path, std::uint32_t max_pixel_size);

struct HeifThumbnail {
    std::vector<std::uint8_t> jpeg;
    std::uint32_t width = 0;        // of the full image
    std::uint32_t height = 0;       // of the full image
    std::uint32_t orientation = 1;  // EXIF orientation code 1..8
};

inline constexpr std::uint32_t kThumbnailMaxPixelSize = 320;

// A JPEG thumbnail (longer side at most 320, pixels not turned) of a HEIF photo, with the
// pixel size of the full image and the EXIF orientation of the file (1 when it has none or
// it cannot be read; a value outside 1..8 is logged and gives 1).
base::Result<HeifThumbnail> read_heif_thumbnail(const std::string& path);
// The name the image utilities know it by.
inline base::Result<HeifThumbnail> extract_heif_thumbnail(const std::string& path) {
    return read_heif_thumbnail(path);
}

// The EXIF orientation of a photo file, read from its EXIF block whatever its container,
// under the rules of read_heif_thumbnail.
std::uint32_t read_exif_orientation(const std::string& path);

// Whether the bytes at the start of a file (at least 12) open a HEIF container.
bool is_heif_container(std::span<const std::uint8_t> head);

// The XMP packet stored in the primary image's metadata blocks (an item of content type
// "application/rdf+xml"), absent when there is none. Errors: "Failed to read HEIF file {}:
// {}" when the container cannot be read, "Failed to read XMP of HEIF file {}: {}".
base::Result<std::optional<std::string>> read_heif_xmp(const std::string& path);

}  // namespace tavo::heif
