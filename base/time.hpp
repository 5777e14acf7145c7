#pragma once
// Timestamps in UTC and the text forms the engine stores and serves.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavo::base {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now_utc();

// "2024-05-01T12:30:45" ("%FT%T"; fractions are dropped).
std::string format_iso(Timestamp t);
// "2024-05-01T12:30:45Z" ("%FT%TZ").
std::string format_iso_z(Timestamp t);
// "2024-05-01 12:30:45.123" ("%F %T%.f": 3, 6 or 9 fraction digits, none when zero),
// the form timestamp columns are written in.
std::string format_db(Timestamp t);
// RFC 3339 with the shortest of 0/3/6/9 fraction digits, ending in "+00:00", or "Z" when asked.
std::string format_rfc3339(Timestamp t, bool use_z = false);

enum class TimeForm {
    Iso,   // exactly "%FT%T"
    IsoZ,  // exactly "%FT%TZ"
    Any,   // any of the forms below
};

// Reads "%FT%T" and "%F %T" with optional fraction, and with an optional "Z" or
// "+hh:mm"/"-hh:mm" offset (converted to UTC), which covers what CURRENT_TIMESTAMP,
// strftime('%Y-%m-%dT%H:%M:%S') and the writers above produce.
Result<Timestamp> parse_timestamp(std::string_view text, TimeForm form = TimeForm::Any);

// Seconds since the epoch, and back.
std::int64_t to_unix_seconds(Timestamp t);
Timestamp from_unix_seconds(std::int64_t s);
std::int64_t to_unix_millis(Timestamp t);
Timestamp from_unix_millis(std::int64_t ms);

// The calendar date and time of day of a nanosecond count since 1970-01-01, for every
// count a Timestamp can hold (its first and last days included, where chrono's own day
// arithmetic would overflow).
struct CivilTime {
    int year = 1970;
    unsigned month = 1, day = 1;
    long hour = 0, minute = 0, second = 0;
    long nanos = 0;
};
CivilTime civil_time(std::chrono::nanoseconds since_epoch);

// A day (counted from 1970-01-01) and a time within it as a nanosecond count, when that
// count fits a Timestamp (about 1677-09-21 to 2262-04-11); absent otherwise. Dates read
// from files go through this instead of chrono's unchecked arithmetic.
std::optional<std::chrono::nanoseconds> checked_nanoseconds(std::int64_t days, std::int64_t hours,
                                                            std::int64_t minutes,
                                                            std::int64_t seconds,
                                                            std::int64_t nanoseconds);

}  // namespace tavo::base
