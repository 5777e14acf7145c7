#pragma once
// Walking a photo folder: which folders are skipped, how deep and how far a walk goes,
// the photo list of a folder with its stored ratings, and where each photo keeps its
// embedded preview.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "desktop/cull_state.hpp"
#include "desktop/photo_item.hpp"
#include "desktop/shared_state.hpp"

namespace tavo::desktop {

// A walk counts at most this many photos and goes at most this many levels below its
// folder.
inline constexpr std::size_t kWalkPhotoLimit = 25000;
inline constexpr int kWalkDepthLimit = 4;

// Folders no photo walk enters: build output, system and library folders, the culling
// screen's own output and trash folders, and photo-library packages.
bool is_skipped_dir_name(std::string_view name);

// Calls `on_photo(path, relative id)` for each photo below `folder` (its path relative to
// `folder`, "/" between components), in listing order with subfolders after the files of
// each folder, sorted by path. Hidden entries, "logo.png" in any case, skipped folders and
// folders holding a regular file `.tavo_export_output` (links followed) are left out.
// `count` is the running photo count; photos past the limit are not visited.
void walk_photo_tree(
    const std::filesystem::path& folder, int depth, std::size_t& count,
    const std::function<void(const std::filesystem::path&, std::string_view)>& on_photo);

// The photo files of a folder and its subfolders by the walk's rules, sorted by path
// text byte by byte; empty for a folder that cannot be read or is a whole drive.
std::vector<std::filesystem::path> list_photo_files(const std::filesystem::path& folder);

// Counts the photos of a folder and keeps the first three paths as samples.
void walk_photo_folder(const std::filesystem::path& folder, int depth, std::size_t& count,
                       std::vector<std::string>& samples);

// The subfolders (down to four levels, depth-first in listing order) that have a stored
// cull state, beside their photos or in the home folder.
void collect_rated_subfolders(const std::filesystem::path& folder, int depth,
                              std::vector<std::filesystem::path>& out);

// Empty, only slashes, or a top-level system or mount folder ("/home", "/media",
// "/Volumes"...), after trimming white space and trailing slashes.
bool is_root_like_path(std::string_view path);

// A folder that stands for a whole disk or a system area rather than one shoot: the file
// system root, the top-level system and mount folders, the home folder, or a link to one
// of them. A mounted card's own folder is not one.
bool is_whole_drive(std::string_view folder);

// The ratings stored for a folder and its rated subfolders, keyed by the photo's path
// relative to the folder in form C. Of two ratings for one key the later `updated_ms`
// wins, the first loaded on a tie (`insert_rating_if_newer`).
std::map<std::string, SavedPhotoRating> collect_folder_ratings(std::string_view folder);

// The photo list of a folder: each photo probed, its id the path relative to the folder.
// With `take_xmp`, stars and labels found in sidecars are taken over as manual ratings.
// Fails with "Thư mục không tồn tại: {}" or, for a whole drive, "Vui lòng chọn thư mục bộ
// ảnh cụ thể thay vì toàn bộ ổ đĩa".
base::Result<std::vector<PhotoItemMetadata>> run_folder_analysis(std::string_view folder,
                                                                 bool take_xmp);

// The key of a photo path in the embedded-preview index: form C, A-Z lowered.
std::string preview_index_key(std::string_view path);

// Stores the embedded-preview place of every photo that has one.
void record_preview_locations(EmbeddedPreviewIndex& index,
                              const std::vector<PhotoItemMetadata>& photos);

// Sets the five rating fields of each photo from the folder's stored ratings.
void merge_stored_ratings(std::string_view folder, std::vector<PhotoItemMetadata>& photos);

// Applies the ratings saved during this run that the stored files may not hold yet: each
// override saved at or after the scan start, or every one while saves are pending. With
// no save pending, the folder's overrides older than the scan start are dropped, since
// the stored state the scan read already holds them.
void apply_rating_overrides(RatingOverrides& overrides, std::string_view folder,
                            std::vector<PhotoItemMetadata>& photos, std::int64_t scan_start_ms,
                            bool saves_pending);

}  // namespace tavo::desktop
