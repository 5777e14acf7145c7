#pragma once
// Helpers for the debug texts of records. Internal to the data component.

#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace tavo::data::detail {

// "\"text\"" with quotes and backslashes escaped.
std::string quoted(std::string_view text);
// A float as its shortest single-precision text ("0.1", "100.0", "NaN", "inf").
std::string f32_debug(float v);

template <typename T, typename F>
std::string optional_debug(const std::optional<T>& value, F&& show) {
    return value ? "Some(" + show(*value) + ")" : std::string("None");
}

}  // namespace tavo::data::detail
