#pragma once
// Where the photo editor keeps a catalog file's smart preview: a DNG in a folder beside the
// catalog, named by the file's UUID.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavo::rurerizivo {

// "<folder>/<stem> Smart Previews.lrdata/<u>/<uuid>" with <u> the UUID's first character and
// first four characters, e.g. /Volumes/Work/Main.lrcat and 0F1E2D3C-... give
// /Volumes/Work/Main Smart Previews.lrdata/0/0F1E/0F1E2D3C-....dng. Builds the path only.
// Fails with "Failed to get file stem for {}", "Failed to convert file stem to UTF-8 string",
// "lrcat file UUID must be longer than 4 characters", and for a UUID holding anything but
// ASCII letters, digits and hyphens (it becomes file names).
// The folder beside a catalog named by the catalog's stem and `suffix` ("<stem> Previews.lrdata"):
// "Failed to get file stem for {}", "Failed to convert file stem to UTF-8 string".
base::Result<std::filesystem::path> catalog_sibling_folder(
    const std::filesystem::path& catalog_path, std::string_view suffix);

// Whether the text may become a file name as it is: ASCII letters, digits and hyphens only.
bool is_plain_name(std::string_view text);

base::Result<std::filesystem::path> smart_preview_path_for_image(
    const std::filesystem::path& catalog_path, std::string file_uuid);

}  // namespace tavo::rurerizivo
