/*
 * Converts between XMP date text and nanosecond time points without a zone. Parsing moves one
 * cursor, pos, through the text: the helpers advance it past what they consume, and a value is
 * accepted only when the cursor reaches the end. Parsing checks the written form alone, so
 * "2023-99" yields month 99; the ranges are left to make_local_date_time. Formatting turns a time
 * point back into text.
 */
#include "xmp/date_time.hpp"

#include <fmt/format.h>

#include "base/time.hpp"

namespace tavo::xmp {

namespace {

using namespace std::chrono;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one or more digits; absent when there are none or the value would overflow.
std::optional<std::int64_t> read_number(std::string_view text, std::size_t& pos,
                                        std::size_t* digits = nullptr) {
    std::size_t start = pos;
    std::int64_t value = 0;
    while (pos < text.size() && is_digit(text[pos])) {
        // The test comes before the multiplication, so value stays below 10^12 and cannot
        // overflow: a thirteenth significant digit fails. On failure pos stays where reading
        // stopped, which is harmless because the callers then give up the whole parse.
        if (value > 99'999'999'999LL) return std::nullopt;
        value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    if (pos == start) return std::nullopt;
    if (digits) *digits = pos - start;
    return value;
}

// Advances only on a match, so the same call serves for required separators and for optional ones.
bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// Reads "hh:mm[:ss[.s+]]" and an optional zone.
bool read_time(std::string_view text, std::size_t& pos, XmpDateParts& parts) {
    auto hour = read_number(text, pos);
    if (!hour || !expect(text, pos, ':')) return false;
    auto minute = read_number(text, pos);
    if (!minute) return false;
    parts.has_time = true;
    parts.hour = *hour;
    parts.minute = *minute;
    if (expect(text, pos, ':')) {
        auto second = read_number(text, pos);
        if (!second) return false;
        parts.second = *second;
        if (expect(text, pos, '.')) {
            // Fractions are kept to nanoseconds; further digits are dropped.
            std::size_t start = pos;
            std::int64_t ns = 0;
            while (pos < text.size() && is_digit(text[pos])) {
                if (pos - start < 9) ns = ns * 10 + (text[pos] - '0');
                ++pos;
            }
            if (pos == start) return false;
            // Scales the digits read to nanoseconds: ".25" gives 25 from two digits, and seven
            // more factors of ten make 250,000,000.
            for (std::size_t d = pos - start; d < 9; ++d) ns *= 10;
            parts.nanosecond = ns;
        }
    }
    if (pos == text.size()) return true;
    // zone_sign stays 0 here, so has_zone is what tells UTC from a time without a zone.
    if (text[pos] == 'Z') {
        ++pos;
        parts.has_zone = true;
        return true;
    }
    if (text[pos] == '+' || text[pos] == '-') {
        parts.zone_sign = text[pos] == '+' ? 1 : -1;
        ++pos;
        auto zh = read_number(text, pos);
        if (!zh) return false;
        parts.zone_hour = *zh;
        // Zone minutes are optional: "+02" gives zone_hour 2 and zone_minute 0.
        if (expect(text, pos, ':')) {
            auto zm = read_number(text, pos);
            if (!zm) return false;
            parts.zone_minute = *zm;
        }
        parts.has_zone = true;
        return true;
    }
    return false;
}

}  // namespace

std::optional<LocalDateTime> make_local_date_time(std::int64_t year, std::int64_t month,
                                                  std::int64_t day, std::int64_t hour,
                                                  std::int64_t minute, std::int64_t second,
                                                  std::int64_t nanosecond) {
    // std::chrono::year holds only this range, so the check must precede the cast to int.
    if (year < -32767 || year > 32767) return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    const year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                             std::chrono::month(static_cast<unsigned>(month)),
                             std::chrono::day(static_cast<unsigned>(day))};
    // Catches days that pass the check up to 31 but are missing from the month, such as 30
    // February.
    if (!ymd.ok()) return std::nullopt;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    if (nanosecond < 0) return std::nullopt;
    // Second 59 with 1,500,000,000 ns is accepted and lands half a second into the next minute.
    if (nanosecond >= 1'000'000'000 && !(second == 59 && nanosecond < 2'000'000'000))
        return std::nullopt;
    // A year a nanosecond time point cannot hold is no date.
    const auto since_epoch = base::checked_nanoseconds(local_days{ymd}.time_since_epoch().count(),
                                                       hour, minute, second, nanosecond);
    if (!since_epoch) return std::nullopt;
    return LocalDateTime(*since_epoch);
}

std::optional<XmpDateParts> parse_xmp_date(std::string_view text) {
    XmpDateParts parts;
    std::size_t pos = 0;
    if (text.empty()) return std::nullopt;
    if (text[0] == 'T') {
        ++pos;
        if (!read_time(text, pos, parts)) return std::nullopt;
        return pos == text.size() ? std::optional(parts) : std::nullopt;
    }
    bool negative = expect(text, pos, '-');
    auto year = read_number(text, pos);
    if (!year) return std::nullopt;
    parts.has_date = true;
    parts.year = negative ? -*year : *year;
    if (expect(text, pos, '-')) {
        auto month = read_number(text, pos);
        if (!month) return std::nullopt;
        parts.month = *month;
        // A day is read only after a month, but a time may follow a shorter date: "2023T10:00"
        // parses with month and day 0, which make_local_date_time then rejects.
        if (expect(text, pos, '-')) {
            auto day = read_number(text, pos);
            if (!day) return std::nullopt;
            parts.day = *day;
        }
    }
    if (pos == text.size()) return parts;
    if (!expect(text, pos, 'T')) return std::nullopt;
    if (!read_time(text, pos, parts)) return std::nullopt;
    if (pos != text.size()) return std::nullopt;
    return parts;
}

std::string format_local_date_time(LocalDateTime t) {
    const auto c = base::civil_time(t.time_since_epoch());
    auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                            c.minute, c.second);
    const auto ns = c.nanos;
    // The shortest exact width of 3, 6 or 9 digits is chosen: 250,000,000 gives ".250", while
    // 1,500 gives ".000001500".
    if (ns == 0) return text;
    if (ns % 1'000'000 == 0) return text + fmt::format(".{:03}", ns / 1'000'000);
    if (ns % 1'000 == 0) return text + fmt::format(".{:06}", ns / 1'000);
    return text + fmt::format(".{:09}", ns);
}

}  // namespace tavo::xmp
