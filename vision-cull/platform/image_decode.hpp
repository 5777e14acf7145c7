#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vision-cull/image.hpp"

namespace tavo::vision_cull {

// What a file holds, judged by its first bytes (and, for TIFF-based RAW files, its
// extension).
enum class SourceKind { Jpeg, Heif, Raw, Other, Unknown };

SourceKind sniff_source_kind(const std::filesystem::path& path);

// True when the lower-cased extension is one of the RAW extensions of the tool.
bool has_raw_extension(const std::filesystem::path& path);

// The most pixels a picture may have to be decoded: above every camera sensor, below what a
// header alone can make the decoder allocate. Checked against the header before decoding.
inline constexpr std::int64_t kMaxDecodePixels = 250'000'000;

// Decodes image 0 of a file, always from the full image (never an embedded preview), at
// most `max_pixels` on its long edge and never larger than the source; `max_pixels` of 0 or
// less means no limit. With `apply_orientation` the result is turned upright by the file's
// orientation. Without `allow_float` the pixels are 8-bit; with it, sources of more than 8
// bits keep 16-bit or floating-point components. Nothing when the file cannot be read or
// decoded; when the picture is refused for its size, `refusal` (if given) receives why.
std::optional<Image> decode_thumbnail(const std::filesystem::path& path, std::int64_t max_pixels,
                                      bool allow_float, bool apply_orientation,
                                      std::string* refusal = nullptr);

}  // namespace tavo::vision_cull
