#pragma once
// Date and time columns: written as "%F %T%.f", read in every form older rows hold.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tavo::query {

// "2024-05-01 12:30:45.123": date, a blank, the time, and a fraction only when there is one.
std::string format_stored_time(base::Timestamp t);

// Reads a date and time stored as text: the date, "T" or a blank, the time as hours and
// minutes with optional seconds (and an optional fraction after the seconds), then
// optionally "Z" or an offset "+hh:mm". The time is the wall time as written; an offset is
// read but not applied. Any other text fails with "Invalid datetime {}".
base::Result<base::Timestamp> parse_stored_time(std::string_view text);

}  // namespace tavo::query
