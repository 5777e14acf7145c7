/*
 * Checks, decodes, encodes and cleans up UTF-8 text. One classifier decides how many bytes at a
 * position belong to a well-formed sequence; the length, validity and decoding functions rest on
 * it, so they agree on what is malformed. Scans carry a byte index that the decoder moves on by a
 * whole character or by one bad byte. Lossy conversion, trimming and the search for invisible
 * characters are built on that decoder. No function keeps state between calls.
 */
#include "base/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tavo::base {

namespace {

// How much of a well-formed sequence starts at s[i] (Unicode's table of well-formed byte
// sequences: no overlong form, no surrogate, nothing past U+10FFFF), and whether all of it
// is there. An invalid first byte is a prefix of no length.
struct WellFormedPrefix {
    // Bytes matched, lead byte included; the full sequence length when `complete` is true.
    std::size_t length;
    bool complete;
};

// s[i] is read unchecked, so `i` must be less than s.size(); the functions that pass an index on
// to this one inherit the rule.
WellFormedPrefix well_formed_prefix(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return {1, true};
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;  // overlong below U+0800
        if (lead == 0xED) hi = 0x9F;  // the surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;  // overlong below U+10000
        if (lead == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        // 80 to BF are continuation bytes, C0 and C1 could only start overlong forms, and F5 to FF
        // start no character.
        return {0, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // `k` bytes have matched so far, the lead included. E2 82 at the end of the text returns
        // length 2; ED A0 returns 1, because A0 is above the narrowed bound 9F.
        if (i + k >= s.size()) return {k, false};
        const auto c = static_cast<unsigned char>(s[i + k]);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {k, false};
    }
    return {need + 1, true};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto prefix = well_formed_prefix(s, i);
    return prefix.complete ? prefix.length : 0;
}

std::size_t utf8_maximal_subpart(std::string_view s, std::size_t i) {
    const auto prefix = well_formed_prefix(s, i);
    // At least one byte, so a decoder that steps by this length moves forward even on an invalid
    // lead byte.
    return prefix.length == 0 ? 1 : prefix.length;
}

std::string utf8_lossy(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) append_utf8(out, next_utf8_char(s, i));
    return out;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

char32_t next_utf8_char(std::string_view s, std::size_t& i) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
        ++i;
        return 0xFFFD;
    }
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Indexed by sequence length, to keep the payload bits of the lead byte; entry 0 is not
    // reached, since `n` is 1 to 4 here. For E2 82 AC, `cp` goes from 2 to 0x82 to 0x20AC.
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = b0 & kLeadMask[n];
    for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

// The byte count follows from the value alone, so pass only Unicode scalar values, as
// next_utf8_char yields. U+00E9 gives 0xC0 | 0x03 and 0x80 | 0x29, the bytes C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string debug_quoted(std::string_view text) {
    // Decided for the text as a whole: one bad byte makes every byte from 0x80 up print as \xNN,
    // those of intact characters too.
    const bool utf8 = is_valid_utf8(text);
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else if (c >= 0x80 && !utf8) {
                    out += fmt::format("\\x{:02X}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace {

// The start of the UTF-8 character that ends at text[end - 1], or `end` when the bytes
// there are no well-formed character.
std::size_t previous_char_start(std::string_view text, std::size_t end) {
    // Steps back over at most three continuation bytes to a lead byte, whose sequence must end
    // exactly at `end`. For E3 80 80 the third step finds E3 with length 3; for 'a' followed by
    // 80, length 1 differs from `back` 2 and `end` is returned.
    for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
        const std::size_t start = end - back;
        const auto b = static_cast<unsigned char>(text[start]);
        if ((b & 0xC0) == 0x80) continue;
        return utf8_sequence_length(text, start) == back ? start : end;
    }
    return end;
}

}  // namespace

// The result is a view into `text`, usable only as long as those bytes live. Text of white space
// alone takes `begin` to the end, so the second loop does not run and the view is empty.
std::string_view trim_unicode_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        const char32_t c = next_utf8_char(text, next);
        if (utf8_sequence_length(text, begin) == 0 || !is_unicode_white_space(c)) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = previous_char_start(text, end);
        if (start == end) break;
        std::size_t at = start;
        if (!is_unicode_white_space(next_utf8_char(text, at))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_control_or_format_char(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // Cc
    // Below the first table range, so plain ASCII text skips the scan.
    if (c < 0xAD) return false;
    struct Range {
        char32_t first;
        char32_t last;
    };
    // Cf as Unicode 15 lists it, with the two separators of Zl and Zp.
    static constexpr Range kRanges[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
        {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    for (const auto& r : kRanges)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

// U+0000 is a possible match, so test whether the optional holds a value, not the value itself.
std::optional<char32_t> first_control_or_format_char(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = next_utf8_char(text, i);
        // U+FFFD may be a real character of the text or stand for a bad byte; the sequence length
        // at the saved start tells which.
        if (c == 0xFFFD && utf8_sequence_length(text, at) == 0) continue;
        if (is_control_or_format_char(c)) return c;
    }
    return std::nullopt;
}

}  // namespace tavo::base
