/*
 * Builds the quoted strings and float texts used in debug output.
 */
#include "data/debug_text.hpp"

#include <cmath>

#include "data/json_text.hpp"

namespace tavo::data::detail {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string f32_debug(float v) {
    // JSON has no NaN or infinity, so these are spelled out before the JSON number formatter is
    // reached.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return f32_json_text(v);
}

}  // namespace tavo::data::detail
