#pragma once
// File operations on one photo (rename, move, copy, trash) are serialised: two requests
// that both read a photo's stored paths and then move its files would otherwise leave the
// stored paths naming files that are no longer there. A request takes every photo it
// touches at once, so two requests over overlapping photos can never wait on each other.

#include <condition_variable>
#include <mutex>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/uuid.hpp"

namespace tavo::engine::operators {

class PhotoLocks {
  public:
    // Held photos, released when it goes.
    class Held {
      public:
        Held() = default;
        Held(Held&& other) noexcept : owner_(other.owner_), ids_(std::move(other.ids_)) {
            other.owner_ = nullptr;
        }
        Held& operator=(Held&&) = delete;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() {
            if (owner_ != nullptr) owner_->release(ids_);
        }

      private:
        friend class PhotoLocks;
        Held(PhotoLocks* owner, std::vector<base::Uuid> ids)
            : owner_(owner), ids_(std::move(ids)) {}
        PhotoLocks* owner_ = nullptr;
        std::vector<base::Uuid> ids_;
    };

    // Blocks until none of `ids` is held by another request, then holds them all.
    [[nodiscard]] Held hold(std::span<const base::Uuid> ids) {
        std::vector<base::Uuid> wanted(ids.begin(), ids.end());
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] {
            for (const auto& id : wanted)
                if (held_.contains(id)) return false;
            return true;
        });
        for (const auto& id : wanted) held_.insert(id);
        return Held(this, std::move(wanted));
    }

  private:
    void release(const std::vector<base::Uuid>& ids) {
        {
            std::lock_guard lock(mu_);
            for (const auto& id : ids) held_.erase(id);
        }
        cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_set<base::Uuid> held_;
};

}  // namespace tavo::engine::operators
