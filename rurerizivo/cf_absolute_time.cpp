/*
 * Converts in two guarded stages, first to whole milliseconds clamped to 64 bits and then, after a
 * range check, to nanoseconds since 1970.
 */
#include "rurerizivo/cf_absolute_time.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tavo::rurerizivo::cf_absolute_time {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// 2001-01-01T00:00:00 UTC in milliseconds since 1970.
constexpr std::int64_t kEpochMillis = 978'307'200'000;

std::int64_t saturating_millis(double seconds) {
    if (std::isnan(seconds)) return 0;
    const double millis = std::round(seconds * 1000.0);  // half away from zero
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    constexpr auto highest = std::numeric_limits<std::int64_t>::max();
    // Both bounds are tested before the cast, since casting a double outside the integer's range
    // is undefined. The upper limit rounds up to 2^63 as a double, so equality must saturate too.
    if (millis <= static_cast<double>(lowest)) return lowest;
    if (millis >= static_cast<double>(highest)) return highest;
    return static_cast<std::int64_t>(millis);
}

}  // namespace

std::optional<base::Timestamp> to_date_time(double seconds) {
    const std::int64_t millis = saturating_millis(seconds);
    // Nanoseconds since 1970 must fit the timestamp's 64 bits.
    constexpr std::int64_t kLimitMillis = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    // The limits are shifted instead of the value: adding the epoch to a saturated value would
    // overflow.
    if (millis > kLimitMillis - kEpochMillis || millis < -kLimitMillis - kEpochMillis) {
        return std::nullopt;
    }
    // For example, 0.5 seconds becomes 500, then 978'307'200'500.
    const milliseconds since_1970(millis + kEpochMillis);
    return base::Timestamp(std::chrono::duration_cast<nanoseconds>(since_1970));
}

}  // namespace tavo::rurerizivo::cf_absolute_time
