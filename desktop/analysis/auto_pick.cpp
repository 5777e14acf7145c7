/*
 * Rates a folder's photos automatically by ranking the measured ones and spreading stars and pick
 * flags down the ranking. The list comes from the shared cache or from a new analysis, and is
 * rated as a private copy. It is then merged with pending and stored ratings, saved to the folder
 * and put back in the cache, in that order. Manual ratings take precedence throughout: the ranking
 * skips them, and stored ones replace automatic results before the save.
 */
#include "desktop/analysis/auto_pick.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>
#include <utility>

#include "desktop/analysis/folder_analysis.hpp"
#include "desktop/core/folder_locks.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/rating_clock.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/folders/photo_list_completion.hpp"
#include "desktop/folders/stored_ratings.hpp"
#include "desktop/photos/bursts.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

constexpr float kLenient = 1.15f;
constexpr float kStrict = 0.85f;
constexpr float kMinimumPct = 5.0f;
constexpr float kMaximumPct = 100.0f;

bool is_manual(const PhotoItemMetadata& p) { return p.rating_source == "manual"; }
// Both values must be above zero. A photo that fails this is left out of the median and the
// ranking, and keeps the rating it came with.
bool is_measured(const PhotoItemMetadata& p) {
    return p.green_sharpness > 0 && p.overall_cull_score > 0;
}

std::int8_t pick_sign_of(std::int8_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

std::string label_or_none(const std::string& label) { return label.empty() ? "None" : label; }

// The stored entry a photo's rating becomes, stamped `stamp`.
SavedPhotoRating entry_of(const PhotoItemMetadata& p, std::int64_t stamp) {
    // Stars are capped at 5 and the pick flag is cut to its sign, whatever the photo held.
    return SavedPhotoRating{std::min<std::uint8_t>(p.stars, 5),
                            pick_sign_of(p.pick_flag),
                            normalize_color_label(p.color_label),
                            p.quick_bin,
                            p.rating_source,
                            stamp};
}

// Leaves updated_ms out, because the answer decides whether the old stamp may stay. An empty label
// and "None" count as equal.
bool same_decision(const SavedPhotoRating& a, const SavedPhotoRating& b) {
    return a.stars == b.stars && a.pick_flag == b.pick_flag &&
           label_or_none(a.color_label) == label_or_none(b.color_label) &&
           a.quick_bin == b.quick_bin && a.rating_source == b.rating_source;
}

bool is_unrated(const SavedPhotoRating& r) {
    return r.stars == 0 && r.pick_flag == 0 && label_or_none(r.color_label) == "None" &&
           r.rating_source.empty();
}

// Scores 40, 60, 70 and 90 give 65, the mean of the middle two; with no measured photo the result
// is 0.
float median_score(const std::vector<PhotoItemMetadata>& photos) {
    std::vector<float> scores;
    for (const auto& p : photos)
        if (is_measured(p)) scores.push_back(p.overall_cull_score);
    if (scores.empty()) return 0;
    std::sort(scores.begin(), scores.end());
    const std::size_t n = scores.size();
    if (n % 2 == 1) return scores[n / 2];
    return (scores[n / 2 - 1] + scores[n / 2]) / 2.0f;
}

}  // namespace

// Case is ignored, and any word other than the two known ones gives the neutral factor 1.
float pick_strictness_factor(std::string_view strictness) {
    const std::string lower = ascii_lowercase(strictness);
    if (lower == "lenient") return kLenient;
    if (lower == "strict") return kStrict;
    return 1.0f;
}

// Turns a percentage into a number of photos. With 200 eligible at 10 percent, the neutral factor
// keeps 20 and the strict one 17. The result is at least 1, and a lenient 100 percent is capped at
// the eligible count.
std::size_t pick_keep_count(float target_pct, float factor, std::size_t eligible) {
    // A NaN target counts as the smallest share.
    const float pct =
        std::isnan(target_pct) ? kMinimumPct : std::clamp(target_pct, kMinimumPct, kMaximumPct);
    const float share = pct / 100.0f;
    const float wanted = std::round(factor * (share * static_cast<float>(eligible)));
    // NaN and negative values are caught before the cast, which is undefined for them.
    const std::size_t k = std::isnan(wanted) || wanted <= 0 ? 0 : static_cast<std::size_t>(wanted);
    if (k == 0) return 1;
    return std::min(k, eligible);
}

base::Result<void> pick_photos(std::vector<PhotoItemMetadata>& photos, float target_pct,
                               std::string_view strictness) {
    // Fails before any photo is changed, so the caller's list stays as it was.
    if (std::none_of(photos.begin(), photos.end(), is_measured))
        return base::Error(std::string(ui_text(
            "No photo has its sharpness or eyes measured yet, so none can be picked automatically",
            "Chưa đo được độ nét/mắt cho ảnh nào, không thể tự chọn")));
    const float factor = pick_strictness_factor(strictness);
    // Manually rated photos count towards the total even when unmeasured, since the user's own
    // picks use up part of the same share.
    const std::size_t eligible = static_cast<std::size_t>(
        std::count_if(photos.begin(), photos.end(),
                      [](const PhotoItemMetadata& p) { return is_manual(p) || is_measured(p); }));
    const std::size_t keep = pick_keep_count(target_pct, factor, eligible);
    // Has to come before the ranking, which reads is_burst_hero.
    pick_burst_heroes(photos);
    const float median = median_score(photos);
    const std::size_t manual_picks = static_cast<std::size_t>(
        std::count_if(photos.begin(), photos.end(),
                      [](const PhotoItemMetadata& p) { return is_manual(p) && p.pick_flag == 1; }));
    // With 10 to keep and 4 picked by hand, 6 are left to pick. The comparison also keeps the
    // unsigned subtraction from wrapping when the user has picked more than the share.
    const std::size_t picks = manual_picks >= keep ? 0 : keep - manual_picks;

    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < photos.size(); ++i)
        if (is_measured(photos[i]) && !is_manual(photos[i])) candidates.push_back(i);
    const auto strong_hero = [&](const PhotoItemMetadata& p) {
        return p.is_burst_hero && p.overall_cull_score >= median;
    };
    // Sorts indices, so the photos keep their places in the list. Burst heroes at or above the
    // median lead, then open eyes go before blinks, then higher scores; full ties stay in list
    // order.
    std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
        const PhotoItemMetadata& pa = photos[a];
        const PhotoItemMetadata& pb = photos[b];
        if (strong_hero(pa) != strong_hero(pb)) return strong_hero(pa);
        if (pa.is_blink != pb.is_blink) return !pa.is_blink;
        return pa.overall_cull_score > pb.overall_cull_score;
    });
    const std::size_t count = candidates.size();
    // With 20 candidates, none blinking, and 6 picks, top is 3 and extra is 13: ranks 0-2 get five
    // stars, 3-5 four, 6-12 three and the rest two. Since top is at least 1 even with no picks
    // left, the five-star branch also checks that manual picks are below the share.
    const std::size_t top = std::max<std::size_t>(picks / 2, 1);
    const std::size_t extra = picks + (count > picks ? (count - picks) / 2 : 0);
    for (std::size_t rank = 0; rank < count; ++rank) {
        PhotoItemMetadata& p = photos[candidates[rank]];
        // Tested first, so a blink is rejected whatever its rank.
        if (p.is_blink) {
            p.stars = 1;
            p.pick_flag = -1;
        } else if (manual_picks < keep && rank < top) {
            p.stars = 5;
            p.pick_flag = 1;
        } else if (rank < picks) {
            p.stars = 4;
            p.pick_flag = 1;
        } else if (rank < extra) {
            p.stars = 3;
            p.pick_flag = 0;
        } else {
            p.stars = 2;
            p.pick_flag = 0;
        }
        // Marks the rating as not manual, so a later run may replace it.
        p.rating_source = "auto";
    }
    return {};
}

base::Result<std::vector<PhotoItemMetadata>> spray_can_pick(AppSharedState& state,
                                                            std::string_view folder,
                                                            float target_pct,
                                                            std::string_view strictness,
                                                            const std::optional<fs::path>& tool) {
    const std::string key(folder);
    auto cached = state.photo_list_cache.with(
        [&](PhotoListMap& cache) -> std::optional<std::vector<PhotoItemMetadata>> {
            const auto it = cache.find(key);
            if (it == cache.end()) return std::nullopt;
            return clone_photo_list(it->second);
        });
    std::vector<PhotoItemMetadata> photos;
    // Two layers: the outer is empty when the cache could not be reached, the inner when it has no
    // list for this folder. Either way the folder is analysed afresh.
    if (cached && *cached) {
        photos = std::move(**cached);
    } else {
        auto analysed = analyze_folder(folder, tool, std::nullopt, {}, false);
        if (!analysed.ok()) return std::move(analysed).error();
        photos = std::move(analysed).value();
    }
    if (auto picked = pick_photos(photos, target_pct, strictness); !picked.ok())
        return std::move(picked).error();

    // The pick ran on a copy outside the cache, so ratings may have changed meanwhile. They are
    // merged in here, before anything is saved.
    auto saved = state.photo_list_cache.with(
        [&](PhotoListMap& cache) -> base::Result<std::vector<PhotoItemMetadata>> {
            apply_pending_ratings(state.pending_ratings, key, photos, 0, true);
            if (trim_unicode_white_space(key).empty())
                return base::Error(
                    std::string(ui_text("The folder path is empty", "Đường dẫn thư mục trống")));
            // The ratings are written into the folder: only into one this run opened.
            if (!is_granted_folder(state.granted_folders, key))
                return base::Error(outside_granted_folders_text());
            const std::string folder_key = normalize_folder_path(key);
            {
                // Held from load to save, so that no other holder of this folder's lock can store
                // a rating in between and have it overwritten. It is taken inside the cache
                // access; code that needs both must keep that order.
                std::lock_guard lock(folder_cull_state_locks().lock_for(folder_key));
                TAVO_TRY(FolderCullState stored, load_folder_cull_state(key, true));
                for (auto& p : photos) {
                    const auto it = stored.find(p.photo_key());
                    if (it != stored.end() && it->second.rating_source == "manual")
                        copy_rating_to_photo(it->second, p);
                }
                // Starts from the stored state: photos the list does not hold (past the
                // walk's limits, or away for a moment) keep their ratings.
                const std::int64_t stamp = next_rating_stamp();
                FolderCullState next = stored;
                for (const auto& p : photos) {
                    SavedPhotoRating entry = entry_of(p, stamp);
                    const auto it = stored.find(p.photo_key());
                    if (it == stored.end()) {
                        // A photo with neither a stored entry nor a rating adds nothing to the
                        // saved state.
                        if (!is_unrated(entry)) next.insert_or_assign(p.photo_key(), entry);
                        continue;
                    }
                    // An unchanged decision keeps its old time, so repeating a pick with the same
                    // outcome does not make its ratings look newer.
                    if (same_decision(entry, it->second)) entry.updated_ms = it->second.updated_ms;
                    next.insert_or_assign(p.photo_key(), entry);
                }
                // Saved before the cache is replaced: if this fails, the function returns and the
                // cache does not show ratings the folder lacks.
                TAVO_TRY_VOID(save_folder_cull_state(key, next));
            }
            // The cache gets its own clone, as the list itself is moved out to the caller next.
            store_photo_list(cache, key, clone_photo_list(photos));
            return std::move(photos);
        });
    if (!saved)
        return base::Error(std::string(
            ui_text("Could not reach the photo list", "Không truy cập được danh sách ảnh")));
    return std::move(*saved);
}

}  // namespace tavo::desktop
