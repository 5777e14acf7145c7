/*
 * Counts each style's failed model loads under one lock and tells whether the style is still in
 * its waiting time. Clearing a style removes its entry, so its next failure starts again at 5
 * seconds.
 */
#include "engine/scan/project/pre_edit/model_load_backoff.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace {

std::chrono::seconds backoff_for(std::uint32_t failures) {
    if (failures <= 1) return std::chrono::seconds(5);
    if (failures == 2) return std::chrono::seconds(30);
    if (failures == 3) return std::chrono::seconds(120);
    return std::chrono::seconds(600);
}

}  // namespace

void ModelLoadBackoff::record_failure(const base::Uuid& style_id) {
    // The clock is a function given from outside, so it is called before the lock is taken.
    const auto at = now_();
    std::lock_guard lock(mu_);
    auto& failure = failures_[style_id];
    failure.last_failure = at;
    ++failure.count;
}

void ModelLoadBackoff::clear(const base::Uuid& style_id) {
    std::lock_guard lock(mu_);
    failures_.erase(style_id);
}

bool ModelLoadBackoff::failed_recently(const base::Uuid& style_id) const {
    const auto at = now_();
    std::lock_guard lock(mu_);
    auto it = failures_.find(style_id);
    if (it == failures_.end() || it->second.count == 0) return false;
    // Rounded down to whole seconds: after one failure 4.9 s counts as 4 and still holds the style
    // back, 5.0 s does not. The count outlives the wait, so a second failure then holds it for 30
    // s.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(at - it->second.last_failure);
    return age < backoff_for(it->second.count);
}

std::optional<ModelLoadFailure> ModelLoadBackoff::failure(const base::Uuid& style_id) const {
    std::lock_guard lock(mu_);
    auto it = failures_.find(style_id);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

}  // namespace tavo::engine::scan::project::pre_edit
