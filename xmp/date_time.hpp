#pragma once
// Calendar dates and times without a zone (the camera's wall-clock time), and the XMP
// date form they are read from and written to.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::xmp {

// A date and time as written, with no time zone.
using LocalDateTime = std::chrono::local_time<std::chrono::nanoseconds>;

// Builds a date and time from its parts: month 1 to 12, a day of that month
// (proleptic Gregorian), hour 0 to 23, minute and second 0 to 59, nanoseconds below
// 1,000,000,000 (a second of 59 may carry up to 1,999,999,999: a leap second, which
// this representation folds into the following second). Absent when the parts do not
// form a valid date and time.
std::optional<LocalDateTime> make_local_date_time(std::int64_t year, std::int64_t month,
                                                  std::int64_t day, std::int64_t hour,
                                                  std::int64_t minute, std::int64_t second,
                                                  std::int64_t nanosecond);

// The parts of an XMP date value ("YYYY[-MM[-DD]][Thh:mm[:ss[.s+]][Z|+hh:mm|-hh:mm]]",
// or a time alone "Thh:mm..."). Parts not written are 0. No range is checked here.
struct XmpDateParts {
    bool has_date = false;
    bool has_time = false;
    bool has_zone = false;
    std::int64_t year = 0, month = 0, day = 0;
    std::int64_t hour = 0, minute = 0, second = 0, nanosecond = 0;
    int zone_sign = 0;  // -1 west, +1 east, 0 UTC or none
    std::int64_t zone_hour = 0, zone_minute = 0;
};

// Reads the XMP date form; absent when the text is not written in it.
std::optional<XmpDateParts> parse_xmp_date(std::string_view text);

// "2023-08-15T12:00:00", with ".250" style fractions (3, 6 or 9 digits) only when not zero.
std::string format_local_date_time(LocalDateTime t);

}  // namespace tavo::xmp
