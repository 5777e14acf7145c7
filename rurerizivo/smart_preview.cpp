/*
 * Builds paths from text alone, without looking at the disk. catalog_sibling_folder finds the
 * catalog's stem and names a folder after it in the same directory; smart_preview_path_for_image
 * adds two levels and a file name cut from the UUID. The catalog is judged first, so its error
 * wins over the UUID's.
 */
#include "rurerizivo/smart_preview.hpp"

#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tavo::rurerizivo {
namespace {

constexpr const char* kTarget = "rurerizivo::smart_preview";

bool is_name_character(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

}  // namespace

base::Result<std::filesystem::path> catalog_sibling_folder(
    const std::filesystem::path& catalog_path, std::string_view suffix) {
    const std::string& text = catalog_path.native();
    // The final component, as path components go: trailing separators and "." steps name no
    // component of their own.
    std::size_t end = text.size();
    std::size_t start = 0;
    // Each pass drops one trailing "." step: "/a/b/." gives "." at 5, so end moves to 5, the slash
    // goes, and the next pass finds "b" at 3.
    for (;;) {
        while (end > 0 && text[end - 1] == '/') --end;
        // With end at 0, for "/" or an empty path, end - 1 would wrap round.
        start = text.rfind('/', end == 0 ? 0 : end - 1);
        start = start == std::string::npos || end == 0 ? 0 : start + 1;
        if (end == 0) break;
        if (text.compare(start, end - start, ".") != 0) break;
        if (start == 0) {
            end = 0;  // a lone "." at the start
            break;
        }
        end = start;
    }
    const std::string_view name = std::string_view(text).substr(start, end - start);
    if (name.empty() || name == "..") {
        return base::Error::format("Failed to get file stem for {}",
                                   base::debug_quoted(catalog_path.native()));
    }
    // A leading dot starts no extension: ".lrcat" is its own stem, and "Main.v2.lrcat" gives
    // "Main.v2".
    const std::size_t dot = name.rfind('.');
    const std::string_view stem =
        dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
    if (!base::is_valid_utf8(stem))
        return base::Error("Failed to convert file stem to UTF-8 string");
    std::filesystem::path folder(text.substr(0, start));
    folder /= std::string(stem) + std::string(suffix);
    return folder;
}

// True for empty text, so callers need their own length check.
bool is_plain_name(std::string_view text) {
    for (const char c : text) {
        if (!is_name_character(c)) return false;
    }
    return true;
}

base::Result<std::filesystem::path> smart_preview_path_for_image(
    const std::filesystem::path& catalog_path, std::string file_uuid) {
    const base::log::Span span(base::log::Level::Info, kTarget, "smart_preview_path_for_image");
    TAVO_TRY(std::filesystem::path path,
             catalog_sibling_folder(catalog_path, " Smart Previews.lrdata"));
    if (file_uuid.size() < 5)
        return base::Error("lrcat file UUID must be longer than 4 characters");
    // A UUID with a slash could add levels, or replace the whole path if it began with one.
    if (!is_plain_name(file_uuid)) {
        return base::Error::format(
            "lrcat file UUID {} holds characters other than letters, digits and hyphens",
            base::debug_quoted(file_uuid));
    }
    path /= file_uuid.substr(0, 1);
    path /= file_uuid.substr(0, 4);
    path /= file_uuid + ".dng";
    return path;
}

}  // namespace tavo::rurerizivo
