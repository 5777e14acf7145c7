#pragma once
// The user's metadata edits of one folder's photos, kept as one file in the folder's
// `.tavo_cache`, with a copy in the application home folder for folders that cannot be
// written. Saving replaces the whole map; loading takes the newer of the two files.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/core/folder_locks.hpp"
#include "desktop/xmp/metadata_edits.hpp"

namespace tavo::desktop {

// Photo identifier as the front-end uses it to its edits; no key is interpreted here.
using FolderMetadataEdits = std::map<std::string, PhotoMetadataEdits>;

// `.tavo_cache/metadata_edits.json` inside the (normalised) folder.
std::filesystem::path metadata_edits_primary_path(std::string_view folder);
// `metadata_edits/meta_<folder key>.json` in the application home folder; the folder
// `metadata_edits` is created first (failure ignored).
std::filesystem::path metadata_edits_fallback_path(std::string_view folder);

// The file's text: an object of edit objects, two-space indentation, "{}" when empty.
std::string serialize_folder_metadata_edits(const FolderMetadataEdits& edits);
// The file's text as a map, or the reader's fault (which names line and column).
base::Result<FolderMetadataEdits> parse_folder_metadata_edits(std::string_view text);
// Reads one file: none when it does not exist; "File {} bị hỏng: {}" for text that is not
// UTF-8, not JSON or not of the record's shape (the file is left where it is); "Không đọc
// được {}: {}" for any other failure.
base::Result<std::optional<FolderMetadataEdits>> read_metadata_edits_file(
    const std::filesystem::path& path);

// The process's lock table for these files, separate from the cull-state one.
FolderLockTable& folder_metadata_edits_locks();

// Writes the primary file (durably) and deletes the fallback; when the primary cannot be
// written, writes the fallback instead. Both failing gives "{primary}; {fallback}" and
// leaves both files as they were. `folder` is a normalised folder path.
base::Result<void> save_folder_metadata_edits(std::string_view folder,
                                              const FolderMetadataEdits& edits);
// The map of the newer file (the primary on equal times); empty when neither exists.
base::Result<FolderMetadataEdits> load_folder_metadata_edits(std::string_view folder);

}  // namespace tavo::desktop
