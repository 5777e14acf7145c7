#pragma once
// Unicode helpers for paths and names: the same name can reach the application in
// composed or decomposed form (file system, front-end, state files, the vision tool), so
// everything that compares or keys a path first brings it to form C.

#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace tavo::desktop {

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

// Equal but for the case of ASCII letters (hex digests, header names).
bool equals_ascii_icase(std::string_view a, std::string_view b);
// Whether `text` begins with `prefix` but for the case of ASCII letters (URL schemes).
bool starts_with_ascii_icase(std::string_view text, std::string_view prefix);

// ASCII letters lowered, every other byte kept: names, extensions and words compared as
// they are spelled, not as text.
std::string ascii_lowercase(std::string_view text);

// The text in Unicode normalisation form C. Plain ASCII, text holding a NUL byte and text
// that is not UTF-8 come back unchanged, as does anything the conversion cannot handle, so
// the result can always be used as a key.
std::string to_nfc_string(std::string_view text);

// Full Unicode lower-casing (root locale); ASCII is lowered byte by byte, and text that
// is not UTF-8 comes back unchanged.
std::string unicode_lowercase(std::string_view text);

using base::trim_unicode_white_space;

}  // namespace tavo::desktop
