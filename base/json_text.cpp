/*
 * Two independent passes over text that share no state: one writes a string literal, the other
 * copies a document and swaps the numbers that overflow a double. Both move the index by hand
 * inside the loop, because one step may take a byte, an escape pair, a whole character or a whole
 * number. The second does not check the grammar: what it does not recognise it copies as it
 * stands.
 */
#include "base/json_text.hpp"

#include <cmath>
#include <cstdlib>

#include "base/utf8.hpp"

namespace tavo::base::json {

// `text` must not view `out` itself, since appending may reallocate the buffer under the view.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        // Where char is signed, a byte from 0x80 up is negative and would pass the `< 0x20` test
        // below.
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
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
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out += kHex[b >> 4];
                    out += kHex[b & 0x0F];
                } else if (b < 0x80) {
                    out += c;
                } else {
                    const std::size_t n = utf8_sequence_length(text, i);
                    if (n == 0) {
                        // Only one byte is given up, so a valid character right after a broken one
                        // is still found.
                        out += "\xEF\xBF\xBD";
                        ++i;
                        continue;
                    }
                    out.append(text.substr(i, n));
                    i += n;
                    continue;
                }
        }
        ++i;
    }
    out += '"';
}

std::string replace_overflowing_numbers(
    std::string_view text,
    const std::function<std::string(std::string_view literal, bool negative)>& replace) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string) {
            out.push_back(c);
            // The pair is copied together, so that the quote of a `\"` does not end the string.
            if (c == '\\' && i + 1 < text.size()) {
                out.push_back(text[i + 1]);
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i;
            while (end < text.size() &&
                   std::string_view("+-.eE0123456789").find(text[end]) != std::string_view::npos) {
                ++end;
            }
            const std::string literal(text.substr(i, end - i));
            char* stop = nullptr;
            const double value = std::strtod(literal.c_str(), &stop);
            // The whole run must parse: `1e999` is replaced, while `1e-999` reads as zero and
            // `1-2` stops early, so both are kept.
            if (stop == literal.c_str() + literal.size() && std::isinf(value)) {
                out += replace(literal, value < 0);
            } else {
                out += literal;
            }
            i = end;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

}  // namespace tavo::base::json
