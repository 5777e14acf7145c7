/*
 * Turns a folder path into a photo list and a wanted text into one photo of it. Both list builders
 * share the same stages: normalise the path into a key, grant it, note the time, scan, record
 * where embedded previews lie, then bring in ratings saved since that time. One of them looks in
 * the shared list cache first and the other goes straight to the disk. Batch lookups go through
 * the cached route, and the caches and grants they touch live in the `AppSharedState` passed in.
 */
#include "desktop/folders/folder_photos.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "desktop/core/path_policy.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/folders/folder_scan.hpp"
#include "desktop/folders/photo_list_completion.hpp"

namespace tavo::desktop {

namespace {

// Wall-clock milliseconds since the epoch; a clock set before 1970 gives 0 rather than a negative
// time.
std::int64_t now_ms() {
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
    return ms < 0 ? 0 : ms;
}

std::string not_found(std::string_view wanted) {
    return ui_format("Photo {} not found in the open folder",
                     "Không tìm thấy ảnh {} trong thư mục đang mở", wanted);
}
std::string ambiguous(std::string_view wanted) {
    return ui_format("The photo name {} is in several subfolders: give its full id",
                     "Tên ảnh {} trùng ở nhiều thư mục con, cần mã ảnh đầy đủ", wanted);
}

}  // namespace

// Not interchangeable with `preview_index_key`, which lower-cases ASCII only: "É.JPG" becomes
// "é.jpg" here but "É.jpg" there.
std::string photo_match_key(std::string_view text) {
    return unicode_lowercase(to_nfc_string(text));
}

namespace {

std::optional<std::vector<PhotoItemMetadata>> cached_list(AppSharedState& state,
                                                          const std::string& key) {
    // Two optionals are nested here: the outer one is empty when the cache could not be used, the
    // inner one when it has no such folder. Both come back as none, so a broken cache looks like a
    // miss and the caller scans.
    auto cached = state.photo_list_cache.with(
        [&key](PhotoListMap& map) -> std::optional<std::vector<PhotoItemMetadata>> {
            const auto it = map.find(key);
            if (it == map.end()) return std::nullopt;
            return clone_photo_list(it->second);
        });
    if (!cached) return std::nullopt;
    return std::move(*cached);
}

}  // namespace

base::Result<std::vector<PhotoItemMetadata>> validate_photo_folder(AppSharedState& state,
                                                                   std::string_view folder) {
    const std::string key = normalize_folder_path(folder);
    if (key.empty())
        return base::Error(
            std::string(ui_text("The folder path is empty", "Đường dẫn thư mục trống")));
    if (auto cached = cached_list(state, key)) return std::move(*cached);
    if (!state.granted_folders.policy().is_allowed_folder_path(key)) {
        return base::Error(
            std::string(ui_text("The photo folder is not valid or not allowed",
                                "Thư mục ảnh không hợp lệ hoặc không được cấp quyền")));
    }
    grant_folder_access(state.granted_folders, key);
    // Taken before the scan, so that a rating saved while the files are being probed still counts
    // as newer than the list.
    const std::int64_t start = now_ms();
    // With sidecars off, stars and labels come from the stored ratings alone, and no owed sidecar
    // is written on this route.
    auto scanned = run_folder_analysis(key, false);
    if (!scanned.ok()) return std::move(scanned).error();
    std::vector<PhotoItemMetadata> photos = std::move(scanned).value();
    // Adds to the index without a reset, so locations of other folders stay until the index would
    // pass its size limit.
    record_preview_locations(state.embedded_preview_index, photos, false);

    // Changes `photos` in place. Stored ratings are caught up first and the pending ones applied
    // after them, with the flag for saves in progress read in between.
    const auto complete = [&] {
        catch_up_stored_ratings(key, photos, start);
        const bool saving = state.rating_saves_in_progress.load(std::memory_order_acquire) != 0;
        apply_pending_ratings(state.pending_ratings, key, photos, start, saving);
    };
    auto stored = state.photo_list_cache.with([&](PhotoListMap& map) {
        // Two builds of one folder at once: the first stored wins, so every caller sees
        // one list.
        if (const auto it = map.find(key); it != map.end()) return clone_photo_list(it->second);
        // Completed in the same cache access that stores the list, and only when no other build
        // got there first; otherwise this scan's result is dropped.
        complete();
        store_photo_list(map, key, photos);
        return clone_photo_list(photos);
    });
    if (stored) return std::move(*stored);
    complete();  // a broken cache: the list is completed but not kept
    return photos;
}

base::Result<std::string> grant_listed_folder(AppSharedState& state, std::string_view folder) {
    std::string key = normalize_folder_path(folder);
    if (key.empty())
        return base::Error(
            std::string(ui_text("The folder path is empty", "Đường dẫn thư mục trống")));
    // Relies on the empty check above, since `front()` on an empty string is undefined.
    if (key.front() != '/')
        return base::Error(
            std::string(ui_text("The photo folder is not valid or not allowed",
                                "Thư mục ảnh không hợp lệ hoặc không được cấp quyền")));
    grant_folder_access(state.granted_folders, key);
    return key;
}

base::Result<std::vector<PhotoItemMetadata>> scan_folder_fast(
    AppSharedState& state, std::string_view folder, bool read_sidecars,
    std::optional<std::size_t> first_files, bool yielding, std::vector<RatingNotHeld>* not_held) {
    TAVO_TRY(const std::string key, grant_listed_folder(state, folder));
    const std::int64_t start = now_ms();
    // Tests whether a limit was given, not its value: a limit of 0 still takes this branch and
    // gives an empty page.
    if (first_files) {
        auto page = run_folder_analysis(key, read_sidecars, *first_files, yielding, not_held);
        if (!page.ok()) return std::move(page).error();
        carry_over_folder_analysis(*page, key);
        // Added to the index, not in place of it: the whole list resets it.
        record_preview_locations(state.embedded_preview_index, *page, false);
        return complete_photo_list_page(state, key, std::move(page).value(), start);
    }
    // The largest `size_t` as the limit means the file list is never cut short.
    auto scanned = run_folder_analysis(key, read_sidecars, std::numeric_limits<std::size_t>::max(),
                                       yielding, not_held);
    if (!scanned.ok()) return std::move(scanned).error();
    // The scores of an analysis an earlier run of the application did (its list in memory
    // is gone): the next day's list has them before any analysis runs again.
    carry_over_folder_analysis(*scanned, key);
    // The reset clears earlier locations even when this list has no previews at all. It has to run
    // before the list is moved into the cache call below.
    record_preview_locations(state.embedded_preview_index, *scanned, true);
    return cache_loaded_photo_list(state, key, std::move(scanned).value(), start, true);
}

base::Result<std::size_t> find_photo_by_name(const std::vector<PhotoItemMetadata>& photos,
                                             std::string_view wanted) {
    // The exact pass comes first because a case-sensitive disk can hold both IMG_1.jpg and
    // img_1.jpg, which share one match key.
    for (std::size_t i = 0; i < photos.size(); ++i) {
        if (photos[i].id == wanted) return i;
    }
    const std::string key = photo_match_key(wanted);
    for (std::size_t i = 0; i < photos.size(); ++i) {
        if (photo_match_key(photos[i].id) == key) return i;
    }
    for (std::size_t i = 0; i < photos.size(); ++i) {
        if (photo_match_key(photos[i].file_path) == key) return i;
    }
    // Unlike the passes above, this one cannot stop at its first hit. With IMG_1.jpg at positions
    // 0 and 4, "img_1.jpg" sets `match` to 0 and then fails as ambiguous at 4, provided no id or
    // path matched earlier.
    std::optional<std::size_t> match;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        if (photo_match_key(photos[i].file_name) != key) continue;
        if (match) return base::Error(ambiguous(wanted));
        match = i;
    }
    if (!match) return base::Error(not_found(wanted));
    return *match;
}

base::Result<std::vector<std::pair<std::string, PhotoLookup>>> resolve_photo_in_folder(
    AppSharedState& state, std::string_view folder, const std::vector<std::string>& wanted) {
    auto listed = validate_photo_folder(state, folder);
    if (!listed.ok()) return std::move(listed).error();
    const std::vector<PhotoItemMetadata>& photos = *listed;
    // The keys are computed once per photo, so each wanted text costs a few hash lookups instead
    // of passes over the whole list.
    std::unordered_map<std::string, std::size_t> by_id;
    std::unordered_map<std::string, std::size_t> by_path;
    // The first position holding the name, and whether that name is still unique.
    std::unordered_map<std::string, std::pair<std::size_t, bool>> by_name;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        // `try_emplace` leaves an existing entry alone, so the first photo in list order keeps a
        // repeated key.
        by_id.try_emplace(photo_match_key(photos[i].id), i);
        by_path.try_emplace(photo_match_key(photos[i].file_path), i);
        auto [it, inserted] = by_name.try_emplace(photo_match_key(photos[i].file_name), i, true);
        // Once false it stays false: a name at positions 0, 4 and 9 ends as 0 and false.
        if (!inserted) it->second.second = false;
    }
    std::vector<std::pair<std::string, PhotoLookup>> answers;
    answers.reserve(wanted.size());
    for (const std::string& w : wanted) {
        const std::string k = photo_match_key(w);
        // Id, then path, then name, so a name shared by several photos is ambiguous only if the
        // text is no photo's id or path. A text asked for twice is answered twice.
        if (const auto it = by_id.find(k); it != by_id.end()) {
            answers.emplace_back(w, photos[it->second]);
        } else if (const auto pit = by_path.find(k); pit != by_path.end()) {
            answers.emplace_back(w, photos[pit->second]);
        } else if (const auto nit = by_name.find(k); nit != by_name.end()) {
            if (nit->second.second) {
                answers.emplace_back(w, photos[nit->second.first]);
            } else {
                answers.emplace_back(w, ambiguous(w));
            }
        } else {
            answers.emplace_back(w, not_found(w));
        }
    }
    return answers;
}

// The key is used as given, so a raw path can miss. Photos recorded with a zero offset or length
// are not in the index and give none, as does an index that could not be used.
std::optional<std::pair<std::uint64_t, std::uint64_t>> lookup_embedded_preview(
    EmbeddedPreviewIndex& index, std::string_view key) {
    auto found =
        index.with([key](auto& map) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
            const auto it = map.find(std::string(key));
            if (it == map.end()) return std::nullopt;
            return it->second;
        });
    if (!found) return std::nullopt;
    return *found;
}

}  // namespace tavo::desktop
