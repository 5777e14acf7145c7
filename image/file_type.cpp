/*
 * Classifies a photo by its name alone, without touching the disk: file_type_of_path takes the
 * extension from path_extension and looks it up, whatever its case, in file_type_from_extension.
 */
#include "image/file_type.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace tavo::image {
namespace {}  // namespace

std::optional<FileType> file_type_from_extension(std::string_view extension) {
    std::string upper(extension);
    // toupper is undefined for negative values, which bytes outside ASCII can be as plain char,
    // hence the cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static constexpr std::array<std::string_view, 15> kRaw = {"CR2", "CRW", "CR3", "NEF", "NRW",
                                                              "RAF", "DNG", "RAW", "RWL", "ARW",
                                                              "RW2", "ORF", "PEF", "FFF", "3FR"};
    if (upper == "JPG" || upper == "JPEG") return FileType::JPEG;
    if (std::find(kRaw.begin(), kRaw.end(), upper) != kRaw.end()) return FileType::RAW;
    if (upper == "XMP") return FileType::Sidecar;
    if (upper == "HIF" || upper == "HEIF" || upper == "HEIC") return FileType::HEIF;
    return std::nullopt;
}

std::optional<std::string> path_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    // In ".." the last dot is at index 1, so without this test the result would be an empty
    // extension instead of none.
    if (name.empty() || name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    // "a.tar.jpg" gives "jpg"; "IMG." gives an empty string, a value that later matches no type.
    std::string ext = name.substr(dot + 1);
    if (!base::is_valid_utf8(ext)) return std::nullopt;
    return ext;
}

std::optional<FileType> file_type_of_path(const std::filesystem::path& path) {
    auto ext = path_extension(path);
    if (!ext) return std::nullopt;
    return file_type_from_extension(*ext);
}

}  // namespace tavo::image
