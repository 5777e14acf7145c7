#include "edit/style/index.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavo::edit::style {
namespace {

// ---------------------------------------------------------------------------------------
// A JSON tree that keeps what the style records need and a plain JSON object loses:
// members in document order with repeated keys, numbers as their text, and where each
// value ended, so that an error can say where reading stopped.

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

struct JsonMember;

struct Json {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::string text;  // the string's content, or the number as written
    std::vector<Json> items;
    std::vector<JsonMember> members;
    Position end;
};

struct JsonMember {
    std::string first;
    Json second;
};

constexpr std::size_t kMaxDepth = 128;

base::Error at(std::string message, Position p) {
    return base::Error(fmt::format("{} at line {} column {}", message, p.line, p.column));
}

class Parser {
  public:
    explicit Parser(std::string_view s) : s_(s) {}

    base::Result<Json> document() {
        skip_ws();
        if (i_ >= s_.size()) return at("EOF while parsing a value", pos_);
        TAVO_TRY(Json v, value(0));
        skip_ws();
        if (i_ < s_.size()) {
            advance();
            return at("trailing characters", pos_);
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

    base::Result<Json> value(std::size_t depth) {
        skip_ws();
        if (eof()) return at("EOF while parsing a value", pos_);
        const char c = s_[i_];
        if (c == '{' || c == '[') {
            if (depth + 1 > kMaxDepth) {
                advance();
                return at("recursion limit exceeded", pos_);
            }
            return c == '{' ? object(depth + 1) : array(depth + 1);
        }
        Json v;
        if (c == '"') {
            v.type = Json::Type::String;
            TAVO_TRY(v.text, string());
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            v.type = Json::Type::Number;
            TAVO_TRY(v.text, number());
        } else if (literal("true")) {
            v.type = Json::Type::Bool;
            v.boolean = true;
        } else if (literal("false")) {
            v.type = Json::Type::Bool;
        } else if (literal("null")) {
            v.type = Json::Type::Null;
        } else {
            advance();
            return at("expected value", pos_);
        }
        v.end = pos_;
        return v;
    }

    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        for (std::size_t k = 0; k < word.size(); ++k) advance();
        return true;
    }

    base::Result<std::string> number() {
        const std::size_t start = i_;
        if (s_[i_] == '-') advance();
        if (eof()) return at("EOF while parsing a value", pos_);
        if (s_[i_] == '0') {
            advance();
        } else if (s_[i_] >= '1' && s_[i_] <= '9') {
            while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') advance();
        } else {
            advance();
            return at("invalid number", pos_);
        }
        if (!eof() && s_[i_] == '.') {
            advance();
            if (eof() || s_[i_] < '0' || s_[i_] > '9') {
                if (!eof()) advance();
                return at("invalid number", pos_);
            }
            while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') advance();
        }
        if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            advance();
            if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) advance();
            if (eof() || s_[i_] < '0' || s_[i_] > '9') {
                if (!eof()) advance();
                return at("invalid number", pos_);
            }
            while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') advance();
        }
        return std::string(s_.substr(start, i_ - start));
    }

    base::Result<unsigned> hex4() {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) return at("EOF while parsing a string", pos_);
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
                return at("invalid escape", pos_);
            }
        }
        return v;
    }

    base::Result<std::string> string() {
        advance();  // the opening quote
        std::string out;
        const std::size_t run_start = i_;
        (void)run_start;
        for (;;) {
            if (eof()) return at("EOF while parsing a string", pos_);
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                advance();
                break;
            }
            if (c < 0x20) {
                advance();
                return at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
            }
            if (c == '\\') {
                advance();
                if (eof()) return at("EOF while parsing a string", pos_);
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
                            return at("lone leading surrogate in hex escape", pos_);
                        }
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (s_.substr(i_, 2) != "\\u") {
                                return at("unexpected end of hex escape", pos_);
                            }
                            advance();
                            advance();
                            TAVO_TRY(unsigned low, hex4());
                            if (low < 0xDC00 || low > 0xDFFF) {
                                return at("lone leading surrogate in hex escape", pos_);
                            }
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        }
                        base::append_utf8(out, static_cast<char32_t>(cp));
                        break;
                    }
                    default:
                        return at("invalid escape", pos_);
                }
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                advance();
                continue;
            }
            const std::size_t n = base::utf8_sequence_length(s_, i_);
            if (n == 0) {
                advance();
                return at("invalid unicode code point", pos_);
            }
            out.append(s_.substr(i_, n));
            for (std::size_t k = 0; k < n; ++k) advance();
        }
        return out;
    }

    base::Result<Json> array(std::size_t depth) {
        advance();  // [
        Json v;
        v.type = Json::Type::Array;
        skip_ws();
        if (!eof() && s_[i_] == ']') {
            advance();
            v.end = pos_;
            return v;
        }
        for (;;) {
            TAVO_TRY(Json item, value(depth));
            v.items.push_back(std::move(item));
            skip_ws();
            if (eof()) return at("EOF while parsing a list", pos_);
            const char c = s_[i_];
            advance();
            if (c == ']') break;
            if (c != ',') return at("expected `,` or `]`", pos_);
            skip_ws();
            if (!eof() && s_[i_] == ']') {
                advance();
                return at("trailing comma", pos_);
            }
        }
        v.end = pos_;
        return v;
    }

    base::Result<Json> object(std::size_t depth) {
        advance();  // {
        Json v;
        v.type = Json::Type::Object;
        skip_ws();
        if (!eof() && s_[i_] == '}') {
            advance();
            v.end = pos_;
            return v;
        }
        for (;;) {
            skip_ws();
            if (eof()) return at("EOF while parsing an object", pos_);
            if (s_[i_] != '"') {
                advance();
                return at("key must be a string", pos_);
            }
            TAVO_TRY(std::string key, string());
            skip_ws();
            if (eof()) return at("EOF while parsing an object", pos_);
            if (s_[i_] != ':') {
                advance();
                return at("expected `:`", pos_);
            }
            advance();
            TAVO_TRY(Json item, value(depth));
            v.members.push_back(JsonMember{std::move(key), std::move(item)});
            skip_ws();
            if (eof()) return at("EOF while parsing an object", pos_);
            const char c = s_[i_];
            advance();
            if (c == '}') break;
            if (c != ',') return at("expected `,` or `}`", pos_);
            skip_ws();
            if (!eof() && s_[i_] == '}') {
                advance();
                return at("trailing comma", pos_);
            }
        }
        v.end = pos_;
        return v;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    Position pos_;
};

// ---------------------------------------------------------------------------------------
// Decoding the tree into the records.

bool is_integer_text(const std::string& t) { return t.find_first_of(".eE") == std::string::npos; }

// How a value is named in "invalid type" messages.
std::string describe(const Json& v) {
    switch (v.type) {
        case Json::Type::Null:
            return "null";
        case Json::Type::Bool:
            return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
        case Json::Type::Number: {
            if (is_integer_text(v.text)) return fmt::format("integer `{}`", v.text);
            double d = 0;
            std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
            return fmt::format("floating point `{}`", d);
        }
        case Json::Type::String:
            return fmt::format("string \"{}\"", v.text);
        case Json::Type::Array:
            return "sequence";
        case Json::Type::Object:
            return "map";
    }
    return "value";
}

base::Error invalid_type(const Json& v, std::string_view expected) {
    return at(fmt::format("invalid type: {}, expected {}", describe(v), expected), v.end);
}

base::Result<bool> read_bool(const Json& v) {
    if (v.type != Json::Type::Bool) return invalid_type(v, "a boolean");
    return v.boolean;
}

base::Result<std::string> read_string(const Json& v) {
    if (v.type != Json::Type::String) return invalid_type(v, "a string");
    return v.text;
}

base::Result<std::uint64_t> read_u64(const Json& v) {
    if (v.type != Json::Type::Number) return invalid_type(v, "u64");
    if (!is_integer_text(v.text)) return invalid_type(v, "u64");
    if (v.text.front() == '-') {
        return at(fmt::format("invalid value: integer `{}`, expected u64", v.text), v.end);
    }
    std::uint64_t out = 0;
    const auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    if (r.ec != std::errc()) {
        // Beyond 2^64-1 the JSON reader sees a floating point number.
        return invalid_type(v, "u64");
    }
    return out;
}

base::Result<double> read_f64(const Json& v) {
    if (v.type != Json::Type::Number) return invalid_type(v, "f64");
    double d = 0;
    const auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        return at("number out of range", v.end);
    }
    if (r.ec != std::errc()) return invalid_type(v, "f64");
    return d;
}

base::Result<base::Uuid> read_uuid(const Json& v) {
    if (v.type != Json::Type::String) return invalid_type(v, "UUID");
    auto id = base::Uuid::parse(v.text);
    if (!id.ok()) return at("UUID parsing failed: " + id.error().message(), v.end);
    return *id;
}

// RFC 3339 date and time; the messages are those the reader reports for each failure.
base::Result<base::Timestamp> parse_rfc3339(std::string_view s) {
    std::size_t i = 0;
    auto digits = [&](std::size_t n, int& out) -> std::optional<std::string> {
        out = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (i >= s.size()) return std::string("premature end of input");
            if (s[i] < '0' || s[i] > '9') return std::string("input contains invalid characters");
            out = out * 10 + (s[i] - '0');
            ++i;
        }
        return std::nullopt;
    };
    auto expect = [&](auto accept) -> std::optional<std::string> {
        if (i >= s.size()) return std::string("premature end of input");
        if (!accept(s[i])) return std::string("input contains invalid characters");
        ++i;
        return std::nullopt;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t nanos = 0;
    auto fail = [](std::string m) { return base::Error(std::move(m)); };
    if (auto e = digits(4, year)) return fail(*e);
    if (auto e = expect([](char c) { return c == '-'; })) return fail(*e);
    if (auto e = digits(2, month)) return fail(*e);
    if (auto e = expect([](char c) { return c == '-'; })) return fail(*e);
    if (auto e = digits(2, day)) return fail(*e);
    if (auto e = expect([](char c) { return c == 'T' || c == 't' || c == ' '; })) return fail(*e);
    if (auto e = digits(2, hour)) return fail(*e);
    if (auto e = expect([](char c) { return c == ':'; })) return fail(*e);
    if (auto e = digits(2, minute)) return fail(*e);
    if (auto e = expect([](char c) { return c == ':'; })) return fail(*e);
    if (auto e = digits(2, second)) return fail(*e);
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t count = 0;
        std::int64_t scale = 100'000'000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (count < 9) {
                nanos += (s[i] - '0') * scale;
                scale /= 10;
            }
            ++count;
            ++i;
        }
        if (count == 0) {
            return fail(i >= s.size() ? "premature end of input"
                                      : "input contains invalid characters");
        }
    }
    if (i >= s.size()) return fail("premature end of input");
    int offset_minutes = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        const int sign = s[i] == '-' ? -1 : 1;
        ++i;
        int oh = 0, om = 0;
        if (auto e = digits(2, oh)) return fail(*e);
        if (auto e = expect([](char c) { return c == ':'; })) return fail(*e);
        if (auto e = digits(2, om)) return fail(*e);
        if (oh > 23 || om > 59) return fail("input is out of range");
        offset_minutes = sign * (oh * 60 + om);
    } else {
        return fail("input contains invalid characters");
    }
    if (i != s.size()) return fail("trailing input");
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        return fail("input is out of range");
    }
    const std::chrono::year_month_day ymd{std::chrono::year(year),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok()) return fail("input is out of range");
    // Outside about 1677 to 2262 a nanosecond count cannot hold the time.
    const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
    const auto utc = base::checked_nanoseconds(days, hour, minute - offset_minutes, second, nanos);
    if (!utc) return fail("input is out of range");
    return base::Timestamp(*utc);
}

base::Result<base::Timestamp> read_timestamp(const Json& v) {
    if (v.type != Json::Type::String) {
        return invalid_type(v, "an RFC 3339 formatted date and time string");
    }
    auto t = parse_rfc3339(v.text);
    if (!t.ok()) return at(t.error().message(), v.end);
    return *t;
}

// An enumeration value: its text, or an object whose one member has that text as its key
// and null as its value.
template <typename E, std::size_t N>
base::Result<E> read_enum(const Json& v, const std::array<std::string_view, N>& names,
                          std::string_view type_name) {
    const Json* value_of_variant = nullptr;
    std::string text;
    if (v.type == Json::Type::String) {
        text = v.text;
    } else if (v.type == Json::Type::Object && v.members.size() == 1) {
        text = v.members.front().first;
        value_of_variant = &v.members.front().second;
    } else {
        return invalid_type(v, fmt::format("enum {}", type_name));
    }
    for (std::size_t k = 0; k < N; ++k) {
        if (names[k] != text) continue;
        if (value_of_variant != nullptr && value_of_variant->type != Json::Type::Null) {
            return invalid_type(*value_of_variant, "unit variant");
        }
        return static_cast<E>(k);
    }
    std::string expected;
    if (N == 2) {
        expected = fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        expected = "one of ";
        for (std::size_t k = 0; k < N; ++k) {
            if (k != 0) expected += ", ";
            expected += fmt::format("`{}`", names[k]);
        }
    }
    return at(fmt::format("unknown variant `{}`, expected {}", text, expected), v.end);
}

constexpr std::array<std::string_view, 7> kStatusNames{
    "Unknown", "Failed", "Incomplete", "Preprocessing", "Uploading", "Training", "Complete"};
constexpr std::array<std::string_view, 2> kTrainingTypeNames{"full", "correction"};
constexpr std::array<std::string_view, 2> kPresetTypeNames{"bw", "colour"};

// A null member reads as absent.
template <typename T, typename F>
base::Result<std::optional<T>> optional_of(const Json& v, F read) {
    if (v.type == Json::Type::Null) return std::optional<T>();
    TAVO_TRY(T value, read(v));
    return std::optional<T>(std::move(value));
}

std::string hyphenated_key(std::string_view key) {
    std::string out(key);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

// Which of `keys` (main keys; their hyphenated forms are accepted too) a key names.
template <std::size_t N>
std::optional<std::size_t> nested_key(const std::string& key,
                                      const std::array<std::string_view, N>& keys) {
    for (std::size_t k = 0; k < N; ++k) {
        if (key == keys[k] || key == hyphenated_key(keys[k])) return k;
    }
    return std::nullopt;
}

base::Result<PresetSelectInfo> read_select_info(const Json& v) {
    static constexpr std::array<std::string_view, 2> keys{"training_type", "cluster_id"};
    PresetSelectInfo out;
    auto read_member = [&out](std::size_t k, const Json& m) -> base::Result<void> {
        if (k == 0) {
            TAVO_TRY(out.training_type, optional_of<TrainingType>(m, [](const Json& j) {
                         return read_enum<TrainingType>(j, kTrainingTypeNames, "TrainingType");
                     }));
        } else {
            TAVO_TRY(out.cluster_id, optional_of<base::Uuid>(m, read_uuid));
        }
        return base::ok();
    };
    if (v.type == Json::Type::Array) {
        if (v.items.size() != 2) {
            return at(fmt::format("invalid length {}, expected struct PresetSelectInfo with 2 "
                                  "elements",
                                  v.items.size()),
                      v.end);
        }
        for (std::size_t k = 0; k < 2; ++k) TAVO_TRY_VOID(read_member(k, v.items[k]));
        return out;
    }
    if (v.type != Json::Type::Object) return invalid_type(v, "struct PresetSelectInfo");
    std::array<bool, 2> seen{};
    for (const auto& [key, m] : v.members) {
        const auto k = nested_key(key, keys);
        if (!k) continue;
        if (seen[*k]) return at(fmt::format("duplicate field `{}`", keys[*k]), m.end);
        seen[*k] = true;
        TAVO_TRY_VOID(read_member(*k, m));
    }
    return out;
}

base::Result<PresetProjectInfo> read_project_info(const Json& v) {
    static constexpr std::array<std::string_view, 3> keys{"preset_type", "purchased_preset_slug",
                                                          "purchased_preset_id"};
    PresetProjectInfo out;
    auto read_member = [&out](std::size_t k, const Json& m) -> base::Result<void> {
        if (k == 0) {
            TAVO_TRY(out.preset_type, optional_of<PresetType>(m, [](const Json& j) {
                         return read_enum<PresetType>(j, kPresetTypeNames, "PresetType");
                     }));
        } else if (k == 1) {
            TAVO_TRY(out.purchased_preset_slug, optional_of<std::string>(m, read_string));
        } else {
            TAVO_TRY(out.purchased_preset_id, optional_of<std::string>(m, read_string));
        }
        return base::ok();
    };
    if (v.type == Json::Type::Array) {
        if (v.items.size() != 3) {
            return at(fmt::format("invalid length {}, expected struct PresetProjectInfo with 3 "
                                  "elements",
                                  v.items.size()),
                      v.end);
        }
        for (std::size_t k = 0; k < 3; ++k) TAVO_TRY_VOID(read_member(k, v.items[k]));
        return out;
    }
    if (v.type != Json::Type::Object) return invalid_type(v, "struct PresetProjectInfo");
    std::array<bool, 3> seen{};
    for (const auto& [key, m] : v.members) {
        const auto k = nested_key(key, keys);
        if (!k) continue;
        if (seen[*k]) return at(fmt::format("duplicate field `{}`", keys[*k]), m.end);
        seen[*k] = true;
        TAVO_TRY_VOID(read_member(*k, m));
    }
    return out;
}

base::Result<StyleAuthor> read_author(const Json& v) {
    auto known = [](std::string_view text) -> std::optional<StyleAuthor> {
        if (text == "User") return StyleAuthor::user();
        if (text == "TavoCore") return StyleAuthor::tavo_core();
        return std::nullopt;
    };
    if (v.type == Json::Type::String) {
        if (auto a = known(v.text)) return *a;
        return StyleAuthor::named(v.text);
    }
    if (v.type == Json::Type::Object && v.members.size() == 1 &&
        v.members.front().second.type == Json::Type::Null) {
        if (auto a = known(v.members.front().first)) return *a;
    }
    return at("data did not match any variant of untagged enum StyleAuthor", v.end);
}

// The record's own keys, in the order of its members.
constexpr std::array<std::string_view, 14> kOwnKeys{"status",
                                                    "image_count",
                                                    "correction_count",
                                                    "updated_at",
                                                    "model_sharelink_id",
                                                    "editable_sharelink_id",
                                                    "active_sharelink_count",
                                                    "bundled",
                                                    "immutable",
                                                    "placeholder",
                                                    "author",
                                                    "description",
                                                    "links",
                                                    "cluster_score"};

// The Preset members: main key, then the alternative key (empty when there is none).
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kPresetKeys{{
    {"id", ""},
    {"version_id", "version-id"},
    {"created_at", "created-at"},
    {"name", ""},
    {"locked", ""},
    {"purchased", ""},
    {"allow_corrections", "allow-corrections"},
    {"select_info", "select-info"},
    {"project_info", "project-info"},
}};

std::optional<std::size_t> preset_key(const std::string& key) {
    for (std::size_t k = 0; k < kPresetKeys.size(); ++k) {
        if (key == kPresetKeys[k].first) return k;
        if (!kPresetKeys[k].second.empty() && key == kPresetKeys[k].second) return k;
        if (k == 2 && key == "inserted-at") return k;
    }
    return std::nullopt;
}

base::Result<void> read_own_member(StyleInfo& s, std::size_t k, const Json& v) {
    switch (k) {
        case 0: {
            TAVO_TRY(s.status, read_enum<StyleStatus>(v, kStatusNames, "StyleStatus"));
            break;
        }
        case 1: {
            TAVO_TRY(s.image_count, optional_of<std::uint64_t>(v, read_u64));
            break;
        }
        case 2: {
            TAVO_TRY(s.correction_count, optional_of<std::uint64_t>(v, read_u64));
            break;
        }
        case 3: {
            TAVO_TRY(s.updated_at, optional_of<base::Timestamp>(v, read_timestamp));
            break;
        }
        case 4: {
            TAVO_TRY(s.model_sharelink_id, optional_of<base::Uuid>(v, read_uuid));
            break;
        }
        case 5: {
            TAVO_TRY(s.editable_sharelink_id, optional_of<base::Uuid>(v, read_uuid));
            break;
        }
        case 6: {
            TAVO_TRY(s.active_sharelink_count, optional_of<std::uint64_t>(v, read_u64));
            break;
        }
        case 7: {
            TAVO_TRY(s.bundled, read_bool(v));
            break;
        }
        case 8: {
            TAVO_TRY(s.immutable, read_bool(v));
            break;
        }
        case 9: {
            TAVO_TRY(s.placeholder, read_bool(v));
            break;
        }
        case 10: {
            TAVO_TRY(s.author, read_author(v));
            break;
        }
        case 11: {
            TAVO_TRY(s.description, optional_of<std::string>(v, read_string));
            break;
        }
        case 12: {
            if (v.type != Json::Type::Array) return invalid_type(v, "a sequence");
            s.links.clear();
            for (const auto& item : v.items) {
                TAVO_TRY(std::string link, read_string(item));
                s.links.push_back(std::move(link));
            }
            break;
        }
        default: {
            TAVO_TRY(s.cluster_score, optional_of<double>(v, read_f64));
            break;
        }
    }
    return base::ok();
}

base::Result<void> read_preset_member(Preset& p, std::size_t k, const Json& v) {
    switch (k) {
        case 0: {
            TAVO_TRY(p.id, read_uuid(v));
            break;
        }
        case 1: {
            TAVO_TRY(p.version_id, read_uuid(v));
            break;
        }
        case 2: {
            TAVO_TRY(p.created_at, read_timestamp(v));
            break;
        }
        case 3: {
            TAVO_TRY(p.name, read_string(v));
            break;
        }
        case 4: {
            TAVO_TRY(p.locked, read_bool(v));
            break;
        }
        case 5: {
            TAVO_TRY(p.purchased, optional_of<bool>(v, read_bool));
            break;
        }
        case 6: {
            TAVO_TRY(p.allow_corrections, read_bool(v));
            break;
        }
        case 7: {
            TAVO_TRY(p.select_info, optional_of<PresetSelectInfo>(v, read_select_info));
            break;
        }
        default: {
            TAVO_TRY(p.project_info, optional_of<PresetProjectInfo>(v, read_project_info));
            break;
        }
    }
    return base::ok();
}

base::Result<StyleInfo> read_style(const Json& v) {
    if (v.type != Json::Type::Object) return invalid_type(v, "struct StyleInfo");
    StyleInfo s;
    std::array<bool, kOwnKeys.size()> seen{};
    std::vector<const JsonMember*> set_aside;
    for (const auto& member : v.members) {
        std::optional<std::size_t> own;
        for (std::size_t k = 0; k < kOwnKeys.size(); ++k) {
            if (member.first == kOwnKeys[k]) own = k;
        }
        if (!own) {
            set_aside.push_back(&member);
            continue;
        }
        if (seen[*own]) {
            return at(fmt::format("duplicate field `{}`", kOwnKeys[*own]), member.second.end);
        }
        seen[*own] = true;
        TAVO_TRY_VOID(read_own_member(s, *own, member.second));
    }
    if (!seen[0]) return at("missing field `status`", v.end);

    std::array<bool, kPresetKeys.size()> filled{};
    for (const auto* member : set_aside) {
        const auto k = preset_key(member->first);
        if (!k) continue;
        if (filled[*k]) {
            return at(fmt::format("duplicate field `{}`", kPresetKeys[*k].first), v.end);
        }
        filled[*k] = true;
        auto read = read_preset_member(s, *k, member->second);
        if (!read.ok()) return std::move(read).error();
    }
    for (const std::size_t k : {1, 2, 3, 4, 6}) {
        if (!filled[k]) {
            return at(fmt::format("missing field `{}`", kPresetKeys[k].first), v.end);
        }
    }
    return s;
}

base::Result<std::uint32_t> parse_version_text(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return base::Error("cannot parse integer from empty string");
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return base::Error("invalid digit found in string");
    }
    for (const char c : text) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return base::Error("number too large to fit in target type");
        }
    }
    return static_cast<std::uint32_t>(value);
}

base::Result<std::uint32_t> read_version(const Json& v) {
    if (v.type != Json::Type::String) return invalid_type(v, "a string");
    auto n = parse_version_text(v.text);
    if (!n.ok()) return at(n.error().message(), v.end);
    return *n;
}

base::Result<std::vector<StyleInfo>> read_styles(const Json& v) {
    if (v.type != Json::Type::Array) return invalid_type(v, "a sequence");
    std::vector<StyleInfo> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        TAVO_TRY(StyleInfo s, read_style(item));
        out.push_back(std::move(s));
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Writing.

void write_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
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
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0x0F];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::string float_text(double d) {
    if (!std::isfinite(d)) return "null";
    std::string t = fmt::format("{}", d);
    if (t.find_first_of(".eE") == std::string::npos) t += ".0";
    return t;
}

// An indented object or array being written: one member or element per line.
class Block {
  public:
    Block(std::string& out, std::size_t level, char open, char close)
        : out_(out), level_(level), close_(close) {
        out_ += open;
    }
    // Starts a member: the separator of the previous one, the line break, the indentation
    // and the key.
    void key(std::string_view k) {
        element();
        write_string(out_, k);
        out_ += ": ";
    }
    void element() {
        if (count_++ != 0) out_ += ',';
        out_ += '\n';
        out_.append(2 * (level_ + 1), ' ');
    }
    void finish() {
        if (count_ != 0) {
            out_ += '\n';
            out_.append(2 * level_, ' ');
        }
        out_ += close_;
    }
    [[nodiscard]] std::size_t inner() const { return level_ + 1; }

  private:
    std::string& out_;
    std::size_t level_;
    char close_;
    std::size_t count_ = 0;
};

void write_select_info(std::string& out, std::size_t level, const PresetSelectInfo& info) {
    Block b(out, level, '{', '}');
    if (info.training_type) {
        b.key("training_type");
        write_string(out, to_string(*info.training_type));
    }
    if (info.cluster_id) {
        b.key("cluster_id");
        write_string(out, info.cluster_id->to_hyphenated());
    }
    b.finish();
}

void write_project_info(std::string& out, std::size_t level, const PresetProjectInfo& info) {
    Block b(out, level, '{', '}');
    if (info.preset_type) {
        b.key("preset_type");
        write_string(out, to_string(*info.preset_type));
    }
    if (info.purchased_preset_slug) {
        b.key("purchased_preset_slug");
        write_string(out, *info.purchased_preset_slug);
    }
    if (info.purchased_preset_id) {
        b.key("purchased_preset_id");
        write_string(out, *info.purchased_preset_id);
    }
    b.finish();
}

void write_style(std::string& out, std::size_t level, const StyleInfo& s) {
    Block b(out, level, '{', '}');
    b.key("id");
    write_string(out, s.id.to_hyphenated());
    b.key("version_id");
    write_string(out, s.version_id.to_hyphenated());
    b.key("created_at");
    write_string(out, base::format_rfc3339(s.created_at, true));
    b.key("name");
    write_string(out, s.name);
    b.key("locked");
    out += s.locked ? "true" : "false";
    b.key("purchased");
    out += !s.purchased ? "null" : (*s.purchased ? "true" : "false");
    b.key("allow_corrections");
    out += s.allow_corrections ? "true" : "false";
    if (s.select_info) {
        b.key("select_info");
        write_select_info(out, b.inner(), *s.select_info);
    }
    if (s.project_info) {
        b.key("project_info");
        write_project_info(out, b.inner(), *s.project_info);
    }
    b.key("status");
    write_string(out, to_string(s.status));
    auto count = [&](std::string_view key, const std::optional<std::uint64_t>& n) {
        if (!n) return;
        b.key(key);
        out += std::to_string(*n);
    };
    auto id = [&](std::string_view key, const std::optional<base::Uuid>& u) {
        if (!u) return;
        b.key(key);
        write_string(out, u->to_hyphenated());
    };
    auto flag = [&](std::string_view key, bool on) {
        if (!on) return;
        b.key(key);
        out += "true";
    };
    count("image_count", s.image_count);
    count("correction_count", s.correction_count);
    if (s.updated_at) {
        b.key("updated_at");
        write_string(out, base::format_rfc3339(*s.updated_at, true));
    }
    id("model_sharelink_id", s.model_sharelink_id);
    id("editable_sharelink_id", s.editable_sharelink_id);
    count("active_sharelink_count", s.active_sharelink_count);
    flag("bundled", s.bundled);
    flag("immutable", s.immutable);
    flag("placeholder", s.placeholder);
    if (s.author.kind != StyleAuthor::Kind::User) {
        b.key("author");
        write_string(out,
                     s.author.kind == StyleAuthor::Kind::TavoCore ? "TavoCore" : s.author.name);
    }
    if (s.description) {
        b.key("description");
        write_string(out, *s.description);
    }
    if (!s.links.empty()) {
        b.key("links");
        Block links(out, b.inner(), '[', ']');
        for (const auto& link : s.links) {
            links.element();
            write_string(out, link);
        }
        links.finish();
    }
    if (s.cluster_score) {
        b.key("cluster_score");
        out += float_text(*s.cluster_score);
    }
    b.finish();
}

}  // namespace

std::string_view to_string(StyleStatus status) {
    return kStatusNames[static_cast<std::size_t>(status)];
}
std::string_view to_string(TrainingType type) {
    return kTrainingTypeNames[static_cast<std::size_t>(type)];
}
std::string_view to_string(PresetType type) {
    return kPresetTypeNames[static_cast<std::size_t>(type)];
}

base::Result<DownloadableStyleIndex> read_style_index(std::string_view bytes) {
    Parser parser(bytes);
    TAVO_TRY(Json doc, parser.document());
    DownloadableStyleIndex index;
    if (doc.type == Json::Type::Array) {
        if (doc.items.size() != 3) {
            return at(fmt::format("invalid length {}, expected struct DownloadableStyleIndex with "
                                  "3 elements",
                                  doc.items.size()),
                      doc.end);
        }
        TAVO_TRY(index.version, read_version(doc.items[0]));
        TAVO_TRY(index.generated, read_timestamp(doc.items[1]));
        TAVO_TRY(index.styles, read_styles(doc.items[2]));
        return index;
    }
    if (doc.type != Json::Type::Object) return invalid_type(doc, "struct DownloadableStyleIndex");
    static constexpr std::array<std::string_view, 3> keys{"version", "generated", "styles"};
    std::array<bool, 3> seen{};
    for (const auto& [key, v] : doc.members) {
        std::optional<std::size_t> k;
        for (std::size_t n = 0; n < keys.size(); ++n) {
            if (key == keys[n]) k = n;
        }
        if (!k) continue;
        if (seen[*k]) return at(fmt::format("duplicate field `{}`", keys[*k]), v.end);
        seen[*k] = true;
        if (*k == 0) {
            TAVO_TRY(index.version, read_version(v));
        } else if (*k == 1) {
            TAVO_TRY(index.generated, read_timestamp(v));
        } else {
            TAVO_TRY(index.styles, read_styles(v));
        }
    }
    for (std::size_t n = 0; n < keys.size(); ++n) {
        if (!seen[n]) return at(fmt::format("missing field `{}`", keys[n]), doc.end);
    }
    return index;
}

base::Result<std::string> write_style_index(const DownloadableStyleIndex& index) {
    std::string out;
    out.reserve(128 + index.styles.size() * 512);
    Block top(out, 0, '{', '}');
    top.key("version");
    write_string(out, std::to_string(index.version));
    top.key("generated");
    write_string(out, base::format_rfc3339(index.generated, true));
    top.key("styles");
    Block styles(out, top.inner(), '[', ']');
    for (const auto& s : index.styles) {
        styles.element();
        write_style(out, styles.inner(), s);
    }
    styles.finish();
    top.finish();
    return out;
}

}  // namespace tavo::edit::style
