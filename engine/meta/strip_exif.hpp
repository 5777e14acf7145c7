#pragma once
// Removing the EXIF block from a JPEG, so that a served image carries no camera orientation
// (the client turns it by the orientation it is told) and none of the photo's private data.

#include <cstddef>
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

// One run of bytes of a JPEG: `length` bytes from `offset`.
struct ByteRun {
    std::size_t offset = 0;
    std::size_t length = 0;
    friend bool operator==(const ByteRun&, const ByteRun&) = default;
};

// The same JPEG without its EXIF segments, as the runs of `jpeg` that make it, in order
// (adjacent kept segments joined into one run): a server sends them straight from the
// buffer instead of building a copy. The errors are those of strip_exif_from_jpeg.
base::Result<std::vector<ByteRun>> exif_free_runs(std::span<const std::uint8_t> jpeg);

}  // namespace tavo::engine::meta
