#pragma once
// JSON string literals as every writer of JSON text in the project writes them.

#include <string>
#include <string_view>

namespace tavo::base::json {

// Appends `text` as a JSON string literal: quotes, backslashes and control characters are
// escaped (\b \f \n \r \t, others as \u00xx), and bytes that are not valid UTF-8 become
// U+FFFD, so that the output is always valid JSON text whatever the input.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tavo::base::json
