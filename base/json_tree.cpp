#include "base/json_tree.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavo::base::json {
namespace {

// A recursive descent over the text, one call a level (the depth bound holds the stack),
// counting lines and columns as it goes so that every error can name its place.
class Parser {
  public:
    Parser(std::string_view s, std::size_t max_depth) : s_(s), max_depth_(max_depth) {}

    Result<Node> document() {
        skip_ws();
        if (i_ >= s_.size()) return syntax("EOF while parsing a value");
        TAVO_TRY(Node v, value(0));
        skip_ws();
        if (i_ < s_.size()) {
            advance();
            return syntax("trailing characters");
        }
        return v;
    }

  private:
    void advance() {
        if (s_[i_] == '\n') {
            ++pos_.line;
            pos_.column = 0;
        } else {
            ++pos_.column;
        }
        ++i_;
    }
    void skip_ws() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            advance();
    }
    bool eof() const { return i_ >= s_.size(); }

    Result<Node> value(std::size_t depth) {
        skip_ws();
        if (eof()) return syntax("EOF while parsing a value");
        const char c = s_[i_];
        if (c == '{' || c == '[') {
            if (depth + 1 > max_depth_) {
                advance();
                return fail(Fault::TooDeep, "recursion limit exceeded");
            }
            return c == '{' ? object(depth + 1) : array(depth + 1);
        }
        Node v;
        if (c == '"') {
            v.type = Node::Type::String;
            TAVO_TRY(v.text, string());
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            v.type = Node::Type::Number;
            TAVO_TRY(v.text, number());
        } else if (literal("true")) {
            v.type = Node::Type::Bool;
            v.boolean = true;
        } else if (literal("false")) {
            v.type = Node::Type::Bool;
        } else if (literal("null")) {
            v.type = Node::Type::Null;
        } else {
            advance();
            return syntax("expected value");
        }
        finish(v);
        return v;
    }

    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        for (std::size_t k = 0; k < word.size(); ++k) advance();
        return true;
    }

    Result<std::string> number() {
        const std::size_t start = i_;
        if (s_[i_] == '-') advance();
        if (eof()) return syntax("EOF while parsing a value");
        if (s_[i_] == '0') {
            advance();
        } else if (s_[i_] >= '1' && s_[i_] <= '9') {
            while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') advance();
        } else {
            advance();
            return syntax("invalid number");
        }
        if (!eof() && s_[i_] == '.') {
            advance();
            if (eof() || s_[i_] < '0' || s_[i_] > '9') {
                if (!eof()) advance();
                return syntax("invalid number");
            }
            while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') advance();
        }
        if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            advance();
            if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) advance();
            if (eof() || s_[i_] < '0' || s_[i_] > '9') {
                if (!eof()) advance();
                return syntax("invalid number");
            }
            while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') advance();
        }
        return std::string(s_.substr(start, i_ - start));
    }

    Result<unsigned> hex4() {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) return syntax("EOF while parsing a string");
            const char c = s_[i_];
            advance();
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return syntax("invalid escape");
            }
        }
        return v;
    }

    Result<std::string> string() {
        advance();  // the opening quote
        std::string out;
        for (;;) {
            if (eof()) return syntax("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                advance();
                break;
            }
            if (c < 0x20) {
                advance();
                return syntax("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c == '\\') {
                advance();
                if (eof()) return syntax("EOF while parsing a string");
                const char e = s_[i_];
                advance();
                switch (e) {
                    case '"':
                        out += '"';
                        break;
                    case '\\':
                        out += '\\';
                        break;
                    case '/':
                        out += '/';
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
                        TAVO_TRY(unsigned cp, hex4());
                        if (cp >= 0xDC00 && cp <= 0xDFFF) {
                            return syntax("lone leading surrogate in hex escape");
                        }
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (s_.substr(i_, 2) != "\\u") {
                                return syntax("unexpected end of hex escape");
                            }
                            advance();
                            advance();
                            TAVO_TRY(unsigned low, hex4());
                            if (low < 0xDC00 || low > 0xDFFF) {
                                return syntax("lone leading surrogate in hex escape");
                            }
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        }
                        append_utf8(out, static_cast<char32_t>(cp));
                        break;
                    }
                    default:
                        return syntax("invalid escape");
                }
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                advance();
                continue;
            }
            const std::size_t n = utf8_sequence_length(s_, i_);
            if (n == 0) {
                advance();
                return syntax("invalid unicode code point");
            }
            out.append(s_.substr(i_, n));
            for (std::size_t k = 0; k < n; ++k) advance();
        }
        return out;
    }

    Result<Node> array(std::size_t depth) {
        advance();  // [
        Node v;
        v.type = Node::Type::Array;
        skip_ws();
        if (!eof() && s_[i_] == ']') {
            advance();
            finish(v);
            return v;
        }
        for (;;) {
            TAVO_TRY(Node item, value(depth));
            v.items.push_back(std::move(item));
            skip_ws();
            if (eof()) return syntax("EOF while parsing a list");
            const char c = s_[i_];
            advance();
            if (c == ']') break;
            if (c != ',') return syntax("expected `,` or `]`");
            skip_ws();
            if (!eof() && s_[i_] == ']') {
                advance();
                return syntax("trailing comma");
            }
        }
        finish(v);
        return v;
    }

    Result<Node> object(std::size_t depth) {
        advance();  // {
        Node v;
        v.type = Node::Type::Object;
        skip_ws();
        if (!eof() && s_[i_] == '}') {
            advance();
            finish(v);
            return v;
        }
        for (;;) {
            skip_ws();
            if (eof()) return syntax("EOF while parsing an object");
            if (s_[i_] != '"') {
                advance();
                return syntax("key must be a string");
            }
            TAVO_TRY(std::string key, string());
            const auto key_end = static_cast<std::uint32_t>(i_);
            skip_ws();
            if (eof()) return syntax("EOF while parsing an object");
            if (s_[i_] != ':') {
                advance();
                return syntax("expected `:`");
            }
            advance();
            const Position after_colon = pos_;
            TAVO_TRY(Node item, value(depth));
            v.members.push_back(Member{std::move(key), std::move(item), key_end, after_colon});
            skip_ws();
            if (eof()) return syntax("EOF while parsing an object");
            const char c = s_[i_];
            advance();
            if (c == '}') break;
            if (c != ',') return syntax("expected `,` or `}`");
            skip_ws();
            if (!eof() && s_[i_] == '}') {
                advance();
                return syntax("trailing comma");
            }
        }
        finish(v);
        return v;
    }

    void finish(Node& v) const {
        v.end = static_cast<std::uint32_t>(i_);
        v.end_at = pos_;
    }
    Error syntax(std::string_view message) const { return fail(Fault::Syntax, message); }
    Error fail(Fault fault, std::string_view message) const {
        return error_at(message, pos_).with_kind(ReadFailure{fault, {}});
    }

    std::string_view s_;
    std::size_t max_depth_;
    std::size_t i_ = 0;
    Position pos_;
};

std::string describe_value(const Node& v, bool float_as_read) {
    switch (v.type) {
        case Node::Type::Null:
            return "null";
        case Node::Type::Bool:
            return v.boolean ? "boolean `true`" : "boolean `false`";
        case Node::Type::Number: {
            if (is_integer_text(v.text)) return fmt::format("integer `{}`", v.text);
            if (!float_as_read) return fmt::format("floating point `{}`", v.text);
            double d = 0;
            std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
            return fmt::format("floating point `{}`", d);
        }
        case Node::Type::String:
            return fmt::format("string \"{}\"", v.text);
        case Node::Type::Array:
            return "sequence";
        case Node::Type::Object:
            return "map";
    }
    return "value";
}

}  // namespace

std::string describe(const Node& value) { return describe_value(value, false); }
std::string describe_read(const Node& value) { return describe_value(value, true); }

Error error_at(std::string_view message, Position at) {
    return Error(fmt::format("{} at line {} column {}", message, at.line, at.column));
}

Position position_at(std::string_view text, std::size_t offset) {
    Position p;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
    }
    return p;
}

Result<Node> read_tree(std::string_view text, const ReadLimits& limits) {
    const std::size_t max_bytes =
        std::min<std::size_t>(limits.max_bytes, std::numeric_limits<std::uint32_t>::max());
    if (text.size() > max_bytes) {
        return Error(fmt::format("JSON text too large: {} bytes, more than the {} allowed",
                                 text.size(), max_bytes))
            .with_kind(ReadFailure{Fault::TooLarge, {}});
    }
    return Parser(text, limits.max_depth).document();
}

bool is_integer_text(std::string_view number) {
    return number.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace tavo::base::json
