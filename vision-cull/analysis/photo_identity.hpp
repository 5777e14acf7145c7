#pragma once
// What makes a photo the same picture across two runs of the analysis. Rating a JPEG in
// the engine rewrites the XMP segments inside the file, which changes its size and time
// but not one byte of the picture; such a photo keeps its earlier analysis.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace tavo::vision_cull {

// Reads up to `n` bytes at `offset` into `out`; answers how many were read.
using ReadAt = std::function<std::size_t(std::uint64_t offset, unsigned char* out, std::size_t n)>;

// The bytes of a JPEG of `size` bytes outside its XMP segments (standard and extended
// XMP APP1), reading only the marker segments before the first scan. Nothing when the
// bytes are not a JPEG whose segments can be walked.
std::optional<std::uint64_t> jpeg_bytes_outside_xmp(std::uint64_t size, const ReadAt& read);

// The same for a file on disk; nothing for a file that is not such a JPEG.
std::optional<std::uint64_t> jpeg_bytes_outside_xmp(const std::filesystem::path& photo);

// Whether the photo, now `size` bytes, holds the picture an earlier record of
// `earlier_size` bytes (and `earlier_outside_xmp` bytes outside its XMP, 0 when unknown)
// was made from.
bool same_picture(const std::filesystem::path& photo, std::uint64_t size,
                  std::uint64_t earlier_size, std::uint64_t earlier_outside_xmp);

}  // namespace tavo::vision_cull
