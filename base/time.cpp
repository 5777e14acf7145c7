/*
 * Turns UTC instants into text and back. Writers split an instant into calendar fields once, print
 * date and time, and add a fraction or zone suffix where their form has one. The parser checks
 * fixed character positions, reads fraction and offset, validates the calendar date, then leaves
 * the sum to a 128-bit range check. No state is kept between calls.
 */
#include "base/time.hpp"

#include <limits>

#include <fmt/format.h>

namespace tavo::base {
namespace {

using namespace std::chrono;

using Parts = CivilTime;

Parts split(Timestamp t) { return civil_time(t.time_since_epoch()); }

std::string date_time(const Parts& p, char sep) {
    return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", p.year, p.month, p.day, sep, p.hour,
                       p.minute, p.second);
}

// ".123", ".123456", ".123456789" or "" for whole seconds.
std::string auto_fraction(long nanos) {
    if (nanos == 0) return {};
    // Tested from coarse to fine, because whole milliseconds are whole microseconds too:
    // 120'000'000 gives .120, 2'000 gives .000002 and 1'500 gives .000001500.
    if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
    if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
    return fmt::format(".{:09}", nanos);
}

// Reads exactly `n` decimal digits; signs and spaces fail. `out` is written only on success, and a
// field that runs past the end is refused before any character is read.
bool digits(std::string_view s, std::size_t pos, std::size_t n, long& out) {
    if (pos + n > s.size()) return false;
    long v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

Timestamp now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_iso(Timestamp t) { return date_time(split(t), 'T'); }

std::string format_iso_z(Timestamp t) { return date_time(split(t), 'T') + "Z"; }

std::string format_db(Timestamp t) {
    const auto p = split(t);
    return date_time(p, ' ') + auto_fraction(p.nanos);
}

std::string format_rfc3339(Timestamp t, bool use_z) {
    const auto p = split(t);
    return date_time(p, 'T') + auto_fraction(p.nanos) + (use_z ? "Z" : "+00:00");
}

Result<Timestamp> parse_timestamp(std::string_view text, TimeForm form) {
    auto fail = [&] { return Error::format("invalid timestamp '{}'", text); };
    long y, mo, d, h, mi, s;
    // The length test must come before text[4] is indexed; digits() checks its own bounds, so it
    // may run first. 19 is the length of YYYY-MM-DDThh:mm:ss.
    if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) ||
        text[7] != '-' || !digits(text, 8, 2, d) || !digits(text, 11, 2, h) || text[13] != ':' ||
        !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
        return fail();
    }
    const char sep = text[10];
    if (sep != 'T' && !(sep == ' ' && form == TimeForm::Any)) return fail();
    std::size_t pos = 19;
    long nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        if (form != TimeForm::Any) return fail();
        ++pos;
        std::size_t n = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past the ninth are dropped, not rounded, but `n` still counts them so that no
            // padding follows.
            if (n < 9) nanos = nanos * 10 + (text[pos] - '0');
            ++n;
            ++pos;
        }
        if (n == 0) return fail();
        // Scales a short fraction to nanoseconds: .5 is 5 after one digit, and eight more factors
        // of ten make it 500'000'000.
        for (std::size_t k = n; k < 9; ++k) nanos *= 10;
    }
    long offset_minutes = 0;
    const std::string_view rest = text.substr(pos);
    if (form == TimeForm::Iso && !rest.empty()) return fail();
    if (form == TimeForm::IsoZ && rest != "Z") return fail();
    if (form == TimeForm::Any && !rest.empty()) {
        if (rest == "Z" || rest == "z") {
        } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
            long oh, om;
            if (!digits(rest, 1, 2, oh) || !digits(rest, 4, 2, om)) return fail();
            // Minutes east of UTC, subtracted below: 04:05 at -05:00 becomes 4 hours and 5 + 300
            // minutes, which is 09:05 UTC.
            offset_minutes = (oh * 60 + om) * (rest[0] == '-' ? -1 : 1);
        } else {
            return fail();
        }
    }
    const year_month_day ymd{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)},
                             day{static_cast<unsigned>(d)}};
    // Digits alone let 2023-02-30 through; ok() refuses it. A second of 60 is accepted and carries
    // over in the sum, so 23:59:60 becomes midnight of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return fail();
    // A year the nanosecond count cannot reach is as invalid as a malformed one.
    const auto since_epoch = checked_nanoseconds(sys_days{ymd}.time_since_epoch().count(), h,
                                                 mi - offset_minutes, s, nanos);
    if (!since_epoch) return fail();
    return Timestamp{*since_epoch};
}

// floor rounds towards the past, so half a second before 1970 gives -1, where a truncating cast
// would give 0.
std::int64_t to_unix_seconds(Timestamp t) { return floor<seconds>(t).time_since_epoch().count(); }
Timestamp from_unix_seconds(std::int64_t s) { return Timestamp{seconds{s}}; }
std::int64_t to_unix_millis(Timestamp t) {
    return floor<milliseconds>(t).time_since_epoch().count();
}
Timestamp from_unix_millis(std::int64_t ms) { return Timestamp{milliseconds{ms}}; }

CivilTime civil_time(std::chrono::nanoseconds since_epoch) {
    // Seconds and days are split off by division only: multiplying a day count back into
    // nanoseconds overflows on the first and last days of the range.
    const std::int64_t count = since_epoch.count();
    std::int64_t secs = count / 1'000'000'000;
    std::int64_t nanos = count % 1'000'000'000;
    // Division truncates towards zero, so a count before 1970 can leave a negative remainder;
    // borrowing one second makes it positive. For -1 ns, nanos becomes 999'999'999 and secs -1,
    // then second_of_day 86'399 and day_count -1: the last nanosecond of 1969-12-31.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= 1;
    }
    std::int64_t day_count = secs / 86'400;
    std::int64_t second_of_day = secs % 86'400;
    if (second_of_day < 0) {
        second_of_day += 86'400;
        day_count -= 1;
    }
    const year_month_day ymd{sys_days{days{day_count}}};
    return CivilTime{static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()),
                     static_cast<long>(second_of_day / 3'600),
                     static_cast<long>(second_of_day / 60 % 60),
                     static_cast<long>(second_of_day % 60),
                     static_cast<long>(nanos)};
}

// The parts are simply summed, so they may be negative or exceed their usual range, as the
// parser's offset minutes do. Day -1 at 23:59:59 totals -1 second.
std::optional<std::chrono::nanoseconds> checked_nanoseconds(std::int64_t days, std::int64_t hours,
                                                            std::int64_t minutes,
                                                            std::int64_t seconds,
                                                            std::int64_t nanoseconds) {
    // 128 bits hold any day count and time of day without overflow.
    const __int128 total =
        ((static_cast<__int128>(days) * 24 + hours) * 60 + minutes) * 60 + seconds;
    const __int128 nanos = total * 1'000'000'000 + nanoseconds;
    if (nanos < std::numeric_limits<std::int64_t>::min() ||
        nanos > std::numeric_limits<std::int64_t>::max())
        return std::nullopt;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

}  // namespace tavo::base
