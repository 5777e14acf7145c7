#pragma once
// The bytes a photo file holds for showing it without decoding: the file itself for the
// formats the front-end shows, the JPEG preview a camera stores inside a RAW file, and the
// vision tool's render when a RAW file has none worth showing. Every read is bounded in
// size and tested by its first bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"

namespace tavo::desktop {

// A whole photo file read directly.
inline constexpr std::uint64_t kWholeFileReadLimit = 32ull << 20;
// A stored preview slice.
inline constexpr std::uint64_t kPreviewSliceLimit = 16ull << 20;
// The head of a RAW file searched for a JPEG when no preview is located.
inline constexpr std::size_t kRawHeadSearchLimit = 2u << 20;
// Embedded JPEGs this small are thumbnails, not previews.
inline constexpr std::size_t kEmbeddedThumbnailMaxBytes = 4096;

// True when the bytes start like an image this system can show: JPEG, PNG, TIFF (either
// byte order), WebP, a Fujifilm RAF, or an ISO media file ("ftyp" at 4: HEIF, CR3).
bool is_valid_image_header(std::span<const std::uint8_t> bytes);
bool is_valid_image_header(std::string_view bytes);

// The JPEG inside the head of a RAW file: from the first FF D8 FF to the last FF D9 after
// it, or to the end of the head when there is none. None without a JPEG start.
std::optional<std::span<const std::uint8_t>> find_jpeg_in_raw_head(
    std::span<const std::uint8_t> head);

// The bytes to show for `path`: a previewable extension only; a file that is not RAW and
// has no located preview (offset 0) is read whole, at most 32 MiB; a located preview
// (offset and size non-zero) is read as a slice of at most 16 MiB; a RAW file without one
// gets the JPEG found in its first 2 MiB. Errors are the user's texts (Vietnamese) or the
// operating system's. Nothing is decoded; a slice is never larger than what the file
// holds past its offset. Callers pass the path the grant check resolved.
base::Result<std::string> read_embedded_jpeg(const std::filesystem::path& path,
                                             std::uint64_t offset, std::uint64_t size);

// The embedded preview when it is longer than 4,096 bytes, else the vision tool's
// 1600-pixel render of the sensor data (30 seconds at most); none when neither gives bytes.
// Blocks.
std::optional<std::string> load_raw_preview(const std::filesystem::path& path);
// The same with the vision tool given; none for no tool.
std::optional<std::string> load_raw_preview(const std::filesystem::path& path,
                                            const std::optional<std::filesystem::path>& tool);

}  // namespace tavo::desktop
