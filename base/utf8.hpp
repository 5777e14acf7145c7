#pragma once
// UTF-8 checks and decoding shared by every reader of names, paths and text files.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::base {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or 0 when the bytes
// there are not one: overlong forms, surrogates, values past U+10FFFF and cut sequences.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Where s[i] starts no well-formed sequence: how many bytes from there are one replaced
// character when each maximal subpart becomes one U+FFFD (the longest start of a
// well-formed sequence, at least one byte), as Unicode recommends for lossy decoding.
std::size_t utf8_maximal_subpart(std::string_view s, std::size_t i);

// True when `text` is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view text);

// Decodes the character at s[i] and moves `i` past it; a byte that starts no well-formed
// sequence yields U+FFFD and moves one byte on, so a scan always ends.
char32_t next_utf8_char(std::string_view s, std::size_t& i);

// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

// The text with each byte that starts no well-formed sequence replaced by U+FFFD, for
// showing names and paths that are not UTF-8.
std::string utf8_lossy(std::string_view text);

// Text in double quotes for log lines: quotes, backslashes and control characters escaped
// (\n, \r, \t, else \u{..}), and the bytes of text that is not UTF-8 shown as \xNN.
std::string debug_quoted(std::string_view text);

// Whether `c` is a control or format character (general categories Cc and Cf: C0, DEL,
// C1, soft hyphen, the bidirectional controls, zero-width characters, the byte order mark
// and the other invisible format characters) or a line or paragraph separator (U+2028,
// U+2029). None of them is part of a name a person chose, and several make a path read
// differently on screen than it is.
bool is_control_or_format_char(char32_t c);

// The first such character of `text`, decoding it as UTF-8 (bytes that start no
// well-formed sequence are not counted as one); none when there is none.
std::optional<char32_t> first_control_or_format_char(std::string_view text);

// Whether `c` has the Unicode White_Space property (U+0009 to U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t c);

// The text without the characters of the Unicode White_Space property at both ends. Bytes
// that start no well-formed sequence stop the trimming where they stand.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace tavo::base
