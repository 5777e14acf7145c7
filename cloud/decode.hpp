#pragma once
// Strict, field-by-field decoding of the cloud's records from JSON values. A record is
// read from an object (members by exact name, unknown ones ignored) or from an array of
// its fields in declaration order. Nothing is coerced: a text field takes only a string,
// a number field only a number. Failures read as the service's own client library words
// them: "missing field `name`", "invalid type: string \"x\", expected f64", ...

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "data/form_errors.hpp"

namespace tavo::cloud::decode {

using Json = nlohmann::json;

// The failure texts, worded as the engine's request forms word them.
using data::form::describe;
using data::form::duplicate_field;
using data::form::invalid_length;
using data::form::invalid_type;
using data::form::invalid_value;
using data::form::missing_field;
using data::form::unknown_variant;

// Values.
base::Result<double> f64(const Json& v);
// A number the engine keeps in single precision: a double within a float's range (past it
// it would be stored as an infinity).
base::Result<double> f64_single(const Json& v);
base::Result<std::int32_t> i32(const Json& v);
base::Result<std::uint32_t> u32(const Json& v);
base::Result<std::uint64_t> u64(const Json& v);
base::Result<bool> boolean(const Json& v);
base::Result<std::string> string(const Json& v);
// A UUID in its hyphenated, 32-digit, braced or urn:uuid: form, either letter case.
base::Result<base::Uuid> uuid(const Json& v);
// An RFC 3339 date and time with an offset, held as UTC.
base::Result<base::Timestamp> date_time(const Json& v);
base::Result<base::Timestamp> parse_rfc3339(std::string_view text);

// Optional values: absent or null is none.
template <typename T>
base::Result<std::optional<T>> optional(const Json& v, base::Result<T> (*read)(const Json&)) {
    if (v.is_null()) return std::optional<T>();
    auto r = read(v);
    if (!r.ok()) return std::move(r).error();
    return std::optional<T>(std::move(*r));
}

enum class Presence {
    Required,   // absent: "missing field"
    Optional,   // absent or null: none (the record's initial value)
    Defaulted,  // absent: the record's initial value; null is read (and fails) as a value
};

template <typename R>
struct Field {
    std::string_view name;
    Presence presence = Presence::Required;
    base::Result<void> (*read)(R& record, const Json& value) = nullptr;
    // Other names the service sends the field under; two of them at once fail.
    std::string_view alias = {};
    std::string_view alias2 = {};
    // In the array form the array may end before this field (it then stays as it is).
    bool may_end_array = false;
};

namespace detail {
bool field_matches(std::string_view key, std::string_view name, std::string_view alias,
                   std::string_view alias2);
}

// Reads a record of the given fields from an object or an array; `record` holds the
// defaults. `name` is the record's name in expected texts ("struct {name}", "struct
// {name} with {n} elements").
template <typename R>
base::Result<R> read_record(const Json& v, std::span<const Field<R>> fields, std::string_view name,
                            R record = R{}) {
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        // Members in ascending byte order of their names, as the parsed object keeps them.
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string& key = it.key();
            for (std::size_t i = 0; i < fields.size(); ++i) {
                const auto& f = fields[i];
                if (!detail::field_matches(key, f.name, f.alias, f.alias2)) continue;
                if (seen[i]) return duplicate_field(f.name);
                seen[i] = true;
                if (f.presence == Presence::Optional && it->is_null()) break;
                auto read = f.read(record, *it);
                if (!read.ok()) return std::move(read).error();
                break;
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && fields[i].presence == Presence::Required) {
                return missing_field(fields[i].name);
            }
        }
        return record;
    }
    if (v.is_array()) {
        if (v.size() > fields.size()) return invalid_length(v.size(), "fewer elements in array");
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto& f = fields[i];
            if (i >= v.size()) {
                if (f.presence == Presence::Defaulted || f.may_end_array) continue;
                return invalid_length(
                    v.size(), fmt::format("struct {} with {} element{}", name, fields.size(),
                                          fields.size() == 1 ? "" : "s"));
            }
            if (f.presence == Presence::Optional && v[i].is_null()) continue;
            auto read = f.read(record, v[i]);
            if (!read.ok()) return std::move(read).error();
        }
        return record;
    }
    return invalid_type(v, fmt::format("struct {}", name));
}

template <typename R, std::size_t N>
base::Result<R> read_record(const Json& v, const Field<R> (&fields)[N], std::string_view name,
                            R record = R{}) {
    return read_record<R>(v, std::span<const Field<R>>(fields, N), name, std::move(record));
}

// A list of values, each read by `read`: "a sequence" expected of anything else.
template <typename T>
base::Result<std::vector<T>> sequence(const Json& v, base::Result<T> (*read)(const Json&)) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto r = read(e);
        if (!r.ok()) return std::move(r).error();
        out.push_back(std::move(*r));
    }
    return out;
}

// A unit-only enumeration: a JSON string that is one of `names`, or an object with that
// one name as its key and null as its value. `variant_of` maps each name to its variant.
template <typename E, std::size_t N>
base::Result<E> named_variant(const Json& v, const std::array<std::string_view, N>& names,
                              const std::array<E, N>& variant_of) {
    auto by_name = [&](std::string_view name) -> base::Result<E> {
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] == name) return variant_of[i];
        }
        return unknown_variant(name, std::span<const std::string_view>(names));
    };
    if (v.is_string()) return by_name(v.get_ref<const std::string&>());
    if (v.is_object()) {
        if (v.size() != 1) return invalid_value(v, "map with a single key");
        auto variant = by_name(v.begin().key());
        if (!variant.ok()) return variant;
        if (!v.begin()->is_null()) return invalid_type(*v.begin(), "unit");
        return variant;
    }
    return invalid_type(v, "string or map");
}

// Assigns a read value to a member: `TAVO_DECODE_INTO(rec.member, decode::f64(value))`.
#define TAVO_DECODE_INTO(target, expr)                          \
    do {                                                        \
        auto decoded_ = (expr);                                 \
        if (!decoded_.ok()) return std::move(decoded_).error(); \
        target = std::move(*decoded_);                          \
    } while (0)

}  // namespace tavo::cloud::decode
