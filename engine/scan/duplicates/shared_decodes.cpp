/*
 * Under one mutex, leave stores a decode with the stages still wanting it, take strikes its stage
 * off, and the last one out releases the bytes.
 */
#include "engine/scan/duplicates/shared_decodes.hpp"

#include <utility>

namespace tavo::engine::scan::duplicates {

// Call with mu_ held; photo.had survives, so leave won't keep a decode for stages already served.
void SharedDecodes::drop(Photo& photo) {
    if (photo.image) bytes_ -= photo.image->pixels.size();
    photo.image.reset();
    photo.wanted = 0;
}

SharedImage SharedDecodes::take(const base::Uuid& id, DecodeStage stage) {
    const std::lock_guard lock(mu_);
    Photo& photo = photos_[id];
    photo.had |= stages_of(stage);
    // Copied before drop resets the entry's pointer, so the last taker still gets the image.
    SharedImage image = photo.image;
    photo.wanted &= static_cast<DecodeStages>(~stages_of(stage));
    if (photo.wanted == 0) drop(photo);
    return image;
}

void SharedDecodes::leave(const base::Uuid& id, DecodeStage stage, SharedImage image,
                          DecodeStages wanted_by) {
    const std::lock_guard lock(mu_);
    Photo& photo = photos_[id];
    photo.had |= stages_of(stage);
    // A stage that decoded the photo while another's decode was kept no longer waits for it.
    photo.wanted &= static_cast<DecodeStages>(~photo.had);
    if (photo.image) {
        if (photo.wanted == 0) drop(photo);
        return;
    }
    const auto wanted = static_cast<DecodeStages>(wanted_by & ~photo.had);
    // An exact fit is kept: with 16 MiB, five decodes of 2,880,000 bytes fit and a sixth is
    // declined.
    if (!image || wanted == 0 || bytes_ + image->pixels.size() > budget_) return;
    bytes_ += image->pixels.size();
    photo.image = std::move(image);
    photo.wanted = wanted;
}

bool SharedDecodes::has_room(std::size_t bytes) const {
    const std::lock_guard lock(mu_);
    // Only a snapshot, since other lanes may fill the room; leave checks again.
    return bytes_ + bytes <= budget_;
}

std::size_t SharedDecodes::kept_bytes() const {
    const std::lock_guard lock(mu_);
    return bytes_;
}

}  // namespace tavo::engine::scan::duplicates
