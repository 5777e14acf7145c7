#pragma once

#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace tavo::vision_cull {

// Well-formed UTF-8 is what base's one validator says it is.
using base::is_valid_utf8;

// The text itself when it is UTF-8, else its bytes read as Latin-1.
std::string utf8_or_latin1(std::string_view text);

// Canonical composition (NFC) of a UTF-8 text; other bytes are returned unchanged.
std::string nfc(std::string_view text);

// The file-browser order of names: letters compared without regard to case first, digit
// runs by their numeric value (IMG_9 before IMG_10). Negative, zero or positive.
int localized_standard_compare(std::string_view a, std::string_view b);

// White space and line breaks removed from both ends.
std::string trim_whitespace(std::string_view text);

}  // namespace tavo::vision_cull
