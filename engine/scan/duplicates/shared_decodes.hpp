#pragma once
// The full-size decodes of a pass's photos that two stages make of the same JPEG: the pose
// stage decodes every photo it infers at its full size, and the segmentation stage decodes
// the same photos the same way (scale 1) unless they are very large. Whichever stage
// decodes a photo first leaves it here and the other takes it, so that each photo is
// decoded once. Both stages only read a decode, so the one left is the decoder's own,
// shared rather than copied. What is left is kept within a budget of bytes; a photo too
// large for it is decoded by each stage, as are those the other stage never asks for. Safe
// to use from the stages' lanes at once.

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/uuid.hpp"
#include "jaypeg/image_types.hpp"

namespace tavo::engine::scan::duplicates {

// A decode one stage made and another may read beside it.
using SharedImage = std::shared_ptr<const jaypeg::Rgb8Image>;

class SharedDecodes {
  public:
    // Room for a few photos of a burst (1200 x 800: 2.9 MB each) beside the lanes.
    static constexpr std::size_t kDefaultBudget = std::size_t{16} << 20;

    explicit SharedDecodes(std::size_t budget = kDefaultBudget) : budget_(budget) {}
    SharedDecodes(const SharedDecodes&) = delete;
    SharedDecodes& operator=(const SharedDecodes&) = delete;

    // The decode of `id` another stage left, taken out; none when no stage left one.
    SharedImage take(const base::Uuid& id);
    // Called by a stage that decoded `id` itself at full size: the decode is kept for the
    // other stage, unless one stage already had the photo or it would exceed the budget.
    void leave(const base::Uuid& id, SharedImage image);

    // The bytes of the decodes kept now.
    [[nodiscard]] std::size_t kept_bytes() const;

  private:
    const std::size_t budget_;
    mutable std::mutex mu_;
    // Photos one stage has had; with the decode it left, until the other takes it.
    std::unordered_map<base::Uuid, SharedImage> photos_;
    std::size_t bytes_ = 0;
};

}  // namespace tavo::engine::scan::duplicates
