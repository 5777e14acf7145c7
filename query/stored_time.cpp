/*
 * Formats and parses the text of date and time columns. The parser reads the date, hours and
 * minutes at fixed positions, then moves a position over the optional seconds and fraction, and
 * what is left must be a zone, so trailing text fails. Calendar and range checks come last, before
 * the fields are joined into one nanosecond count.
 */
#include "query/stored_time.hpp"

#include <chrono>

namespace tavo::query {
namespace {

using namespace std::chrono;

// Reads exactly `n` decimal digits at `pos`.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    // `out` is written only on success. Signs and blanks are not digits and fail.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::string format_stored_time(base::Timestamp t) { return base::format_db(t); }

base::Result<base::Timestamp> parse_stored_time(std::string_view text) {
    auto invalid = [&] { return base::Error::format("Invalid datetime {}", text); };

    // The shortest text accepted has 16 characters, as "2024-05-01 12:30"; the length is tested
    // before the separators are indexed.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // "%F" then "T" or a blank, then "%R".
    if (!read_digits(text, 0, 4, year) || text.size() < 16 || text[4] != '-' ||
        !read_digits(text, 5, 2, month) || text[7] != '-' || !read_digits(text, 8, 2, day) ||
        (text[10] != 'T' && text[10] != ' ') || !read_digits(text, 11, 2, hour) ||
        text[13] != ':' || !read_digits(text, 14, 2, minute)) {
        return invalid();
    }
    std::size_t pos = 16;
    long nanos = 0;
    // ":%S", optionally followed by a fraction.
    if (pos < text.size() && text[pos] == ':') {
        if (!read_digits(text, pos + 1, 2, second)) return invalid();
        pos += 3;
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            std::size_t n = 0;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                // Digits after the ninth are still consumed but dropped, which truncates and keeps
                // `nanos` below 1000000000.
                if (n < 9) nanos = nanos * 10 + (text[pos] - '0');
                ++n;
                ++pos;
            }
            if (n == 0) return invalid();
            // Scales a short fraction to nanoseconds: ".5" gives n = 1 and nanos = 5, and eight
            // multiplications make it 500000000.
            for (std::size_t k = n; k < 9; ++k) nanos *= 10;
        }
    }
    // Nothing, "Z", or "+hh:mm" / "-hh:mm".
    const std::string_view zone = text.substr(pos);
    if (!zone.empty() && zone != "Z") {
        int oh = 0, om = 0;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
            !read_digits(zone, 1, 2, oh) || !read_digits(zone, 4, 2, om) || om > 59) {
            return invalid();
        }
    }
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                             std::chrono::day{unsigned(day)}};
    // ok() rejects dates such as 2023-02-29. A second of 60 passes this test.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return invalid();
    // A year a nanosecond time point cannot hold is no stored time, never an overflow.
    const auto since_epoch = base::checked_nanoseconds(sys_days{ymd}.time_since_epoch().count(),
                                                       hour, minute, second, nanos);
    if (!since_epoch) return invalid();
    return base::Timestamp{*since_epoch};
}

}  // namespace tavo::query
