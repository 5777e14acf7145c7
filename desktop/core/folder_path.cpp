/*
 * Reduces a folder text to the key that FolderPath stores.
 */
#include "desktop/core/folder_path.hpp"

#include "desktop/core/unicode.hpp"

namespace tavo::desktop {

std::string normalize_folder_path(std::string_view folder) {
    const std::string_view trimmed = trim_unicode_white_space(folder);
    if (trimmed.empty()) return {};
    if (trimmed == "/") return "/";
    std::string key = to_nfc_string(trimmed);
    while (!key.empty() && key.back() == '/') key.pop_back();
    // "///" loses every slash in the loop, so the root is restored here instead of becoming the
    // empty text.
    if (key.empty()) return "/";
    return key;
}

FolderPath FolderPath::from_text(std::string_view text) {
    return FolderPath(normalize_folder_path(text));
}

}  // namespace tavo::desktop
