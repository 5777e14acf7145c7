#include "xmp/tone_curve.hpp"

#include <charconv>
#include <optional>
#include <string_view>

namespace tavo::xmp {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::uint8_t> read_coordinate(std::string_view s) {
    s = trim(s);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value > 255)
        return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

}  // namespace

base::Result<std::vector<ToneCurvePoint>> parse_tone_curve_points(
    std::span<const std::string> items) {
    std::vector<ToneCurvePoint> points;
    points.reserve(items.size());
    for (const auto& item : items) {
        const std::string_view text(item);
        const auto comma = text.find(',');
        std::optional<std::uint8_t> x, y;
        if (comma != std::string_view::npos) {
            x = read_coordinate(text.substr(0, comma));
            y = read_coordinate(text.substr(comma + 1));
        }
        if (!x || !y) return base::Error::format("Invalid tone curve control point '{}'", item);
        points.push_back({*x, *y});
    }
    return points;
}

}  // namespace tavo::xmp
