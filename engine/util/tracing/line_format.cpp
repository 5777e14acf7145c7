/*
 * Renders one log record as a single line of key=value text that can be split again at spaces.
 * format_line fixes the order of the pairs and hands each to a LineBuilder, which places
 * separators and colour codes and passes the text through append_key and append_value. Keys lose
 * the characters that would break the format, while values keep theirs behind quotes and escapes.
 * The functions share no state: the line grows in one string owned by format_line.
 */
#include "engine/util/tracing/line_format.hpp"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavo::engine::util::tracing {
namespace {

using base::log::Level;

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Off shares the text of Error, as it does in level_colour, so a level always yields a non-empty
// word.
std::string_view level_text(Level level) {
    switch (level) {
        case Level::Trace:
            return "trace";
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warn:
            return "warn";
        case Level::Error:
        case Level::Off:
            break;
    }
    return "error";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace:
            return "\x1b[35m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Error:
        case Level::Off:
            break;
    }
    return "\x1b[31m";
}

bool needs_quotes(std::string_view value) {
    for (const char c : value) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the <= 0x20
        // test, so plain accented text would be quoted. An empty value needs no quotes and leaves
        // just "key=".
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || c == '"' || c == '=') return true;
    }
    return false;
}

// Characters written as \u{..} inside quotes: controls and the invisible format and
// separator characters that would let a value disguise itself.
bool is_unprintable(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF ||
           (c >= 0xFFF9 && c <= 0xFFFB);
}

void append_escaped(std::string& out, std::string_view value) {
    out += '"';
    std::size_t i = 0;
    while (i < value.size()) {
        // The call has to move i past the character it decodes, since the loop has no step of its
        // own.
        const char32_t c = base::next_utf8_char(value, i);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\'':
                out += "\\'";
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
            case 0:
                out += "\\0";
                break;
            default:
                if (is_unprintable(c)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                } else {
                    base::append_utf8(out, c);
                }
        }
    }
    out += '"';
}

// Appends pairs to a string it only refers to, so that string must outlive the builder.
class LineBuilder {
  public:
    LineBuilder(std::string& out, bool colour) : out_(out), colour_(colour) {}

    void pair(std::string_view key, std::string_view value, std::string_view value_colour = {}) {
        if (!first_) out_ += ' ';
        first_ = false;
        if (colour_) out_ += kDim;
        append_key(out_, key);
        // The equals sign is inside the dimmed part, and the reset comes before the value, which
        // then shows in its own colour or the terminal's default.
        out_ += '=';
        if (colour_) out_ += kReset;
        if (colour_ && !value_colour.empty()) out_ += value_colour;
        append_value(out_, value);
        if (colour_ && !value_colour.empty()) out_ += kReset;
    }

  private:
    std::string& out_;
    bool colour_;
    bool first_ = true;
};

}  // namespace

std::string format_timestamp(base::Timestamp t) {
    using namespace std::chrono;
    // Rounding down rather than toward zero keeps the time of day non-negative for moments before
    // 1970 as well.
    const auto day_point = floor<days>(t);
    const year_month_day ymd{day_point};
    const hh_mm_ss<nanoseconds> hms{t - day_point};
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    auto nanos = hms.subseconds().count();
    if (nanos != 0) {
        // The padding to nine digits keeps the place value: 40500000 ns becomes "040500000", then
        // "0405" once the zeros are cut. Without it the result would read .405. The loop ends
        // because a non-zero count has a non-zero digit.
        std::string fraction = fmt::format("{:09}", nanos);
        while (fraction.back() == '0') fraction.pop_back();
        out += '.';
        out += fraction;
    }
    out += 'Z';
    return out;
}

void append_key(std::string& out, std::string_view key) {
    for (const char c : key) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are kept, so multi-byte characters in a key stay whole.
        if (u <= 0x20 || u == 0x7F || c == '"' || c == '=') continue;
        out += c;
    }
}

void append_value(std::string& out, std::string_view value) {
    if (needs_quotes(value)) {
        append_escaped(out, value);
    } else {
        out += value;
    }
}

std::string format_line(const base::log::Record& record, base::Timestamp now, bool colour) {
    std::string out;
    out.reserve(128 + record.message.size());
    LineBuilder line(out, colour);
    line.pair("ts", format_timestamp(now));
    line.pair("level", level_text(record.level), level_colour(record.level));
    line.pair("target", record.target);
    if (!record.spans.empty()) {
        // The last span is the innermost one, and the path below runs from the outermost inward.
        line.pair("span", record.spans.back()->name);
        std::string path;
        for (const auto& s : record.spans) {
            if (!path.empty()) path += '>';
            path += s->name;
        }
        line.pair("span_path", path);
    }
    line.pair("message", record.message);
    for (const auto& [key, value] : record.fields) line.pair(key, value);
    // Keys are not compared with those already written: a span field named like a record field
    // adds a second pair.
    for (const auto& s : record.spans) {
        for (const auto& [key, value] : s->fields) line.pair(key, value);
    }
    // Line feeds inside values are escaped and those inside keys dropped, so this one marks the
    // end of the record.
    out += '\n';
    return out;
}

}  // namespace tavo::engine::util::tracing
