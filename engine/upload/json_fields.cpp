/*
 * Turns a parsed JSON tree into typed values, or into errors that name a line and column. A caller
 * gets the tree from parse_text, lets Fields::of sort the members of one object into known and
 * other keys, then hands each node to a scalar reader. The readers check the node's type before
 * they use its content, and build their errors from describe, which says what was found. Fields
 * keeps pointers into the tree, so the tree must stay alive and unmoved while a Fields is in use.
 */
#include "engine/upload/json_fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/utf8.hpp"

namespace tavo::engine::upload::json {

namespace {

std::string float_text(double d) {
    // NaN and infinity are taken out first: to_chars would write "nan" or "inf", which hold
    // neither "." nor "e", so the last step would add ".0" to them.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // The shortest form of a double takes at most 24 characters, as in -1.7976931348623157e+308,
    // so the buffer cannot run out and ec needs no check.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, end);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string describe(const Node& value) {
    switch (value.type) {
        case Node::Type::Null:
            return "null";
        case Node::Type::Bool:
            return fmt::format("boolean `{}`", value.boolean);
        case Node::Type::Number: {
            // The node holds the number as text, so it is converted here to learn its kind. The
            // default case covers the doubles, which include whole numbers past 64 bits.
            const base::json::NumberValue n = base::json::number_of(value);
            switch (n.kind) {
                case base::json::NumberValue::Kind::Unsigned:
                    return fmt::format("integer `{}`", n.u);
                case base::json::NumberValue::Kind::Signed:
                    return fmt::format("integer `{}`", n.i);
                default:
                    return fmt::format("floating point `{}`", float_text(n.d));
            }
        }
        case Node::Type::String:
            return "string " + base::debug_quoted(value.text);
        case Node::Type::Array:
            return "sequence";
        case Node::Type::Object:
            return "map";
    }
    return "value";
}

base::Error invalid_type(const Node& value, std::string_view expected) {
    // The json:: prefix keeps the lookup in this namespace. Node belongs to base::json, so a plain
    // call to describe would search that namespace as well.
    return error_at(fmt::format("invalid type: {}, expected {}", json::describe(value), expected),
                    value.end_at);
}

// For a value of the right kind that does not fit: 4294967296 read as u32 gives "invalid value:
// integer `4294967296`, expected u32".
base::Error invalid_value(const Node& value, std::string_view expected) {
    return error_at(fmt::format("invalid value: {}, expected {}", json::describe(value), expected),
                    value.end_at);
}

base::Error invalid_length(std::size_t found, std::string_view expected, const Position& at) {
    return error_at(fmt::format("invalid length {}, expected {}", found, expected), at);
}

base::Error missing_field(std::string_view field, const Position& at) {
    return error_at(fmt::format("missing field `{}`", field), at);
}

base::Error duplicate_field(std::string_view field, const Position& at) {
    return error_at(fmt::format("duplicate field `{}`", field), at);
}

base::Error unknown_variant(std::string_view name, std::span<const std::string_view> expected,
                            const Position& at) {
    std::string list;
    if (expected.empty()) {
        list = "there are no variants";
    } else if (expected.size() == 1) {
        list = fmt::format("`{}`", expected[0]);
    } else if (expected.size() == 2) {
        list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
    } else {
        list = "one of ";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i > 0) list += ", ";
            list += fmt::format("`{}`", expected[i]);
        }
    }
    // With nothing to offer, the list is a clause of its own, so "expected" is left out: "unknown
    // variant `x`, there are no variants".
    if (expected.empty()) {
        return error_at(fmt::format("unknown variant `{}`, {}", name, list), at);
    }
    return error_at(fmt::format("unknown variant `{}`, expected {}", name, list), at);
}

base::Error trailing_characters(const Position& at) { return error_at("trailing characters", at); }

// ---- scalars ------------------------------------------------------------------------

base::Result<float> read_f32(const Node& value) {
    if (value.type != Node::Type::Number) return invalid_type(value, "f32");
    const base::json::NumberValue n = base::json::number_of(value);
    // Integers go straight to float and are rounded once. Above 2^24 not every integer has a float
    // of its own: 16777217 becomes 16777216, without an error.
    switch (n.kind) {
        case base::json::NumberValue::Kind::Unsigned:
            return static_cast<float>(n.u);
        case base::json::NumberValue::Kind::Signed:
            return static_cast<float>(n.i);
        default:
            return static_cast<float>(n.d);
    }
}

namespace {

// T sets the limits and name is only the word put in the errors, so a caller must pass a name that
// matches T.
template <typename T>
base::Result<T> read_integer(const Node& value, std::string_view name) {
    if (value.type != Node::Type::Number || !base::json::is_integer_text(value.text)) {
        return invalid_type(value, name);
    }
    const base::json::NumberValue n = base::json::number_of(value);
    if (n.kind == base::json::NumberValue::Kind::Signed) {
        // For u32 the lower limit is 0, so -1 is refused here as an invalid value; for i32 it is
        // -2147483648.
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
            return invalid_value(value, name);
        }
        if constexpr (std::is_signed_v<T>) {
            if (n.i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
                return invalid_value(value, name);
            }
        }
        return static_cast<T>(n.i);
    }
    if (n.kind == base::json::NumberValue::Kind::Unsigned) {
        // Both sides are compared as 64-bit unsigned numbers, before the cast could cut anything
        // off: 2147483648 read as i32 exceeds 2147483647 and is refused.
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return invalid_value(value, name);
        }
        return static_cast<T>(n.u);
    }
    // A whole number past 64 bits reads as a double.
    return invalid_type(value, name);
}

}  // namespace

base::Result<std::int32_t> read_i32(const Node& value) {
    return read_integer<std::int32_t>(value, "i32");
}

base::Result<std::uint32_t> read_u32(const Node& value) {
    return read_integer<std::uint32_t>(value, "u32");
}

base::Result<bool> read_bool(const Node& value) {
    // Nothing is converted to a boolean: 0, 1 and the string "true" are all invalid types.
    if (value.type != Node::Type::Bool) return invalid_type(value, "a boolean");
    return value.boolean;
}

base::Result<std::string> read_string(const Node& value) {
    if (value.type != Node::Type::String) return invalid_type(value, "a string");
    return value.text;
}

base::Result<float> read_f32_or_nan(const Node& value) {
    // Only a null that is present becomes NaN. When this reader is passed to Fields::required, a
    // field that is absent still fails with missing_field, because the reader is then not called.
    if (value.is_null()) return std::numeric_limits<float>::quiet_NaN();
    return read_f32(value);
}

base::Result<base::Uuid> read_uuid(const Node& value) {
    if (value.type != Node::Type::String) return invalid_type(value, "a UUID string");
    auto id = base::Uuid::parse(value.text);
    if (!id) {
        return error_at(fmt::format("UUID parsing failed: {}", id.error().message()), value.end_at);
    }
    return *id;
}

// ---- structs ------------------------------------------------------------------------

base::Result<Fields> Fields::of(const Node& value, std::string_view struct_name,
                                std::initializer_list<std::string_view> known, Shape shape) {
    Fields fields;
    fields.value_ = &value;
    if (value.is_object()) {
        for (const Member& m : value.members) {
            // Unknown keys are set aside before the duplicate check, so an unknown key that
            // repeats is kept each time and raises no error.
            if (std::find(known.begin(), known.end(), m.key) == known.end()) {
                fields.others_.push_back(&m);
                continue;
            }
            // known_ holds just the keys met so far, so a match means this is the second
            // occurrence, and the error points at the end of that second key.
            for (const auto& [name, seen] : fields.known_) {
                if (name == m.key) return duplicate_field(m.key, m.key_end_at);
            }
            fields.known_.emplace_back(m.key, &m.value);
        }
        return fields;
    }
    // An array is taken only if the caller allowed it; otherwise it falls through to the invalid
    // type error at the end, described as "sequence".
    if (value.is_array() && shape == Shape::object_or_array) {
        if (value.items.size() < known.size()) {
            return invalid_length(
                value.items.size(),
                fmt::format("struct {} with {} elements", struct_name, known.size()), value.end_at);
        }
        // With four known names and six items, items[4] is the first one too many, and the error
        // gives the position where it ended.
        if (value.items.size() > known.size()) {
            return trailing_characters(value.items[known.size()].end_at);
        }
        std::size_t i = 0;
        // The sizes are equal by now, so the index stays in range, and the order of known alone
        // decides which value each name gets.
        for (std::string_view name : known) fields.known_.emplace_back(name, &value.items[i++]);
        return fields;
    }
    return invalid_type(value, fmt::format("struct {}", struct_name));
}

// A null pointer means the key was absent. A field written as null gives a valid pointer to a Null
// node, which is how required and optional tell the two apart.
const Node* Fields::find(std::string_view field) const {
    for (const auto& [name, v] : known_) {
        if (name == field) return v;
    }
    return nullptr;
}

// ---- parsing ------------------------------------------------------------------------

base::Result<Node> parse_text(std::string_view text) {
    // Feeds a text already in memory to the stream reader as a single chunk. It holds only a view,
    // so the text must stay alive until read_tree returns.
    class Whole final : public base::json::TextSource {
      public:
        explicit Whole(std::string_view text) : text_(text) {}
        bool more(std::string& buffer) override {
            // A second call must report the end; without the flag the same text would be appended
            // again.
            if (read_) return false;
            read_ = true;
            buffer.append(text_);
            return !text_.empty();
        }

      private:
        std::string_view text_;
        bool read_ = false;
    } whole(text);
    return base::json::read_tree(whole, kDocumentRules);
}

}  // namespace tavo::engine::upload::json
