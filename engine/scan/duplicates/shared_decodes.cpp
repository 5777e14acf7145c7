#include "engine/scan/duplicates/shared_decodes.hpp"

#include <utility>

namespace tavo::engine::scan::duplicates {

SharedImage SharedDecodes::take(const base::Uuid& id) {
    const std::lock_guard lock(mu_);
    const auto it = photos_.find(id);
    if (it == photos_.end() || !it->second) return nullptr;
    SharedImage image = std::exchange(it->second, nullptr);
    bytes_ -= image->pixels.size();
    return image;
}

void SharedDecodes::leave(const base::Uuid& id, SharedImage image) {
    const std::lock_guard lock(mu_);
    const auto [it, first] = photos_.try_emplace(id);
    if (!first) {
        // Both stages have had the photo: a decode still kept (when both decoded it at once)
        // serves nobody.
        if (it->second) {
            bytes_ -= it->second->pixels.size();
            it->second.reset();
        }
        return;
    }
    if (!image || bytes_ + image->pixels.size() > budget_) return;
    bytes_ += image->pixels.size();
    it->second = std::move(image);
}

std::size_t SharedDecodes::kept_bytes() const {
    const std::lock_guard lock(mu_);
    return bytes_;
}

}  // namespace tavo::engine::scan::duplicates
