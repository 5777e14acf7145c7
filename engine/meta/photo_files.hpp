#pragma once
// What the metadata readers share about a photo's files: their times, their EXIF block,
// their XMP packets and the conversions of XMP values into the engine's fields.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "data/asset.hpp"
#include "exif/exif.hpp"
#include "jaypeg/image_types.hpp"
#include "xmp/packet.hpp"

namespace tavo::engine::meta {

inline constexpr const char* kMetaTarget = "tavo_revera_engin::meta";

// The birth and modification times of a file, each absent when the file system does not
// give it or it lies outside the timestamp range. Fails with the system's error when the
// file's status cannot be read.
struct FileTimes {
    std::optional<base::Timestamp> created;
    std::optional<base::Timestamp> modified;
};
base::Result<FileTimes> file_times(const std::filesystem::path& path);

// A time in seconds and nanoseconds since 1970 as a timestamp; absent outside its range.
std::optional<base::Timestamp> timestamp_from_unix(std::int64_t seconds, std::int64_t nanoseconds);

// The EXIF block of a photo file, read through an 8 KiB buffer from a container the reader
// recognises by content. Outer error: the file cannot be opened (the system's error);
// inner absent: no readable EXIF.
base::Result<std::optional<exif::ExifData>> read_exif_block(const std::filesystem::path& path);

// The first read of a JPEG's header: a camera's markers (EXIF with its thumbnail, maker
// notes, ICC profile, tables) and its frame header fit in it, and the disk reads a photo's
// start in one request.
inline constexpr std::size_t kJpegHeaderFirstRead = std::size_t{64} << 10;

// The pixel size in a JPEG file's frame header, read from as little of the file's start as
// holds all of its header (from `first_read` bytes, four times more each try, up to the
// whole file), never its compressed data. Outer error: the file cannot be opened or read
// (the system's error); inner absent: the file holds no valid JPEG header.
base::Result<std::optional<jaypeg::Dimensions>> read_jpeg_header_size(
    const std::filesystem::path& path, std::size_t first_read = kJpegHeaderFirstRead);

// A decimal signed 32-bit integer: an optional sign, then digits only. The error text
// describes why not ("cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type", "number too small to fit in target
// type").
base::Result<std::int32_t> parse_rating_text(std::string_view text);

// An EXIF orientation of 1 to 8, else "Unknown Rotation value {}".
base::Result<data::Rotation> rotation_from_xmp(std::int64_t value);

// The packet of UTF-8 bytes (LibRaw's embedded XMP of the file at `path`); absent when not
// UTF-8, not XMP, or past the bounds of one packet (logged with the reason, which is also
// set in `not_read` when given).
std::optional<xmp::XmpPacket> packet_from_bytes(std::span<const std::uint8_t> bytes,
                                                std::string_view path = {},
                                                std::string* not_read = nullptr);

// A sidecar's packet: the whole file as UTF-8 (its failure returned), trimmed of white
// space at both ends, within the bounds of one sidecar (the bound it passes returned);
// absent when the rest does not parse.
base::Result<std::optional<xmp::XmpPacket>> read_sidecar_packet(const std::filesystem::path& path);

// The packet embedded in a JPEG or HEIF file, read within the bounds of one packet; absent
// when the file cannot be opened or holds none. XMP left out for its bounds is logged.
std::optional<xmp::XmpPacket> read_embedded_xmp(const std::filesystem::path& path);

// "{path} ({id as 32 hex digits})".
std::string asset_display(const data::Asset& asset);

// The camera's wall-clock time of an XMP packet as the engine keeps such times.
base::Timestamp timestamp_of(const xmp::LocalDateTime& t);

}  // namespace tavo::engine::meta
