#pragma once
// The user's decisions about the photos of one folder (stars, pick or reject, colour
// label, quick bin), kept beside the photos in `.tavo_cache/cull_state.json`, with a copy
// in the application home folder for folders that cannot be written.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "desktop/core/folder_path.hpp"

namespace tavo::desktop {

struct SavedPhotoRating {
    std::uint8_t stars = 0;
    std::int8_t pick_flag = 0;  // 1 picked, -1 rejected, 0 neither
    std::string color_label;
    std::uint8_t quick_bin = 0;
    std::string rating_source;  // "manual", "auto" or empty
    std::int64_t updated_ms = 0;

    bool operator==(const SavedPhotoRating&) const = default;
};

// Photo id (the path relative to the folder) to its rating.
using FolderCullState = std::map<std::string, SavedPhotoRating>;

// Reads one stored rating record: `stars`, `pick_flag`, `color_label` and `quick_bin`
// required, `rating_source` and `updated_ms` optional, integers whole and within their
// types; other members skipped. Returns the fault, or none.
std::optional<std::string> read_saved_photo_rating(const nlohmann::json& record,
                                                   SavedPhotoRating& out);

// "Red", "Yellow", "Green", "Blue", "Purple" or "None" for those words in any ASCII case
// with white space around them; the empty text for anything else.
std::string normalize_color_label(std::string_view text);

// `.tavo_cache/cull_state.json` inside the folder, the folder taken as given.
std::filesystem::path local_cull_state_path(const std::filesystem::path& folder);
// `cull_<folder key>.json` in the home folder's `cull_states` folder, which is created
// (errors ignored).
std::filesystem::path global_cull_state_path(const FolderPath& folder);
std::filesystem::path global_cull_state_path(std::string_view folder);

// Reads the newer of the folder's file and the app-level copy (the folder's file on equal
// times). Missing: the empty map. Damaged: the damaged-file message, the chosen file moved
// aside first when `rename` is set. Labels come back normalised, and records without a
// time take the file's modification time. The text form takes the folder's own file from
// the text as given and the app-level copy from its folder path.
base::Result<FolderCullState> load_folder_cull_state(const FolderPath& folder, bool rename);
base::Result<FolderCullState> load_folder_cull_state(std::string_view folder, bool rename);

// `load_folder_cull_state` without renaming, for the photo list: a failure is written to
// the standard error stream as "[tavo] {}" and reads as the empty map.
FolderCullState try_load_folder_cull_state(const FolderPath& folder);
FolderCullState try_load_folder_cull_state(std::string_view folder);

// Puts `rating` under `key` unless the state already holds a rating for that key that is
// as new or newer (`updated_ms`), so of two equally old ratings the stored one stays.
void insert_rating_if_newer(FolderCullState& state, std::string key,
                            const SavedPhotoRating& rating);

// The state as the files hold it: an object of records, two-space indentation.
base::Result<std::string> serialize_folder_cull_state(const FolderCullState& state);

// Writes the folder's file; on success the app-level copy is deleted, on failure the
// app-level copy is written instead. Both failing gives "{E1}; {E2}". A save that
// succeeds raises `last_cull_state_write_ms` to the later of the wall clock and the
// rating clock. Callers hold the folder's `folder_cull_state_locks` entry across their
// load, change and save. The text form names the files as `load_folder_cull_state` does.
base::Result<void> save_folder_cull_state(const FolderPath& folder, const FolderCullState& state);
base::Result<void> save_folder_cull_state(std::string_view folder, const FolderCullState& state);

}  // namespace tavo::desktop
