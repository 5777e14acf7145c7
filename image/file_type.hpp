#pragma once
// The kind of a photo file by its name extension.

#include <filesystem>
#include <optional>
#include <string_view>

#include "data/asset.hpp"

namespace tavo::image {

using data::FileType;

// RAW for the camera formats, JPEG, Sidecar (XMP) or HEIF; nothing for anything else.
std::optional<FileType> file_type_from_extension(std::string_view extension);

// The text after the last "." of the final component; none for "..", a name whose only
// "." is its first character, a name without ".", or an extension that is not UTF-8.
std::optional<std::string> path_extension(const std::filesystem::path& path);

std::optional<FileType> file_type_of_path(const std::filesystem::path& path);

}  // namespace tavo::image
