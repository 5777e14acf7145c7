#pragma once
// The full-size decodes of a pass's photos that two stages make of the same JPEG: the pose
// stage decodes every photo it infers at its full size, and the segmentation stage decodes
// the same photos the same way (scale 1) unless they are very large. Whichever stage
// decodes a photo first leaves a copy here and the other takes it, so that each photo is
// decoded once. Copies are kept within a budget of bytes; a photo too large for it is
// decoded by each stage, as are those the other stage never asks for. Safe to use from
// the stages' lanes at once.

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/uuid.hpp"
#include "jaypeg/image_types.hpp"

namespace tavo::engine::scan::duplicates {

class SharedDecodes {
  public:
    // Room for a few photos of a burst (1200 x 800: 2.9 MB each) beside the lanes.
    static constexpr std::size_t kDefaultBudget = std::size_t{16} << 20;

    explicit SharedDecodes(std::size_t budget = kDefaultBudget) : budget_(budget) {}
    SharedDecodes(const SharedDecodes&) = delete;
    SharedDecodes& operator=(const SharedDecodes&) = delete;

    // The decode of `id` another stage left, taken out; none when no stage left one.
    std::optional<jaypeg::Rgb8Image> take(const base::Uuid& id);
    // Called by a stage that decoded `id` itself at full size: a copy is kept for the other
    // stage, unless one stage already had the photo or the copy would exceed the budget.
    void leave(const base::Uuid& id, const jaypeg::Rgb8Image& image);

    // The bytes of the copies kept now.
    [[nodiscard]] std::size_t kept_bytes() const;

  private:
    const std::size_t budget_;
    mutable std::mutex mu_;
    // Photos one stage has had; with the copy it left, until the other takes it.
    std::unordered_map<base::Uuid, std::optional<jaypeg::Rgb8Image>> photos_;
    std::size_t bytes_ = 0;
};

}  // namespace tavo::engine::scan::duplicates
