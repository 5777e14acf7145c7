#pragma once
// The process-wide state the folder and photo commands share. Each store sits behind its
// own lock; a failure thrown while a lock is held leaves that store unusable for the rest
// of the run, so later callers skip it instead of trusting a half-made change.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/cull_state.hpp"
#include "desktop/helper_process.hpp"
#include "desktop/path_policy.hpp"
#include "desktop/photo_item.hpp"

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

// Folder text exactly as the caller gave it -> that folder's photo list.
using FolderPhotoCache = Guarded<std::unordered_map<std::string, std::vector<PhotoItemMetadata>>>;
// Photo path key (form C, A-Z lowered) -> offset and length of its embedded JPEG.
using EmbeddedPreviewIndex =
    Guarded<std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>>>;
// (folder text, photo id) -> the rating last saved for it in this run.
using RatingOverrides = Guarded<std::map<std::pair<std::string, std::string>, SavedPhotoRating>>;

struct AppSharedState {
    FolderPhotoCache folder_photo_cache;
    EmbeddedPreviewIndex embedded_preview_index;
    RatingOverrides rating_overrides;
    std::atomic<std::uint64_t> pending_rating_saves{0};
    GrantedFolders granted_folders;
    HelperSlot analysis_helper_slot;
    HelperSlot full_preview_slot;
};

}  // namespace tavo::desktop
