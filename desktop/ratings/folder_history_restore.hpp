#pragma once
// Putting a photo folder back into the state one of its history snapshots saved: a safety
// snapshot of the state being replaced first, then the folder's cull state (and those of
// its photo subfolders), the application's in-memory ratings and, when asked, the photos'
// XMP sidecars. The snapshot's recipes are handed back, never stored here.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "desktop/core/folder_path.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/session/shared_state.hpp"

namespace tavo::desktop {

struct HistoryRestoreRequest {
    FolderPath folder;
    std::string snapshot_id;
    bool restore_ratings = false;
    bool restore_recipes = false;
    bool sync_ratings_to_xmp = false;  // only together with `restore_ratings`
    // Hears (done, total) as the sidecars are brought in line, one photo at a time.
    std::function<void(std::size_t done, std::size_t total)> on_xmp_progress{};
};

struct HistoryRestoreResult {
    std::optional<std::string> safety_snapshot_id;
    bool restored_ratings = false;
    bool restored_recipes = false;
    std::size_t xmp_written = 0;
    std::vector<std::string> xmp_failed;
    std::optional<FolderCullState> ratings;  // the folder's state as read back
    std::optional<std::string> recipes;      // compact JSON text
};

// {safety_snapshot_id, restored_ratings, restored_recipes, xmp_written, xmp_failed,
// ratings, recipes} in that order.
nlohmann::ordered_json to_json(const HistoryRestoreResult& result);

// Restores the snapshot. Every restored entry takes one new rating stamp, stars capped at
// 5, the pick flag's sign, the normalised label and "manual" for a blank source; photos
// rated now but absent from the snapshot lose their ratings. An entry "sub/IMG.JPG" also
// goes into the cull state of the subfolder "sub" when that is a real folder inside this
// one. Fails with "Mã mốc lịch sử không hợp lệ", "Không tìm thấy mốc lịch sử đã chọn",
// "Dữ liệu mốc lịch sử bị lỗi: {}", the safety snapshot's or the save's message, or (after
// the ratings are restored) the photo list's message for the XMP step.
base::Result<HistoryRestoreResult> restore_history_snapshot(AppSharedState& state,
                                                            const HistoryRestoreRequest& request);

}  // namespace tavo::desktop
