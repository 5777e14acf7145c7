/*
 * Reads one photo's metadata edits from JSON into a PhotoMetadataEdits record, writes a record
 * back as JSON, and maps it to an XmpPatch. An absent field leaves the sidecar's value alone, a
 * cleared marker (blank text, 0, the reserved GPS or offset value, one blank keyword) removes it,
 * and a usable value is written. The readers hand back the first fault as text, which the public
 * entry points turn into a base::Error. Before mapping, a date offset is resolved against the EXIF
 * capture time into a concrete date_time_original, and the patch is built from that resolved copy.
 */
#include "desktop/xmp/metadata_edits.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/core/strict_json.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/photos/photo_probe.hpp"
#include "desktop/xmp/xmp_text.hpp"

namespace tavo::desktop {

using nlohmann::json;
using nlohmann::ordered_json;

// Clearing is one reserved offset value, compared as a whole. Code that does arithmetic on an
// offset has to test for it first, as shift_capture_times_from does before it calls shifted.
bool is_clear_date_offset(const DateOffset& offset) { return offset == kClearDateOffset; }

// The tolerance lets a marker that has picked up a small rounding error still count as cleared.
// NaN compares false here, so it is not a clear request.
bool is_clear_gps_coordinate(double value) {
    return std::fabs(value - kClearGpsCoordinate) < 0.001;
}

namespace {

std::string_view edits_trim(std::string_view s) { return trim_unicode_white_space(s); }
bool is_blank(std::string_view s) { return edits_trim(s).empty(); }
// Present but blank is the clear request of a text field. An absent field gives false, which keeps
// untouched fields out of the patch's removals.
bool is_blank_text(const std::optional<std::string>& s) { return s && is_blank(*s); }

// ---- Reading ---------------------------------------------------------------------------

using EditsFault = std::optional<std::string>;

std::string bad_value(const json& v, std::string_view expected, std::string_view key) {
    return json_field::invalid_type(v, fmt::format("{} for `{}`", expected, key));
}

// The text goes through json().dump() so that quotes and control characters in it show up escaped
// in the message.
std::string bad_text(std::string_view text, std::string_view expected, std::string_view key) {
    return fmt::format("invalid value: string {}, expected {} for `{}`", json(text).dump(),
                       expected, key);
}

// Takes the whole trimmed text or nothing: "+2.8" gives 2.8, while "2.8mm" and "2,8" stop the
// parse before the end and are refused. from_chars accepts no leading plus, hence the strip, but
// it does accept "inf" and "nan", which the isfinite test turns away.
std::optional<double> decimal_text(std::string_view s) {
    s = edits_trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Null leaves the field unset, the same as a missing key. The text is kept untrimmed, so a blank
// one survives as a clear request and the written form repeats exactly what was read.
EditsFault read_text(const json& v, std::string_view key, std::optional<std::string>& out) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return bad_value(v, "a string", key);
    out = v.get<std::string>();
    return std::nullopt;
}

// A number, a decimal text, or a blank text standing for `cleared`.
EditsFault read_f64(const json& v, std::string_view key, double cleared,
                    std::optional<double>& out) {
    if (v.is_null()) return std::nullopt;
    if (v.is_number()) {
        out = v.get<double>();
        return std::nullopt;
    }
    if (!v.is_string()) return bad_value(v, "a number or a decimal string", key);
    const auto& s = v.get_ref<const std::string&>();
    // Blank has to be caught before decimal_text, which gives nothing for a blank text and would
    // turn a clear request into a fault.
    if (is_blank(s)) {
        out = cleared;
        return std::nullopt;
    }
    const auto d = decimal_text(s);
    if (!d) return bad_text(s, "a decimal number", key);
    out = *d;
    return std::nullopt;
}

// An exposure number (aperture, focal length): a blank text clears it, as 0 does.
EditsFault read_exposure_number(const json& v, std::string_view key, std::optional<double>& out) {
    return read_f64(v, key, 0.0, out);
}

EditsFault read_iso(const json& v, std::string_view key, std::optional<std::int64_t>& out) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (v.is_null()) return std::nullopt;
    // The parser stores non-negative integers as unsigned, so the usual case is tested first. The
    // range check comes before the cast, because a value above the int64 maximum would otherwise
    // turn negative.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(kMax)) {
            return fmt::format(
                "invalid value: integer `{}`, expected an integer from 0 to {} for "
                "`{}`",
                u, kMax, key);
        }
        out = static_cast<std::int64_t>(u);
        return std::nullopt;
    }
    // is_number_integer is also true for unsigned values, so this test must stay after the
    // unsigned one. From parsed text only negative numbers get here. A number with a fraction
    // part, even 100.0, matches neither test and is refused as a wrong type below.
    if (v.is_number_integer()) {
        return fmt::format("invalid value: integer `{}`, expected an integer from 0 to {} for `{}`",
                           v.get<std::int64_t>(), kMax, key);
    }
    if (!v.is_string()) return bad_value(v, "an integer or a string of digits", key);
    const auto& s = v.get_ref<const std::string&>();
    std::string_view digits = edits_trim(s);
    // A blank text becomes 0, the value that stands for a cleared ISO; to_json writes it as ""
    // again.
    if (digits.empty()) {
        out = 0;
        return std::nullopt;
    }
    if (digits.front() == '+') digits.remove_prefix(1);
    std::int64_t n = 0;
    // from_chars would accept a minus sign for a signed type, so the digit test is what refuses
    // "-0" and "+-5". A run of digits too long for int64 passes the digit test but sets ec, and is
    // refused as well.
    const bool only_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (!only_digits || ec != std::errc() || ptr != digits.data() + digits.size()) {
        return bad_text(s, fmt::format("an integer from 0 to {}", kMax), key);
    }
    out = n;
    return std::nullopt;
}

EditsFault read_keywords(const json& v, std::string_view key, std::vector<std::string>& out) {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (is_blank(s)) {
            // One empty string marks the list as cleared. An empty list could not do so, because
            // it already means that the keywords are not edited.
            out = {std::string()};
            return std::nullopt;
        }
        std::string_view rest = s;
        // Splits on commas, trims the pieces and drops empty ones: "sea, sun,," gives "sea" and
        // "sun". When no comma is left, substr(0, npos) takes the whole rest, and the loop ends
        // after that last piece.
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string_view piece = edits_trim(rest.substr(0, comma));
            if (!piece.empty()) out.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        return std::nullopt;
    }
    if (!v.is_array()) return bad_value(v, "a sequence of strings or a string", key);
    // Items of an array are kept exactly as given, blanks and inner commas included, so a keyword
    // holding a comma can only come in this way. Blank items are filtered out later, when the
    // patch is built.
    for (const json& item : v) {
        if (!item.is_string()) return bad_value(item, "a string", key);
        out.push_back(item.get<std::string>());
    }
    return std::nullopt;
}

// The limits come from the target field's own type, so each part is checked against what it can
// hold before the narrowing cast. Null is refused here, unlike in the other readers: a part is
// either left out or an integer.
template <typename Int>
EditsFault read_offset_part(const json& v, std::string_view key, Int& out) {
    constexpr auto kMin = static_cast<std::int64_t>(std::numeric_limits<Int>::min());
    constexpr auto kMax = static_cast<std::int64_t>(std::numeric_limits<Int>::max());
    // Generic in n so that the message prints an unsigned value beyond the int64 range as it was
    // given, not as a negative number.
    auto range = [&](auto n) {
        return fmt::format(
            "invalid value: integer `{}`, expected an integer from {} to {} for "
            "`{}`",
            n, kMin, kMax, key);
    };
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(kMax)) return range(u);
        out = static_cast<Int>(u);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < kMin || i > kMax) return range(i);
        out = static_cast<Int>(i);
        return std::nullopt;
    }
    return bad_value(v, "an integer", key);
}

// Accepts null, a blank text (clear), an object of named parts, or an array of up to six parts
// from years down to seconds. Parts that are left out keep DateOffset's defaults, and the result
// is stored only after each given part has been read, so a fault leaves the output untouched.
EditsFault read_date_offset(const json& v, std::optional<DateOffset>& out) {
    if (v.is_null()) return std::nullopt;
    DateOffset offset;
    if (v.is_string()) {
        if (!is_blank(v.get_ref<const std::string&>())) {
            return bad_text(v.get_ref<const std::string&>(), "a date offset or an empty string",
                            "date_offset");
        }
        out = kClearDateOffset;
        return std::nullopt;
    }
    if (v.is_object()) {
        // Unknown names fall through all the tests with no fault and are skipped, as they are for
        // the record itself.
        for (const auto& [key, part] : v.items()) {
            EditsFault fault;
            if (key == "years") fault = read_offset_part(part, key, offset.years);
            if (key == "months") fault = read_offset_part(part, key, offset.months);
            if (key == "days") fault = read_offset_part(part, key, offset.days);
            if (key == "hours") fault = read_offset_part(part, key, offset.hours);
            if (key == "minutes") fault = read_offset_part(part, key, offset.minutes);
            if (key == "seconds") fault = read_offset_part(part, key, offset.seconds);
            if (fault) return fault;
        }
    } else if (v.is_array()) {
        if (v.size() > 6) {
            return fmt::format("invalid length {}, expected at most 6 values for `date_offset`",
                               v.size());
        }
        constexpr std::string_view kNames[] = {"years", "months",  "days",
                                               "hours", "minutes", "seconds"};
        // The index picks both the name used in messages and the target field, so kNames and the
        // cases must keep the same order. A short array is fine: [0, 1] sets years to 0 and months
        // to 1.
        for (std::size_t i = 0; i < v.size(); ++i) {
            EditsFault fault;
            switch (i) {
                case 0:
                    fault = read_offset_part(v[i], kNames[i], offset.years);
                    break;
                case 1:
                    fault = read_offset_part(v[i], kNames[i], offset.months);
                    break;
                case 2:
                    fault = read_offset_part(v[i], kNames[i], offset.days);
                    break;
                case 3:
                    fault = read_offset_part(v[i], kNames[i], offset.hours);
                    break;
                case 4:
                    fault = read_offset_part(v[i], kNames[i], offset.minutes);
                    break;
                default:
                    fault = read_offset_part(v[i], kNames[i], offset.seconds);
                    break;
            }
            if (fault) return fault;
        }
    } else {
        return bad_value(v, "a date offset", "date_offset");
    }
    // No shift at all is no offset.
    if (offset != DateOffset{}) out = offset;
    return std::nullopt;
}

// ---- Writing ---------------------------------------------------------------------------

// An exposure number: null when not finite, "" when cleared (0 or below).
ordered_json clearable_number(double v) {
    // Must come before the sign test, or negative infinity would be written as a clear request. A
    // negative number such as -2 is written as "", reads back as 0 and is written as "" again, so
    // the written form is stable.
    if (!std::isfinite(v)) return nullptr;
    if (v <= 0) return "";
    return v;
}

ordered_json clearable_gps(double v) {
    // A value within the tolerance is written as "", so it reads back as the exact marker and not
    // as a nearby coordinate.
    if (is_clear_gps_coordinate(v)) return "";
    if (!std::isfinite(v)) return nullptr;
    return v;
}

// ---- Capture-time shift ----------------------------------------------------------------

struct DateTime {
    std::int64_t year = 0;
    unsigned month = 1;
    unsigned day = 1;
    // 0 to 86399; the time of day is kept as one number so that a shift can add seconds without
    // carrying through minutes and hours.
    std::int64_t second_of_day = 0;
};

// Capture dates written as four-digit years; anything outside cannot be written back.
constexpr std::int64_t kFirstYear = 1;
constexpr std::int64_t kLastYear = 9999;

bool edits_is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, because it indexes the table directly. parse_exif_time tests the
// month before it calls this.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && edits_is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t edits_days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so that the leap day falls at the end of a year and month lengths
    // follow one formula. January and February therefore belong to the year before: 1970-01-01
    // becomes year 1969, era 4, year 369 of the era, day 306, which sums to 719468 and gives day
    // 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

DateTime civil_from_days(std::int64_t z, std::int64_t second_of_day) {
    // Undoes edits_days_from_civil through the same 400-year eras of 146097 days. Day 0 becomes
    // 719468, era 4 with 135080 days left, year 369, day 306, and so 1 January; the last step adds
    // the year back for January and February, giving 1970.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d, second_of_day};
}

// Digits of `s` from `at`, `min` to `max` of them, then `separator` unless it is 0.
std::optional<unsigned> take_number(std::string_view s, std::size_t& at, std::size_t min,
                                    std::size_t max, char separator) {
    // The digit limit also keeps value from overflowing; the callers here ask for at most four. On
    // a missing separator, at has already moved past the digits, so a caller must stop at the
    // first failure and not retry from there.
    std::size_t n = 0;
    unsigned value = 0;
    while (at + n < s.size() && n < max && s[at + n] >= '0' && s[at + n] <= '9') {
        value = value * 10 + static_cast<unsigned>(s[at + n] - '0');
        ++n;
    }
    if (n < min) return std::nullopt;
    at += n;
    if (separator != 0) {
        if (at >= s.size() || s[at] != separator) return std::nullopt;
        ++at;
    }
    return value;
}

// "%Y:%m:%d %H:%M:%S", a real calendar date and time of day.
std::optional<DateTime> parse_exif_time(std::string_view s) {
    std::size_t at = 0;
    // Each part is read only if the one before it succeeded, since they share the position. The
    // year needs exactly four digits while the others may have one or two, so "2024:1:5 9:05:00"
    // is accepted.
    const auto y = take_number(s, at, 4, 4, ':');
    const auto mo = y ? take_number(s, at, 1, 2, ':') : std::nullopt;
    const auto d = mo ? take_number(s, at, 1, 2, ' ') : std::nullopt;
    const auto h = d ? take_number(s, at, 1, 2, ':') : std::nullopt;
    const auto mi = h ? take_number(s, at, 1, 2, ':') : std::nullopt;
    const auto sec = mi ? take_number(s, at, 1, 2, 0) : std::nullopt;
    // Text left over after the seconds, such as a fraction or a time zone, makes the whole time
    // invalid.
    if (!sec || at != s.size()) return std::nullopt;
    // The month is tested before days_in_month uses it. An all-zero date fails here on month 0 and
    // is not shifted from a made-up day.
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo) || *h > 23 || *mi > 59 ||
        *sec > 59) {
        return std::nullopt;
    }
    return DateTime{*y, *mo, *d, static_cast<std::int64_t>(*h) * 3600 + *mi * 60 + *sec};
}

std::optional<DateTime> shifted(const DateTime& start, const DateOffset& o) {
    // Calendar months first (the 31st a month on is that month's last day), then seconds.
    std::int64_t months = 0;
    // Years and months are merged into one count of months. Holding it to the int32 range keeps
    // the sum with the start date below from overflowing.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(o.years), 12, &months) ||
        __builtin_add_overflow(months, static_cast<std::int64_t>(o.months), &months) ||
        months < std::numeric_limits<std::int32_t>::min() ||
        months > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    // Months counted from year 0, so carries need no special case. 2024-01-31 plus one month gives
    // index 24289, which is year 2024 and month 2, and the day is cut from 31 to 29.
    const std::int64_t index = start.year * 12 + (start.month - 1) + months;
    // Rounds down for negative indexes, where plain division would round towards zero and make the
    // month wrap below 0.
    const std::int64_t year = index >= 0 ? index / 12 : (index - 11) / 12;
    const auto month = static_cast<unsigned>(index - year * 12) + 1;
    // The year is checked before the days and seconds are added, so a month shift that leaves the
    // range is refused even if a negative day shift would have brought it back.
    if (year < kFirstYear || year > kLastYear) return std::nullopt;
    const unsigned day = std::min(start.day, days_in_month(year, month));

    std::int64_t seconds = 0;
    std::int64_t part = 0;
    // Each product and sum is checked, because the parts come straight from the input and signed
    // overflow is undefined. An overflow gives no date, which the caller reports as a shift that
    // is too large.
    if (__builtin_mul_overflow(o.days, 86400, &seconds) ||
        __builtin_mul_overflow(o.hours, 3600, &part) ||
        __builtin_add_overflow(seconds, part, &seconds) ||
        __builtin_mul_overflow(o.minutes, 60, &part) ||
        __builtin_add_overflow(seconds, part, &seconds) ||
        __builtin_add_overflow(seconds, o.seconds, &seconds)) {
        return std::nullopt;
    }
    std::int64_t total = 0;
    if (__builtin_mul_overflow(edits_days_from_civil(year, month, day), 86400, &total) ||
        __builtin_add_overflow(total, start.second_of_day, &total) ||
        __builtin_add_overflow(total, seconds, &total)) {
        return std::nullopt;
    }
    // Rounds down so that the time of day stays 0 to 86399 before 1970: a total of -1 gives day -1
    // and second 86399, which is 1969-12-31 23:59:59.
    const std::int64_t days = total >= 0 ? total / 86400 : (total - 86399) / 86400;
    const DateTime out = civil_from_days(days, total - days * 86400);
    // Needed a second time, because days and seconds can carry the date out of the range after the
    // month step passed.
    if (out.year < kFirstYear || out.year > kLastYear) return std::nullopt;
    return out;
}

std::string format_xmp_time(const DateTime& t) {
    // Four digits are enough for the year because shifted lets through only 1 to 9999. 37230
    // seconds into the day is printed as 10:20:30.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day,
                       t.second_of_day / 3600, t.second_of_day / 60 % 60, t.second_of_day % 60);
}

// The trimmed text, when the field is present and not blank.
std::optional<std::string> set_text(const std::optional<std::string>& field) {
    // Counterpart of is_blank_text: a present field satisfies exactly one of the two, so a text
    // property is either written or removed, never both in one patch.
    if (!field) return std::nullopt;
    const std::string_view t = edits_trim(*field);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

namespace {

// The keys in field order: the array form of a record holds its values in this order.
constexpr std::array<std::string_view, 18> kEditKeys = {"date_time_original",
                                                        "date_offset",
                                                        "gps_lat",
                                                        "gps_lon",
                                                        "make",
                                                        "model",
                                                        "lens_make",
                                                        "lens_model",
                                                        "iso",
                                                        "aperture",
                                                        "shutter",
                                                        "focal_mm",
                                                        "comment",
                                                        "title",
                                                        "caption",
                                                        "keywords",
                                                        "creator",
                                                        "copyright"};

// One member by name; an unknown name is skipped.
EditsFault read_edit_member(const std::string& key, const json& v, PhotoMetadataEdits& e) {
    // These names must match kEditKeys and to_json. A key listed there but not handled here would
    // be skipped without a fault, and its value lost when the record is read.
    EditsFault fault;
    if (key == "date_time_original")
        fault = read_text(v, key, e.date_time_original);
    else if (key == "date_offset")
        fault = read_date_offset(v, e.date_offset);
    else if (key == "gps_lat")
        fault = read_f64(v, key, kClearGpsCoordinate, e.gps_lat);
    else if (key == "gps_lon")
        fault = read_f64(v, key, kClearGpsCoordinate, e.gps_lon);
    else if (key == "make")
        fault = read_text(v, key, e.make);
    else if (key == "model")
        fault = read_text(v, key, e.model);
    else if (key == "lens_make")
        fault = read_text(v, key, e.lens_make);
    else if (key == "lens_model")
        fault = read_text(v, key, e.lens_model);
    else if (key == "iso")
        fault = read_iso(v, key, e.iso);
    else if (key == "aperture")
        fault = read_exposure_number(v, key, e.aperture);
    else if (key == "shutter")
        fault = read_text(v, key, e.shutter);
    else if (key == "focal_mm")
        fault = read_exposure_number(v, key, e.focal_mm);
    else if (key == "comment")
        fault = read_text(v, key, e.comment);
    else if (key == "title")
        fault = read_text(v, key, e.title);
    else if (key == "caption")
        fault = read_text(v, key, e.caption);
    else if (key == "keywords")
        fault = read_keywords(v, key, e.keywords);
    else if (key == "creator")
        fault = read_text(v, key, e.creator);
    else if (key == "copyright")
        fault = read_text(v, key, e.copyright);
    return fault;
}

}  // namespace

base::Result<PhotoMetadataEdits> photo_metadata_edits_from_json(const json& value) {
    PhotoMetadataEdits e;
    if (value.is_array()) {
        // A shorter array is accepted and leaves the remaining fields unset; a longer one has
        // values that belong to no field.
        if (value.size() > kEditKeys.size()) {
            return base::Error(
                fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto fault = read_edit_member(std::string(kEditKeys[i]), value[i], e))
                return base::Error(std::move(*fault));
        }
        return e;
    }
    if (!value.is_object()) {
        return base::Error(json_field::invalid_type(value, "struct PhotoMetadataEdits"));
    }
    // The first fault refuses the whole record, so a caller never receives a partly read one.
    for (const auto& [key, v] : value.items()) {
        if (auto fault = read_edit_member(key, v, e)) return base::Error(std::move(*fault));
    }
    return e;
}

base::Result<PhotoMetadataEdits> parse_photo_metadata_edits(std::string_view text) {
    auto parsed = parse_state_json(text, JsonTopLevel::Record,
                                   [](const json&) { return std::optional<std::string>(); });
    if (!parsed.ok()) return parsed.error();
    return photo_metadata_edits_from_json(*parsed);
}

// Unset fields are left out, and cleared ones are written as "", which the readers turn back into
// the same markers. Keys keep the order they are added in, so equal records give equal text.
ordered_json to_json(const PhotoMetadataEdits& e) {
    ordered_json j = ordered_json::object();
    auto text = [&j](const char* key, const std::optional<std::string>& v) {
        if (v) j[key] = *v;
    };
    text("date_time_original", e.date_time_original);
    if (e.date_offset) {
        const DateOffset& o = *e.date_offset;
        if (is_clear_date_offset(o)) {
            j["date_offset"] = "";
        } else if (o == DateOffset{}) {
            // A zero offset is written as null and reads back as no offset, since read_date_offset
            // does not store one that shifts nothing.
            j["date_offset"] = nullptr;
        } else {
            j["date_offset"] =
                ordered_json{{"years", o.years}, {"months", o.months},   {"days", o.days},
                             {"hours", o.hours}, {"minutes", o.minutes}, {"seconds", o.seconds}};
        }
    }
    if (e.gps_lat) j["gps_lat"] = clearable_gps(*e.gps_lat);
    if (e.gps_lon) j["gps_lon"] = clearable_gps(*e.gps_lon);
    text("make", e.make);
    text("model", e.model);
    text("lens_make", e.lens_make);
    text("lens_model", e.lens_model);
    if (e.iso) j["iso"] = *e.iso == 0 ? ordered_json("") : ordered_json(*e.iso);
    if (e.aperture) j["aperture"] = clearable_number(*e.aperture);
    text("shutter", e.shutter);
    if (e.focal_mm) j["focal_mm"] = clearable_number(*e.focal_mm);
    text("comment", e.comment);
    text("title", e.title);
    text("caption", e.caption);
    // A lone blank keyword is the clear marker and is written as "", so a list holding only "  "
    // comes back as one empty string. Any longer list is written as it stands.
    if (e.keywords.size() == 1 && is_blank(e.keywords.front())) {
        j["keywords"] = "";
    } else if (!e.keywords.empty()) {
        j["keywords"] = e.keywords;
    }
    text("creator", e.creator);
    text("copyright", e.copyright);
    return j;
}

base::Result<PhotoMetadataEdits> shift_capture_times_from(
    std::string_view file_name, const std::optional<std::string>& exif_capture_time,
    const PhotoMetadataEdits& edits) {
    PhotoMetadataEdits out = edits;
    // The order of these exits decides which edit wins. A typed capture time beats any offset,
    // while a blank one does not stop a real offset from being applied. The offset stays in the
    // result, but a second call finds date_time_original filled in and does not shift again.
    if (!edits.date_offset) return out;
    if (edits.date_time_original && !is_blank(*edits.date_time_original)) return out;
    const DateOffset& offset = *edits.date_offset;
    if (is_clear_date_offset(offset)) {
        // A cleared offset clears the capture time too, by leaving a blank text that later becomes
        // a removal. A blank text that is already there is kept.
        if (!out.date_time_original) out.date_time_original = std::string();
        return out;
    }
    // An offset of nothing must leave before the EXIF check, or a photo without a capture time
    // would fail for a shift that changes nothing.
    if (offset == DateOffset{}) return out;
    if (!exif_capture_time) {
        return base::Error(ui_format("{} has no EXIF capture time to shift",
                                     "{} không có giờ chụp EXIF để dời giờ", file_name));
    }
    const std::string_view capture = edits_trim(*exif_capture_time);
    const auto start = parse_exif_time(capture);
    const auto result = start ? shifted(*start, offset) : std::nullopt;
    if (!result) {
        return base::Error(ui_format(
            "{}: could not shift the capture time \"{}\" (the EXIF time is not valid or the shift "
            "is too large)",
            "{}: không dời được giờ chụp \"{}\" (giờ EXIF không hợp lệ hoặc mức dời quá lớn)",
            file_name, capture));
    }
    out.date_time_original = format_xmp_time(*result);
    return out;
}

base::Result<PhotoMetadataEdits> shift_capture_times(const PhotoItemMetadata& photo,
                                                     const PhotoMetadataEdits& edits) {
    // Mirrors the early exits of shift_capture_times_from, so the photo file is read only when its
    // time will be used. The two must change together: a narrower test here would report a missing
    // capture time for photos that have one.
    const bool needs_exif = edits.date_offset && !is_clear_date_offset(*edits.date_offset) &&
                            *edits.date_offset != DateOffset{} &&
                            !(edits.date_time_original && !is_blank(*edits.date_time_original));
    std::optional<std::string> capture;
    if (needs_exif) {
        // A photo that cannot be probed is treated like one without a capture time, so it ends in
        // the same error and not in an unshifted date.
        auto details = exif_details_for_file(photo.file_path, photo.file_path);
        if (details.ok()) capture = details->date_taken;
    }
    return shift_capture_times_from(photo.file_name, capture, edits);
}

// Values pass through xml_escape here and only here, so callers hand in plain text; a value
// escaped beforehand would be escaped twice.
void push_escaped_attribute(std::vector<std::pair<std::string, std::string>>& attributes,
                            std::string_view name, std::string_view value) {
    attributes.emplace_back(std::string(name), xml_escape(value));
}

base::Result<XmpPatch> apply_metadata_edits_to_xmp(const PhotoItemMetadata& photo,
                                                   const PhotoMetadataEdits& edits) {
    // The only step that can fail. From here on the code must read m and not edits, or a shifted
    // capture time would be missing from the patch.
    auto shifted_edits = shift_capture_times(photo, edits);
    if (!shifted_edits.ok()) return shifted_edits.error();
    const PhotoMetadataEdits& m = *shifted_edits;
    XmpPatch patch;
    auto& attrs = patch.attributes;

    if (const auto t = set_text(m.date_time_original)) {
        // The time goes to two properties, and the removal below names the same two. Updating one
        // alone would leave programs that read the other with the old date.
        push_escaped_attribute(attrs, "exif:DateTimeOriginal", *t);
        push_escaped_attribute(attrs, "photoshop:DateCreated", *t);
    }
    // A latitude that is out of range or not finite is dropped without an error, and the sidecar's
    // own value stays unless the number is the clear marker.
    if (m.gps_lat && std::isfinite(*m.gps_lat) && std::fabs(*m.gps_lat) <= 90) {
        push_escaped_attribute(attrs, "exif:GPSLatitude",
                               xmp_gps_coordinate_text(*m.gps_lat, 'N', 'S'));
    }
    if (m.gps_lon && std::isfinite(*m.gps_lon) && std::fabs(*m.gps_lon) <= 180) {
        push_escaped_attribute(attrs, "exif:GPSLongitude",
                               xmp_gps_coordinate_text(*m.gps_lon, 'E', 'W'));
    }
    if (const auto t = set_text(m.make)) push_escaped_attribute(attrs, "tiff:Make", *t);
    if (const auto t = set_text(m.model)) push_escaped_attribute(attrs, "tiff:Model", *t);
    if (const auto t = set_text(m.lens_make)) push_escaped_attribute(attrs, "exifEX:LensMake", *t);
    if (const auto t = set_text(m.lens_model)) {
        push_escaped_attribute(attrs, "exifEX:LensModel", *t);
        push_escaped_attribute(attrs, "aux:Lens", *t);
    }
    if (m.aperture && *m.aperture > 0) {
        push_escaped_attribute(attrs, "exif:FNumber", xmp_rational_text(*m.aperture));
    }
    if (const auto t = set_text(m.shutter)) {
        // "1/250s" as typed; the property holds the bare fraction.
        std::string_view bare = *t;
        while (!bare.empty() && bare.back() == 's') bare.remove_suffix(1);
        // Trimmed again because "1/250 s" still ends in a space once the "s" is gone.
        push_escaped_attribute(attrs, "exif:ExposureTime", edits_trim(bare));
    }
    if (m.focal_mm && *m.focal_mm > 0) {
        push_escaped_attribute(attrs, "exif:FocalLength", xmp_rational_text(*m.focal_mm));
    }

    auto& elements = patch.elements;
    if (m.iso && *m.iso != 0) {
        elements.emplace_back("exif:ISOSpeedRatings",
                              xmp_list_xml("Seq", {std::to_string(*m.iso)}));
    }
    if (const auto t = set_text(m.comment))
        elements.emplace_back("exif:UserComment", xmp_alt_text_xml(*t));
    if (const auto t = set_text(m.title)) elements.emplace_back("dc:title", xmp_alt_text_xml(*t));
    if (const auto t = set_text(m.caption))
        elements.emplace_back("dc:description", xmp_alt_text_xml(*t));
    // Keywords that are not blank are written as given, without trimming. The filtered list is
    // kept because the removal below compares it with the original one.
    std::vector<std::string> keywords;
    for (const auto& k : m.keywords) {
        if (!is_blank(k)) keywords.push_back(k);
    }
    if (!keywords.empty()) elements.emplace_back("dc:subject", xmp_list_xml("Bag", keywords));
    if (const auto t = set_text(m.creator))
        elements.emplace_back("dc:creator", xmp_list_xml("Seq", {*t}));
    if (const auto t = set_text(m.copyright))
        elements.emplace_back("dc:rights", xmp_alt_text_xml(*t));

    auto& removals = patch.removals;
    auto remove = [&removals](std::initializer_list<const char*> names) {
        for (const char* name : names) removals.emplace_back(name);
    };
    if (is_blank_text(m.date_time_original))
        remove({"exif:DateTimeOriginal", "photoshop:DateCreated"});
    if (m.gps_lat && is_clear_gps_coordinate(*m.gps_lat)) remove({"exif:GPSLatitude"});
    if (m.gps_lon && is_clear_gps_coordinate(*m.gps_lon)) remove({"exif:GPSLongitude"});
    if (is_blank_text(m.make)) remove({"tiff:Make"});
    if (is_blank_text(m.model)) remove({"tiff:Model"});
    if (is_blank_text(m.lens_make)) remove({"exifEX:LensMake"});
    if (is_blank_text(m.lens_model)) remove({"exifEX:LensModel", "aux:Lens"});
    if (m.iso && *m.iso == 0) remove({"exif:ISOSpeedRatings"});
    // A value that is not a number (NaN) is neither written nor a removal.
    if (m.aperture && *m.aperture <= 0) remove({"exif:FNumber"});
    if (is_blank_text(m.shutter)) remove({"exif:ExposureTime"});
    if (m.focal_mm && *m.focal_mm <= 0) remove({"exif:FocalLength"});
    if (is_blank_text(m.comment)) remove({"exif:UserComment"});
    if (is_blank_text(m.title)) remove({"dc:title"});
    if (is_blank_text(m.caption)) remove({"dc:description"});
    // Removes the property only when keywords were given and all of them are blank: [""] removes
    // it, ["", "sea"] writes just "sea", and an empty list leaves the sidecar's keywords alone.
    if (!m.keywords.empty() && keywords.empty()) remove({"dc:subject"});
    if (is_blank_text(m.creator)) remove({"dc:creator"});
    if (is_blank_text(m.copyright)) remove({"dc:rights"});
    return patch;
}

}  // namespace tavo::desktop
