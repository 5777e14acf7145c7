#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "vision-cull/platform/image_properties.hpp"

namespace tavo::vision_cull {

// A signed 64-bit decimal: an optional single "+" or "-", then one or more digits and
// nothing else, within range.
std::optional<std::int64_t> parse_int64(std::string_view text);

// The integer value of a property: a number gives its integer part, a text its decimal
// value (the whole text, an optional sign then digits only, no overflow). Anything else
// gives nothing.
std::optional<std::int64_t> integer_value_of(const PropertyValue* value);

// The real value of a number property; nothing for other kinds.
std::optional<double> real_value_of(const PropertyValue* value);

}  // namespace tavo::vision_cull
