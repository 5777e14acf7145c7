#pragma once
// The open folder's photo list, scanned once per run and then served from memory, and the
// lookups that find single photos in it by id, full path or bare file name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "desktop/folders/folder_scan.hpp"
#include "desktop/photos/photo_item.hpp"
#include "desktop/session/shared_state.hpp"

namespace tavo::desktop {

// The form two photo names are compared in: form C, then full Unicode lower-casing.
std::string photo_match_key(std::string_view text);

// The key of a folder whose photos are to be listed (normalised), granted to this run.
// Fails with "Đường dẫn thư mục trống" for an empty path, and with "Thư mục ảnh không hợp lệ
// hoặc không được cấp quyền" for a relative one, which would be taken from wherever the
// application was started.
base::Result<std::string> grant_listed_folder(AppSharedState& state, std::string_view folder);

// Checks and grants a folder and returns a copy of its photo list: the cached one when
// the cache holds the folder (by folder key), else a quick scan without sidecars, brought
// up to date with the ratings stored and saved since it began and then cached (unless a
// list of the folder was cached meanwhile, which is returned instead). Fails with
// "Đường dẫn thư mục trống", "Thư mục ảnh không hợp lệ hoặc không được cấp quyền" or the
// scan's message.
base::Result<std::vector<PhotoItemMetadata>> validate_photo_folder(AppSharedState& state,
                                                                   std::string_view folder);

// The quick scan the user asks for: grants the folder, scans it (with the sidecars' stars
// and labels over the stored ratings when `read_sidecars`; a sidecar that says what the
// stored rating holds keeps the stored rating's source), keeps the analysis an earlier list
// of the folder had (in memory, else as the vision tool kept it in the folder), lays the
// ratings saved meanwhile over it and caches it. Fails with "Đường dẫn thư mục trống",
// "Thư mục ảnh không hợp lệ hoặc không được cấp quyền" for a relative folder, or the
// scan's message. With `first_files`, only the start of the
// list is built (see `run_folder_analysis`) and completed the same way, but not cached:
// what a window shows at once while it asks for the whole list. With `yielding`, the scan's
// probe threads run below the application's priority (see `run_folder_analysis`).
// With `not_held`, as `run_folder_analysis` says.
base::Result<std::vector<PhotoItemMetadata>> scan_folder_fast(
    AppSharedState& state, std::string_view folder, bool read_sidecars,
    std::optional<std::size_t> first_files = std::nullopt, bool yielding = false,
    std::vector<RatingNotHeld>* not_held = nullptr);

// The position of one photo: by exact id, then by id, full path and file name compared by
// match key. A file name held by several photos fails with "Tên ảnh {} trùng ở nhiều thư
// mục con, cần mã ảnh đầy đủ", no match with "Không tìm thấy ảnh {} trong thư mục đang mở".
base::Result<std::size_t> find_photo_by_name(const std::vector<PhotoItemMetadata>& photos,
                                             std::string_view wanted);

// One answer of a batch lookup: a copy of the photo, or why it was not found.
using PhotoLookup = std::variant<PhotoItemMetadata, std::string>;

// Resolves each wanted text against the folder's list, in order; one name that does not
// resolve never fails the others. Fails only when the folder does.
base::Result<std::vector<std::pair<std::string, PhotoLookup>>> resolve_photo_in_folder(
    AppSharedState& state, std::string_view folder, const std::vector<std::string>& wanted);

// Where a photo keeps its embedded JPEG; the key as `preview_index_key` builds it.
std::optional<std::pair<std::uint64_t, std::uint64_t>> lookup_embedded_preview(
    EmbeddedPreviewIndex& index, std::string_view key);

}  // namespace tavo::desktop
