#pragma once
// The photo editor's time base: a 64-bit float of seconds (fractions allowed, negative before
// the epoch) since 2001-01-01T00:00:00 UTC.

#include <optional>

#include "base/time.hpp"

namespace tavo::rurerizivo::cf_absolute_time {

// The UTC instant, to the millisecond (rounded half away from zero; NaN is the epoch itself).
// Absent for an instant a timestamp cannot hold (before 1677 or after 2262, the infinities
// included), which no catalog time is.
std::optional<base::Timestamp> to_date_time(double seconds);

}  // namespace tavo::rurerizivo::cf_absolute_time
