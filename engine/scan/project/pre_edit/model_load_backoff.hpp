#pragma once
// The consecutive load failures of each style's edit model, and the back-off that leaves a
// failing style alone for a while before its model is tried again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/uuid.hpp"

namespace tavo::engine::scan::project::pre_edit {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// The consecutive load failures of a style's model, with the time of the last one.
struct ModelLoadFailure {
    MonotonicInstant last_failure;
    std::uint32_t count = 0;
};

class ModelLoadBackoff {
  public:
    // `now` is the clock the back-off reads (tests give their own).
    explicit ModelLoadBackoff(std::function<MonotonicInstant()> now) : now_(std::move(now)) {}

    // Counts a failed load of the style's model, now.
    void record_failure(const base::Uuid& style_id);
    // The style's model loaded: its failures are forgotten.
    void clear(const base::Uuid& style_id);
    // Whether the style's last failed load is recent enough to leave it alone: younger than
    // 5, 30, 120 or 600 whole seconds after 1, 2, 3 or more consecutive failures.
    [[nodiscard]] bool failed_recently(const base::Uuid& style_id) const;
    [[nodiscard]] std::optional<ModelLoadFailure> failure(const base::Uuid& style_id) const;

  private:
    std::function<MonotonicInstant()> now_;
    // Guards `failures_` and nothing else; no other lock is taken while it is held.
    mutable std::mutex mu_;
    std::unordered_map<base::Uuid, ModelLoadFailure> failures_;
};

}  // namespace tavo::engine::scan::project::pre_edit
