#include "engine/scan/duplicates/shared_decodes.hpp"

#include <utility>

namespace tavo::engine::scan::duplicates {

std::optional<jaypeg::Rgb8Image> SharedDecodes::take(const base::Uuid& id) {
    const std::lock_guard lock(mu_);
    const auto it = photos_.find(id);
    if (it == photos_.end() || !it->second) return std::nullopt;
    std::optional<jaypeg::Rgb8Image> image = std::exchange(it->second, std::nullopt);
    bytes_ -= image->pixels.size();
    return image;
}

void SharedDecodes::leave(const base::Uuid& id, const jaypeg::Rgb8Image& image) {
    const std::lock_guard lock(mu_);
    const auto [it, first] = photos_.try_emplace(id);
    if (!first) {
        // Both stages have had the photo: a copy still kept (when both decoded it at once)
        // serves nobody.
        if (it->second) {
            bytes_ -= it->second->pixels.size();
            it->second.reset();
        }
        return;
    }
    if (bytes_ + image.pixels.size() > budget_) return;
    it->second = image;
    bytes_ += image.pixels.size();
}

std::size_t SharedDecodes::kept_bytes() const {
    const std::lock_guard lock(mu_);
    return bytes_;
}

}  // namespace tavo::engine::scan::duplicates
