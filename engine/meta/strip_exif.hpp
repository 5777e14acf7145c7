#pragma once
// Removing the EXIF block from a JPEG, so that a served image carries no camera orientation
// (the client turns it by the orientation it is told) and none of the photo's private data.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace tavo::engine::meta {

// The same JPEG without its EXIF segments (APP1 segments whose data starts with
// "Exif\0\0"); every other segment and the image data are kept byte for byte. Bytes that do
// not start with a JPEG start-of-image marker, or whose segments end or break off before
// the image data starts, are an error.
base::Result<std::vector<std::uint8_t>> strip_exif_from_jpeg(std::span<const std::uint8_t> jpeg);

}  // namespace tavo::engine::meta
