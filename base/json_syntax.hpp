#pragma once
// The one reader of JSON syntax. Every strict form (the value of base/json_reader.hpp, the
// tree of base/json_tree.hpp, the records of the desktop's state files) is built by a
// handler of the events this parser sends; none of them reads a byte of JSON itself.
//
// The text must be one JSON value followed only by space, tab, line feed or carriage
// return, its strings valid UTF-8 (a NUL byte is refused like any other byte outside the
// grammar: raw inside a string it is a control character). Nesting deeper than the depth
// bound is refused when its bracket is read. The parser keeps its own stack, one byte a
// level, so however deep a text goes nothing recurses. Each refusal names what was wrong
// and where reading stopped: "trailing comma" at line 1 column 16.
//
// A text too large to hold whole (an upload document inflated as it is read) can be read
// in pieces from a TextSource; offsets and places then count from the start of the whole.
//
// A handler has these members, each returning false to stop the read (it then keeps its
// own reason); `end` is the offset just past what was read:
//   bool on_null(std::size_t end);
//   bool on_bool(bool value, std::size_t end);
//   bool on_number(std::string_view text, bool integer, std::size_t end);  // as written
//   bool on_string(std::string& text, std::size_t end);  // decoded; the handler may take it
//   bool on_begin_object(std::size_t end);  bool on_end_object(std::size_t end);
//   bool on_begin_array(std::size_t end);   bool on_end_array(std::size_t end);
//   bool on_key(std::string& key, std::size_t end);  // past the key's closing quote
//   bool on_colon(std::size_t end);                  // past the colon after it

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_limits.hpp"
#include "base/utf8.hpp"

namespace tavo::base::json {

// A place in the text: its line (from 1) and how many bytes of that line come before it.
// Texts are at most 4 GiB, so 32 bits hold every place; a tree holds one or two for each
// value, and a style index has hundreds of thousands of values.
struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
};

// The line the parser stands on, for placing what it reads. No value spans a line (a raw
// line feed inside a string is refused), so every offset a handler is given lies on it.
struct Lines {
    std::size_t line = 1;
    std::size_t start = 0;  // offset of the line's first byte

    [[nodiscard]] Position at(std::size_t offset) const {
        return {static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(offset - start)};
    }
};

// Why a read stopped short of its end, when the text (not the handler) was at fault.
struct SyntaxFault {
    Fault fault = Fault::Syntax;  // Syntax or TooDeep
    std::string_view message;     // "trailing comma", "recursion limit exceeded", ...
    Position at;                  // just past the byte that was wrong
};

struct SyntaxRules {
    std::size_t max_depth = kDefaultMaxDepth;
    // A leading UTF-8 byte-order mark is passed over, as the readers of stored documents
    // always have; the tree reader refuses it.
    bool skip_byte_order_mark = false;
};

enum class SyntaxOutcome { Read, Refused, Stopped };

// The pieces of a text read one after another. `more` appends the next bytes to `buffer`
// and says whether there were any; false ends the text (a source that failed keeps why).
class TextSource {
  public:
    virtual ~TextSource() = default;
    virtual bool more(std::string& buffer) = 0;
};

// A number as a value holds it: the unsigned or signed integer it writes when one fits,
// the nearest double otherwise; a number beyond a double's range has none.
struct NumberValue {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float, OutOfRange };
    Kind kind = Kind::OutOfRange;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
};

NumberValue number_value(std::string_view text, bool integer);

// The refusal of a text longer than `max_bytes`, read by no form: "JSON text too large: {n}
// bytes, more than the {max} allowed".
Error too_large(std::size_t size, std::size_t max_bytes);

template <typename Handler>
class SyntaxReader {
  public:
    SyntaxReader(std::string_view text, const SyntaxRules& rules, Handler& handler, Lines& lines)
        : s_(text), rules_(rules), h_(handler), lines_(lines) {}
    // Reads the text `source` gives piece by piece, holding only what is not read yet.
    SyntaxReader(TextSource& source, const SyntaxRules& rules, Handler& handler, Lines& lines)
        : rules_(rules), h_(handler), lines_(lines), source_(&source) {}

    SyntaxOutcome run();
    [[nodiscard]] const SyntaxFault& fault() const { return fault_; }

  private:
    enum Open : std::uint8_t { kArray, kObject };

    // The offset of s_[i] in the whole text.
    [[nodiscard]] std::size_t at(std::size_t i) const { return base_ + i; }
    // Whether `need` bytes stand at i_; fewer only at the end of the text.
    bool have(std::size_t need) {
        if (i_ + need <= s_.size()) return true;
        return source_ != nullptr && fill(need);
    }
    bool eof() { return !have(1); }
    bool next_is(std::string_view word) {
        have(word.size());
        return s_.substr(i_, word.size()) == word;
    }
    // Drops what is read (but the number being read), then reads pieces until `need` bytes
    // stand at i_ or the text ends.
    bool fill(std::size_t need);
    void skip_ws() {
        for (;;) {
            const std::size_t n = s_.size();
            while (i_ < n) {
                const char c = s_[i_];
                if (c == ' ' || c == '\t' || c == '\r') {
                    ++i_;
                } else if (c == '\n') {
                    ++i_;
                    ++lines_.line;
                    lines_.start = at(i_);
                } else {
                    return;
                }
            }
            if (source_ == nullptr || !fill(1)) return;
        }
    }
    // Refused with the place as it stands.
    SyntaxOutcome refuse(std::string_view message, Fault fault = Fault::Syntax) {
        fault_ = {fault, message, lines_.at(at(i_))};
        return SyntaxOutcome::Refused;
    }
    // Refused just past the wrong byte at i_, which may itself end the line.
    SyntaxOutcome refuse_past(std::string_view message, Fault fault = Fault::Syntax) {
        if (s_[i_] == '\n') {
            fault_ = {fault, message, {static_cast<std::uint32_t>(lines_.line + 1), 0}};
            return SyntaxOutcome::Refused;
        }
        ++i_;
        return refuse(message, fault);
    }

    // Reads the string whose opening quote is at i_ into `out`; false when refused.
    bool string(std::string& out);
    bool hex4(unsigned& v);
    // Reads the number at i_ (a '-' or a digit); false when refused.
    bool number(std::size_t& start, bool& integer);

    std::string_view s_;
    const SyntaxRules& rules_;
    Handler& h_;
    Lines& lines_;
    std::size_t i_ = 0;
    // A text read in pieces: its source, the bytes not read yet (s_ views them), the offset
    // of their first in the whole text, and where the number being read began (npos when
    // none is), which a refill keeps.
    TextSource* source_ = nullptr;
    std::string buffer_;
    std::size_t base_ = 0;
    std::size_t keep_ = std::string_view::npos;
    std::vector<Open> open_;
    std::string text_;
    SyntaxFault fault_;
};

namespace syntax_detail {

// Bytes a string copies as they stand: not the quote, the backslash, a control character
// or the first byte of a multi-byte character.
struct PlainBytes {
    bool plain[256] = {};
    constexpr PlainBytes() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    }
};
inline constexpr PlainBytes kPlain{};

}  // namespace syntax_detail

template <typename Handler>
bool SyntaxReader<Handler>::fill(std::size_t need) {
    const std::size_t drop = std::min(i_, keep_);
    buffer_.erase(0, drop);
    base_ += drop;
    i_ -= drop;
    if (keep_ != std::string_view::npos) keep_ -= drop;
    while (buffer_.size() < i_ + need && source_->more(buffer_)) {
    }
    s_ = buffer_;
    return i_ + need <= s_.size();
}

template <typename Handler>
bool SyntaxReader<Handler>::hex4(unsigned& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
        if (eof()) {
            refuse("EOF while parsing a string");
            return false;
        }
        const char c = s_[i_];
        v <<= 4;
        if (c >= '0' && c <= '9') {
            v |= static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v |= static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            v |= static_cast<unsigned>(c - 'A' + 10);
        } else {
            refuse_past("invalid escape");
            return false;
        }
        ++i_;
    }
    return true;
}

template <typename Handler>
bool SyntaxReader<Handler>::string(std::string& out) {
    ++i_;  // the opening quote
    out.clear();
    for (;;) {
        const std::size_t n = s_.size();
        const char* const data = s_.data();
        const std::size_t run = i_;
        while (i_ < n && syntax_detail::kPlain.plain[static_cast<unsigned char>(data[i_])]) ++i_;
        out.append(data + run, i_ - run);
        if (i_ >= n) {
            if (source_ != nullptr && fill(1)) continue;
            refuse("EOF while parsing a string");
            return false;
        }
        const auto c = static_cast<unsigned char>(data[i_]);
        if (c == '"') {
            ++i_;
            return true;
        }
        if (c < 0x20) {
            refuse_past("control character (\\u0000-\\u001F) found while parsing a string");
            return false;
        }
        if (c >= 0x80) {
            // A character's bytes may reach into the next piece.
            have(4);
            const std::size_t len = utf8_sequence_length(s_, i_);
            if (len == 0) {
                refuse_past("invalid unicode code point");
                return false;
            }
            out.append(s_.data() + i_, len);
            i_ += len;
            continue;
        }
        // A backslash.
        ++i_;
        if (eof()) {
            refuse("EOF while parsing a string");
            return false;
        }
        const char e = s_[i_];
        switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                ++i_;
                unsigned cp = 0;
                if (!hex4(cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    refuse("lone leading surrogate in hex escape");
                    return false;
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (!next_is("\\u")) {
                        refuse("unexpected end of hex escape");
                        return false;
                    }
                    i_ += 2;
                    unsigned low = 0;
                    if (!hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) {
                        refuse("lone leading surrogate in hex escape");
                        return false;
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, static_cast<char32_t>(cp));
                continue;  // i_ already past the escape
            }
            default:
                refuse_past("invalid escape");
                return false;
        }
        ++i_;
    }
}

template <typename Handler>
bool SyntaxReader<Handler>::number(std::size_t& start, bool& integer) {
    const auto digit = [this] { return !eof() && s_[i_] >= '0' && s_[i_] <= '9'; };
    // The digits a fraction or an exponent must have at least one of.
    const auto digits = [this, &digit] {
        if (!digit()) {
            if (eof()) {
                refuse("invalid number");
            } else {
                refuse_past("invalid number");
            }
            return false;
        }
        while (digit()) ++i_;
        return true;
    };
    // Held whole across a refill, so that its text can be handed out in one piece.
    keep_ = i_;
    integer = true;
    if (s_[i_] == '-') ++i_;
    if (eof()) {
        refuse("EOF while parsing a value");
        return false;
    }
    if (s_[i_] == '0') {
        ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
        while (digit()) ++i_;
    } else {
        refuse_past("invalid number");
        return false;
    }
    if (!eof() && s_[i_] == '.') {
        integer = false;
        ++i_;
        if (!digits()) return false;
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        integer = false;
        ++i_;
        if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (!digits()) return false;
    }
    start = keep_;
    return true;
}

template <typename Handler>
SyntaxOutcome SyntaxReader<Handler>::run() {
    have(3);
    if (rules_.skip_byte_order_mark && s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    // Each step reads one value, then what closes or continues the containers it ends.
    for (;;) {
        skip_ws();
        if (eof()) return refuse("EOF while parsing a value");
        const char c = s_[i_];
        if (c == '{' || c == '[') {
            if (open_.size() + 1 > rules_.max_depth) {
                return refuse_past("recursion limit exceeded", Fault::TooDeep);
            }
            ++i_;
            const bool object = c == '{';
            if (!(object ? h_.on_begin_object(at(i_)) : h_.on_begin_array(at(i_)))) {
                return SyntaxOutcome::Stopped;
            }
            skip_ws();
            if (!eof() && s_[i_] == (object ? '}' : ']')) {
                ++i_;
                if (!(object ? h_.on_end_object(at(i_)) : h_.on_end_array(at(i_)))) {
                    return SyntaxOutcome::Stopped;
                }
            } else {
                open_.push_back(object ? kObject : kArray);
                if (!object) continue;  // its first element
                goto key;
            }
        } else if (c == '"') {
            if (!string(text_)) return SyntaxOutcome::Refused;
            if (!h_.on_string(text_, at(i_))) return SyntaxOutcome::Stopped;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t start = 0;
            bool integer = true;
            if (!number(start, integer)) return SyntaxOutcome::Refused;
            keep_ = std::string_view::npos;
            if (!h_.on_number(s_.substr(start, i_ - start), integer, at(i_))) {
                return SyntaxOutcome::Stopped;
            }
        } else if (next_is("true")) {
            i_ += 4;
            if (!h_.on_bool(true, at(i_))) return SyntaxOutcome::Stopped;
        } else if (next_is("false")) {
            i_ += 5;
            if (!h_.on_bool(false, at(i_))) return SyntaxOutcome::Stopped;
        } else if (next_is("null")) {
            i_ += 4;
            if (!h_.on_null(at(i_))) return SyntaxOutcome::Stopped;
        } else {
            return refuse_past("expected value");
        }

        // The value ended: close what it ends, up to the next value or key.
        for (;;) {
            if (open_.empty()) {
                skip_ws();
                if (!eof()) return refuse_past("trailing characters");
                return SyntaxOutcome::Read;
            }
            skip_ws();
            const bool object = open_.back() == kObject;
            if (eof()) {
                return refuse(object ? "EOF while parsing an object" : "EOF while parsing a list");
            }
            const char next = s_[i_];
            if (next == (object ? '}' : ']')) {
                ++i_;
                open_.pop_back();
                if (!(object ? h_.on_end_object(at(i_)) : h_.on_end_array(at(i_)))) {
                    return SyntaxOutcome::Stopped;
                }
                continue;
            }
            if (next != ',')
                return refuse_past(object ? "expected `,` or `}`" : "expected `,` or `]`");
            ++i_;
            skip_ws();
            if (!eof() && s_[i_] == (object ? '}' : ']')) return refuse_past("trailing comma");
            break;
        }
        if (open_.back() == kArray) continue;

    key:
        skip_ws();
        if (eof()) return refuse("EOF while parsing an object");
        if (s_[i_] != '"') return refuse_past("key must be a string");
        if (!string(text_)) return SyntaxOutcome::Refused;
        if (!h_.on_key(text_, at(i_))) return SyntaxOutcome::Stopped;
        skip_ws();
        if (eof()) return refuse("EOF while parsing an object");
        if (s_[i_] != ':') return refuse_past("expected `:`");
        ++i_;
        if (!h_.on_colon(at(i_))) return SyntaxOutcome::Stopped;
    }
}

}  // namespace tavo::base::json
