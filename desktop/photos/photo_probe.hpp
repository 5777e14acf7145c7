#pragma once
// The first photo record of one file, from at most its first 256 KiB and without decoding
// the image: the container is recognised by its leading bytes and the header readers pick
// out the capture facts; every other field gets the culling screen's starting value.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "desktop/photos/header_metadata.hpp"
#include "desktop/photos/photo_item.hpp"
#include "exif/io.hpp"

namespace tavo::desktop {

// Bytes read from the start of a file, and at most that many more from the JPEG of a
// Fujifilm RAF file.
inline constexpr std::size_t kHeaderReadLimit = 262144;

// Fails with "Định dạng file không được hỗ trợ: {}" for an unsupported extension (the file
// is not opened), "Failed to open {}: {}", or the operating system's text when the status
// or the header cannot be read. The path is used as given: callers that need the grant
// check pass the path `resolve_allowed_photo_path` returned.
base::Result<PhotoItemMetadata> probe_photo_file(const std::filesystem::path& path);

// The container dispatch by the first bytes: JPEG, PNG, RAF, CR3 and TIFF-based files (other
// ISO media files give nothing). Only RAW files keep a preview place. Never fails; what
// it cannot read stays unset.
void read_photo_header(exif::ByteReader& file, std::span<const std::uint8_t> header,
                       std::uint64_t size, bool is_raw, SparseHeader& meta);

// The capture facts of one photo file for the EXIF details view, from its first 256 KiB.
struct PhotoExifDetails {
    std::string file_name;  // empty when not UTF-8
    std::string file_path;  // as sent
    std::uint64_t file_size_bytes = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string make;
    std::string model;
    std::string lens;
    std::uint32_t iso = 0;
    float aperture = 0;
    std::string shutter;
    float focal_mm = 0;
    std::optional<std::string> date_taken;
    std::optional<float> exposure_bias;
    std::optional<std::string> metering;       // "Average" ... "Partial", else "Other"
    std::optional<std::string> flash;          // "On" when it fired, else "Off"
    std::optional<std::string> white_balance;  // "Auto" for 0, else "Manual"
    std::optional<double> gps_lat;
    std::optional<double> gps_lon;
};

// The keys in their fixed order, absent values as null.
nlohmann::ordered_json to_json(const PhotoExifDetails& details);

// Opens `path` (the resolved one) and reads its header; `path_as_sent` names it in the
// result and in "Không mở được {}: {}". A read error fails with the system's text alone.
base::Result<PhotoExifDetails> exif_details_for_file(const std::filesystem::path& path,
                                                     std::string_view path_as_sent);

}  // namespace tavo::desktop
