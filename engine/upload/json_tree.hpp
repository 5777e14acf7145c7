#pragma once
// A JSON value tree that remembers where each value stood in its text, and the typed
// reading helpers the upload document readers share. The readers are strict in the way
// the document's producer is: every field has one JSON kind, a required field must be
// there, a field may occur once, and every error names the line and column where it
// was found ("missing field `xmin` at line 1 column 812").

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace tavo::engine::upload::json {

// Line from 1; column counts the bytes read on that line (0 before the first).
struct Position {
    std::uint64_t line = 1;
    std::uint64_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct Member;

struct Value {
    enum class Kind {
        null,
        boolean,
        signed_integer,
        unsigned_integer,
        floating,
        string,
        array,
        object
    };

    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t signed_integer = 0;     // negative integers
    std::uint64_t unsigned_integer = 0;  // integers from 0
    double floating = 0;                 // numbers with a fraction or an exponent
    std::string string;
    std::vector<Value> items;     // array
    std::vector<Member> members;  // object, in text order, repeated keys kept
    Position end;                 // just after the value's last byte

    [[nodiscard]] bool is_null() const { return kind == Kind::null; }
    [[nodiscard]] bool is_object() const { return kind == Kind::object; }
    [[nodiscard]] bool is_array() const { return kind == Kind::array; }
    [[nodiscard]] bool is_integer() const {
        return kind == Kind::signed_integer || kind == Kind::unsigned_integer;
    }
    [[nodiscard]] bool is_number() const { return is_integer() || kind == Kind::floating; }
};

struct Member {
    std::string key;
    Position key_end;  // just after the key's closing quote
    Value value;
};

// Parses one JSON text into a tree: only whitespace may follow the value ("trailing
// characters"), nesting is limited to 128 levels ("recursion limit exceeded"), and a
// syntax error says what was wrong and where, in base's JSON reader's words ("expected
// value at line 1 column 7"), as a number beyond a double's range does ("number out of
// range at ..."). For small texts (tests,
// single records); the upload document itself is read as a stream (document.hpp).
base::Result<Value> parse_text(std::string_view text);

// ---- errors -------------------------------------------------------------------------
// Each appends " at line {} column {}" for the position given.

base::Error error_at(std::string message, const Position& at);
// "invalid type: {what the value is}, expected {expected}"
base::Error invalid_type(const Value& value, std::string_view expected);
// "invalid value: {what the value is}, expected {expected}"
base::Error invalid_value(const Value& value, std::string_view expected);
// "invalid length {found}, expected {expected}"
base::Error invalid_length(std::size_t found, std::string_view expected, const Position& at);
// "missing field `{}`"
base::Error missing_field(std::string_view field, const Position& at);
// "duplicate field `{}`"
base::Error duplicate_field(std::string_view field, const Position& at);
// "unknown variant `{}`, expected {}": "expected `a`", "expected `a` or `b`",
// "expected one of `a`, `b`, `c`"
base::Error unknown_variant(std::string_view name, std::span<const std::string_view> expected,
                            const Position& at);
// "trailing characters"
base::Error trailing_characters(const Position& at);

// What a value is, as the errors name it: "null", "boolean `true`", "integer `3`",
// "integer `-3`", "floating point `3.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Value& value);

// ---- scalars ------------------------------------------------------------------------
// Each refuses null and every other kind with invalid_type; "expected" names the Rust-
// style type the producer writes ("f32", "i32", "u32", "a boolean", "a string").

// Any number, rounded to the nearest single-precision value.
base::Result<float> read_f32(const Value& value);
// The same, with null read as NaN: the document's writer puts null where a score or a box
// edge was not finite, and such a document must still read back.
base::Result<float> read_f32_or_nan(const Value& value);
// An integer in range; a fraction is an invalid type, an integer out of range an invalid
// value.
base::Result<std::int32_t> read_i32(const Value& value);
base::Result<std::uint32_t> read_u32(const Value& value);
base::Result<bool> read_bool(const Value& value);
base::Result<std::string> read_string(const Value& value);
// A string holding a UUID in any standard text form; "UUID parsing failed: {reason}".
base::Result<base::Uuid> read_uuid(const Value& value);

// Null gives none; any other value is read by `read`.
template <typename Read>
auto read_optional(const Value& value, Read read)
    -> base::Result<std::optional<typename decltype(read(value))::value_type>> {
    using T = typename decltype(read(value))::value_type;
    if (value.is_null()) return std::optional<T>{};
    auto r = read(value);
    if (!r) return std::move(r).error();
    return std::optional<T>{std::move(r).value()};
}

// ---- structs ------------------------------------------------------------------------
// The fields of one struct, each known field taken once. Typical use:
//
//   TAVO_TRY(auto fields, Fields::of(value, "Crop", {"left", "top", ...}));
//   TAVO_TRY(auto left, fields.required("left", read_f32));
//
// `of` refuses a value of another kind with invalid_type(value, "struct {name}"), and a
// known field that occurs twice with duplicate_field (at the second key). Unknown keys
// are kept aside (`others`) in text order; callers that skip them just ignore them.
//
// With Shape::object_or_array a struct may also come as an array of its values in the
// order of `known`: fewer values fail with invalid_length(n, "struct {name} with {N}
// elements"), more with trailing_characters at the first extra value; every field is then
// given (a null stands for an absent optional field).
enum class Shape { object_only, object_or_array };

class Fields {
  public:
    static base::Result<Fields> of(const Value& value, std::string_view struct_name,
                                   std::initializer_list<std::string_view> known,
                                   Shape shape = Shape::object_only);

    // The field's value, or nullptr when it was not given.
    [[nodiscard]] const Value* find(std::string_view field) const;
    // Position where a missing field is reported: the end of the object.
    [[nodiscard]] const Position& end() const { return value_->end; }
    [[nodiscard]] const std::vector<const Member*>& others() const { return others_; }

    // A field that must be there: missing_field otherwise. Its value is read by `read`.
    template <typename Read>
    auto required(std::string_view field, Read read) const
        -> decltype(read(std::declval<const Value&>())) {
        const Value* v = find(field);
        if (v == nullptr) return missing_field(field, end());
        return read(*v);
    }
    // A field that may be left out or null: none then.
    template <typename Read>
    auto optional(std::string_view field, Read read) const -> base::Result<
        std::optional<typename decltype(read(std::declval<const Value&>()))::value_type>> {
        using T = typename decltype(read(std::declval<const Value&>()))::value_type;
        const Value* v = find(field);
        if (v == nullptr) return std::optional<T>{};
        return read_optional(*v, read);
    }

  private:
    const Value* value_ = nullptr;
    std::vector<std::pair<std::string_view, const Value*>> known_;
    std::vector<const Member*> others_;
};

}  // namespace tavo::engine::upload::json
