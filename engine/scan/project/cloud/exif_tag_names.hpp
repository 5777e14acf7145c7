#pragma once
// The names under which EXIF fields travel to the cloud service.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavo::engine::scan::project::cloud {

// The name of a tag number in the table of EXIF and TIFF tags (any group).
std::optional<std::string_view> exif_tag_name_of(std::uint16_t tag);
// The name of a GPS tag 0 to 31.
std::optional<std::string_view> gps_tag_name_of(std::uint16_t tag);
std::size_t exif_tag_name_count();

}  // namespace tavo::engine::scan::project::cloud
