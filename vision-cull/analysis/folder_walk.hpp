#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace tavo::vision_cull {

inline constexpr int kWalkMaxDepth = 4;
inline constexpr std::size_t kWalkMaxPhotos = 25000;

// The supported photo files below a folder (the folder and four levels of subfolders, at
// most 25,000, the first met by the walk), sorted by the code points of their NFC paths.
// Paths are the folder (made absolute) with the entry names appended. A folder that does
// not exist or cannot be listed gives an empty list.
// Photos and folders whose names are not UTF-8 cannot be carried by the result files; they
// are left out and, when `not_utf8` is given, added to it.
std::vector<std::filesystem::path> list_photos(
    std::string_view folder, std::vector<std::filesystem::path>* not_utf8 = nullptr);

// A path made printable on one line: bytes that are not UTF-8, and control characters, are
// written as \xNN.
std::string printable_path(const std::filesystem::path& path);

// True when the lower-cased extension is one the tool reads.
bool has_supported_extension(const std::filesystem::path& path);

// Sorts paths in ascending code-point order of their NFC forms (stable).
void sort_by_path(std::vector<std::filesystem::path>& paths);

}  // namespace tavo::vision_cull
