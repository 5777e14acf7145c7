#pragma once
// Bursts of a shoot by capture time, the best photo of each burst, and the desktop's own
// sharpness measure of a small grey plane for photos the vision tool gave no scores for.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "desktop/photos/photo_item.hpp"

namespace tavo::desktop {

// Two photos taken at most this far apart belong to one burst.
inline constexpr std::int64_t kBurstGapMs = 4500;

// Sorts the list by capture time (then id, byte by byte) and numbers the bursts from 1;
// each photo's quick bin is its burst's place in the cycle 1, 2, 3, 4.
void assign_burst_groups(std::vector<PhotoItemMetadata>& photos);

// Marks the best photo of each burst: the highest finite overall score among its photos
// that are in a burst and not blinking, the earlier one on equal scores. A burst with no
// such photo has no hero.
void pick_burst_heroes(std::vector<PhotoItemMetadata>& photos);

// Sharpness of one 8-bit plane of `width` x `height` bytes, row by row: the mean strength
// of the edges that stand out from their 9 x 9 neighbourhood, scaled to 8 ... 99.2; 0 when
// the plane is short, too small to sample, or has no such edge. Planes wider than 256 are
// sampled at every second row and column. Reads nothing outside the plane.
float measure_sharpness(const std::uint8_t* plane, std::size_t length, std::size_t width,
                        std::size_t height);

}  // namespace tavo::desktop
