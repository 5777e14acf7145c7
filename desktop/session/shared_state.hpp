#pragma once
// The process-wide state the folder and photo commands share. Each store sits behind its
// own lock; a failure thrown while a lock is held leaves that store unusable for the rest
// of the run, so later callers skip it instead of trusting a half-made change.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/core/helper_process.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/protocol_permits.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/photos/photo_item.hpp"
#include "desktop/photos/preview_cache.hpp"

namespace tavo::desktop {

template <typename T>
class Guarded {
  public:
    // Runs `f` on the value under the lock. None when the store is unusable; a failure
    // thrown by `f` makes it unusable and is passed on.
    template <typename F>
    auto with(F&& f)
        -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F, T&>>, bool,
                                            std::invoke_result_t<F, T&>>> {
        std::lock_guard lock(m_mutex);
        if (m_poisoned) return std::nullopt;
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
                f(m_value);
                return true;
            } else {
                return f(m_value);
            }
        } catch (...) {
            m_poisoned = true;
            throw;
        }
    }

  private:
    std::mutex m_mutex;
    bool m_poisoned = false;
    T m_value{};
};

// Folder key (`normalize_folder_path`) -> that folder's latest photo list. Every command
// normalises its folder argument first, so "/a/b" and "/a/b/" share one entry.
using PhotoListMap = std::unordered_map<std::string, std::vector<PhotoItemMetadata>>;
using PhotoListCache = Guarded<PhotoListMap>;
// Photo path key (form C, A-Z lowered) -> offset and length of its embedded JPEG.
using EmbeddedPreviewIndex =
    Guarded<std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>>>;
// (folder key, photo key) -> the rating last saved for that photo in this run, kept until
// a list built after the save has it; its `updated_ms` is the save's stamp.
using PendingRatingMap = std::map<std::pair<std::string, std::string>, SavedPhotoRating>;
using PendingRatings = Guarded<PendingRatingMap>;

// The full-size render of the custom URI scheme: its running child, and the last render
// kept for a repeated request of the same photo. No one holds both locks at once.
struct FullPreviewSlot {
    HelperSlot helper;
    std::mutex last_mutex;
    std::optional<std::pair<std::string, SharedBytes>> last;  // key text, bytes
};

// The export workflow's stop switch and the slots of the children it has started.
struct WorkflowCancellation {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::vector<std::shared_ptr<HelperSlot>> slots;
};

// Stops the running export workflow: the flag first, so the workflow sees it at its next
// check even when no child runs, then each registered child, killed outside the lock.
// The list is left for the next run to clear.
void cancel_workflow(WorkflowCancellation& workflow);

inline constexpr std::size_t kProtocolPermits = 8;

struct AppSharedState {
    PreviewByteCache preview_byte_cache;
    PreviewByteCache thumbnail_byte_cache{kThumbnailCacheBudget};
    PhotoListCache photo_list_cache;
    EmbeddedPreviewIndex embedded_preview_index;
    PendingRatings pending_ratings;
    // Rating saves running now: while one runs, every pending rating is laid over a fresh
    // list and none is dropped.
    std::atomic<std::uint64_t> rating_saves_in_progress{0};
    GrantedFolders granted_folders;
    ProtocolPermits protocol_permits{kProtocolPermits};
    HelperSlot analysis_helper_slot;
    FullPreviewSlot full_preview_slot;
    WorkflowCancellation workflow_cancellation;
    Guarded<std::vector<std::string>> watched_project_folders;  // folder keys, at most 16
};

}  // namespace tavo::desktop
