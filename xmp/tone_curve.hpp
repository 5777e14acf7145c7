#pragma once
// Tone-curve control points: one text item per point, "'x, y'" (the point in
// apostrophes), each coordinate 0 to 255.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavo::xmp {

struct ToneCurvePoint {
    std::uint8_t x = 0;
    std::uint8_t y = 0;
    friend bool operator==(const ToneCurvePoint&, const ToneCurvePoint&) = default;
};

// One item is read as: an apostrophe, a token of ASCII letters and digits, a comma and at
// most one space, a second such token, an apostrophe, then optionally a comma and a
// space; anything after that is ignored. A token that is not a number from 0 to 255 is
// logged ("could not parse '{}' as u8: {}"). All or nothing: the error names the first
// item that does not parse.
base::Result<std::vector<ToneCurvePoint>> parse_tone_curve_points(
    std::span<const std::string> items);

// One coordinate token as a decimal number from 0 to 255 (leading zeros allowed); none,
// after the warning, for a character that is no digit ("invalid digit found in string")
// or a number above 255 ("number too large to fit in target type").
std::optional<std::uint8_t> parse_curve_coordinate(std::string_view token);

// A develop-settings curve item ("0, 0") in the quoted form the parser reads.
std::string quoted_curve_item(std::string_view item);

}  // namespace tavo::xmp
