#pragma once
// JSON string literals as every writer of JSON text in the project writes them.

#include <functional>
#include <string>
#include <string_view>

namespace tavo::base::json {

// Appends `text` as a JSON string literal: quotes, backslashes and control characters are
// escaped (\b \f \n \r \t, others as \u00xx), and bytes that are not valid UTF-8 become
// U+FFFD, so that the output is always valid JSON text whatever the input.
void append_json_string(std::string& out, std::string_view text);

// `text` with every number literal outside its strings that is too large for a double
// (1e999, -2e400) replaced by what `replace` answers for it, given the literal and whether it
// is negative. JSON parsers refuse such numbers, and with them the whole document; the
// caller says what they stand for instead. Everything else is kept byte for byte.
std::string replace_overflowing_numbers(
    std::string_view text,
    const std::function<std::string(std::string_view literal, bool negative)>& replace);

}  // namespace tavo::base::json
