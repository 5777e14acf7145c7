#pragma once
// The pieces of moving, copying, renaming and trashing a photo's files that do not need
// the operator: the rename entries of a request, how each file of a photo is named at its
// new path, and how a failed batch reports what it could not undo.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"

namespace tavo::engine::operators {

// One entry of a rename request: the photo and its new path without extension.
struct AssetRename {
    base::Uuid id;
    std::string new_path;
    // "AssetRename { id: <hyphenated>, new_path: \"...\" }"
    [[nodiscard]] std::string debug() const;
};

// Sorts the entries by new path in natural order (stable) and gives each repeat of a path
// a numbered suffix: three entries for /Shoot/Day become /Shoot/Day, /Shoot/Day-1 and
// /Shoot/Day-2 in request order, each renaming logged as a warning.
void dedupe_rename_targets(std::vector<AssetRename>& renames);
// After the suffixes the list must be strictly increasing: "input is unsorted", or "two
// asset rename structs have the same path: '{}'" for two paths that compare equal.
base::Result<void> check_rename_order(const std::vector<AssetRename>& renames);

// The extension of a file path: the text after the last "." of its last component. None
// for a name without a dot, whose only dot is its first character, "..", or an extension
// that is not UTF-8.
std::optional<std::string_view> file_extension(std::string_view path);

// The files of `asset` that lie under the asset's own path (byte prefix), each with its
// target: the new path, ".", and the file's extension (the new path itself when the file
// has none), in the order of `files`.
std::vector<std::pair<data::File, std::string>> asset_file_targets(
    const data::Asset& asset, const std::vector<data::File>& files, std::string_view new_path);

// `success` when nothing failed, else "{failure}: {paths joined by ", "}".
std::string rollback_summary(const std::vector<std::string>& failed, std::string_view success,
                             std::string_view failure);

// A list of texts in debug notation, `["a", "b"]`, with at most `limit` entries and then
// "...and {} more".
std::string debug_list(const std::vector<std::string>& items, std::size_t limit);
// The same in its multi-line form: "[\n    \"a\",\n]" ("[]" when empty).
std::string debug_list_pretty(const std::vector<std::string>& items, std::size_t limit);

}  // namespace tavo::engine::operators
