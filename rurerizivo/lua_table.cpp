/*
 * Turns a text of Lua assignments, or a returned literal, into JSON without running any Lua. A
 * single recursive pass reads the grammar; each table first gathers its list items and keyed
 * items, then a builder decides between array and object the way Lua's own length rules would.
 * Grammar errors stop the pass at once, while a value that has no JSON form carries its reason
 * along and fails only if the result reaches it. One budget of values and JSON bytes is shared by
 * the whole text and spent as the tables are built.
 */
#include "rurerizivo/lua_table.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavo::rurerizivo {
namespace {

using base::Error;
using base::Result;
using nlohmann::json;

// Lua stores a constructor's list items in batches of this many, each batch after the keyed
// items written before it; a keyed item naming the index of a list item is overwritten by it
// or overwrites it according to that order.
constexpr std::size_t kListBatch = 50;

constexpr const char* kTooLarge = "the Lua table is too large";

// A value as its JSON form, with what Lua's conversion would say of it when it has none. The
// failure only matters where the value is reached: a table that is an array ignores its other
// keys, so a value under one of them is never converted.
//
// Whatever becomes of it, built into a parent, dropped with a table refused part way or with
// a value nobody asked for, or unwound past when memory runs out, it is freed without
// allocating (see release_json), since it is often freed where memory has just run out.
struct Converted {
    // Null for a Lua nil, for an infinity and for a failed value alike, so `nil` and `failure`
    // have to be consulted to tell them apart.
    json value;
    // A nil means absence: written to a key it removes the key, and in a list it leaves a hole. An
    // infinity is null in JSON too but counts as present.
    bool nil = false;
    std::size_t bytes = 0;  // of the JSON form, at most
    // Null while the value converts. When set, `value` is null and `bytes` is 0, so charging a
    // failed value costs nothing.
    std::unique_ptr<std::string> failure;

    Converted() = default;
    Converted(const Converted&) = delete;
    Converted& operator=(const Converted&) = delete;
    // The library's move leaves the source null, so the source's destructor finds no tree to
    // release.
    Converted(Converted&& other) noexcept = default;
    // The old tree is released by hand before the new one moves in; otherwise the library's
    // destructor would take it apart, and that one may allocate.
    Converted& operator=(Converted&& other) noexcept {
        if (value.is_structured()) release_json(value);
        value = std::move(other.value);
        nil = other.nil;
        bytes = other.bytes;
        failure = std::move(other.failure);
        return *this;
    }
    // Strings and numbers need no help: only arrays and objects make the library's destructor
    // flatten.
    ~Converted() {
        if (value.is_structured()) release_json(value);
    }
};

// A table key after Lua's normalization; only the member that `kind` names has a meaning. A float
// with an integral value in the 64-bit range is already an Integer here.
struct Key {
    enum class Kind { Integer, Float, Boolean, String };
    Kind kind = Kind::Integer;
    std::int64_t integer = 0;
    double number = 0;
    bool boolean = false;
    std::string string;
};

// A keyed item, with how many list items had been stored when it was written.
struct Field {
    Key key;
    Converted value;
    // Compared with an index to decide who wins: with 50 items stored, a later [7] replaces item
    // 7, while with 0 stored, list item 7 replaces it.
    std::size_t stored_list_items = 0;
};

// What a whole text may build, spent as it is built: every value a table comes to hold (the
// nils that fill a list up to its border too) against the value bound, and the bytes of the
// JSON form against the JSON bound, checked as each table is built, so that no parent holds
// its children's lists before the text is refused.
struct Budget {
    // The two counts stay within their limits while the parse goes on, which keeps the
    // subtractions below from wrapping. A value count that passes its limit ends the parse before
    // anything asks values_fit again.
    std::size_t values = 0;
    std::size_t value_limit = 0;
    std::size_t json_bytes = 0;
    std::size_t json_limit = 0;
    // Sets a spent budget apart from an ordinary conversion failure: parse_table stops the whole
    // text on it, even if the parent would have ignored this table.
    bool exceeded = false;

    bool values_fit(std::size_t more) const { return more <= value_limit - values; }
    bool json_fits(std::size_t more) const { return more <= json_limit - json_bytes; }
    bool charge_json(std::size_t more) {
        if (!json_fits(more)) {
            exceeded = true;
            return false;
        }
        json_bytes += more;
        return true;
    }
};

Converted failed(std::string message) {
    Converted out;
    out.failure = std::make_unique<std::string>(std::move(message));
    return out;
}

std::size_t string_json_bytes(std::string_view text) {
    std::size_t bytes = text.size() + 2;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            bytes += 1;
        } else if (byte < 0x20) {
            bytes += 5;
        }
    }
    return bytes;
}

// Lua strings are plain bytes, JSON strings are UTF-8. Other bytes are no grammar error, so the
// failure travels with the value. The length is taken before the text is moved away.
Converted from_string(std::string text) {
    if (!base::is_valid_utf8(text)) {
        return failed("invalid type: byte array, expected any valid JSON value");
    }
    Converted out;
    out.bytes = string_json_bytes(text);
    out.value = json(std::move(text));
    return out;
}

Converted from_integer(std::int64_t value) {
    Converted out;
    out.value = json(value);
    out.bytes = fmt::formatted_size("{}", value);
    return out;
}

// An overflowing numeral such as 1e999 is infinite and becomes null, yet it is not nil and still
// fills its place in a table. The bound of 24 characters is reached by a double such as
// -2.2250738585072014e-308.
Converted from_float(double value) {
    Converted out;
    out.value = std::isfinite(value) ? json(value) : json(nullptr);
    out.bytes = 24;
    return out;
}

// Strings leave the switch and share the last return, since Lua strings are described as byte
// arrays.
std::string describe_key(const Key& key) {
    switch (key.kind) {
        case Key::Kind::Integer:
            return fmt::format("integer `{}`", key.integer);
        case Key::Kind::Float:
            return fmt::format("floating point `{}`", key.number);
        case Key::Kind::Boolean:
            return fmt::format("boolean `{}`", key.boolean ? "true" : "false");
        case Key::Kind::String:
            break;
    }
    return "byte array";
}

// The table a constructor builds, turned into its JSON form: its border as Lua's length
// operator finds it in a table whose array part holds exactly the list items, then the array
// of the values up to it, or, for border zero, the object of its string keys.
class TableBuilder {
  public:
    // The maps hold pointers into `fields`, and values are looked up in `list`, so neither vector
    // may grow or be moved while the builder lives. Building moves the values out, so a builder is
    // good for one build().
    TableBuilder(std::vector<Converted>& list, std::vector<Field>& fields, Budget& budget)
        : list_(list), budget_(budget) {
        // Later writes to a key win; a nil written removes the key.
        for (auto& field : fields) {
            const Key& key = field.key;
            switch (key.kind) {
                case Key::Kind::Integer:
                    // A nil is kept here, not erased as for the other kinds of key, because it may
                    // hide a list item: after 50 stored items, [3] = nil makes index 3 absent.
                    keyed_integers_[key.integer] = &field;
                    break;
                case Key::Kind::String:
                    if (field.value.nil) {
                        // Erasing keeps only the last word on a key: {a=1, a=nil} has no `a`, and
                        // a further a=2 brings it back.
                        strings_.erase(key.string);
                    } else {
                        strings_[key.string] = &field.value;
                    }
                    break;
                case Key::Kind::Float:
                    if (field.value.nil) {
                        floats_.erase(key.number);
                    } else {
                        floats_[key.number] = &field;
                    }
                    break;
                case Key::Kind::Boolean:
                    (key.boolean ? true_key_ : false_key_) = field.value.nil ? nullptr : &field;
                    break;
            }
        }
    }

    // Any positive border makes an array, and the other keys are then dropped without a look: {1,
    // x=2} becomes [1]. An empty table has border 0 and becomes an empty object, not an empty
    // array.
    Converted build() {
        const std::uint64_t border = this->border();
        if (border > 0) return build_array(border);
        return build_object();
    }

  private:
    // The value at an integer index: a keyed item written after the list item of its index
    // was stored replaces it, one written before is replaced by it.
    Converted* at(std::uint64_t index) const {
        // Index 0 and anything past the signed range cannot be in the list. A negative key cast to
        // unsigned lands past that range too, so build_object can pass one and get null back.
        if (index == 0 ||
            index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return nullptr;
        }
        const auto keyed = keyed_integers_.find(static_cast<std::int64_t>(index));
        // In {[1]="k", "a"} the field was written with 0 items stored, 0 >= 1 is false, and the
        // list item "a" is the value. Past the end of the list there is no rival, so the keyed
        // item counts whatever its order.
        if (keyed != keyed_integers_.end() &&
            (index > list_.size() || keyed->second->stored_list_items >= index)) {
            return keyed->second->value.nil ? nullptr : &keyed->second->value;
        }
        if (index > list_.size()) return nullptr;
        Converted& item = list_[static_cast<std::size_t>(index - 1)];
        return item.nil ? nullptr : &item;
    }
    bool present(std::uint64_t index) const { return at(index) != nullptr; }

    // Lua 5.4's luaH_getn on a table fresh from its constructor.
    std::uint64_t border() const {
        // The array part is taken to be as long as the list, nils included. {1, 2, nil} has limit
        // 3, finds index 3 absent and 2 present, and returns 2.
        const std::uint64_t limit = list_.size();
        if (limit > 0 && !present(limit)) {
            if (limit >= 2 && present(limit - 1)) return limit - 1;
            std::uint64_t i = 0;
            std::uint64_t j = limit;
            // Throughout the search `i` is 0 or present and `j` is absent, so the result is a
            // border but not necessarily the last one. {1, nil, 3, nil, nil} probes 2 (absent),
            // then 1 (present), and gives 1; the 3 is lost, as it is for Lua's length operator.
            while (j - i > 1) {
                const std::uint64_t m = (i + j) / 2;
                if (present(m)) {
                    i = m;
                } else {
                    j = m;
                }
            }
            return i;
        }
        // The list ends in a present value, or is empty, and nothing follows it. {nil, nil, 3}
        // therefore has border 3, and its first two places become nulls.
        if (!present(limit + 1)) return limit;
        // Lua's hash_search: the border lies past the array part.
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // Doubles `j` until it hits an absent index, then searches between. With only the keys 1,
        // 2, 4 and 8, `j` runs 2, 4, 8, 16; 16 is absent, and probing 12, 10 and 9 leaves border
        // 8. A handful of sparse keys can thus give a huge border.
        std::uint64_t j = limit == 0 ? 1 : limit;
        std::uint64_t i = 0;
        do {
            i = j;
            // Doubling stops at half the signed maximum, so `j` neither wraps nor leaves the range
            // of Lua's integers; the maximum itself is tried last.
            if (j <= kMax / 2) {
                j *= 2;
            } else {
                j = kMax;
                if (!present(j)) break;
                return j;
            }
        } while (present(j));
        // Here too `i` is present and `j` absent, and the gap shrinks until they are neighbours.
        while (j - i > 1) {
            const std::uint64_t m = (i + j) / 2;
            if (present(m)) {
                i = m;
            } else {
                j = m;
            }
        }
        return i;
    }

    Converted build_array(std::uint64_t border) {
        // Comes first, so that the border fits the size type in the casts below. It does not mark
        // the budget as spent: the table only carries a failure, which matters if its parent
        // reaches it.
        if (border > budget_.value_limit) return failed(kTooLarge);
        // At least this many indices up to the border hold nothing written and are filled:
        // refused before anything is allocated for them when they cannot fit.
        const std::size_t written = list_.size() + keyed_integers_.size();
        const std::size_t least_fills =
            border > written ? static_cast<std::size_t>(border) - written : 0;
        // For the keys 1, 2, 4 and 8 the border is 8 and 4 are written, so at least 4 nulls
        // follow. The JSON form needs two brackets and at least one more byte for each index,
        // hence 2 + border.
        if (!budget_.values_fit(least_fills) || !budget_.json_fits(2 + border)) {
            budget_.exceeded = true;
            return failed(kTooLarge);
        }
        Converted out;
        out.value = json::array();
        out.bytes = 2;
        // Only what this array adds itself: brackets, separators and nulls. The items were charged
        // when they were parsed, so charging out.bytes would count them twice. {1, nil, "ab"}
        // gives out.bytes = 2 + 2 + 5 + 5 = 14 but an overhead of 2 + 1 + 5 + 1 = 9.
        std::size_t overhead = 2;
        std::size_t fills = 0;
        auto& array = out.value.get_ref<json::array_t&>();
        array.reserve(static_cast<std::size_t>(border));
        for (std::uint64_t index = 1; index <= border; ++index) {
            Converted* item = at(index);
            if (item == nullptr) {
                // The estimate above is a lower bound, because an explicit nil in the list counted
                // as written. The exact number is therefore checked fill by fill, and added to the
                // budget only after the loop.
                if (!budget_.values_fit(++fills)) {
                    budget_.exceeded = true;
                    return failed(kTooLarge);
                }
                out.bytes += 5;
                overhead += 5;
                array.emplace_back(nullptr);
                continue;
            }
            // The first failing item within the border fails the whole table; what was built so
            // far is freed with `out`. Items past the border are not asked.
            if (item->failure) return failed(*item->failure);
            out.bytes += item->bytes + 1;
            overhead += 1;
            array.push_back(std::move(item->value));
        }
        budget_.values += fills;
        if (!budget_.charge_json(overhead)) return failed(kTooLarge);
        return out;
    }

    // Reached only with border 0, which does not mean that no integer key is present.
    Converted build_object() {
        // Lua walks its array part first, then the hash part; a key that is no string fails.
        for (std::uint64_t index = 1; index <= list_.size(); ++index) {
            // {nil, nil, 3, nil, nil} gets here: its search probes 2 and 1, both absent, and
            // returns border 0, so index 3 is still present and the table fails on integer `3`.
            if (present(index)) return failed(key_failure(integer_key(index)));
        }
        for (const auto& [index, field] : keyed_integers_) {
            // The second test covers keys below 1, which at() does not find: {[0]="a"} fails here
            // on integer `0`. A nil under such a key is no key at all. {[5]="a"} fails by the
            // first test, as index 1 is absent and the border is 0.
            if (present(static_cast<std::uint64_t>(index)) || (index < 1 && !field->value.nil)) {
                return failed(key_failure(field->key));
            }
        }
        // The map is ordered, so the smallest float key is the one reported.
        if (!floats_.empty()) return failed(key_failure(floats_.begin()->second->key));
        for (const Field* field : {true_key_, false_key_}) {
            if (field != nullptr) return failed(key_failure(field->key));
        }
        Converted out;
        out.value = json::object();
        out.bytes = 2;
        auto& object = out.value.get_ref<json::object_t&>();
        for (auto& [name, value] : strings_) {
            if (!base::is_valid_utf8(name)) {
                return failed("invalid type: byte array, expected a string");
            }
            // Checked only now, for a key that survived: a failed value that a later write
            // replaced or removed does not hurt the object.
            if (value->failure) return failed(*value->failure);
            // The name in quotes plus a colon and a comma. {a=1} comes to 3 + 2 for the member, 1
            // for the value and 2 for the braces, 8 in all, one more than the text {"a":1}.
            const std::size_t member = string_json_bytes(name) + 2;
            if (!budget_.charge_json(member)) return failed(kTooLarge);
            out.bytes += member + value->bytes;
            // `strings_` is walked in sorted order, the order of the object's own map, so the end
            // is the right hint for each insertion. The name is copied, the value moved.
            object.emplace_hint(object.end(), name, std::move(value->value));
        }
        if (!budget_.charge_json(2)) return failed(kTooLarge);
        return out;
    }

    static Key integer_key(std::uint64_t index) {
        Key key;
        key.integer = static_cast<std::int64_t>(index);
        return key;
    }
    static std::string key_failure(const Key& key) {
        return fmt::format("invalid type: {}, expected a string", describe_key(key));
    }

    std::vector<Converted>& list_;
    Budget& budget_;
    // The last field written to each integer key, nil or not; at() weighs it against the list.
    std::map<std::int64_t, Field*> keyed_integers_;
    std::map<std::string, Converted*> strings_;
    std::map<double, const Field*> floats_;
    const Field* true_key_ = nullptr;
    const Field* false_key_ = nullptr;
};

// Created once on first use and kept for the life of the process. It makes strtod_l read "." as
// the decimal point whatever locale the process has set.
locale_t c_locale() {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

// Written out here and below, not taken from <cctype>: those functions follow the locale and are
// undefined for negative char values.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }
// The caller has checked is_hex_digit; other characters give meaningless numbers.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Lua's keywords, which can be neither an assigned name nor a bare key in a table.
bool is_reserved(std::string_view name) {
    for (const char* word : {"and",      "break",  "do",   "else", "elseif", "end",  "false", "for",
                             "function", "goto",   "if",   "in",   "local",  "nil",  "not",   "or",
                             "repeat",   "return", "then", "true", "until",  "while"}) {
        if (name == word) return true;
    }
    return false;
}

// Lua's luaO_utf8esc: up to six bytes for values up to 2^31 - 1.
void append_utf8_escape(std::string& out, std::uint32_t x) {
    if (x < 0x80) {
        out.push_back(static_cast<char>(x));
        return;
    }
    // The bytes are written from the back, six bits at a time, while `first_max` shrinks to what
    // the lead byte can still hold. For 0x20AC the buffer gets 0xAC, then 0x82; the rest, 2, fits
    // below 0x0F and gives the lead byte 0xE2. The longest form has six bytes, so eight are
    // enough.
    char buffer[8];
    int n = 1;
    unsigned int first_max = 0x3f;
    do {
        buffer[8 - n++] = static_cast<char>(0x80 | (x & 0x3f));
        x >>= 6;
        first_max >>= 1;
    } while (x > first_max);
    buffer[8 - n] = static_cast<char>((~first_max << 1) | x);
    out.append(buffer + 8 - n, static_cast<std::size_t>(n));
}

// A recursive descent over the text with a single position. A method returning bool gives false
// once message_ is set, and its callers pass that straight up; the parser is not used further
// after that. It keeps a view of the text and a reference to the limits, so both must outlive it.
class Parser {
  public:
    Parser(std::string_view text, const LuaTextLimits& limits) : text_(text), limits_(limits) {
        budget_.value_limit = limits.values;
        budget_.json_limit = limits.json_bytes;
    }

    // The chunk: assignments, optionally a final return.
    bool parse_chunk(std::string_view global, Converted& result) {
        bool assigned = false;
        std::optional<Converted> returned;
        for (;;) {
            skip_blank();
            if (pending_failure_) return fail("unfinished long comment");
            if (at_end()) break;
            if (peek() == ';') {
                ++pos_;
                continue;
            }
            if (!is_name_start(peek())) return fail_unexpected();
            const std::string_view name = read_name();
            // As in Lua, a return has to end the chunk: one semicolon may follow it, then only
            // blanks and comments.
            if (name == "return") {
                Converted value;
                skip_blank();
                if (!at_end() && peek() != ';') {
                    // What is returned is the value only of a text that assigns no `global`.
                    if (!parse_value(0, value, !assigned)) return false;
                } else {
                    // A bare return yields nil, which comes out as JSON null.
                    value.nil = true;
                    value.bytes = 4;
                }
                skip_blank();
                if (!at_end() && peek() == ';') ++pos_;
                skip_blank();
                if (pending_failure_) return fail("unfinished long comment");
                if (!at_end()) return fail("'<eof>' expected after the return");
                returned = std::move(value);
                break;
            }
            if (is_reserved(name)) return fail(fmt::format("unexpected '{}'", name));
            skip_blank();
            // The second character is checked as well, so that a comparison (a == b) is not taken
            // for an assignment.
            if (at_end() || peek() != '=' || (pos_ + 1 < text_.size() && text_[pos_ + 1] == '=')) {
                return fail(fmt::format("'=' expected after '{}'", name));
            }
            ++pos_;
            Converted value;
            // A value assigned to another name is read, never built.
            if (!parse_value(0, value, name == global)) return false;
            // A later assignment to the same name replaces the earlier value, whose JSON bytes
            // stay charged to the budget.
            if (name == global) {
                result = std::move(value);
                assigned = true;
            }
        }
        // An assignment to `global` beats a return. With neither, the result is nil and so null,
        // not an error.
        if (!assigned) {
            if (returned) {
                result = std::move(*returned);
            } else {
                result = Converted{};
                result.nil = true;
            }
        }
        return true;
    }

    bool conversion_failed() const { return conversion_failure_; }
    const std::string& message() const { return message_; }

  private:
    bool at_end() const { return pos_ >= text_.size(); }
    // Needs !at_end(); peek_at() checks for itself and gives a zero byte past the end, which
    // matches none of the characters looked for.
    char peek() const { return text_[pos_]; }
    char peek_at(std::size_t offset) const {
        return pos_ + offset < text_.size() ? text_[pos_ + offset] : '\0';
    }

    // Returns false so that callers can write `return fail(...)`. The line is the one the position
    // has reached, which for an unfinished string or table may lie far below its start.
    bool fail(std::string message) {
        message_ = fmt::format("line {}: {}", line_, message);
        return false;
    }
    bool fail_unexpected() {
        if (at_end()) return fail("unexpected end of text");
        const char c = peek();
        if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) {
            return fail(fmt::format("unexpected symbol near '{}'", c));
        }
        return fail(
            fmt::format("unexpected symbol near byte {:#04x}", static_cast<unsigned char>(c)));
    }
    // Carries no line number: the text is well formed, but its result is too large. The flag lets
    // lua_table_to_json_value choose the matching wording.
    bool fail_conversion(std::string message) {
        conversion_failure_ = true;
        message_ = std::move(message);
        return false;
    }

    // Counts keys as well as values, and also what is read without being built, so skipped parts
    // of a text are bounded too.
    bool count_value() {
        if (++budget_.values > limits_.values) {
            return fail(fmt::format("the text holds more than {} values", limits_.values));
        }
        return true;
    }

    // Charges a built value's JSON form to the text's budget.
    bool charge(const Converted& value) {
        if (!budget_.charge_json(value.bytes)) return fail_conversion(kTooLarge);
        return true;
    }

    // One line end: "\n", "\r", "\r\n" or "\n\r".
    void skip_newline() {
        // Must stand on a line end. The second character is taken only if it differs from the
        // first: "\r\n" is one line, "\n\n" two.
        const char first = text_[pos_++];
        if (!at_end() && (peek() == '\n' || peek() == '\r') && peek() != first) ++pos_;
        ++line_;
    }

    // The level of a long bracket opening at pos_ ('[' then '='s then '['), or -1.
    long long long_bracket_level() const {
        // For "[==[" at position 0, `i` stops at 3 and the level is 3 - 0 - 1 = 2; "[[" has level
        // 0. "[=x" is no long bracket and gives -1.
        std::size_t i = pos_ + 1;
        while (i < text_.size() && text_[i] == '=') ++i;
        if (i < text_.size() && text_[i] == '[') return static_cast<long long>(i - pos_ - 1);
        return -1;
    }

    // Reads a long string whose opening bracket of `level` starts at pos_; `out` may be null
    // for a comment.
    bool read_long(std::size_t level, std::string* out) {
        pos_ += level + 2;
        // A line end right after the opening bracket is not part of the string.
        if (!at_end() && (peek() == '\n' || peek() == '\r')) skip_newline();
        for (;;) {
            if (at_end()) return fail("unfinished long string or comment");
            const char c = peek();
            if (c == ']') {
                std::size_t i = pos_ + 1;
                while (i < text_.size() && text_[i] == '=') ++i;
                // Only a closing bracket of the same level ends the string. Otherwise a single "]"
                // is taken as content, so that the next one gets its own look: at level 1, "]]=]"
                // is one "]" and then the end.
                if (i - pos_ - 1 == level && i < text_.size() && text_[i] == ']') {
                    pos_ = i + 1;
                    return true;
                }
                if (out != nullptr) out->push_back(c);
                ++pos_;
            } else if (c == '\n' || c == '\r') {
                // Each form of line end inside the string becomes a single "\n".
                if (out != nullptr) out->push_back('\n');
                skip_newline();
            } else {
                // Copy the run up to the next character that needs a look.
                std::size_t end = pos_ + 1;
                while (end < text_.size() && text_[end] != ']' && text_[end] != '\n' &&
                       text_[end] != '\r') {
                    ++end;
                }
                if (out != nullptr) out->append(text_.substr(pos_, end - pos_));
                pos_ = end;
            }
        }
    }

    // Returns nothing, so a comment that never ends is noted in pending_failure_ for the caller to
    // report. Callers that do not ask still stop, because the position is then at the end of the
    // text.
    void skip_blank() {
        while (!at_end()) {
            const char c = peek();
            if (c == '\n' || c == '\r') {
                skip_newline();
            } else if (is_space(c)) {
                ++pos_;
            } else if (c == '-' && peek_at(1) == '-') {
                pos_ += 2;
                if (!at_end() && peek() == '[') {
                    // "--[[" and "--[==[" open a comment over several lines; "--[x" is an ordinary
                    // one that ends with its line.
                    const long long level = long_bracket_level();
                    if (level >= 0) {
                        if (!read_long(static_cast<std::size_t>(level), nullptr)) {
                            // An unfinished comment runs to the end; the caller then finds
                            // the end of the text where it needs more.
                            pos_ = text_.size();
                            pending_failure_ = true;
                        }
                        continue;
                    }
                }
                while (!at_end() && peek() != '\n' && peek() != '\r') ++pos_;
            } else {
                break;
            }
        }
    }

    // The caller has checked the first character. The result is a view into the text, not a copy.
    std::string_view read_name() {
        const std::size_t start = pos_;
        while (!at_end() && is_name_char(peek())) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    // Reads one value; `build` false reads it for its grammar alone, and a table is then
    // neither kept nor built.
    bool parse_value(int depth, Converted& out, bool build = true) {
        skip_blank();
        if (pending_failure_) return fail("unfinished long comment");
        if (at_end()) return fail("unexpected end of text");
        if (!count_value()) return false;
        const char c = peek();
        // A table is not charged here: its builder has already charged what the table adds, and
        // its items were charged one by one.
        if (c == '{') return parse_table(depth + 1, out, build);
        if (!parse_literal(out)) return false;
        // A literal read only for its grammar costs no JSON bytes, though it has been counted as a
        // value.
        return !build || charge(out);
    }

    bool parse_literal(Converted& out) {
        const char c = peek();
        if (c == '"' || c == '\'') {
            std::string text;
            if (!read_short_string(text)) return false;
            out = from_string(std::move(text));
            return true;
        }
        if (c == '[') {
            const long long level = long_bracket_level();
            if (level < 0) return fail("unexpected symbol near '['");
            std::string text;
            if (!read_long(static_cast<std::size_t>(level), &text)) return false;
            out = from_string(std::move(text));
            return true;
        }
        // Both "5" and ".5" start a number; a point without a digit after it falls through to the
        // unexpected symbol.
        if (is_digit(c) || (c == '.' && is_digit(peek_at(1)))) return read_number(false, out);
        if (c == '-') {
            ++pos_;
            // Blanks and comments may stand between the sign and its numeral, as in "- 5". Only a
            // numeral may follow, since expressions are not evaluated.
            skip_blank();
            if (at_end() || !(is_digit(peek()) || (peek() == '.' && is_digit(peek_at(1))))) {
                return fail("a number expected after '-'");
            }
            return read_number(true, out);
        }
        if (is_name_start(c)) {
            // nil, true and false are the only names that are values. A variable, a function call
            // or any other name ends here in an error.
            const std::string_view name = read_name();
            if (name == "nil") {
                out = Converted{};
                out.nil = true;
                out.bytes = 4;
                return true;
            }
            if (name == "true" || name == "false") {
                out = Converted{};
                out.value = json(name == "true");
                out.bytes = name.size();
                return true;
            }
            return fail(fmt::format("'{}' is not a literal value", name));
        }
        return fail_unexpected();
    }

    bool read_short_string(std::string& out) {
        const char quote = text_[pos_++];
        for (;;) {
            if (at_end()) return fail("unfinished string");
            const char c = peek();
            if (c == quote) {
                ++pos_;
                return true;
            }
            // A bare line end leaves the string unfinished; only a backslash before it, or \z,
            // lets a string run on.
            if (c == '\n' || c == '\r') return fail("unfinished string");
            if (c != '\\') {
                // Ordinary text is appended in runs, up to the next character that has a meaning
                // in a string.
                std::size_t end = pos_ + 1;
                while (end < text_.size() && text_[end] != quote && text_[end] != '\\' &&
                       text_[end] != '\n' && text_[end] != '\r') {
                    ++end;
                }
                out.append(text_.substr(pos_, end - pos_));
                pos_ = end;
                continue;
            }
            ++pos_;
            if (at_end()) return fail("unfinished string");
            const char e = peek();
            switch (e) {
                case 'a':
                    out.push_back('\a');
                    ++pos_;
                    break;
                case 'b':
                    out.push_back('\b');
                    ++pos_;
                    break;
                case 'f':
                    out.push_back('\f');
                    ++pos_;
                    break;
                case 'n':
                    out.push_back('\n');
                    ++pos_;
                    break;
                case 'r':
                    out.push_back('\r');
                    ++pos_;
                    break;
                case 't':
                    out.push_back('\t');
                    ++pos_;
                    break;
                case 'v':
                    out.push_back('\v');
                    ++pos_;
                    break;
                case '\\':
                case '"':
                case '\'':
                    out.push_back(e);
                    ++pos_;
                    break;
                case '\n':
                case '\r':
                    // An escaped line end adds one "\n" even for "\r\n", and goes through
                    // skip_newline so that the line count stays right.
                    out.push_back('\n');
                    skip_newline();
                    break;
                case 'x': {
                    // The position is still on the "x", so the two digits are at offsets 1 and 2,
                    // and three characters are consumed. \x41 gives 4 * 16 + 1 = 65, the letter A.
                    // The result is a raw byte and need not form UTF-8.
                    if (!is_hex_digit(peek_at(1)) || !is_hex_digit(peek_at(2))) {
                        return fail("hexadecimal digit expected");
                    }
                    out.push_back(
                        static_cast<char>(hex_value(peek_at(1)) * 16 + hex_value(peek_at(2))));
                    pos_ += 3;
                    break;
                }
                case 'u': {
                    ++pos_;
                    if (at_end() || peek() != '{') return fail("missing '{' in \\u{xxxx}");
                    ++pos_;
                    if (at_end() || !is_hex_digit(peek()))
                        return fail("hexadecimal digit expected");
                    std::uint64_t value = 0;
                    while (!at_end() && is_hex_digit(peek())) {
                        value = value * 16 + static_cast<std::uint64_t>(hex_value(peek()));
                        // Checked after each digit, so the 64-bit value cannot overflow however
                        // many digits follow.
                        if (value > 0x7FFFFFFFU) return fail("UTF-8 value too large");
                        ++pos_;
                    }
                    if (at_end() || peek() != '}') return fail("missing '}' in \\u{xxxx}");
                    ++pos_;
                    append_utf8_escape(out, static_cast<std::uint32_t>(value));
                    break;
                }
                // Skips all blanks that follow, line ends included, and adds nothing to the
                // string.
                case 'z':
                    ++pos_;
                    while (!at_end() && is_space(peek())) {
                        if (peek() == '\n' || peek() == '\r') {
                            skip_newline();
                        } else {
                            ++pos_;
                        }
                    }
                    break;
                default: {
                    if (!is_digit(e)) return fail("invalid escape sequence");
                    int value = 0;
                    // At most three digits belong to the escape: "\0651" is byte 65 followed by
                    // the character 1. Three digits can exceed a byte, so \300 is refused below.
                    for (int i = 0; i < 3 && !at_end() && is_digit(peek()); ++i) {
                        value = value * 10 + (peek() - '0');
                        ++pos_;
                    }
                    if (value > 255) return fail("decimal escape too large");
                    out.push_back(static_cast<char>(value));
                    break;
                }
            }
        }
    }

    // Lua's numeral: read as its lexer reads it, then as an integer where it is one (a
    // decimal past the integer range becomes a float, a hexadecimal wraps around), else as a
    // float.
    bool read_number(bool negative, Converted& out) {
        const std::size_t start = pos_;
        bool hex = false;
        if (peek() == '0' && (peek_at(1) == 'x' || peek_at(1) == 'X')) {
            hex = true;
            pos_ += 2;
        }
        // "e" is a digit in a hexadecimal numeral, so there the exponent is marked by "p" instead.
        const char exponent_lower = hex ? 'p' : 'e';
        const char exponent_upper = hex ? 'P' : 'E';
        while (!at_end()) {
            const char c = peek();
            // Like Lua's lexer, the loop takes too much rather than too little: "3ab" or "1.2.3"
            // is read as one numeral and refused later, not split into two tokens.
            if (c == exponent_lower || c == exponent_upper) {
                ++pos_;
                if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            } else if (is_hex_digit(c) || c == '.') {
                ++pos_;
            } else {
                break;
            }
        }
        // A letter or underscore touching the numeral, as in "3x", spoils it.
        if (!at_end() && is_name_start(peek())) return fail("malformed number");
        const std::string numeral(text_.substr(start, pos_ - start));

        // As an integer.
        bool integral = true;
        std::uint64_t value = 0;
        if (hex) {
            // "0x" without digits is no integer; it goes on to strtod_l, which stops after the 0,
            // and so it is reported as malformed.
            if (numeral.size() == 2) integral = false;
            for (std::size_t i = 2; i < numeral.size() && integral; ++i) {
                if (!is_hex_digit(numeral[i])) {
                    integral = false;
                } else {
                    // Unsigned arithmetic drops the high bits: 0xffffffffffffffff keeps all 64
                    // bits set and becomes -1 when cast to signed.
                    value = value * 16 + static_cast<std::uint64_t>(hex_value(numeral[i]));
                }
            }
        } else {
            constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
            for (const char c : numeral) {
                if (!is_digit(c)) {
                    integral = false;
                    break;
                }
                const auto digit = static_cast<std::uint64_t>(c - '0');
                // Lua's own overflow test: the limit is one higher for a negative... of the
                // numeral alone, which is never negative here.
                if (value >= kMax / 10 && (value > kMax / 10 || digit > kMax % 10)) {
                    // For 9223372036854775808 the digits before the last give exactly kMax / 10,
                    // and the last digit, 8, is above 7, so the numeral becomes a float. The sign
                    // is not looked at, hence -9223372036854775808 is a float too, as in Lua.
                    integral = false;
                    break;
                }
                value = value * 10 + digit;
            }
        }
        if (integral) {
            std::uint64_t bits = value;
            // Negated while unsigned, where wrapping is defined: 5 becomes 2^64 - 5, which the
            // cast turns into -5.
            if (negative) bits = 0 - bits;
            out = from_integer(static_cast<std::int64_t>(bits));
            return true;
        }
        char* end = nullptr;
        const double number = ::strtod_l(numeral.c_str(), &end, c_locale());
        // The whole numeral has to be consumed: "1.2.3" stops at the second point and is refused.
        // Hexadecimal floats pass, so 0x1p4 is 16.
        if (end != numeral.c_str() + numeral.size()) return fail("malformed number");
        // Kept beside the JSON form for parse_key, since an infinity has become null there and
        // could not be recovered.
        last_float_ = negative ? -number : number;
        out = from_float(*last_float_);
        return true;
    }

    // A bracketed key. A string is kept as its bytes even when they are no UTF-8: the
    // conversion fails on such a key only where the table becomes an object.
    bool parse_key(int depth, Key& key) {
        skip_blank();
        if (at_end()) return fail("unexpected end of text");
        const char c = peek();
        if (c == '"' || c == '\'' || (c == '[' && long_bracket_level() >= 0)) {
            // String keys bypass parse_value, so they are counted here; other keys are counted
            // there.
            if (!count_value()) return false;
            key.kind = Key::Kind::String;
            if (c == '[')
                return read_long(static_cast<std::size_t>(long_bracket_level()), &key.string);
            return read_short_string(key.string);
        }
        if (c == '{') return fail("a table cannot be a key");
        Converted value;
        // Cleared first, so that a float read earlier in the text is not mistaken for this key.
        last_float_.reset();
        if (!parse_value(depth, value, false)) return false;
        if (value.nil) return fail("table index is nil");
        if (value.value.is_boolean()) {
            key.kind = Key::Kind::Boolean;
            key.boolean = value.value.get<bool>();
            return true;
        }
        if (value.value.is_number_integer()) {
            key.kind = Key::Kind::Integer;
            key.integer = value.value.get<std::int64_t>();
            return true;
        }
        // Only a float is left (an infinity's JSON form is null).
        if (!last_float_) return fail("a table cannot be a key");
        const double number = *last_float_;
        key.kind = Key::Kind::Float;
        key.number = number;
        // Lua keys a float with an integral value by that integer.
        if (number >= -9223372036854775808.0 && number < 9223372036854775808.0 &&
            std::floor(number) == number) {
            // [2.0] becomes the integer key 2 and so meets list item 2, while [1.5] and [1e999]
            // stay floats. The range excludes 2^63 itself, which keeps the cast defined, and it is
            // tested before floor so that an infinity is out early.
            key.kind = Key::Kind::Integer;
            key.integer = static_cast<std::int64_t>(number);
        }
        return true;
    }

    bool parse_table(int depth, Converted& out, bool build) {
        // The outermost table has depth 1. The limit also bounds the recursion of release_json
        // over the values built here.
        if (depth > limits_.depth) {
            return fail(fmt::format("the text nests tables deeper than {} levels", limits_.depth));
        }
        ++pos_;  // '{'
        std::vector<Field> fields;
        std::vector<Converted> list;
        std::size_t stored = 0;
        // What an item read but not kept is read into.
        Converted ignored;
        for (;;) {
            skip_blank();
            if (pending_failure_) return fail("unfinished long comment");
            if (at_end()) return fail("'}' expected at the end of the text");
            // Covers the empty table and a separator before the closing brace.
            if (peek() == '}') break;
            // Moves on only when a further item follows a full batch, as Lua does. After 49 list
            // items a [1]="k" has 0 stored and loses to the first item; after 50 it has 50 stored
            // and wins.
            if (list.size() - stored == kListBatch) stored = list.size();
            const char c = peek();
            // "[[" or "[=[" begins a long string, which is a list item; any other "[" begins a
            // bracketed key.
            if (c == '[' && long_bracket_level() < 0) {
                ++pos_;
                Field field;
                if (!parse_key(depth, field.key)) return false;
                skip_blank();
                if (at_end() || peek() != ']') return fail("']' expected");
                ++pos_;
                skip_blank();
                if (at_end() || peek() != '=') return fail("'=' expected");
                ++pos_;
                if (!build) {
                    if (!parse_value(depth, ignored, false)) return false;
                } else {
                    if (!parse_value(depth, field.value)) return false;
                    // Records the stored batches, not list.size(): items still waiting in the
                    // current batch are written after this field and overwrite it.
                    field.stored_list_items = stored;
                    fields.push_back(std::move(field));
                }
            } else if (is_name_start(c)) {
                const std::size_t start = pos_;
                const std::string_view name = read_name();
                // These words are list items, not keys. The position goes back to their start so
                // that parse_value reads and counts them like other values.
                if (name == "nil" || name == "true" || name == "false") {
                    pos_ = start;
                    if (!build) {
                        if (!parse_value(depth, ignored, false)) return false;
                    } else {
                        Converted item;
                        if (!parse_value(depth, item)) return false;
                        list.push_back(std::move(item));
                    }
                } else {
                    if (is_reserved(name)) return fail(fmt::format("unexpected '{}'", name));
                    skip_blank();
                    // A bare name that is no key, as in {a}, would be a variable in Lua and is
                    // refused here.
                    if (at_end() || peek() != '=' || peek_at(1) == '=') {
                        return fail(fmt::format("'=' expected after '{}'", name));
                    }
                    ++pos_;
                    // The name counts as a value of its own, as a bracketed key does, so {a=1}
                    // spends three: table, key and number.
                    if (!count_value()) return false;
                    if (!build) {
                        if (!parse_value(depth, ignored, false)) return false;
                    } else {
                        Field field;
                        field.key.kind = Key::Kind::String;
                        field.key.string = std::string(name);
                        if (!parse_value(depth, field.value)) return false;
                        field.stored_list_items = stored;
                        fields.push_back(std::move(field));
                    }
                }
            } else if (!build) {
                if (!parse_value(depth, ignored, false)) return false;
            } else {
                Converted item;
                if (!parse_value(depth, item)) return false;
                list.push_back(std::move(item));
            }
            skip_blank();
            // Either separator will do, also after the last item; two in a row fail, because the
            // next pass expects an item.
            if (!at_end() && (peek() == ',' || peek() == ';')) {
                ++pos_;
                continue;
            }
            skip_blank();
            if (at_end() || peek() != '}') return fail("'}' expected");
            break;
        }
        ++pos_;  // '}'
        // Only the grammar was wanted; the items were read into `ignored`, and nothing is handed
        // up.
        if (!build) {
            out = Converted{};
            return true;
        }
        TableBuilder builder(list, fields, budget_);
        out = builder.build();
        // Refuses the whole text, while an ordinary failure in `out` returns true below and leaves
        // it to the parent whether it matters.
        if (budget_.exceeded) return fail_conversion(kTooLarge);
        if (!out.failure && out.bytes > limits_.json_bytes) return fail_conversion(kTooLarge);
        return true;
    }

    std::string_view text_;
    const LuaTextLimits& limits_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    Budget budget_;
    // Set by skip_blank for a comment without an end, and not cleared again.
    bool pending_failure_ = false;
    bool conversion_failure_ = false;
    // The last numeral read as a float, sign applied; empty if none was read since parse_key
    // cleared it.
    std::optional<double> last_float_;
    std::string message_;
};

}  // namespace

// Leaves an empty array or object behind, not null, and does nothing to other values. The
// recursion goes as deep as the value nests, so a caller needs some bound on that depth.
void release_json(json& value) noexcept {
    // Leaves first, so that every value freed here holds nothing: the library's destructor
    // then has nothing to flatten and allocates nothing.
    if (value.is_array()) {
        auto& array = value.get_ref<json::array_t&>();
        for (auto& item : array) {
            if (item.is_structured()) release_json(item);
        }
        array.clear();
    } else if (value.is_object()) {
        auto& object = value.get_ref<json::object_t&>();
        for (auto& member : object) {
            if (member.second.is_structured()) release_json(member.second);
        }
        object.clear();
    }
}

Result<json> lua_table_to_json_value(std::string_view text, std::string_view global,
                                     const LuaTextLimits& limits) {
    // Checked before any parsing, so an overlong text costs nothing more.
    if (text.size() > limits.text_bytes) {
        return Error::format("Failed to evaluate Lua table: the text is longer than {} bytes",
                             limits.text_bytes);
    }
    Parser parser(text, limits);
    Converted value;
    if (!parser.parse_chunk(global, value)) {
        // Two families of error: a text that is no valid literal chunk fails to evaluate, one
        // whose result is too large fails to serialize.
        if (parser.conversion_failed()) {
            return Error::format("Failed to serialize Lua table to JSON value {}",
                                 parser.message());
        }
        return Error::format("Failed to evaluate Lua table: {}", parser.message());
    }
    // The failure has reached the outermost value, so no parent is left that could ignore it.
    if (value.failure) {
        return Error::format("Failed to serialize Lua table to JSON value {}", *value.failure);
    }
    if (value.bytes > limits.json_bytes) {
        return Error::format("Failed to serialize Lua table to JSON value {}", kTooLarge);
    }
    // Moving out leaves `value` null, so its destructor does not touch the tree the caller
    // receives.
    return std::move(value.value);
}

}  // namespace tavo::rurerizivo
