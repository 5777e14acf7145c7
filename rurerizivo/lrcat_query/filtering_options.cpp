#include "rurerizivo/lrcat_query/filtering_options.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

using base::Error;
using base::Result;

constexpr std::array<std::string_view, 6> kColorLabels = {"NoColor", "Red",  "Yellow",
                                                          "Green",   "Blue", "Purple"};
constexpr std::array<std::string_view, 6> kStarRatings = {"NoStar",     "OneStar",   "TwoStars",
                                                          "ThreeStars", "FourStars", "FiveStars"};
constexpr std::array<std::string_view, 3> kPickedStatus = {"Unflagged", "Flagged", "Rejected"};
constexpr std::array<std::string_view, 2> kHistorySteps = {"Edited", "EditedAndExported"};
constexpr std::array<std::string_view, 2> kColourTypes = {"bw", "colour"};

constexpr std::array<std::string_view, 6> kMembers = {"color_labels",
                                                      "star_ratings",
                                                      "picked_status",
                                                      "history_steps",
                                                      "file_or_smart_preview_exists",
                                                      "colour_type"};

// Nesting deeper than this in a skipped member is refused rather than followed.
constexpr int kMaxDepth = 128;

// A strict reader of one JSON text, decoding straight into the record. Errors name the
// problem and the line and column where the reader stood.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    Result<LrcatFilteringOptions> read_document() {
        if (!base::is_valid_utf8(text_)) return Error("invalid UTF-8 in JSON text");
        skip_space();
        LrcatFilteringOptions options;
        if (peek() == '{') {
            TAVO_TRY_VOID(read_object_form(options));
        } else if (peek() == '[') {
            TAVO_TRY_VOID(read_array_form(options));
        } else {
            TAVO_TRY(const std::string found, describe_value());
            return invalid_type(found, "struct LrcatFilteringOptions");
        }
        skip_space();
        if (pos_ < text_.size()) return fail("trailing characters");
        return options;
    }

  private:
    [[nodiscard]] char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }

    void skip_space() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    [[nodiscard]] Error fail(std::string_view message) const {
        std::size_t line = 1;
        std::size_t column = 0;
        for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        // Columns count from 1 at the character the reader stands on (the last one at the end).
        if (pos_ < text_.size()) ++column;
        return Error::format("{} at line {} column {}", message, line, column);
    }
    [[nodiscard]] Error invalid_type(std::string_view found, std::string_view expected) const {
        return fail(fmt::format("invalid type: {}, expected {}", found, expected));
    }

    Result<void> expect(char c, std::string_view what) {
        skip_space();
        if (peek() != c) return at_end() ? fail("EOF while parsing a value") : fail(what);
        ++pos_;
        return {};
    }

    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // --- scalars -------------------------------------------------------------------------

    Result<std::string> read_string() {
        if (peek() != '"') return fail("expected a string");
        ++pos_;
        std::string out;
        for (;;) {
            if (at_end()) return fail("EOF while parsing a string");
            const char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                out += c;
                ++pos_;
                continue;
            }
            ++pos_;
            if (at_end()) return fail("EOF while parsing a string");
            const char e = text_[pos_++];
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
                    TAVO_TRY(char32_t code, read_hex4());
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (!literal("\\u")) return fail("unexpected end of hex escape");
                        TAVO_TRY(const char32_t low, read_hex4());
                        if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate");
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code <= 0xDFFF) {
                        return fail("lone trailing surrogate");
                    }
                    base::append_utf8(out, code);
                    break;
                }
                default:
                    return fail("invalid escape");
            }
        }
    }

    Result<char32_t> read_hex4() {
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail("EOF while parsing a string");
            const char c = text_[pos_++];
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            if (digit < 0) return fail("invalid escape");
            value = value * 16 + static_cast<char32_t>(digit);
        }
        return value;
    }

    // The text of a number, checked against the JSON grammar.
    Result<std::string_view> read_number() {
        const std::size_t start = pos_;
        if (peek() == '-') ++pos_;
        if (peek() == '0') {
            ++pos_;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9') ++pos_;
        } else {
            return fail("invalid number");
        }
        if (peek() == '.') {
            ++pos_;
            if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
            while (peek() >= '0' && peek() <= '9') ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
            while (peek() >= '0' && peek() <= '9') ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

    // Reads one value and says what it was, the way a type error names it; arrays and objects
    // are skipped whole.
    Result<std::string> describe_value() {
        skip_space();
        const char c = peek();
        if (c == '"') {
            TAVO_TRY(const std::string s, read_string());
            return fmt::format("string \"{}\"", s);
        }
        if (c == '[' || c == '{') {
            TAVO_TRY_VOID(skip_value(0));
            return std::string(c == '[' ? "sequence" : "map");
        }
        if (literal("null")) return std::string("null");
        if (literal("true")) return std::string("boolean `true`");
        if (literal("false")) return std::string("boolean `false`");
        if (c == '-' || (c >= '0' && c <= '9')) {
            TAVO_TRY(const std::string_view number, read_number());
            const bool whole = number.find_first_of(".eE") == std::string_view::npos;
            return fmt::format("{} `{}`", whole ? "integer" : "floating point", number);
        }
        if (at_end()) return fail("EOF while parsing a value");
        return fail("expected value");
    }

    Result<void> skip_value(int depth) {
        skip_space();
        if (depth > kMaxDepth) return fail("recursion limit exceeded");
        const char open = peek();
        if (open != '[' && open != '{') {
            TAVO_TRY(const std::string ignored, describe_value());
            (void)ignored;
            return {};
        }
        const char close = open == '[' ? ']' : '}';
        const std::string_view expected =
            open == '[' ? "expected `,` or `]`" : "expected `,` or `}`";
        ++pos_;
        skip_space();
        if (peek() == close) {
            ++pos_;
            return {};
        }
        for (;;) {
            skip_space();
            if (open == '{') {
                if (peek() != '"') {
                    return at_end() ? fail("EOF while parsing an object")
                                    : fail("key must be a string");
                }
                TAVO_TRY(const std::string key, read_string());
                (void)key;
                TAVO_TRY_VOID(expect(':', "expected `:`"));
            }
            TAVO_TRY_VOID(skip_value(depth + 1));
            skip_space();
            if (peek() == close) {
                ++pos_;
                return {};
            }
            if (peek() != ',') return at_end() ? fail("EOF while parsing a value") : fail(expected);
            ++pos_;
            skip_space();
            if (peek() == close) return fail("trailing comma");
        }
    }

    // --- enumerators -----------------------------------------------------------------------

    template <std::size_t N>
    Result<std::size_t> read_enumerator(const std::array<std::string_view, N>& names,
                                        std::string_view type_name) {
        skip_space();
        auto lookup = [&](const std::string& text) -> Result<std::size_t> {
            for (std::size_t i = 0; i < N; ++i) {
                if (names[i] == text) return i;
            }
            std::string accepted;
            for (std::size_t i = 0; i < N; ++i) {
                if (i > 0) accepted += i + 1 == N ? " or " : ", ";
                accepted += fmt::format("`{}`", names[i]);
            }
            return fail(fmt::format("unknown variant `{}`, expected {}{}", text,
                                    N > 2 ? "one of " : "", accepted));
        };
        if (peek() == '"') {
            TAVO_TRY(const std::string text, read_string());
            return lookup(text);
        }
        if (peek() == '{') {
            // {"Red": null}: the enumerator named by the one member, which carries no value.
            ++pos_;
            skip_space();
            if (peek() != '"') return fail("expected a variant name");
            TAVO_TRY(const std::string text, read_string());
            TAVO_TRY(const std::size_t index, lookup(text));
            TAVO_TRY_VOID(expect(':', "expected `:`"));
            skip_space();
            if (!literal("null")) {
                TAVO_TRY(const std::string found, describe_value());
                return invalid_type(found, "unit variant");
            }
            TAVO_TRY_VOID(expect('}', "expected `}`"));
            return index;
        }
        TAVO_TRY(const std::string found, describe_value());
        return invalid_type(found, fmt::format("enum {}", type_name));
    }

    template <typename E, std::size_t N>
    Result<std::vector<E>> read_list(const std::array<std::string_view, N>& names,
                                     std::string_view type_name) {
        skip_space();
        if (peek() != '[') {
            TAVO_TRY(const std::string found, describe_value());
            return invalid_type(found, "a sequence");
        }
        ++pos_;
        std::vector<E> values;
        skip_space();
        if (peek() == ']') {
            ++pos_;
            return values;
        }
        for (;;) {
            TAVO_TRY(const std::size_t index, read_enumerator(names, type_name));
            values.push_back(static_cast<E>(index));
            skip_space();
            if (peek() == ']') {
                ++pos_;
                return values;
            }
            if (peek() != ',') {
                return at_end() ? fail("EOF while parsing a list") : fail("expected `,` or `]`");
            }
            ++pos_;
            skip_space();
            if (peek() == ']') return fail("trailing comma");
        }
    }

    template <typename E, std::size_t N>
    Result<std::optional<E>> read_optional_enumerator(const std::array<std::string_view, N>& names,
                                                      std::string_view type_name) {
        skip_space();
        if (literal("null")) return std::optional<E>();
        TAVO_TRY(const std::size_t index, read_enumerator(names, type_name));
        return std::optional<E>(static_cast<E>(index));
    }

    Result<std::optional<bool>> read_optional_bool() {
        skip_space();
        if (literal("null")) return std::optional<bool>();
        if (literal("true")) return std::optional<bool>(true);
        if (literal("false")) return std::optional<bool>(false);
        TAVO_TRY(const std::string found, describe_value());
        return invalid_type(found, "a boolean");
    }

    // Member `index` (0 to 5) of the record.
    Result<void> read_member(std::size_t index, LrcatFilteringOptions& options) {
        switch (index) {
            case 0: {
                TAVO_TRY(options.color_labels,
                         (read_list<LrcatColorLabel>(kColorLabels, "LrcatColorLabel")));
                return {};
            }
            case 1: {
                TAVO_TRY(options.star_ratings,
                         (read_list<LrcatStarRating>(kStarRatings, "LrcatStarRating")));
                return {};
            }
            case 2: {
                TAVO_TRY(options.picked_status,
                         (read_list<LrcatPickedStatus>(kPickedStatus, "LrcatPickedStatus")));
                return {};
            }
            case 3: {
                TAVO_TRY(options.history_steps, (read_optional_enumerator<LrcatHistoryStepFilter>(
                                                    kHistorySteps, "LrcatHistoryStepFilter")));
                return {};
            }
            case 4: {
                TAVO_TRY(options.file_or_smart_preview_exists, read_optional_bool());
                return {};
            }
            default: {
                TAVO_TRY(options.colour_type, (read_optional_enumerator<LrcatColourType>(
                                                  kColourTypes, "LrcatColourType")));
                return {};
            }
        }
    }

    Result<void> read_object_form(LrcatFilteringOptions& options) {
        ++pos_;  // '{'
        std::array<bool, kMembers.size()> seen{};
        skip_space();
        if (peek() == '}') {
            ++pos_;
            return {};
        }
        for (;;) {
            skip_space();
            if (peek() != '"') {
                return at_end() ? fail("EOF while parsing an object")
                                : fail("key must be a string");
            }
            TAVO_TRY(const std::string key, read_string());
            TAVO_TRY_VOID(expect(':', "expected `:`"));
            std::size_t index = kMembers.size();
            for (std::size_t i = 0; i < kMembers.size(); ++i) {
                if (kMembers[i] == key) index = i;
            }
            if (index == kMembers.size()) {
                TAVO_TRY_VOID(skip_value(1));
            } else {
                if (seen[index]) return fail(fmt::format("duplicate field `{}`", key));
                seen[index] = true;
                TAVO_TRY_VOID(read_member(index, options));
            }
            skip_space();
            if (peek() == '}') {
                ++pos_;
                return {};
            }
            if (peek() != ',') {
                return at_end() ? fail("EOF while parsing an object") : fail("expected `,` or `}`");
            }
            ++pos_;
            skip_space();
            if (peek() == '}') return fail("trailing comma");
        }
    }

    Result<void> read_array_form(LrcatFilteringOptions& options) {
        ++pos_;  // '['
        skip_space();
        for (std::size_t index = 0;; ++index) {
            skip_space();
            if (peek() == ']') {
                if (index > 0) return fail("trailing comma");
                ++pos_;
                return {};
            }
            if (index == kMembers.size()) return fail("trailing characters");
            TAVO_TRY_VOID(read_member(index, options));
            skip_space();
            if (peek() == ']') {
                ++pos_;
                return {};
            }
            if (peek() != ',') {
                return at_end() ? fail("EOF while parsing a list") : fail("expected `,` or `]`");
            }
            ++pos_;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

template <typename E, std::size_t N>
void write_list(std::string& out, std::string_view name, const std::vector<E>& values,
                const std::array<std::string_view, N>& names) {
    if (values.empty()) return;
    if (out.size() > 1) out += ',';
    out += fmt::format("\"{}\":[", name);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += fmt::format("\"{}\"", names[static_cast<std::size_t>(values[i])]);
    }
    out += ']';
}

void write_member(std::string& out, std::string_view name, std::string_view json_value) {
    if (out.size() > 1) out += ',';
    out += fmt::format("\"{}\":{}", name, json_value);
}

template <typename E, std::size_t N>
std::string debug_list(const std::vector<E>& values, const std::array<std::string_view, N>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += names[static_cast<std::size_t>(values[i])];
    }
    return out + "]";
}

template <typename T, typename F>
std::string debug_optional(const std::optional<T>& value, F&& show) {
    return value ? fmt::format("Some({})", show(*value)) : std::string("None");
}

// A float as a log line shows it: always with a fraction, so 1 reads as 1.0.
std::string debug_float(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string_view json_text(LrcatColorLabel value) {
    return kColorLabels[static_cast<std::size_t>(value)];
}
std::string_view json_text(LrcatStarRating value) {
    return kStarRatings[static_cast<std::size_t>(value)];
}
std::string_view json_text(LrcatPickedStatus value) {
    return kPickedStatus[static_cast<std::size_t>(value)];
}
std::string_view json_text(LrcatHistoryStepFilter value) {
    return kHistorySteps[static_cast<std::size_t>(value)];
}
std::string_view json_text(LrcatColourType value) {
    return kColourTypes[static_cast<std::size_t>(value)];
}
std::string_view english_name(LrcatColorLabel value) {
    return value == LrcatColorLabel::NoColor ? std::string_view() : json_text(value);
}

Result<LrcatFilteringOptions> LrcatFilteringOptions::deserialize(std::string_view json) {
    return Reader(json).read_document();
}

std::string LrcatFilteringOptions::serialize() const {
    std::string out = "{";
    write_list(out, kMembers[0], color_labels, kColorLabels);
    write_list(out, kMembers[1], star_ratings, kStarRatings);
    write_list(out, kMembers[2], picked_status, kPickedStatus);
    if (history_steps) {
        write_member(out, kMembers[3], fmt::format("\"{}\"", json_text(*history_steps)));
    }
    if (file_or_smart_preview_exists) {
        write_member(out, kMembers[4], *file_or_smart_preview_exists ? "true" : "false");
    }
    if (colour_type) write_member(out, kMembers[5], fmt::format("\"{}\"", json_text(*colour_type)));
    return out + "}";
}

std::string debug_text(const LrcatFilteringOptions& options) {
    return fmt::format(
        "LrcatFilteringOptions {{ color_labels: {}, star_ratings: {}, picked_status: {}, "
        "history_steps: {}, file_or_smart_preview_exists: {}, colour_type: {} }}",
        debug_list(options.color_labels, kColorLabels),
        debug_list(options.star_ratings, kStarRatings),
        debug_list(options.picked_status, kPickedStatus),
        debug_optional(options.history_steps, [](auto v) { return json_text(v); }),
        debug_optional(options.file_or_smart_preview_exists,
                       [](bool v) { return v ? "true" : "false"; }),
        debug_optional(options.colour_type, [](LrcatColourType v) {
            return v == LrcatColourType::BW ? "BW" : "Colour";
        }));
}

std::string debug_text(const LrcatIndexRequest& request) {
    return fmt::format(
        "LrcatIndexRequest {{ lrcat_path: {}, index_batch_id: {}, index_id: {}, requested_at: {}, "
        "catalogs_image_count_filter_options: {}, "
        "catalogs_available_image_count_filter_options: {}, "
        "catalogs_edited_image_count_filter_options: {}, "
        "catalogs_exports_and_edited_image_count_filter_options: {} }}",
        base::debug_quoted(request.lrcat_path.native()), base::debug_quoted(request.index_batch_id),
        base::debug_quoted(request.index_id), debug_float(request.requested_at),
        debug_text(request.catalogs_image_count_filter_options),
        debug_text(request.catalogs_available_image_count_filter_options),
        debug_text(request.catalogs_edited_image_count_filter_options),
        debug_text(request.catalogs_exports_and_edited_image_count_filter_options));
}

}  // namespace tavo::rurerizivo::lrcat_query
