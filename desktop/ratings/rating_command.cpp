#include "desktop/ratings/rating_command.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "desktop/core/folder_locks.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/rating_clock.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/cull/owed_sidecars.hpp"
#include "desktop/folders/folder_photos.hpp"
#include "desktop/folders/stored_ratings.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tavo_desktop::ratings";

std::atomic<RatingStoredGate> g_rating_stored_gate{nullptr};

// Counts a save as running from its start to its end, whatever way it ends.
class RunningSave {
  public:
    explicit RunningSave(std::atomic<std::uint64_t>& count) : m_count(count) {
        m_count.fetch_add(1, std::memory_order_acq_rel);
    }
    ~RunningSave() { m_count.fetch_sub(1, std::memory_order_acq_rel); }
    RunningSave(const RunningSave&) = delete;
    RunningSave& operator=(const RunningSave&) = delete;

  private:
    std::atomic<std::uint64_t>& m_count;
};

// The five decision fields of a cached record before the save changed them.
struct Decision {
    std::uint8_t stars = 0;
    std::int8_t pick_flag = 0;
    std::string color_label;
    std::uint8_t quick_bin = 0;
    std::string rating_source;
};

// What the in-memory step changed, so that a failed save can take it back.
struct Staged {
    std::int64_t stamp = 0;
    std::string key;
    std::optional<Decision> cached_before;
    bool pending_written = false;
    std::optional<SavedPhotoRating> pending_replaced;
};

std::int8_t sign_of(std::int8_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

std::int64_t saturating_next(std::int64_t v) {
    return v == std::numeric_limits<std::int64_t>::max() ? v : v + 1;
}

// Whether a stored record stamped later than the one being saved is a later decision (a
// save of this run, or made elsewhere at a time this clock has reached) rather than one
// stamped by a clock running ahead. Keeping the latter would drop this decision and every
// later one until this clock caught up.
bool is_later_decision(std::int64_t stored_ms) {
    return stored_ms <= std::max(wall_clock_ms(), last_rating_stamp_ms());
}

// A stamp above a stored one that ran ahead.
std::int64_t stamp_above(std::int64_t stored_ms) {
    return rating_clock().take(std::max(wall_clock_ms(), saturating_next(stored_ms)));
}

bool rating_is_directory(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The subfolder a photo key names, when it names one that exists inside the folder, and
// the file name under it.
std::optional<std::pair<FolderPath, std::string>> subfolder_of_key(const FolderPath& folder,
                                                                   const std::string& key) {
    const std::size_t slash = key.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= key.size()) return std::nullopt;
    auto joined = subfolder_inside(folder, std::string_view(key).substr(0, slash));
    if (!joined) return std::nullopt;
    return std::pair(std::move(*joined), key.substr(slash + 1));
}

// Takes back the in-memory change of one save, unless a later save of the photo owns the
// pending entry now.
void roll_back(AppSharedState& state, const PhotoRatingRequest& request, const Staged& staged) {
    (void)state.photo_list_cache.with([&](PhotoListMap& cache) {
        (void)state.pending_ratings.with([&](PendingRatingMap& pending) {
            const auto it = pending.find({request.folder.text(), staged.key});
            if (!staged.pending_written || it == pending.end() ||
                it->second.updated_ms != staged.stamp)
                return;
            if (staged.pending_replaced) {
                it->second = *staged.pending_replaced;
            } else {
                pending.erase(it);
            }
            if (!staged.cached_before) return;
            const auto listed = cache.find(request.folder.text());
            if (listed == cache.end()) return;
            const auto index = find_photo_by_name(listed->second, request.photo_id);
            if (!index.ok()) return;
            PhotoItemMetadata& photo = listed->second[*index];
            const Decision& before = *staged.cached_before;
            photo.stars = before.stars;
            photo.pick_flag = before.pick_flag;
            photo.color_label = before.color_label;
            photo.quick_bin = before.quick_bin;
            photo.rating_source = before.rating_source;
        });
    });
}

}  // namespace

void set_rating_stored_gate(RatingStoredGate gate) { g_rating_stored_gate.store(gate); }

std::optional<FolderPath> subfolder_inside(const FolderPath& folder, std::string_view part) {
    if (part.empty() || part.find("..") != std::string_view::npos) return std::nullopt;
    std::size_t i = 0;
    while (i <= part.size()) {
        const std::size_t end = std::min(part.find('/', i), part.size());
        const std::string_view name(part.data() + i, end - i);
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        i = end + 1;
    }
    const std::string& base = folder.text();
    const std::string joined =
        base == "/" ? fmt::format("/{}", part) : fmt::format("{}/{}", base, part);
    if (!rating_is_directory(joined)) return std::nullopt;
    const auto real_folder = resolved_folder_text(base);
    const auto real_sub = resolved_folder_text(joined);
    if (!real_folder || !real_sub || !path_lies_under(*real_sub, *real_folder)) return std::nullopt;
    // A folder text made here, from a folder path and plain names: its one normalisation.
    return FolderPath::from_text(joined);
}

std::string normalize_rating_source(const std::optional<std::string>& source) {
    if (!source) return "manual";
    const std::string_view trimmed = trim_unicode_white_space(*source);
    if (trimmed.empty()) return {};
    if (trimmed == "auto") return "auto";
    return "manual";
}

PhotoRatingRequest photo_rating_request(FolderPath folder, std::string photo_id, std::uint8_t stars,
                                        std::int8_t pick_flag, std::string_view color_label,
                                        std::uint8_t quick_bin,
                                        const std::optional<std::string>& rating_source) {
    PhotoRatingRequest request;
    request.folder = std::move(folder);
    request.photo_id = std::move(photo_id);
    request.rating.stars = std::min<std::uint8_t>(stars, 5);
    request.rating.pick_flag = sign_of(pick_flag);
    request.rating.color_label = normalize_color_label(color_label);
    request.rating.quick_bin = quick_bin;
    request.rating.rating_source = normalize_rating_source(rating_source);
    return request;
}

nlohmann::ordered_json to_json(const PhotoRatingReply& reply) {
    nlohmann::ordered_json j;
    j["ok"] = true;
    j["photo_id"] = reply.photo_id;
    j["stars"] = reply.stars;
    j["pick_flag"] = reply.pick_flag;
    j["color_label"] = reply.color_label;
    return j;
}

base::Result<void> mirror_rating_to_subfolder(const FolderPath& subfolder,
                                              std::string_view file_name,
                                              const SavedPhotoRating& record) {
    std::lock_guard lock(folder_cull_state_locks().lock_for(subfolder));
    TAVO_TRY(FolderCullState state, load_folder_cull_state(subfolder, true));
    const std::string name(file_name);
    SavedPhotoRating mirrored = record;
    if (const auto it = state.find(name);
        it != state.end() && it->second.updated_ms > record.updated_ms) {
        if (is_later_decision(it->second.updated_ms)) return {};
        mirrored.updated_ms = stamp_above(it->second.updated_ms);
    }
    state.insert_or_assign(name, mirrored);
    return save_folder_cull_state(subfolder, state);
}

base::Result<PhotoRatingReply> save_photo_rating(AppSharedState& state,
                                                 const PhotoRatingRequest& request) {
    const RunningSave running(state.rating_saves_in_progress);
    // The save writes into the folder (creating its cache folder): only into one this run
    // opened, never wherever the page points.
    if (!request.folder.empty() && !is_granted_folder(state.granted_folders, request.folder))
        return base::Error(outside_granted_folders_text());
    SavedPhotoRating record = request.rating;

    // The cached list and the pending ratings change together, under the cache's lock,
    // and the stamp is taken there too: of two saves of one photo the later stamp is the
    // later change of the list.
    auto staged_or = state.photo_list_cache.with([&](PhotoListMap& cache) -> base::Result<Staged> {
        Staged staged;
        staged.stamp = next_rating_stamp();
        record.updated_ms = staged.stamp;
        if (const auto listed = cache.find(request.folder.text()); listed != cache.end()) {
            TAVO_TRY(const std::size_t index, find_photo_by_name(listed->second, request.photo_id));
            PhotoItemMetadata& photo = listed->second[index];
            staged.cached_before = Decision{photo.stars, photo.pick_flag, photo.color_label,
                                            photo.quick_bin, photo.rating_source};
            copy_rating_to_photo(record, photo);
            staged.key = photo.photo_key();
        } else {
            staged.key = to_nfc_string(request.photo_id);
        }
        (void)state.pending_ratings.with([&](PendingRatingMap& pending) {
            auto [it, inserted] = pending.try_emplace({request.folder.text(), staged.key}, record);
            if (!inserted) {
                staged.pending_replaced = it->second;
                it->second = record;
            }
            staged.pending_written = true;
        });
        return staged;
    });
    if (!staged_or)
        return base::Error(std::string(
            ui_text("Could not reach the photo list", "Không truy cập được danh sách ảnh")));
    if (!staged_or->ok()) return std::move(*staged_or).error();
    const Staged staged = std::move(*staged_or).value();

    if (request.folder.empty() || trim_unicode_white_space(staged.key).empty()) {
        roll_back(state, request, staged);
        return base::Error(std::string(ui_text("The folder path or the photo id is missing",
                                               "Thiếu đường dẫn thư mục hoặc mã ảnh")));
    }

    // Owed before it is stored: a desktop that stops right after the store finds the
    // photo listed at the next open, which then writes the sidecar the store was meant to
    // be followed by. A rating that cannot be owed is not stored.
    auto owed = owe_sidecars(request.folder, {staged.key});
    if (!owed.ok()) {
        roll_back(state, request, staged);
        TAVO_WARN(kLogTarget, "Could not record the sidecar owed to {}: {}", staged.key,
                  owed.error().message());
        return std::move(owed).error();
    }

    std::optional<base::Error> failure;
    bool restamped = false;
    {
        // Released before any rollback: a rollback takes the cache's lock, which another
        // command may hold while it waits for this folder's lock.
        std::lock_guard lock(folder_cull_state_locks().lock_for(request.folder));
        auto loaded = load_folder_cull_state(request.folder, true);
        if (!loaded.ok()) {
            failure = std::move(loaded).error();
        } else {
            FolderCullState& stored = *loaded;
            bool write = true;
            if (const auto it = stored.find(staged.key);
                it != stored.end() && it->second.updated_ms > record.updated_ms) {
                if (is_later_decision(it->second.updated_ms)) {
                    write = false;  // a decision made after this one stands
                } else {
                    record.updated_ms = stamp_above(it->second.updated_ms);
                    restamped = true;
                }
            }
            if (write) {
                stored.insert_or_assign(staged.key, record);
                if (auto saved = save_folder_cull_state(request.folder, stored); !saved.ok())
                    failure = std::move(saved).error();
            }
        }
    }
    if (failure) {
        roll_back(state, request, staged);
        // Nothing was stored: a key this save alone added to the record goes again,
        // unless another save owed it since.
        if (owed->contains(staged.key)) (void)settle_sidecars(request.folder, {staged.key}, *owed);
        return std::move(*failure);
    }
    if (const RatingStoredGate gate = g_rating_stored_gate.load()) gate(request.folder, staged.key);
    // Marked again now that it is stored: a sidecar writer that read the stored ratings
    // before the store, and took its marks after the first owe, must not settle it.
    (void)owe_sidecars(request.folder, {staged.key});
    if (restamped) {
        (void)state.pending_ratings.with([&](PendingRatingMap& pending) {
            const auto it = pending.find({request.folder.text(), staged.key});
            if (it != pending.end() && it->second.updated_ms == staged.stamp)
                it->second.updated_ms = record.updated_ms;
        });
    }
    if (const auto sub = subfolder_of_key(request.folder, staged.key)) {
        (void)mirror_rating_to_subfolder(sub->first, sub->second, record);
    }
    return PhotoRatingReply{request.photo_id, record.stars, record.pick_flag, record.color_label};
}

}  // namespace tavo::desktop
