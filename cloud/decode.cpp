/*
 * Checks single JSON values and converts them to the engine's types. Each reader tests the JSON
 * type first, then the range or format, and returns an error instead of a changed value. The
 * record templates in the header call these readers through function pointers and use
 * `field_matches` to pair object keys with fields.
 */
#include "cloud/decode.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace tavo::cloud::decode {

namespace detail {
// An empty alias means there is none; without the `empty()` tests a member named "" would match
// every field lacking an alias.
bool field_matches(std::string_view key, std::string_view name, std::string_view alias,
                   std::string_view alias2) {
    return key == name || (!alias.empty() && key == alias) || (!alias2.empty() && key == alias2);
}
}  // namespace detail

base::Result<double> f64(const Json& v) {
    // Integers pass too: 3 reads as 3.0.
    if (!v.is_number()) return invalid_type(v, "f64");
    return v.get<double>();
}

base::Result<double> f64_single(const Json& v) {
    auto d = f64(v);
    if (!d.ok()) return d;
    // Written as a negated comparison so that NaN fails as well. 1e39 is refused; what passes is
    // returned as the double, not rounded to a float.
    if (!(std::abs(*d) <= static_cast<double>(std::numeric_limits<float>::max())))
        return invalid_value(v, "f32");
    return d;
}

base::Result<std::int32_t> i32(const Json& v) {
    // Unsigned comes first because nlohmann's `is_number_integer` is true for unsigned values too.
    // Read as int64, 18446744073709551615 would wrap to -1 and pass the range test. A float such
    // as 3.0 matches neither branch and is a type error.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return invalid_value(v, "i32");
        }
        return static_cast<std::int32_t>(n);
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n < std::numeric_limits<std::int32_t>::min() ||
            n > std::numeric_limits<std::int32_t>::max()) {
            return invalid_value(v, "i32");
        }
        return static_cast<std::int32_t>(n);
    }
    return invalid_type(v, "i32");
}

base::Result<std::uint32_t> u32(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<std::uint32_t>::max()) return invalid_value(v, "u32");
        return static_cast<std::uint32_t>(n);
    }
    // "-0" reads as a signed zero: a count of nothing, as the service means it.
    if (v.is_number_integer()) {
        if (v.get<std::int64_t>() == 0) return std::uint32_t{0};
        return invalid_value(v, "u32");
    }
    return invalid_type(v, "u32");
}

base::Result<std::uint64_t> u64(const Json& v) {
    // The full unsigned range fits, so no bound is tested.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        if (v.get<std::int64_t>() == 0) return std::uint64_t{0};
        return invalid_value(v, "u64");
    }
    return invalid_type(v, "u64");
}

base::Result<bool> boolean(const Json& v) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return v.get<bool>();
}

base::Result<std::string> string(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

base::Result<base::Uuid> uuid(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "a formatted UUID string");
    auto parsed = base::Uuid::parse(v.get_ref<const std::string&>());
    if (!parsed.ok())
        return base::Error(fmt::format("UUID parsing failed: {}", parsed.error().message()));
    return parsed;
}

base::Result<base::Timestamp> parse_rfc3339(std::string_view text) {
    // Quotes the caller's text, not the normalised copy made below.
    auto bad = [&] {
        return base::Error(fmt::format("input is not an RFC 3339 date and time: {}", text));
    };
    // date "T" time, then "Z" or an offset: a date-time without its offset is refused.
    if (text.size() < 20) return bad();
    // With at least 20 characters, the length of "2024-05-01T10:00:00Z", the indexing below stays
    // in bounds.
    std::string t(text);
    if (t[10] == 't' || t[10] == ' ') t[10] = 'T';
    if (t.back() == 'z') t.back() = 'Z';
    const bool zulu = t.back() == 'Z';
    // In "+02:00" the sign is sixth from the end and the colon third, so "+0200" is refused.
    const bool offset = t.size() >= 6 && (t[t.size() - 6] == '+' || t[t.size() - 6] == '-') &&
                        t[t.size() - 3] == ':';
    if (!zulu && !offset) return bad();
    auto parsed = base::parse_timestamp(t, base::TimeForm::Any);
    if (!parsed.ok()) return bad();
    return parsed;
}

base::Result<base::Timestamp> date_time(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "an RFC 3339 formatted date and time string");
    return parse_rfc3339(v.get_ref<const std::string&>());
}

}  // namespace tavo::cloud::decode
