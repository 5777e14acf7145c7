/*
 * Turns the parsed JSON value of one metadata record into a data::Metadata and gives up at the
 * first value that does not fit. read_metadata looks its fields up by name and hands each to a
 * small reader for its kind: time, enumeration name, location, crop or plain value. The time
 * readers run a Scanner over the text, and the scan functions move one shared cursor, so they have
 * to be called in the order of the text. Their result goes to instant, which checks the calendar
 * and folds it into nanoseconds. Scan failures carry a message only; read_date_time adds the
 * position.
 */
#include "engine/upload/document_metadata.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "base/time.hpp"
#include "base/utf8.hpp"

namespace tavo::engine::upload {
namespace {

// ---- date-time texts ----------------------------------------------------------------
// The producer writes its times with the date-time library of its own language, and
// reads them back with that library's parsers, which are looser than base's
// parse_timestamp: one-digit parts, whitespace between parts, "t" or a space before the
// time, "UTC" and offsets without a colon. The failure texts are that library's too,
// since they end up in the document's error.

constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";

base::Error fault(std::string_view text) { return base::Error(std::string(text)); }

// Takes a decoded character, not a byte: 0xA0 alone is a no-break space, but as a byte it can also
// be the middle of another UTF-8 character.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Each part is checked by itself in scan_date, so a Date can still hold February 31 until instant
// compares the day with the month.
struct Date {
    std::int64_t year = 0;
    std::int64_t month = 0;
    std::int64_t day = 0;
};

// A second of 60 is added up like any other, so 23:59:60 comes out as the following midnight.
struct TimeOfDay {
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t second = 0;  // 60 for a leap second
    std::int64_t nanos = 0;
};

// A forward-only cursor over text it does not own, so the text must outlive it. A read that fails
// may have consumed part of its input; callers therefore stop at the first failure and do not try
// another reading from there.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : s_(text) {}

    [[nodiscard]] bool at_end() const { return pos_ >= s_.size(); }
    [[nodiscard]] std::string_view rest() const { return s_.substr(pos_); }
    // Needs at_end() to be false, since the index is not checked here.
    [[nodiscard]] char peek() const { return s_[pos_]; }
    // Counts bytes, not characters, and must not pass the end: rest() would throw from substr if
    // it did.
    void advance(std::size_t n) { pos_ += n; }

    void skip_space() {
        while (pos_ < s_.size()) {
            std::size_t next = pos_;
            // Returns before pos_ is updated, so the cursor stays on the first byte of the
            // character that ended the whitespace.
            if (!is_space(base::next_utf8_char(s_, next))) return;
            pos_ = next;
        }
    }

    // Between the hours and minutes of an offset.
    void skip_space_and_colons() {
        // Accepts any mix, including nothing at all, which is why "+0200", "+02:00" and "+02 : 00"
        // read alike.
        while (pos_ < s_.size()) {
            std::size_t next = pos_;
            const char32_t c = base::next_utf8_char(s_, next);
            if (c != ':' && !is_space(c)) return;
            pos_ = next;
        }
    }

    // Optional whitespace, then `max` digits at most and one at least, in [lo, hi].
    base::Result<std::int64_t> number(std::size_t max, std::int64_t lo, std::int64_t hi) {
        skip_space();
        TAVO_TRY(std::int64_t n, digits(max));
        // The range applies to the digits taken, not to the whole run: for a month, "13" is out of
        // range, while "123" reads as 12 and leaves the "3" to fail at the dash that must follow.
        if (n < lo || n > hi) return fault(kOutOfRange);
        return n;
    }

    // The year: four digits at most, or any number of them after an explicit sign.
    base::Result<std::int64_t> year() {
        skip_space();
        // The 32-bit bounds keep the later arithmetic in range: even the largest year times 366
        // days times 86400 seconds fits 64 bits.
        constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
        std::int64_t n = 0;
        if (!at_end() && (peek() == '-' || peek() == '+')) {
            const bool negative = peek() == '-';
            advance(1);
            // With a sign "+12024" is the year 12024. Without one, "12024" reads as 1202 and then
            // fails, because a "4" stands where the dash should be. digits never yields a negative
            // number, so the negation below cannot overflow.
            TAVO_TRY(n, digits(std::numeric_limits<std::size_t>::max()));
            if (negative) n = -n;
        } else {
            TAVO_TRY(n, digits(4));
        }
        if (n < kMin || n > kMax) return fault(kOutOfRange);
        return n;
    }

    // Skips no whitespace itself; callers do that first where it is allowed. The match is exact,
    // including case.
    base::Result<void> literal(char c) {
        if (at_end()) return fault(kTooShort);
        if (peek() != c) return fault(kInvalid);
        advance(1);
        return {};
    }

    // "." and one or more digits, of which the first nine count; nothing without a point.
    base::Result<std::int64_t> fraction() {
        if (at_end() || peek() != '.') return std::int64_t{0};
        advance(1);
        const std::size_t start = pos_;
        TAVO_TRY(std::int64_t n, digits(9));
        // Scales what was read to nanoseconds: ".5" gives n = 5 and one digit, so eight
        // multiplications make 500000000. Digits after the ninth are then passed over without
        // rounding.
        for (std::size_t k = pos_ - start; k < 9; ++k) n *= 10;
        while (!at_end() && is_digit(peek())) advance(1);
        return n;
    }

  private:
    // Reads up to `max` digits and leaves further ones in place. No digit at all is an error, with
    // one text for the end of input and another for a wrong character.
    base::Result<std::int64_t> digits(std::size_t max) {
        if (at_end()) return fault(kTooShort);
        std::int64_t n = 0;
        std::size_t count = 0;
        while (count < max && !at_end() && is_digit(peek())) {
            // Only a signed year can get this far, as the other callers stop after nine digits or
            // fewer.
            if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, peek() - '0', &n)) {
                return fault(kOutOfRange);
            }
            advance(1);
            ++count;
        }
        if (count == 0) return fault(kInvalid);
        return n;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// Whitespace may surround the dashes, so "2024 - 5 - 1" is 2024-05-01. Whitespace after the day is
// left alone, because parse_rfc3339 takes a space there as the separator before the time.
base::Result<Date> scan_date(Scanner& in) {
    Date d;
    TAVO_TRY(d.year, in.year());
    in.skip_space();
    TAVO_TRY_VOID(in.literal('-'));
    TAVO_TRY(d.month, in.number(2, 1, 12));
    in.skip_space();
    TAVO_TRY_VOID(in.literal('-'));
    TAVO_TRY(d.day, in.number(2, 1, 31));
    return d;
}

// The time and the whitespace after it.
base::Result<TimeOfDay> scan_time(Scanner& in) {
    // Seconds are mandatory: "10:20" ends where the second colon is expected and fails as too
    // short.
    TimeOfDay t;
    TAVO_TRY(t.hour, in.number(2, 0, 23));
    in.skip_space();
    TAVO_TRY_VOID(in.literal(':'));
    TAVO_TRY(t.minute, in.number(2, 0, 59));
    in.skip_space();
    TAVO_TRY_VOID(in.literal(':'));
    // 60 is accepted in any minute, so 10:20:60 gives the same instant as 10:21:00.
    TAVO_TRY(t.second, in.number(2, 0, 60));
    TAVO_TRY(t.nanos, in.fraction());
    in.skip_space();
    return t;
}

// "+02:00", "-0530", "Z", "+02 00": seconds east of UTC.
base::Result<std::int64_t> scan_offset(Scanner& in) {
    if (in.at_end()) return fault(kTooShort);
    if (in.peek() == 'Z' || in.peek() == 'z') {
        in.advance(1);
        return std::int64_t{0};
    }
    bool negative = false;
    // This minus sign is one character but several bytes in UTF-8, so it is compared with rest()
    // rather than peek() and skipped by its full size.
    constexpr std::string_view kMinusSign = "\u2212";
    if (in.peek() == '+' || in.peek() == '-') {
        negative = in.peek() == '-';
        in.advance(1);
    } else if (in.rest().starts_with(kMinusSign)) {
        negative = true;
        in.advance(kMinusSign.size());
    } else {
        return fault(kInvalid);
    }
    std::string_view r = in.rest();
    // Exactly two hour digits are needed. Their range is not checked here: "+99:00" is read
    // through and then refused by instant, which limits the whole offset.
    if (r.size() < 2) return fault(kTooShort);
    if (!is_digit(r[0]) || !is_digit(r[1])) return fault(kInvalid);
    const std::int64_t hours = (r[0] - '0') * 10 + (r[1] - '0');
    in.advance(2);
    in.skip_space_and_colons();
    r = in.rest();
    if (r.size() < 2) return fault(kTooShort);
    // The second digit is tested before the first, which decides the message: "+02:6x" has invalid
    // characters, whereas "+02:75" is out of range.
    if (!is_digit(r[1])) return fault(kInvalid);
    if (r[0] >= '6' && r[0] <= '9') return fault(kOutOfRange);
    if (r[0] < '0' || r[0] > '5') return fault(kInvalid);
    const std::int64_t minutes = (r[0] - '0') * 10 + (r[1] - '0');
    in.advance(2);
    const std::int64_t seconds = hours * 3600 + minutes * 60;
    // For "-0530" this is 5 * 3600 + 30 * 60 = 19800, returned as -19800.
    return negative ? -seconds : seconds;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; scan_date has made sure of that.
std::int64_t days_in_month(std::int64_t y, std::int64_t m) {
    constexpr std::int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the end.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down: y = -1
    // gives era -1 and year 399 within it.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // March to July have 153 days, and that pattern of five months repeats; the formula gives the
    // days before the month, for example 155 / 5 = 31 for April.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years. For 1970-01-01 the era is 4 and doe is 135080, so
    // 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The instant of a date and time `offset` seconds east of UTC. Fails for an impossible
// date and for instants a Timestamp cannot hold (before 1677 or after 2262).
base::Result<base::Timestamp> instant(const Date& d, const TimeOfDay& t, std::int64_t offset) {
    // This is where 2023-02-29 fails; scan_date lets any day up to 31 through.
    if (d.day > days_in_month(d.year, d.month)) return fault(kOutOfRange);
    if (offset <= -86400 || offset >= 86400) return fault(kOutOfRange);
    // The offset is subtracted because it counts east of UTC: 10:20:30 at +02:00 is 08:20:30 UTC.
    const std::int64_t seconds = days_from_civil(d.year, d.month, d.day) * 86400 + t.hour * 3600 +
                                 t.minute * 60 + t.second - offset;
    std::int64_t nanos = 0;
    // The fraction is added upwards before 1970 too: 1969-12-31T23:59:59.5 is -1 second plus
    // 500000000 ns, which is -500000000 ns.
    if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &nanos) ||
        __builtin_add_overflow(nanos, t.nanos, &nanos)) {
        return fault(kOutOfRange);
    }
    return base::Timestamp{std::chrono::nanoseconds{nanos}};
}

// "2024-05-01T10:20:30.5": a date and time without zone.
base::Result<base::Timestamp> parse_local_date_time(std::string_view text) {
    Scanner in(text);
    TAVO_TRY(Date date, scan_date(in));
    // Whitespace is allowed before the "T", but the "T" itself must be there in upper case;
    // parse_rfc3339 takes "t" or a space as well.
    in.skip_space();
    TAVO_TRY_VOID(in.literal('T'));
    TAVO_TRY(TimeOfDay time, scan_time(in));
    // A text with a zone ends here: the "Z" of "10:20:30Z" counts as trailing input.
    if (!in.at_end()) return fault(kTooLong);
    // Offset 0 keeps the clock time as written, stored as though it were UTC.
    return instant(date, time, 0);
}

// Tests the prefix only; in "UTCx" the "x" is left over and parse_rfc3339 refuses it as trailing
// input.
bool starts_with_utc(std::string_view s) {
    if (s.size() < 3) return false;
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    return upper(s[0]) == 'U' && upper(s[1]) == 'T' && upper(s[2]) == 'C';
}

// "2024-05-01T10:20:30+02:00", "2024-05-01 10:20:30 UTC": an instant, in UTC.
base::Result<base::Timestamp> parse_rfc3339(std::string_view text) {
    Scanner in(text);
    TAVO_TRY(Date date, scan_date(in));
    if (in.at_end()) return fault(kTooShort);
    if (in.peek() != 'T' && in.peek() != 't' && in.peek() != ' ') return fault(kInvalid);
    // Takes one separator character. More spaces before the hour are skipped by number(), but in
    // "2024-05-01 T10:20:30Z" the space is the separator and the "T" then fails as the hour.
    in.advance(1);
    TAVO_TRY(TimeOfDay time, scan_time(in));
    std::int64_t offset = 0;
    // Has to come before scan_offset, which would refuse the "U". A text without any zone fails
    // there as too short.
    if (starts_with_utc(in.rest())) {
        in.advance(3);
    } else {
        TAVO_TRY(offset, scan_offset(in));
    }
    in.skip_space();
    if (!in.at_end()) return fault(kTooLong);
    return instant(date, time, offset);
}

// ---- values -------------------------------------------------------------------------

template <typename Parse>
base::Result<base::Timestamp> read_date_time(const json::Node& value, std::string_view expected,
                                             Parse parse) {
    if (value.type != json::Node::Type::String) return json::invalid_type(value, expected);
    auto t = parse(value.text);
    // The parsers know nothing of the document, so the error points at the end of the string,
    // whichever character was wrong.
    if (!t) return json::error_at(t.error().message(), value.end_at);
    return *t;
}

base::Result<base::Timestamp> read_capture_time(const json::Node& value) {
    return read_date_time(value, "a formatted date and time string", parse_local_date_time);
}

base::Result<base::Timestamp> read_instant(const json::Node& value) {
    return read_date_time(value, "a formatted date and time string or a unix timestamp",
                          parse_rfc3339);
}

// A member of an enumeration: its name as a string, or an object whose one key is the
// name and whose value is null. Returns the matching entry of `names`.
base::Result<std::string_view> read_member_name(const json::Node& value,
                                                std::span<const std::string_view> names) {
    auto known = [&](std::string_view name,
                     const json::Position& at) -> base::Result<std::string_view> {
        for (std::string_view n : names) {
            // Returns the table's entry, not the argument, so the result does not depend on text
            // held by the JSON node.
            if (n == name) return n;
        }
        return json::unknown_variant(name, names, at);
    };
    if (value.type == json::Node::Type::String) return known(value.text, value.end_at);
    if (!value.is_object() || value.members.empty()) {
        return json::error_at("expected value", value.end_at);
    }
    const json::Member& member = value.members.front();
    // The name is checked first, then its value, then the number of keys. An object with an
    // unknown first key and a second key is thus reported as an unknown variant.
    TAVO_TRY(std::string_view name, known(member.key, member.key_end_at));
    if (!member.value.is_null()) return json::invalid_type(member.value, "unit");
    if (value.members.size() > 1) return json::error_at("expected value", member.value.end_at);
    return name;
}

template <typename E>
base::Result<E> read_exif_member(const json::Node& value) {
    TAVO_TRY(std::string_view name, read_member_name(value, data::metadata_enum_texts<E>()));
    // The dereference is unchecked and relies on metadata_enum_from_text accepting each text that
    // metadata_enum_texts lists for the same E.
    return *data::metadata_enum_from_text<E>(name);
}

base::Result<data::Rotation> read_rotation(const json::Node& value) {
    TAVO_TRY(std::string_view name, read_member_name(value, data::Rotation::names()));
    // As above, from_name must know each entry of names().
    return *data::Rotation::from_name(name);
}

// Latitude and longitude: an array of exactly two numbers.
base::Result<std::pair<float, float>> read_location(const json::Node& value) {
    constexpr std::string_view kExpected = "a tuple of size 2";
    if (!value.is_array()) return json::invalid_type(value, kExpected);
    float parts[2] = {0, 0};
    for (std::size_t i = 0; i < 2; ++i) {
        // Elements are read before the length is judged, so a single wrong value is reported for
        // its type, while a single good number fails with length 1.
        if (i >= value.items.size()) return json::invalid_length(i, kExpected, value.end_at);
        TAVO_TRY(parts[i], json::read_f32(value.items[i]));
    }
    if (value.items.size() > 2) return json::trailing_characters(value.items[2].end_at);
    return std::pair{parts[0], parts[1]};
}

base::Result<data::Crop> read_crop(const json::Node& value) {
    TAVO_TRY(auto fields,
             json::Fields::of(value, "Crop", {"left", "top", "right", "bottom", "angle"},
                              json::Shape::object_or_array));
    // Unlike the fields of the record around it, all five values are required; a partial crop
    // fails the record.
    data::Crop crop;
    TAVO_TRY(crop.left, fields.required("left", json::read_f32));
    TAVO_TRY(crop.top, fields.required("top", json::read_f32));
    TAVO_TRY(crop.right, fields.required("right", json::read_f32));
    TAVO_TRY(crop.bottom, fields.required("bottom", json::read_f32));
    TAVO_TRY(crop.angle, fields.required("angle", json::read_f32));
    return crop;
}

}  // namespace

base::Result<data::Metadata> read_metadata(const json::Node& value) {
    // The order of this list is part of the format, since the array form matches values by
    // position: a name inserted in the middle would shift the meaning of those after it. Each name
    // must also match the one used in the reads below.
    TAVO_TRY(auto fields,
             json::Fields::of(value, "Metadata",
                              {"width",        "height",      "rotation",      "capture_time",
                               "created_at",   "modified_at", "model",         "camera_serial",
                               "lens",         "iso",         "aperture",      "shutter_speed",
                               "focal_length", "location",    "firmware",      "exposure_mode",
                               "focus_mode",   "drive_mode",  "metering_mode", "rating",
                               "color",        "tag_reject",  "crop",          "exposure_program",
                               "flash",        "color_space", "contrast",      "sharpness",
                               "white_balance"},
                              json::Shape::object_or_array));
    data::Metadata m;
    // The reads follow the list above, so of two wrong values the one listed first is reported,
    // whatever their order in the text.
    TAVO_TRY(m.width, fields.optional("width", json::read_u32));
    TAVO_TRY(m.height, fields.optional("height", json::read_u32));
    TAVO_TRY(m.rotation, fields.optional("rotation", read_rotation));
    // Capture time must come without a zone, while the two times after it must have one.
    TAVO_TRY(m.capture_time, fields.optional("capture_time", read_capture_time));
    TAVO_TRY(m.created_at, fields.optional("created_at", read_instant));
    TAVO_TRY(m.modified_at, fields.optional("modified_at", read_instant));
    TAVO_TRY(m.model, fields.optional("model", json::read_string));
    TAVO_TRY(m.camera_serial, fields.optional("camera_serial", json::read_string));
    TAVO_TRY(m.lens, fields.optional("lens", json::read_string));
    TAVO_TRY(m.iso, fields.optional("iso", json::read_f32));
    TAVO_TRY(m.aperture, fields.optional("aperture", json::read_f32));
    TAVO_TRY(m.shutter_speed, fields.optional("shutter_speed", json::read_f32));
    TAVO_TRY(m.focal_length, fields.optional("focal_length", json::read_f32));
    TAVO_TRY(m.location, fields.optional("location", read_location));
    TAVO_TRY(m.firmware, fields.optional("firmware", json::read_string));
    // The template argument picks the table of names, so it has to be the enumeration type of the
    // field being filled.
    TAVO_TRY(m.exposure_mode,
             fields.optional("exposure_mode", read_exif_member<data::ExposureMode>));
    TAVO_TRY(m.focus_mode, fields.optional("focus_mode", read_exif_member<data::FocusMode>));
    TAVO_TRY(m.drive_mode, fields.optional("drive_mode", read_exif_member<data::DriveMode>));
    TAVO_TRY(m.metering_mode,
             fields.optional("metering_mode", read_exif_member<data::MeteringMode>));
    TAVO_TRY(m.rating, fields.optional("rating", json::read_i32));
    TAVO_TRY(m.color, fields.optional("color", json::read_string));
    TAVO_TRY(m.tag_reject, fields.optional("tag_reject", json::read_bool));
    TAVO_TRY(m.crop, fields.optional("crop", read_crop));
    TAVO_TRY(m.exposure_program,
             fields.optional("exposure_program", read_exif_member<data::ExposureProgram>));
    TAVO_TRY(m.flash, fields.optional("flash", read_exif_member<data::Flash>));
    TAVO_TRY(m.color_space, fields.optional("color_space", read_exif_member<data::ColorSpace>));
    TAVO_TRY(m.contrast, fields.optional("contrast", read_exif_member<data::Contrast>));
    TAVO_TRY(m.sharpness, fields.optional("sharpness", read_exif_member<data::Sharpness>));
    TAVO_TRY(m.white_balance,
             fields.optional("white_balance", read_exif_member<data::WhiteBalance>));
    return m;
}

}  // namespace tavo::engine::upload
