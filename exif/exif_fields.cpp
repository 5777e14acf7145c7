/*
 * Turns raw EXIF fields of the primary image into usable values: text, shorts, fractions,
 * coordinates and a capture time. Each reader looks its field up by tag and group, checks the
 * stored type, and gives nothing (orientation gives 0) when that fails. The capture time is built
 * as one text from two Ascii fields and handed to the date parser, which walks it with a shared
 * position and rejects it at the first mismatch. No state is kept between calls.
 */
#include "exif/exif_fields.hpp"

#include <chrono>
#include <cmath>

#include "base/time.hpp"
#include "base/utf8.hpp"

namespace tavo::exif {

namespace {

// Fixes the IFD index at 0, so a thumbnail's own tags in IFD1 are not taken for those of the main
// image.
const ExifField* primary(const ExifData& exif, std::uint16_t tag, ExifGroup group) {
    return exif.get(tag, group, 0);
}

std::optional<float> divide(float num, float denom) {
    if (denom == 0.0f) return std::nullopt;  // a zero denominator is a missing value
    return num / denom;
}

// The i-th numerator/denominator pair of a Rational or SRational value, divided.
std::optional<float> rational_at(const ExifValue& value, std::size_t i) {
    // The type is checked along with the list, so both must agree before a pair is used. Numerator
    // and denominator become floats before the division, so values above 2^24 may be rounded.
    if (const auto* v = value.as<std::vector<URational>>();
        v && value.type() == ExifValue::Type::Rational) {
        if (i >= v->size()) return std::nullopt;
        return divide(static_cast<float>((*v)[i].num), static_cast<float>((*v)[i].denom));
    }
    if (const auto* v = value.as<std::vector<SRational>>();
        v && value.type() == ExifValue::Type::SRational) {
        if (i >= v->size()) return std::nullopt;
        return divide(static_cast<float>((*v)[i].num), static_cast<float>((*v)[i].denom));
    }
    return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads min..max digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, int min, int max) {
    // Stops at `max` even if more digits follow: with max 2, "123" gives 12 and leaves `pos` on
    // the 3, where the caller's next separator check fails. Too few digits give none with `pos`
    // already moved, so a caller has to give up then.
    int value = 0;
    int n = 0;
    while (n < max && pos < text.size() && is_digit(text[pos])) {
        value = value * 10 + (text[pos] - '0');
        ++pos;
        ++n;
    }
    if (n < min) return std::nullopt;
    return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

// Valid input is copied as it is. Otherwise good sequences are kept and bad ones replaced, which
// can lengthen the text: "a", the byte FF and "b" are 3 bytes in and 5 out.
std::string utf8_lossy(std::string_view bytes) {
    if (base::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (const std::size_t n = base::utf8_sequence_length(bytes, i); n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            // The loop ends only because `i` grows on both paths, so this length must be at least
            // 1.
            i += base::utf8_maximal_subpart(bytes, i);
        }
    }
    return out;
}

std::optional<std::string> exif_ascii_field(const ExifData& exif, std::uint16_t tag,
                                            ExifGroup group) {
    const auto* field = primary(exif, tag, group);
    if (!field || field->value.type() != ExifValue::Type::Ascii) return std::nullopt;
    const auto* pieces = field->value.as<std::vector<std::string>>();
    if (!pieces || pieces->empty()) return std::nullopt;
    const std::string& first = pieces->front();
    // Empty text means the field is there but unreadable, unlike none; callers that need content
    // must test for both.
    if (!base::is_valid_utf8(first)) return std::string();
    return first;
}

std::optional<base::Timestamp> parse_exif_date_time(std::string_view text) {
    using namespace std::chrono;
    std::size_t pos = 0;
    // The year needs exactly four digits, while the later parts also accept one, so "2024:5:6
    // 7:08:09" is read.
    const auto year = digits(text, pos, 4, 4);
    if (!year || !expect(text, pos, ':')) return std::nullopt;
    const auto month = digits(text, pos, 1, 2);
    if (!month || !expect(text, pos, ':')) return std::nullopt;
    const auto day = digits(text, pos, 1, 2);
    if (!day || !expect(text, pos, ' ')) return std::nullopt;
    const auto hour = digits(text, pos, 1, 2);
    if (!hour || !expect(text, pos, ':')) return std::nullopt;
    const auto minute = digits(text, pos, 1, 2);
    if (!minute || !expect(text, pos, ':')) return std::nullopt;
    const auto second = digits(text, pos, 1, 2);
    if (!second) return std::nullopt;
    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int n = 0;
        while (pos < text.size() && is_digit(text[pos])) {
            // Nine digits are all a nanosecond count can hold; a tenth rejects the whole text
            // instead of being cut off.
            if (++n > 9) return std::nullopt;
            nanos = nanos * 10 + (text[pos] - '0');
            ++pos;
        }
        if (n == 0) return std::nullopt;
        // Scales the fraction to nanoseconds: ".25" has n = 2 and nanos = 25, and seven more
        // factors of ten make 250000000.
        for (int k = n; k < 9; ++k) nanos *= 10;
    }
    // Trailing characters, even a space or a zone, make the text invalid.
    if (pos != text.size()) return std::nullopt;

    // The digit checks let impossible dates through, so ok() has to catch them: "0000:00:00
    // 00:00:00" fails here on month 0, and so does 30 February.
    const year_month_day ymd{std::chrono::year(*year),
                             std::chrono::month(static_cast<unsigned>(*month)),
                             std::chrono::day(static_cast<unsigned>(*day))};
    // A leap second (:60) is read as the first instant of the next minute.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    // A year a nanosecond time point cannot hold is no capture time.
    const auto since_epoch = base::checked_nanoseconds(sys_days(ymd).time_since_epoch().count(),
                                                       *hour, *minute, *second, nanos);
    if (!since_epoch) return std::nullopt;
    return base::Timestamp(*since_epoch);
}

std::optional<base::Timestamp> exif_capture_time(const ExifData& exif) {
    const auto original = exif_ascii_field(exif, exif_tag::kDateTimeOriginal, ExifGroup::Exif);
    if (!original) return std::nullopt;
    std::string text = *original;
    // The fraction is joined as text and parsed with the rest: "2024:05:06 07:08:09" and "12" give
    // 120 ms past the second. A subsecond field that is present but empty or not all digits
    // therefore yields no capture time at all.
    if (const auto sub = exif_ascii_field(exif, exif_tag::kSubSecTimeOriginal, ExifGroup::Exif)) {
        text += '.';
        text += *sub;
    }
    return parse_exif_date_time(text);
}

// 0 lies outside the valid range 1 to 8, so it stands for missing, wrongly typed and out-of-range
// values alike.
std::uint32_t exif_orientation(const ExifData& exif) {
    const auto value = exif_short_field(exif, exif_tag::kOrientation, ExifGroup::Tiff);
    if (!value || *value < 1 || *value > 8) return 0;
    return *value;
}

std::optional<std::uint16_t> exif_short_field(const ExifData& exif, std::uint16_t tag,
                                              ExifGroup group) {
    const auto* field = primary(exif, tag, group);
    // The match is strict: a number stored as Long or Byte is not converted.
    if (!field || field->value.type() != ExifValue::Type::Short) return std::nullopt;
    const auto* v = field->value.as<std::vector<std::uint16_t>>();
    if (!v || v->empty()) return std::nullopt;
    return v->front();
}

std::optional<float> exif_rational_field(const ExifData& exif, std::uint16_t tag, ExifGroup group) {
    const auto* field = primary(exif, tag, group);
    if (!field) return std::nullopt;
    return rational_at(field->value, 0);
}

std::optional<float> exif_gps_coordinate(const ExifData& exif, std::uint16_t tag,
                                         std::uint16_t ref_tag) {
    const auto* field = primary(exif, tag, ExifGroup::Gps);
    if (!field) return std::nullopt;
    const auto degrees = rational_at(field->value, 0);
    if (!degrees) return std::nullopt;
    // A minute or second pair with a zero denominator also counts as 0, whereas a bad degree pair
    // has already ended the call.
    const float minutes = rational_at(field->value, 1).value_or(0.0f);
    const float seconds = rational_at(field->value, 2).value_or(0.0f);
    // 48/1, 30/1 and 36/1 give 48 + 0.5 + 0.01 = 48.51, and a reference of "W" makes that -48.51.
    float coordinate = *degrees + minutes / 60.0f + seconds / 3600.0f;
    // Only the first letter counts. Without a readable reference the coordinate stays positive, as
    // for north or east.
    if (const auto ref = exif_ascii_field(exif, ref_tag, ExifGroup::Gps); ref && !ref->empty()) {
        const char c = (*ref)[0];
        if (c == 'S' || c == 's' || c == 'W' || c == 'w') coordinate = -coordinate;
    }
    return coordinate;
}

}  // namespace tavo::exif
