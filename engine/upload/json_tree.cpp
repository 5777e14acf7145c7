/*
 * Checks the values of a JSON tree against the types a caller asks for and words the errors when
 * they do not match. The tree comes from parse_text, and each number in it already has a signed,
 * unsigned or floating kind, so the readers choose by kind and test only the range. Fields::of
 * splits an object, or an array in a fixed order, into named values that are then read one by one.
 * Failures end in error_at, which adds the line and column.
 */
#include "engine/upload/json_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/utf8.hpp"
#include "engine/upload/json_tree_builder.hpp"

namespace tavo::engine::upload::json {

namespace {

std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    // std::isinf tells only that the value is infinite, so the sign comes from the comparison with
    // 0.
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    // to_chars picks the shorter of plain and exponent form, so 100000.0 becomes "1e+05" and 0.5
    // stays "0.5".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, end);
    // A whole value such as 3.0 comes out as "3"; the added ".0" keeps an error from showing it
    // like an integer.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// The message is passed as an argument and not as part of the format string, so braces in a key or
// string from the document are printed as they are.
base::Error error_at(std::string message, const Position& at) {
    return base::Error(fmt::format("{} at line {} column {}", message, at.line, at.column));
}

// Scalars are shown with their content, but arrays and objects only by kind, so an error does not
// grow with the size of a nested value.
std::string describe(const Value& value) {
    switch (value.kind) {
        case Value::Kind::null:
            return "null";
        case Value::Kind::boolean:
            return fmt::format("boolean `{}`", value.boolean);
        case Value::Kind::signed_integer:
            return fmt::format("integer `{}`", value.signed_integer);
        case Value::Kind::unsigned_integer:
            return fmt::format("integer `{}`", value.unsigned_integer);
        case Value::Kind::floating:
            return fmt::format("floating point `{}`", float_text(value.floating));
        case Value::Kind::string:
            return "string " + base::debug_quoted(value.string);
        case Value::Kind::array:
            return "sequence";
        case Value::Kind::object:
            return "map";
    }
    return "value";
}

// The position is where the value ended, not where it began, so for a long array or object it can
// be many lines below the start.
base::Error invalid_type(const Value& value, std::string_view expected) {
    return error_at(fmt::format("invalid type: {}, expected {}", describe(value), expected),
                    value.end);
}

base::Error invalid_value(const Value& value, std::string_view expected) {
    return error_at(fmt::format("invalid value: {}, expected {}", describe(value), expected),
                    value.end);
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
            // The separator goes before each name except the first, so three names give "one of
            // `a`, `b`, `c`" with no comma left at the end.
            if (i > 0) list += ", ";
            list += fmt::format("`{}`", expected[i]);
        }
    }
    // The empty list already reads as a full statement, and "expected there are no variants" would
    // make no sense, hence the separate format.
    if (expected.empty()) {
        return error_at(fmt::format("unknown variant `{}`, {}", name, list), at);
    }
    return error_at(fmt::format("unknown variant `{}`, expected {}", name, list), at);
}

base::Error trailing_characters(const Position& at) { return error_at("trailing characters", at); }

// ---- scalars ------------------------------------------------------------------------

base::Result<float> read_f32(const Value& value) {
    // Only the three number kinds are accepted. A number in quotes, such as "1.5", is a string and
    // lands in the default case, as null does.
    switch (value.kind) {
        case Value::Kind::signed_integer:
            return static_cast<float>(value.signed_integer);
        case Value::Kind::unsigned_integer:
            return static_cast<float>(value.unsigned_integer);
        case Value::Kind::floating:
            return static_cast<float>(value.floating);
        default:
            return invalid_type(value, "f32");
    }
}

namespace {

template <typename T>
base::Result<T> read_integer(const Value& value, std::string_view name) {
    if (value.kind == Value::Kind::signed_integer) {
        // The limit is widened to 64 bits instead of the value being narrowed, so -2147483649 read
        // as i32 is seen as too low and does not wrap round.
        if (value.signed_integer < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
            return invalid_value(value, name);
        }
        if constexpr (std::is_signed_v<T>) {
            if (value.signed_integer > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
                return invalid_value(value, name);
            }
        }
        return static_cast<T>(value.signed_integer);
    }
    if (value.kind == Value::Kind::unsigned_integer) {
        // For u32 the limit is 4294967295: that value passes and 4294967296 is an invalid value.
        if (value.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return invalid_value(value, name);
        }
        return static_cast<T>(value.unsigned_integer);
    }
    // Floating values end here even when they are whole: 3.0 read as i32 gives "invalid type:
    // floating point `3.0`, expected i32".
    return invalid_type(value, name);
}

}  // namespace

base::Result<std::int32_t> read_i32(const Value& value) {
    return read_integer<std::int32_t>(value, "i32");
}

base::Result<std::uint32_t> read_u32(const Value& value) {
    return read_integer<std::uint32_t>(value, "u32");
}

base::Result<bool> read_bool(const Value& value) {
    if (value.kind != Value::Kind::boolean) return invalid_type(value, "a boolean");
    return value.boolean;
}

base::Result<std::string> read_string(const Value& value) {
    if (value.kind != Value::Kind::string) return invalid_type(value, "a string");
    return value.string;
}

base::Result<float> read_f32_or_nan(const Value& value) {
    // Null must be caught before read_f32, which would refuse it as an invalid type.
    if (value.is_null()) return std::numeric_limits<float>::quiet_NaN();
    return read_f32(value);
}

base::Result<base::Uuid> read_uuid(const Value& value) {
    if (value.kind != Value::Kind::string) return invalid_type(value, "a UUID string");
    auto id = base::Uuid::parse(value.string);
    if (!id) {
        // A string that is not a UUID has the right kind, so it gets a message of its own with the
        // parser's reason and the place where the string ended.
        return error_at(fmt::format("UUID parsing failed: {}", id.error().message()), value.end);
    }
    return *id;
}

// ---- structs ------------------------------------------------------------------------

base::Result<Fields> Fields::of(const Value& value, std::string_view struct_name,
                                std::initializer_list<std::string_view> known, Shape shape) {
    Fields fields;
    // The tree is not copied: value_, known_ and others_ all refer to value or its members, so
    // value must outlive the result and must not change meanwhile.
    fields.value_ = &value;
    if (value.is_object()) {
        for (const Member& m : value.members) {
            // This test comes first, so known_ receives only names the caller listed, and repeated
            // unknown keys all go to others_ unchecked.
            if (std::find(known.begin(), known.end(), m.key) == known.end()) {
                fields.others_.push_back(&m);
                continue;
            }
            // Looks back over the keys already taken: for "a", "b", "a" the third member matches
            // the first and the whole read fails, so neither value wins.
            for (const auto& [name, seen] : fields.known_) {
                if (name == m.key) return duplicate_field(m.key, m.key_end);
            }
            fields.known_.emplace_back(m.key, &m.value);
        }
        return fields;
    }
    if (value.is_array() && shape == Shape::object_or_array) {
        // Arrays carry no names, so a short one cannot show which field is missing; three values
        // for four names give "invalid length 3, expected struct" and so on, with the struct's
        // name and "with 4 elements".
        if (value.items.size() < known.size()) {
            return invalid_length(
                value.items.size(),
                fmt::format("struct {} with {} elements", struct_name, known.size()), value.end);
        }
        if (value.items.size() > known.size()) {
            return trailing_characters(value.items[known.size()].end);
        }
        std::size_t i = 0;
        // Each name is paired with the item at the same index, so changing the order of the
        // caller's list changes what an array means, while objects read as before.
        for (std::string_view name : known) fields.known_.emplace_back(name, &value.items[i++]);
        return fields;
    }
    return invalid_type(value, fmt::format("struct {}", struct_name));
}

// A linear search over the fields that were given. At most one entry can match an object's key,
// since of refuses repeats.
const Value* Fields::find(std::string_view field) const {
    for (const auto& [name, v] : known_) {
        if (name == field) return v;
    }
    return nullptr;
}

// ---- parsing ------------------------------------------------------------------------

base::Result<Value> parse_text(std::string_view text) {
    // The builder works on this source, so the source is declared first and outlives it.
    ByteSource source(text);
    TreeBuilder builder(source);
    // The root is taken only after a parse that succeeded; on an error the function returns here
    // and no partial tree gets out.
    TAVO_TRY_VOID(builder.parse());
    return builder.take_root();
}

}  // namespace tavo::engine::upload::json
