#pragma once
// UTF-8 checks shared by every reader of names, paths and text files.

#include <string_view>

namespace tavo::base {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF, no sequence cut short.
bool is_valid_utf8(std::string_view text);

}  // namespace tavo::base
