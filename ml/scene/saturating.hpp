#pragma once
// Capture-time arithmetic that cannot overflow: times come from photo files, and any
// 64-bit value is possible there.

#include <cstdint>
#include <limits>

namespace tavo::ml::scene {

// a − b, held at the nearest end of the range instead of overflowing.
inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

}  // namespace tavo::ml::scene
