#pragma once
// The EXIF reader: finds the EXIF block of a photo by its content (bare TIFF, JPEG,
// HEIF, PNG, WebP) and parses its TIFF structure into fields in reading order. It guards
// against IFD loops, offsets outside the data and counts larger than the data.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "exif/exif_data.hpp"
#include "exif/io.hpp"

namespace tavo::exif {

// The container kinds the reader recognises from the first bytes.
enum class ExifContainer { Tiff, Jpeg, Heif, Png, WebP };

// Finds the EXIF block of the data starting at the reader's current position, from its
// content alone, and parses it. A bare TIFF is read through the reader as needed; the
// other containers' blocks are read into memory (bounded by the source's length).
base::Result<ExifData> read_exif_from_container(ByteReader& reader);
// The same over bytes in memory.
base::Result<ExifData> read_exif_from_buffer(std::span<const std::uint8_t> bytes);
// Parses bytes that start with a TIFF header (49 49 2A 00 or 4D 4D 00 2A).
base::Result<ExifData> parse_tiff(std::vector<std::uint8_t> tiff);
// The same over bytes the caller keeps, also reading the SubIFDs of IFD0, where RAW files
// keep their larger previews and full sizes; their fields stand where the pointer does.
// The result's `tiff` stays empty.
// With limits, an IFD whose entry table runs past the data keeps the entries that lie in
// it, and entries past `max_entries` are skipped (the next-IFD offset still follows all).
base::Result<ExifData> parse_tiff_with_sub_ifds(std::span<const std::uint8_t> tiff);
base::Result<ExifData> parse_tiff_with_sub_ifds(std::span<const std::uint8_t> tiff,
                                                const TiffLimits& limits);

}  // namespace tavo::exif
