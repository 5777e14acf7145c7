#pragma once
// Walking a photo folder: which folders are skipped, how deep and how far a walk goes,
// the photo list of a folder with its stored ratings, and where each photo keeps its
// embedded preview.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/photos/photo_item.hpp"
#include "desktop/session/shared_state.hpp"

namespace tavo::desktop {

// A walk counts at most this many photos and goes at most this many levels below its
// folder.
inline constexpr std::size_t kWalkPhotoLimit = 25000;
inline constexpr int kWalkDepthLimit = 4;

// Folders no photo walk enters: build output, system and library folders, the culling
// screen's own output and trash folders, and photo-library packages.
bool is_skipped_dir_name(std::string_view name);

// Entries no photo walk lists or counts: hidden ones (a leading '.') and a folder's logo
// image, logo.png in any case.
bool is_passed_over_entry(std::string_view name);

// The photo files of a folder and its subfolders by the walk's rules, sorted by path
// text byte by byte; empty for a folder that cannot be read or is a whole drive.
std::vector<std::filesystem::path> list_photo_files(const std::filesystem::path& folder);

// Camera files of kinds the listing does not read (raw formats of cameras it has no
// decoder for), by the extension in lower case.
bool is_unread_camera_file_path(const std::filesystem::path& path);

// The files a folder listing leaves out because their kind is not read: how many, and
// their kinds as upper-case extensions, sorted and each named once.
struct LeftOutFiles {
    std::size_t count = 0;
    std::vector<std::string> kinds;
};

// The camera files of unread kinds below `folder` by the walk's rules (hidden entries and
// skipped folders left out as for photos); none for a folder that cannot be read or is a
// whole drive.
LeftOutFiles list_left_out_files(const std::filesystem::path& folder);

// Counts the photos of a folder and keeps the first three paths as samples.
void walk_photo_folder(const std::filesystem::path& folder, int depth, std::size_t& count,
                       std::vector<std::string>& samples);

// The subfolders (down to four levels, depth-first in listing order) that have a stored
// cull state, beside their photos or in the home folder.
void collect_rated_subfolders(const std::filesystem::path& folder, int depth,
                              std::vector<std::filesystem::path>& out);

// The ratings stored for a folder and its rated subfolders, keyed by the photo's path
// relative to the folder in form C. Of two ratings for one key the later `updated_ms`
// wins, the first loaded on a tie (`insert_rating_if_newer`).
std::map<std::string, SavedPhotoRating> collect_folder_ratings(std::string_view folder);

// A folder of more than this many photos is probed by worker threads.
inline constexpr std::size_t kQuickScanInlineLimit = 15;

// The probe threads for `files` photo files when the system reports `processors` online
// (0 or less: unknown, taken as 4): none up to the inline limit, else between 4 and 6, and
// never more than the files.
std::size_t quick_scan_workers(std::size_t files, long processors);

// The photo list of a folder without any image analysis: each photo file probed (a file
// that cannot be probed is left out), ids relative to the folder, bursts and their heroes,
// the stored ratings and, with `read_sidecars`, the stars and labels of the photos' XMP
// sidecars over them as manual ratings. Fails with "Thư mục không tồn tại: {}" or, for a
// whole drive, "Vui lòng chọn thư mục bộ ảnh cụ thể thay vì toàn bộ ổ đĩa".
// With `first_files`, only that many of the folder's photo files, the first in list order,
// are probed: the start of the list, built alike (its bursts and heroes among those files
// alone), for a window to show while the whole list is built.
// With `yielding`, the probe threads run below the application's priority (by
// `kYieldingScanNiceness`): a listing behind a first page that is already shown leaves the
// processor to the page's thumbnails.
// A photo whose owed rating neither its file nor its folder takes (a read-only JPEG in a
// read-only folder): the rating is kept in this application only, and stays owed.
struct RatingNotHeld {
    std::string id;
    std::string file_name;
    std::string reason;  // in the window's language, naming the file and why
};
// With `not_held`, the photos whose owed rating was written to neither are added there.
base::Result<std::vector<PhotoItemMetadata>> run_folder_analysis(
    std::string_view folder, bool read_sidecars,
    std::size_t first_files = std::numeric_limits<std::size_t>::max(), bool yielding = false,
    std::vector<RatingNotHeld>* not_held = nullptr);

inline constexpr int kYieldingScanNiceness = 5;

// The key of a photo path in the embedded-preview index: form C, A-Z lowered.
std::string preview_index_key(std::string_view path);

// The embedded-preview index holds at most this many photos.
inline constexpr std::size_t kPreviewIndexLimit = 50000;

// Stores the embedded-preview place of every photo that has one. The index is emptied
// first with `reset` (a folder load keeps the places of the folder loaded last), or when
// the new places would take it past its limit.
void record_preview_locations(EmbeddedPreviewIndex& index,
                              const std::vector<PhotoItemMetadata>& photos, bool reset);

}  // namespace tavo::desktop
