#include "desktop/photos/bursts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string_view>

namespace tavo::desktop {

void assign_burst_groups(std::vector<PhotoItemMetadata>& photos) {
    if (photos.empty()) return;
    std::stable_sort(photos.begin(), photos.end(),
                     [](const PhotoItemMetadata& a, const PhotoItemMetadata& b) {
                         if (a.capture_timestamp_ms != b.capture_timestamp_ms)
                             return a.capture_timestamp_ms < b.capture_timestamp_ms;
                         return std::string_view(a.id) < std::string_view(b.id);
                     });
    std::int64_t group = 1;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        if (i > 0) {
            // Sorted ascending, so the difference is never negative; computed unsigned so
            // that times at both ends of the range cannot overflow.
            const auto gap = static_cast<std::uint64_t>(photos[i].capture_timestamp_ms) -
                             static_cast<std::uint64_t>(photos[i - 1].capture_timestamp_ms);
            if (gap > static_cast<std::uint64_t>(kBurstGapMs)) ++group;
        }
        photos[i].burst_group_id = group;
        photos[i].quick_bin = static_cast<std::uint8_t>((group - 1) % 4 + 1);
    }
}

void pick_burst_heroes(std::vector<PhotoItemMetadata>& photos) {
    std::map<std::int64_t, std::size_t> best;  // burst -> index of its best photo so far
    for (std::size_t i = 0; i < photos.size(); ++i) {
        PhotoItemMetadata& p = photos[i];
        p.is_burst_hero = false;
        if (p.burst_group_id == 0 || p.is_blink || !std::isfinite(p.overall_cull_score)) continue;
        auto [it, inserted] = best.try_emplace(p.burst_group_id, i);
        if (!inserted && p.overall_cull_score > photos[it->second].overall_cull_score)
            it->second = i;
    }
    for (const auto& [group, index] : best) photos[index].is_burst_hero = true;
}

namespace {

// Planes up to this wide keep, per sample row, the lowest and highest value of each column
// over the row's 9-row band, so that a window's range takes 18 reads instead of 81.
constexpr std::size_t kBandWidth = 256;

}  // namespace

float measure_sharpness(const std::uint8_t* plane, std::size_t length, std::size_t width,
                        std::size_t height) {
    if (plane == nullptr || width == 0 || height == 0 || length / width < height) return 0;
    // A window reaches 4 pixels each way; planes narrower or lower than 9 have no point
    // whose window fits.
    if (width < 9 || height < 9) return 0;
    const std::size_t step = width > 256 ? 2 : 1;
    // The last sample row and column lie at most 4 short of the edge, so every window fits.
    const std::size_t rows = (height - 8 + step - 1) / step;
    const std::size_t cols = (width - 8 + step - 1) / step;
    if (rows == 0 || cols == 0) return 0;

    const bool banded = width <= kBandWidth;
    std::array<std::uint8_t, kBandWidth> band_lo{};
    std::array<std::uint8_t, kBandWidth> band_hi{};

    float sum = 0;
    std::uint32_t count = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t y = 4 + r * step;
        const std::uint8_t* row = plane + y * width;
        bool band_ready = false;
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t x = 4 + c * step;
            const int here = row[x];
            const int dx = std::abs(here - row[x - 1]);
            const int dy = std::abs(here - plane[(y - 1) * width + x]);
            const int g = std::max(dx, dy) - 3;
            if (g <= 0) continue;
            int lo = 255;
            int hi = 0;
            if (banded) {
                if (!band_ready) {
                    for (std::size_t bx = 0; bx < width; ++bx) {
                        std::uint8_t l = 255;
                        std::uint8_t h = 0;
                        for (std::size_t wy = y - 4; wy <= y + 4; ++wy) {
                            const std::uint8_t v = plane[wy * width + bx];
                            l = std::min(l, v);
                            h = std::max(h, v);
                        }
                        band_lo[bx] = l;
                        band_hi[bx] = h;
                    }
                    band_ready = true;
                }
                for (std::size_t wx = x - 4; wx <= x + 4; ++wx) {
                    lo = std::min<int>(lo, band_lo[wx]);
                    hi = std::max<int>(hi, band_hi[wx]);
                }
            } else {
                for (std::size_t wy = y - 4; wy <= y + 4; ++wy) {
                    const std::uint8_t* w = plane + wy * width + (x - 4);
                    for (std::size_t wx = 0; wx < 9; ++wx) {
                        lo = std::min<int>(lo, w[wx]);
                        hi = std::max<int>(hi, w[wx]);
                    }
                }
            }
            const int range = hi - lo;
            if (range < 14) continue;
            ++count;
            sum += static_cast<float>(g) / static_cast<float>(std::max(range, 12));
        }
    }
    if (count == 0) return 0;
    const float s = 240.0f * (sum / static_cast<float>(count));
    if (s < 8.0f) return 8.0f;
    if (s > 99.2f) return 99.2f;
    return s;
}

}  // namespace tavo::desktop
