#pragma once
// Tone-curve control points as Camera Raw writes them: one "x, y" text per point.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tavo::xmp {

struct ToneCurvePoint {
    std::uint8_t x = 0;
    std::uint8_t y = 0;
    friend bool operator==(const ToneCurvePoint&, const ToneCurvePoint&) = default;
};

// Each text "x, y" (values 0 to 255) becomes one point; the error names the first item
// that does not parse.
base::Result<std::vector<ToneCurvePoint>> parse_tone_curve_points(
    std::span<const std::string> items);

}  // namespace tavo::xmp
