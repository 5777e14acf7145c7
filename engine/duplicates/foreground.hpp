#pragma once
// The foreground masks the segmentation stage makes for the duplicate cascade.

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/uuid.hpp"

namespace tavo::engine::duplicates {

// `width` x `height` bytes row-major: 1 foreground, 0 background.
struct ForegroundMask {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    friend bool operator==(const ForegroundMask&, const ForegroundMask&) = default;
};

// A mask's centre of mass in pixels.
struct MaskCentre {
    double row = 0;
    double column = 0;
};

// The centre of mass of an entry's mask, worked out for the first pair that needs it and
// kept for the others: a photo of a burst is in many pairs. A copy starts without it, so a
// copy whose mask is then changed finds its own; an entry's mask must not change in place
// once its centre was asked for. Safe to ask from several threads at once.
class MaskCentreMemo {
  public:
    MaskCentreMemo() = default;
    MaskCentreMemo(const MaskCentreMemo& /*other*/) {}
    MaskCentreMemo& operator=(const MaskCentreMemo& other) {
        if (this != &other) {
            const std::lock_guard lock(mutex_);
            centre_.reset();
        }
        return *this;
    }
    ~MaskCentreMemo() = default;

    // What `compute` gives (nothing for a mask without foreground), computed once.
    template <typename Compute>
    std::optional<MaskCentre> get(Compute&& compute) const {
        const std::lock_guard lock(mutex_);
        if (!centre_) centre_.emplace(std::forward<Compute>(compute)());
        return *centre_;
    }

    // It follows from the mask, so it is no part of an entry's value.
    friend bool operator==(const MaskCentreMemo&, const MaskCentreMemo&) { return true; }

  private:
    mutable std::mutex mutex_;
    mutable std::optional<std::optional<MaskCentre>> centre_;
};

// A mask with the sharpness of the photo measured over its foreground.
struct ForegroundEntry {
    ForegroundMask mask;
    double lapm_masked = 0;
    double teng_masked = 0;
    MaskCentreMemo centre{};

    friend bool operator==(const ForegroundEntry&, const ForegroundEntry&) = default;
};

// Asset id -> its mask; an asset for which no mask could be made has no entry.
using ForegroundTable = std::unordered_map<base::Uuid, ForegroundEntry>;

}  // namespace tavo::engine::duplicates
