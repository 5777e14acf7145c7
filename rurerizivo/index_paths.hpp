#pragma once
// Where the catalog reader's own files live: a catalog's index folder, named by a hash of the
// catalog's path, and a style's training-assets manifest. Pure path composition: nothing is
// created or checked.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/uuid.hpp"

namespace tavo::rurerizivo {

// MurmurHash3, x86 32-bit variant, seed 0, over the path's text (bytes that are not UTF-8
// replaced by U+FFFD, letter case unchanged).
std::uint32_t murmur3_32_hash_for_path(std::string_view path);
std::uint32_t murmur3_32(std::string_view bytes, std::uint32_t seed = 0);

// base / "lrcat-index" / <hash in decimal>; the index database is "index.db" inside it.
std::filesystem::path lrcat_index_folder(const std::filesystem::path& base,
                                         const std::filesystem::path& catalog_path);

// data / "style-assets" / <style id, hyphenated, lower case> / "assets.db".
std::filesystem::path style_assets_manifest_path(const std::filesystem::path& edit_data_folder,
                                                 const base::Uuid& style_id);

}  // namespace tavo::rurerizivo
