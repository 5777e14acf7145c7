#pragma once
// The embedded preview of RAW files: reading it through the photo file cache, its size for
// downscaled renders, and whether it is large enough to stand in for the RAW data.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "image/rgb8_image.hpp"
#include "libraw/raw_metadata.hpp"

namespace tavo::image {

// Reads `length` bytes at `offset`, refusing a range that goes past the end of the file
// before allocating anything. Errors: "failed to fill whole buffer" for a short file.
base::Result<std::vector<std::uint8_t>> read_file_range(const std::filesystem::path& path,
                                                        std::int64_t offset, std::uint64_t length);

// The RAW file's preview as JPEG (through the photo file cache, then preview_to_jpeg).
// Blocking.
base::Result<std::vector<std::uint8_t>> load_embedded_jpeg_from_raw(
    const std::filesystem::path& path);

// The size of the embedded JPEG preview; nothing (with a warning) when it cannot be had.
std::optional<std::pair<std::uint32_t, std::uint32_t>> raw_size_for_downscale(
    const std::filesystem::path& path);

// The long side after dividing the preview's by `factor`; nothing without a factor or size.
std::optional<std::uint32_t> downscaled_target_size(std::optional<float> factor,
                                                    const std::filesystem::path& path);

// True when the embedded preview is a JPEG at least as large as the RAW data, or with a
// longer side of 3000 pixels or more.
base::Result<bool> has_large_jpeg_preview(const std::filesystem::path& path);

}  // namespace tavo::image
