#include "desktop/ratings/folder_history_restore.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "desktop/core/folder_locks.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/rating_clock.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/folders/folder_photos.hpp"
#include "desktop/ratings/folder_history.hpp"
#include "desktop/ratings/rating_command.hpp"
#include "desktop/ratings/xmp_commands.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kSafetyKind = "pre_restore";
// A folder's recipes: a few per photo, far below this.
constexpr std::size_t kMaxRecipesBytes = 64u << 20;

// Whether the restore changed what the photo's sidecar holds, its stars or its label.
bool restore_changed_sidecar_values(const FolderCullState& before, const FolderCullState& after,
                                    const std::string& key) {
    const auto values = [&key](const FolderCullState& state) {
        const auto it = state.find(key);
        if (it == state.end()) return std::pair<unsigned, std::string>(0, "None");
        std::string label = normalize_color_label(it->second.color_label);
        return std::pair<unsigned, std::string>(std::min<unsigned>(it->second.stars, 5),
                                                label.empty() ? "None" : std::move(label));
    };
    return values(before) != values(after);
}

std::int8_t restore_sign_of(std::int8_t v) { return static_cast<std::int8_t>((v > 0) - (v < 0)); }

// The snapshot as stored, read under the folder's history lock.
base::Result<HistorySnapshotPayload> read_snapshot(const FolderPath& folder, std::string_view id) {
    const auto held = lock_history_folder(folder);
    const fs::path file = resolve_history_folder(folder) / fmt::format("{}.json", id);
    auto text = read_state_file_text(file, false);
    if (!text.ok() || !*text)
        return base::Error(std::string(
            ui_text("The chosen snapshot was not found", "Không tìm thấy mốc lịch sử đã chọn")));
    auto payload = parse_history_snapshot_payload(**text);
    if (!payload.ok())
        return base::Error(ui_format("The snapshot's data is damaged: {}",
                                     "Dữ liệu mốc lịch sử bị lỗi: {}", payload.error().message()));
    return payload;
}

// The snapshot's ratings as they are stored again: one stamp for all of them, values
// brought into their ranges.
FolderCullState restored_state(const FolderCullState& saved) {
    const std::int64_t stamp = next_rating_stamp();
    FolderCullState state;
    for (const auto& [id, r] : saved) {
        SavedPhotoRating out;
        out.stars = std::min<std::uint8_t>(r.stars, 5);
        out.pick_flag = restore_sign_of(r.pick_flag);
        out.color_label = normalize_color_label(r.color_label);
        out.quick_bin = r.quick_bin;
        out.rating_source =
            trim_unicode_white_space(r.rating_source).empty() ? "manual" : r.rating_source;
        out.updated_ms = stamp;
        state.emplace_hint(state.end(), id, std::move(out));
    }
    return state;
}

// Writes the entries of photos in subfolders into those subfolders' own states too, where
// a later load of the subfolder alone finds them. Only subfolders that really lie inside
// the folder: the ids come from a file that may have been written on another machine.
void mirror_into_subfolders(const FolderPath& folder, const FolderCullState& state) {
    std::map<std::string, std::vector<std::pair<std::string, const SavedPhotoRating*>>> groups;
    for (const auto& [id, r] : state) {
        const std::size_t slash = id.rfind('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 >= id.size()) continue;
        groups[id.substr(0, slash)].emplace_back(id.substr(slash + 1), &r);
    }
    for (const auto& [part, entries] : groups) {
        const auto subfolder = subfolder_inside(folder, part);
        if (!subfolder) continue;
        std::lock_guard lock(folder_cull_state_locks().lock_for(*subfolder));
        auto loaded = load_folder_cull_state(*subfolder, true);
        if (!loaded.ok()) continue;
        for (const auto& [name, r] : entries) loaded->insert_or_assign(name, *r);
        (void)save_folder_cull_state(*subfolder, *loaded);
    }
}

// The ratings the rest of this run holds for the folder, replaced by the restored ones.
void refresh_rating_caches(AppSharedState& shared, const FolderPath& folder,
                           const FolderCullState& restored) {
    const std::string& key = folder.text();
    (void)shared.pending_ratings.with([&](PendingRatingMap& pending) {
        auto it = pending.lower_bound({key, std::string()});
        while (it != pending.end() && it->first.first == key) it = pending.erase(it);
        for (const auto& [id, r] : restored) pending.insert_or_assign({key, id}, r);
    });
    (void)shared.photo_list_cache.with([&](PhotoListMap& cache) {
        const auto listed = cache.find(key);
        if (listed == cache.end()) return;
        for (PhotoItemMetadata& photo : listed->second) {
            const auto found = restored.find(photo.photo_key());
            if (found == restored.end()) {
                photo.stars = 0;
                photo.pick_flag = 0;
                photo.color_label = "None";
                photo.quick_bin = 0;
                photo.rating_source.clear();
                continue;
            }
            const SavedPhotoRating& r = found->second;
            photo.stars = std::min<std::uint8_t>(r.stars, 5);
            photo.pick_flag = restore_sign_of(r.pick_flag);
            photo.color_label = normalize_color_label(r.color_label);
            photo.quick_bin = r.quick_bin;
            photo.rating_source = r.rating_source;
        }
    });
}

}  // namespace

ordered_json to_json(const HistoryRestoreResult& result) {
    ordered_json j;
    j["safety_snapshot_id"] =
        result.safety_snapshot_id ? ordered_json(*result.safety_snapshot_id) : ordered_json();
    j["restored_ratings"] = result.restored_ratings;
    j["restored_recipes"] = result.restored_recipes;
    j["xmp_written"] = result.xmp_written;
    j["xmp_failed"] = result.xmp_failed;
    if (result.ratings) {
        ordered_json ratings = ordered_json::object();
        // The ids are unique already: appended directly rather than looked up one by one.
        auto& members = ratings.get_ref<ordered_json::object_t&>();
        members.reserve(result.ratings->size());
        for (const auto& [id, r] : *result.ratings) {
            ordered_json record;
            record["stars"] = r.stars;
            record["pick_flag"] = r.pick_flag;
            record["color_label"] = r.color_label;
            record["quick_bin"] = r.quick_bin;
            record["rating_source"] = r.rating_source;
            record["updated_ms"] = r.updated_ms;
            members.emplace_back(id, std::move(record));
        }
        j["ratings"] = std::move(ratings);
    } else {
        j["ratings"] = nullptr;
    }
    // The recipes as the snapshot file held them; a text that is no JSON answers none.
    ordered_json recipes;
    if (result.recipes) {
        if (auto read = base::json::read_ordered(*result.recipes, {kMaxRecipesBytes}); read.ok())
            recipes = std::move(read).value();
    }
    j["recipes"] = std::move(recipes);
    return j;
}

base::Result<HistoryRestoreResult> restore_history_snapshot(AppSharedState& state,
                                                            const HistoryRestoreRequest& request) {
    if (!is_valid_snapshot_id(request.snapshot_id))
        return base::Error(
            std::string(ui_text("The snapshot id is not valid", "Mã mốc lịch sử không hợp lệ")));
    const FolderPath& folder = request.folder;
    TAVO_TRY(const HistorySnapshotPayload snapshot, read_snapshot(folder, request.snapshot_id));

    HistoryRestoreResult result;
    TAVO_TRY(const auto safety,
             create_history_snapshot(folder, kSafetyKind,
                                     ui_text("Before restore", "Trước khi khôi phục")));
    if (safety) result.safety_snapshot_id = safety->id;
    result.restored_ratings = request.restore_ratings;
    if (request.restore_recipes && snapshot.recipes) {
        result.restored_recipes = true;
        result.recipes = snapshot.recipes;
    }
    if (!request.restore_ratings) return result;

    const FolderCullState restored = restored_state(snapshot.ratings);
    const FolderCullState before = try_load_folder_cull_state(folder);
    {
        std::lock_guard lock(folder_cull_state_locks().lock_for(folder));
        TAVO_TRY_VOID(save_folder_cull_state(folder, restored));
    }
    mirror_into_subfolders(folder, restored);

    FolderCullState stored = try_load_folder_cull_state(folder);
    refresh_rating_caches(state, folder, stored);

    if (request.sync_ratings_to_xmp) {
        auto photos = validate_photo_folder(state, folder.text());
        if (!photos.ok()) return std::move(photos).error();
        // Only sidecars whose stars or label differ: a pick flag alone writes none.
        XmpRestoreSummary written =
            reapply_ratings_to_xmp(*photos, stored, true, std::nullopt, request.on_xmp_progress);
        // Every sidecar the restore brought to its rating: those this pass wrote, and those
        // whose rating the restore changed that another writer had rewritten already.
        result.xmp_written = written.written;
        for (const auto& key : written.already_matching)
            if (restore_changed_sidecar_values(before, stored, key)) ++result.xmp_written;
        result.xmp_failed = std::move(written.failed);
    }
    result.ratings = std::move(stored);
    return result;
}

}  // namespace tavo::desktop
