/*
 * Turns plain values into the XML text a sidecar holds, and turns XML text back into plain values.
 * The list and language-alternative builders trim each text and then pass it through the escaper,
 * so callers hand them raw text; unescaping reverses that step for reading. The two number
 * formatters share one saturating rounding helper and work in scaled integers, which keeps
 * floating-point noise out of the output. No state is kept between calls.
 */
#include "desktop/xmp/xmp_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "desktop/core/unicode.hpp"

namespace tavo::desktop {

// Works one character at a time, so the ampersands it inserts are not escaped again. Both quote
// kinds are replaced, which lets the result stand in an attribute quoted either way as well as in
// element content.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Decodes in a single pass and never rescans its output: "&amp;lt;" becomes "&lt;", not "<".
// Anything unrecognised stays as written.
std::string xml_unescape(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return std::string(text);
    static constexpr std::array<std::pair<std::string_view, char>, 5> kNamed = {
        {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}}};
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) break;
        out.append(text, pos, amp - pos);
        const std::string_view rest = text.substr(amp);
        std::size_t used = 0;
        for (const auto& [entity, c] : kNamed) {
            if (rest.starts_with(entity)) {
                out += c;
                used = entity.size();
                break;
            }
        }
        // Character references, which other applications write for line breaks in
        // attributes (&#xA;) and for characters outside their own encoding (&#233;).
        if (used == 0 && rest.starts_with("&#")) {
            const bool hex = rest.size() > 2 && (rest[2] == 'x' || rest[2] == 'X');
            const std::size_t digits_at = hex ? 3 : 2;
            const std::size_t semi = rest.find(';', digits_at);
            // At most eight digits, so even "FFFFFFFF" fits the 32-bit code. For "&#233;" the
            // digits start at 2, the semicolon is at 5, and six bytes are consumed.
            if (semi != std::string_view::npos && semi > digits_at && semi - digits_at <= 8) {
                std::uint32_t code = 0;
                const char* first = rest.data() + digits_at;
                const char* last = rest.data() + semi;
                const auto [ptr, ec] = std::from_chars(first, last, code, hex ? 16 : 10);
                // Requires every digit to be consumed, and refuses zero, surrogates and values
                // past the Unicode range.
                if (ec == std::errc() && ptr == last && code != 0 && code <= 0x10FFFF &&
                    !(code >= 0xD800 && code <= 0xDFFF)) {
                    base::append_utf8(out, static_cast<char32_t>(code));
                    used = semi + 1;
                }
            }
        }
        // A bare ampersand, as in "R&D", is copied literally; advancing one byte guarantees the
        // loop ends.
        if (used == 0) {
            out += '&';
            used = 1;
        }
        pos = amp + used;
    }
    out.append(text, std::min(pos, text.size()));
    return out;
}

// `kind` goes into the tag names unescaped, so it must be a valid name such as Seq or Bag. Empty
// items still produce an element.
std::string xmp_list_xml(std::string_view kind, const std::vector<std::string>& items) {
    std::string inner;
    for (const auto& item : items) {
        inner += fmt::format("<rdf:li>{}</rdf:li>", xml_escape(trim_unicode_white_space(item)));
    }
    return fmt::format("<rdf:{0}>{1}</rdf:{0}>", kind, inner);
}

std::string xmp_alt_text_xml(std::string_view text) {
    return fmt::format(R"(<rdf:Alt><rdf:li xml:lang="x-default">{}</rdf:li></rdf:Alt>)",
                       xml_escape(trim_unicode_white_space(text)));
}

namespace {

// Rounds half away from zero to an unsigned integer, saturating at both ends.
std::uint64_t round_to_unsigned(double v) {
    // The negated test also sends NaN to 0.
    if (!(v > 0)) return 0;
    const double r = std::round(v);
    // The literal rounds to 2^64 as a double, so everything below it converts without overflow.
    if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

}  // namespace

// Tenths over ten: 2.8 gives "28/10", and negative values give "0/10".
std::string xmp_rational_text(double value) {
    return fmt::format("{}/10", round_to_unsigned(value * 10.0));
}

std::string xmp_gps_coordinate_text(double value, char positive_ref, char negative_ref) {
    // Micro-minutes, so that the minutes printed never round up to 60.
    constexpr std::uint64_t kPerDegree = 60'000'000;
    // For 48.8566 this is 2931396000, which splits into 48 degrees and 51396000 micro-minutes:
    // "48,51.396000" plus the letter. The sign survives only in that letter.
    const std::uint64_t t = round_to_unsigned(std::fabs(value) * 60.0 * 1'000'000.0);
    const std::uint64_t rest = t % kPerDegree;
    return fmt::format("{},{}.{:06}{}", t / kPerDegree, rest / 1'000'000, rest % 1'000'000,
                       value < 0 ? negative_ref : positive_ref);
}

}  // namespace tavo::desktop
