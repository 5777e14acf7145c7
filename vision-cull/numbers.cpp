/*
 * Reads numbers strictly from texts and property values: what does not fit gives nothing, not a
 * partial or clamped number.
 */
#include "vision-cull/numbers.hpp"

#include <charconv>
#include <cmath>

namespace tavo::vision_cull {

std::optional<std::int64_t> parse_int64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t start = 0;
    if (text[0] == '+' || text[0] == '-') start = 1;
    if (start == text.size()) return std::nullopt;
    // Checking each character up front also refuses "+-5", which from_chars would read as -5 once
    // the plus is cut off.
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    // from_chars reads a leading '-' itself but not a '+'.
    std::string_view digits = text[0] == '+' ? text.substr(1) : text;
    std::int64_t value = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits alone can still overflow: 9223372036854775808 is one too many and ends here with an
    // error code.
    if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> integer_value_of(const PropertyValue* value) {
    if (value == nullptr) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(value)) return *i;
    if (const auto* d = std::get_if<double>(value)) {
        // Casting NaN, an infinity or a value outside the 64-bit range is undefined. The limit
        // lies just under 2^63, about 9.223e18. Within it -3.7 gives -3.
        if (!std::isfinite(*d) || std::abs(*d) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(*d));
    }
    if (const auto* s = std::get_if<std::string>(value)) return parse_int64(*s);
    return std::nullopt;
}

std::optional<double> real_value_of(const PropertyValue* value) {
    if (value == nullptr) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(value)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(value)) return *d;
    return std::nullopt;
}

}  // namespace tavo::vision_cull
