/*
 * Turns quoted curve items into points and back into their quoted form. The parser walks a view
 * along each item, taking single characters and tokens off its front, and hands the two tokens to
 * parse_curve_coordinate, which logs why it refuses one. The first bad item ends the parse, and
 * the points read before it are dropped.
 */
#include "xmp/tone_curve.hpp"

#include "base/log.hpp"

namespace tavo::xmp {

namespace {

constexpr const char* kTarget = "tavo_ai_ml::xmp_splitting::tone_curves";

// Plain ASCII ranges keep the answer independent of the locale.
bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The longest run of letters and digits at the start of `rest`, taken off it.
std::string_view take_token(std::string_view& rest) {
    // The token may be empty and points into the caller's text, so callers check it and must not
    // outlive that text.
    std::size_t n = 0;
    while (n < rest.size() && is_token_char(rest[n])) ++n;
    const std::string_view token = rest.substr(0, n);
    rest.remove_prefix(n);
    return token;
}

// Leaves rest untouched when the character does not match, so it also serves for optional
// characters.
bool take(std::string_view& rest, char c) {
    if (rest.empty() || rest.front() != c) return false;
    rest.remove_prefix(1);
    return true;
}

}  // namespace

std::optional<std::uint8_t> parse_curve_coordinate(std::string_view token) {
    unsigned value = 0;
    const char* reason = nullptr;
    if (token.empty()) reason = "cannot parse integer from empty string";
    // The digits are checked before the range, so "999x" is reported as an invalid digit and not
    // as too large.
    for (char c : token) {
        if (c < '0' || c > '9') {
            reason = "invalid digit found in string";
            break;
        }
    }
    if (reason == nullptr) {
        for (char c : token) {
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Stopping here keeps value at 2559 or less, so a long token cannot overflow it. "300"
            // goes 3, 30, 300 and stops, while "007" gives 7.
            if (value > 255) {
                reason = "number too large to fit in target type";
                break;
            }
        }
    }
    if (reason != nullptr) {
        TAVO_WARN(kTarget, "could not parse '{}' as u8: {}", token, reason);
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

base::Result<std::vector<ToneCurvePoint>> parse_tone_curve_points(
    std::span<const std::string> items) {
    std::vector<ToneCurvePoint> points;
    points.reserve(items.size());
    for (const auto& item : items) {
        std::string_view rest(item);
        const auto bad = [&] {
            return base::Error::format("Invalid tone curve control point '{}'", item);
        };
        // For "'12, 34'" the steps take the apostrophe, 12, the comma, the space, 34 and the
        // closing apostrophe.
        if (!take(rest, '\'')) return bad();
        const std::string_view x_token = take_token(rest);
        if (x_token.empty() || !take(rest, ',')) return bad();
        // The result is ignored because the space is optional. A second space would leave y_token
        // empty and fail the item.
        take(rest, ' ');
        const std::string_view y_token = take_token(rest);
        if (y_token.empty() || !take(rest, '\'')) return bad();
        const auto x = parse_curve_coordinate(x_token);
        // Returning before y is parsed means a bad x logs one warning, even if y is bad too.
        if (!x) return bad();
        const auto y = parse_curve_coordinate(y_token);
        if (!y) return bad();
        points.push_back({*x, *y});
    }
    return points;
}

// Adds the apostrophes without checking the item: "0, 0" becomes "'0, 0'".
std::string quoted_curve_item(std::string_view item) {
    std::string out;
    out.reserve(item.size() + 2);
    out += '\'';
    out += item;
    out += '\'';
    return out;
}

}  // namespace tavo::xmp
