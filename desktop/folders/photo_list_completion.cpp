/*
 * Brings a freshly built photo list up to date with what was rated or analysed while it was being
 * built. Stored ratings stamped since the build began go on first, then analysis results from the
 * previously cached list, and pending ratings last, so that a pending rating has the final word. A
 * full load then replaces the cached list and prunes the pending ratings; a page gets the same
 * completion but leaves cache and pending ratings as they were. Folder keys go through
 * `normalize_folder_path` throughout, and times are in milliseconds. Analysis can also be filled
 * in from a folder's own analysis file, a separate step that the two completion paths do not call.
 */
#include "desktop/folders/photo_list_completion.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "desktop/core/path_policy.hpp"
#include "desktop/core/rating_clock.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/folders/stored_ratings.hpp"

namespace tavo::desktop {

namespace {

// Either sign is enough: a photo with no faces counts once its green sharpness is above 0. A
// record with neither is treated as having nothing worth copying.
bool analysed(const PhotoItemMetadata& p) { return p.green_sharpness > 0 || !p.faces.empty(); }

// Ratings, ids and paths in `f` stay untouched. The burst group and hero flag are overwritten
// along with the scores, so the grouping of the earlier analysis replaces the one the new list
// came with.
void copy_photo_analysis(PhotoItemMetadata& f, const PhotoItemMetadata& p) {
    f.focus_sharpness = p.focus_sharpness;
    f.green_sharpness = p.green_sharpness;
    f.focus_score = p.focus_score;
    f.focus_issue = p.focus_issue;
    f.ear_min = p.ear_min;
    f.is_blink = p.is_blink;
    f.overall_cull_score = p.overall_cull_score;
    f.faces = p.faces;
    f.burst_group_id = p.burst_group_id;
    f.is_burst_hero = p.is_burst_hero;
    f.af_point_x = p.af_point_x;
    f.af_point_y = p.af_point_y;
}

}  // namespace

// Matches by photo id; of two previous photos with one id the later is used. The map holds views
// and pointers into `previous`, which must stay unchanged during the call. A previous photo
// without analysis is passed over, so it cannot blank out values in `fresh`.
void carry_over_photo_analysis(std::vector<PhotoItemMetadata>& fresh,
                               const std::vector<PhotoItemMetadata>& previous) {
    if (fresh.empty() || previous.empty()) return;
    std::unordered_map<std::string_view, const PhotoItemMetadata*> by_id;
    for (const auto& p : previous) by_id.insert_or_assign(p.id, &p);
    for (auto& f : fresh) {
        const auto it = by_id.find(f.id);
        if (it == by_id.end() || !analysed(*it->second)) continue;
        copy_photo_analysis(f, *it->second);
    }
}

std::filesystem::path folder_analysis_path(std::string_view folder) {
    return std::filesystem::path(std::string(folder)) / ".tavo_cache" / "vision_analysis.json";
}

// Fills only photos that have no analysis yet, matched by normalized file path rather than id. Any
// failure to read or parse the file leaves the list as it was.
void carry_over_folder_analysis(std::vector<PhotoItemMetadata>& photos, std::string_view folder) {
    // Far above any real shoot's records (a few kilobytes a photo): a bigger file is not
    // the tool's and is not read into memory.
    constexpr off_t kLargestAnalysis = off_t{512} << 20;
    // The file is not even looked at when the list is empty or every photo is already analysed.
    if (photos.empty() ||
        std::none_of(photos.begin(), photos.end(), [](const auto& p) { return !analysed(p); }))
        return;
    const std::filesystem::path file = folder_analysis_path(folder);
    struct stat st{};
    // `lstat` does not follow a symbolic link, so a link at this path is refused, as is a folder
    // or a pipe.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestAnalysis)
        return;
    auto text = read_state_file_text(file, false);
    if (!text.ok() || !*text) return;
    auto records = parse_photo_list(**text);
    if (!records.ok()) return;
    std::unordered_map<std::string, const PhotoItemMetadata*> by_path;
    for (const auto& r : *records)
        if (analysed(r)) by_path.insert_or_assign(normalize_folder_path(r.file_path), &r);
    if (by_path.empty()) return;
    for (auto& photo : photos) {
        if (analysed(photo)) continue;
        const auto it = by_path.find(normalize_folder_path(photo.file_path));
        if (it != by_path.end()) copy_photo_analysis(photo, *it->second);
    }
}

namespace fs = std::filesystem;

namespace {

// A list built faster than this, with no save since it began, may skip the catch-up...
constexpr std::int64_t kQuickBuildMs = 1500;
// ...when no cull-state file was written this long before it began, or since.
constexpr std::int64_t kStoredQuietMs = 2500;
// Pending ratings stamped up to this long before a load began are still laid over it.
constexpr std::int64_t kPendingSlackMs = 2000;

// A path that cannot be read gives 0, the oldest possible time, so it never wins a `max`.
// Nanoseconds are cut to whole milliseconds: 12 s and 345,678,901 ns give 12,345.
std::int64_t listing_modified_ms(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                            static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1000000);
    return ms < 0 ? 0 : ms;
}

// The newest cull-state time of the folder, its photos' folders and its related folders.
std::int64_t newest_cull_state_ms(const std::string& key,
                                  const std::vector<PhotoItemMetadata>& photos) {
    std::int64_t newest = cull_state_mtime_ms(key);
    std::set<std::string> seen{key};
    for (const auto& photo : photos) {
        std::string dir = normalize_folder_path(parent_folder_text(photo.file_path));
        // Photos outside the folder are ignored, and `seen` keeps a folder with thousands of
        // photos from being checked once per photo.
        if (!path_lies_under(dir, key) || !seen.insert(dir).second) continue;
        newest = std::max(newest, cull_state_mtime_ms(dir));
    }
    for (const std::string& related : related_ancestor_folders(key)) {
        if (seen.insert(related).second) newest = std::max(newest, cull_state_mtime_ms(related));
    }
    return newest;
}

}  // namespace

// 0 when neither copy exists.
std::int64_t cull_state_mtime_ms(std::string_view folder) {
    const std::int64_t local =
        listing_modified_ms(local_cull_state_path(fs::path(std::string(folder))));
    const std::int64_t app = listing_modified_ms(global_cull_state_path(folder));
    return std::max(local, app);
}

void catch_up_stored_ratings(std::string_view folder, std::vector<PhotoItemMetadata>& photos,
                             std::int64_t start_ms) {
    const std::string key = normalize_folder_path(folder);
    const std::int64_t now = wall_clock_ms();
    // A save of this run since the start, or a cull-state write of this run since then
    // (a file time may lag behind the clock), always forces the catch-up.
    const bool quiet_here =
        last_rating_stamp_ms() < start_ms && last_cull_state_write_ms() < start_ms;
    // For a start at 100,000 and now at 101,000, the build took 1,000 ms and qualifies. A newest
    // file time of 97,000 gives 99,500, below the start, and the catch-up is skipped; 98,000 gives
    // 100,500 and it runs. A start of 0 or less never skips.
    if (start_ms > 0 && now - start_ms < kQuickBuildMs && quiet_here) {
        if (newest_cull_state_ms(key, photos) + kStoredQuietMs < start_ms) return;
    }
    FolderCullState recent = gather_stored_ratings(key, photos);
    // Only ratings stamped at or after the start are laid over the list; one stamped exactly at
    // the start is kept.
    std::erase_if(recent,
                  [start_ms](const auto& entry) { return entry.second.updated_ms < start_ms; });
    if (!recent.empty()) apply_stored_ratings(photos, recent);
}

// Entries are keyed by normalized folder and photo key together. `minimum_ms` is inclusive, and
// `force` applies an entry whatever its stamp.
void apply_pending_ratings(PendingRatings& pending, std::string_view folder,
                           std::vector<PhotoItemMetadata>& photos, std::int64_t minimum_ms,
                           bool force) {
    const std::string key = normalize_folder_path(folder);
    (void)pending.with([&](PendingRatingMap& map) {
        if (map.empty()) return;
        for (auto& photo : photos) {
            const auto it = map.find({key, photo.photo_key()});
            if (it == map.end()) continue;
            if (force || it->second.updated_ms >= minimum_ms)
                copy_rating_to_photo(it->second, photo);
        }
    });
}

void store_photo_list(PhotoListMap& cache, std::string_view folder,
                      std::vector<PhotoItemMetadata> photos) {
    cache.insert_or_assign(normalize_folder_path(folder), std::move(photos));
}

// Does nothing while any save is in progress, so a rating still being saved is not dropped.
// Otherwise removes this folder's entries stamped strictly before `time_ms`; other folders keep
// theirs.
void prune_pending_ratings(PendingRatings& pending, const std::atomic<std::uint64_t>& saves,
                           std::string_view folder, std::int64_t time_ms) {
    if (saves.load(std::memory_order_acquire) != 0) return;
    const std::string key = normalize_folder_path(folder);
    (void)pending.with([&](PendingRatingMap& map) {
        std::erase_if(map, [&](const auto& entry) {
            return entry.first.first == key && entry.second.updated_ms < time_ms;
        });
    });
}

std::vector<PhotoItemMetadata> cache_loaded_photo_list(AppSharedState& state,
                                                       std::string_view folder,
                                                       std::vector<PhotoItemMetadata> photos,
                                                       std::int64_t start_ms,
                                                       bool carry_over_analysis) {
    const std::string key = normalize_folder_path(folder);
    const auto complete = [&](PhotoListMap* cache) {
        catch_up_stored_ratings(key, photos, start_ms);
        if (carry_over_analysis && cache != nullptr) {
            // The old list must be read here, before `store_photo_list` replaces it under the same
            // key.
            if (const auto it = cache->find(key); it != cache->end())
                carry_over_photo_analysis(photos, it->second);
        }
        const bool saving = state.rating_saves_in_progress.load(std::memory_order_acquire) != 0;
        // With a start at 10,000, a pending rating stamped 8,500 is past the 8,000 minimum and is
        // applied, then pruned below once the cached list holds it. One stamped 10,200 is applied
        // and stays pending. While a save runs, older ones are applied too.
        apply_pending_ratings(state.pending_ratings, key, photos, start_ms - kPendingSlackMs,
                              saving);
    };
    // Completing, storing and pruning happen within one `with` call, and the list is copied
    // because both the cache and the caller need it.
    auto stored = state.photo_list_cache.with([&](PhotoListMap& cache) {
        complete(&cache);
        store_photo_list(cache, key, photos);
        prune_pending_ratings(state.pending_ratings, state.rating_saves_in_progress, key, start_ms);
        return photos;
    });
    if (stored) return std::move(*stored);
    // Without the cache there is no earlier analysis to carry over, and nothing is stored or
    // pruned, but the ratings are still brought up to date.
    complete(nullptr);
    return photos;
}

// Nothing is stored, because a page in the cache would replace the folder's whole list, and
// nothing is pruned, so the pending ratings are still there for the full load.
std::vector<PhotoItemMetadata> complete_photo_list_page(AppSharedState& state,
                                                        std::string_view folder,
                                                        std::vector<PhotoItemMetadata> photos,
                                                        std::int64_t start_ms) {
    const std::string key = normalize_folder_path(folder);
    const auto complete = [&](const PhotoListMap* cache) {
        catch_up_stored_ratings(key, photos, start_ms);
        if (cache != nullptr) {
            if (const auto it = cache->find(key); it != cache->end())
                carry_over_photo_analysis(photos, it->second);
        }
        const bool saving = state.rating_saves_in_progress.load(std::memory_order_acquire) != 0;
        apply_pending_ratings(state.pending_ratings, key, photos, start_ms - kPendingSlackMs,
                              saving);
    };
    const bool done = state.photo_list_cache
                          .with([&](PhotoListMap& cache) {
                              complete(&cache);
                              // The `true` only marks that the completion ran; without it the list
                              // is completed below with no cache.
                              return true;
                          })
                          .value_or(false);
    if (!done) complete(nullptr);
    return photos;
}

}  // namespace tavo::desktop
