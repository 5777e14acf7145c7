#pragma once
// The foreground masks the segmentation stage makes for the duplicate cascade.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/uuid.hpp"

namespace tavo::engine::scan::duplicates {

// `width` x `height` bytes row-major: 1 foreground, 0 background.
struct ForegroundMask {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    friend bool operator==(const ForegroundMask&, const ForegroundMask&) = default;
};

// A mask with the sharpness of the photo measured over its foreground.
struct ForegroundEntry {
    ForegroundMask mask;
    double lapm_masked = 0;
    double teng_masked = 0;

    friend bool operator==(const ForegroundEntry&, const ForegroundEntry&) = default;
};

// Asset id -> its mask; an asset for which no mask could be made has no entry.
using ForegroundTable = std::unordered_map<base::Uuid, ForegroundEntry>;

}  // namespace tavo::engine::scan::duplicates
