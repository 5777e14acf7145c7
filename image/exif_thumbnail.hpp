#pragma once
// Readers of a photo's EXIF block: the JPEG thumbnail that IFD1 points at, with the photo's
// size and orientation, and the capture time of a JPEG. Both block for the file reads.

#include <filesystem>

#include "base/error.hpp"
#include "base/time.hpp"
#include "data/asset.hpp"
#include "image/mini_thumb_types.hpp"

namespace tavo::image {

// The IFD1 thumbnail cut out of the EXIF block of the entry's file, "image/jpeg", with the
// size from ImageWidth/ImageLength (else PixelXDimension/PixelYDimension) and the IFD0
// orientation (0 unless 1..8). The bytes are not checked to be a JPEG.
base::Result<MiniThumb> extract_exif_thumbnail(const data::File& entry);

// DateTimeOriginal with its sub-seconds, the camera's wall-clock time (no zone).
base::Result<base::Timestamp> read_jpeg_capture_time(const std::filesystem::path& path);

}  // namespace tavo::image
