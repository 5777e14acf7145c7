#pragma once
// The typed reading helpers the upload document readers share, over base's tree of the
// text, which remembers where each value stood in it. The readers are strict in the way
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
#include "base/json_tree.hpp"
#include "base/uuid.hpp"

namespace tavo::engine::upload::json {

// The document is read into base's tree (base/json_tree.hpp): members in text order with
// repeated keys kept, numbers as written, and where each value ended.
using base::json::Member;
using base::json::Node;
using base::json::Position;

// How the document is read: nesting to 128 levels ("recursion limit exceeded"), a leading
// byte-order mark passed over (the document's producer writes none, but the reader has
// always passed one over), and a number beyond a double's range refused as it is read
// ("number out of range at ...").
inline constexpr base::json::TreeRules kDocumentRules{128, true, true};

// Reads one JSON text by the document's rules: only whitespace may follow the value
// ("trailing characters"), and a syntax error says what was wrong and where ("expected
// value at line 1 column 7"). For small texts (tests, single records); the upload
// document itself is read as a stream (document.hpp).
base::Result<Node> parse_text(std::string_view text);

// ---- errors -------------------------------------------------------------------------
// Each appends " at line {} column {}" for the position given.

using base::json::error_at;
// "invalid type: {what the value is}, expected {expected}"
base::Error invalid_type(const Node& value, std::string_view expected);
// "invalid value: {what the value is}, expected {expected}"
base::Error invalid_value(const Node& value, std::string_view expected);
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
// "integer `-3`", "floating point `3.5`" (the double it reads as, "3.0" for 3e0), "string
// \"abc\"", "sequence", "map".
std::string describe(const Node& value);

// ---- scalars ------------------------------------------------------------------------
// Each refuses null and every other kind with invalid_type; "expected" names the Rust-
// style type the producer writes ("f32", "i32", "u32", "a boolean", "a string").

// Any number, rounded to the nearest single-precision value.
base::Result<float> read_f32(const Node& value);
// The same, with null read as NaN: the document's writer puts null where a score or a box
// edge was not finite, and such a document must still read back.
base::Result<float> read_f32_or_nan(const Node& value);
// An integer in range; a fraction is an invalid type, an integer out of range an invalid
// value.
base::Result<std::int32_t> read_i32(const Node& value);
base::Result<std::uint32_t> read_u32(const Node& value);
base::Result<bool> read_bool(const Node& value);
base::Result<std::string> read_string(const Node& value);
// A string holding a UUID in any standard text form; "UUID parsing failed: {reason}".
base::Result<base::Uuid> read_uuid(const Node& value);

// Null gives none; any other value is read by `read`.
template <typename Read>
auto read_optional(const Node& value, Read read)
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
    static base::Result<Fields> of(const Node& value, std::string_view struct_name,
                                   std::initializer_list<std::string_view> known,
                                   Shape shape = Shape::object_only);

    // The field's value, or nullptr when it was not given.
    [[nodiscard]] const Node* find(std::string_view field) const;
    // Position where a missing field is reported: the end of the object.
    [[nodiscard]] const Position& end() const { return value_->end_at; }
    [[nodiscard]] const std::vector<const Member*>& others() const { return others_; }

    // A field that must be there: missing_field otherwise. Its value is read by `read`.
    template <typename Read>
    auto required(std::string_view field, Read read) const
        -> decltype(read(std::declval<const Node&>())) {
        const Node* v = find(field);
        if (v == nullptr) return missing_field(field, end());
        return read(*v);
    }
    // A field that may be left out or null: none then.
    template <typename Read>
    auto optional(std::string_view field, Read read) const -> base::Result<
        std::optional<typename decltype(read(std::declval<const Node&>()))::value_type>> {
        using T = typename decltype(read(std::declval<const Node&>()))::value_type;
        const Node* v = find(field);
        if (v == nullptr) return std::optional<T>{};
        return read_optional(*v, read);
    }

  private:
    const Node* value_ = nullptr;
    std::vector<std::pair<std::string_view, const Node*>> known_;
    std::vector<const Member*> others_;
};

}  // namespace tavo::engine::upload::json
