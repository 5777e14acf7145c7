#pragma once
// Reading one JSON record (an object, or its array form) of a tree from base/json_tree.hpp
// into a struct, from a table of its fields instead of a loop of its own:
//
//   constexpr json::Field<Point> kPointFields[] = {
//       json::field<&Point::x, read_i32>("x", json::Need::Required),
//       json::field<&Point::label, json::nullable<read_text>>("label"),
//   };
//   TAVO_TRY_VOID(json::read_record(node, point, kPointFields, {"struct Point"}));
//
// The rules every record reader here shares: a member whose key names no field is skipped
// whatever it holds; a field given twice is a fault ("duplicate field `x`"); a required
// field not given is a fault ("missing field `x`"), reported in table order; in the array
// form the elements are the fields by position. What each value must be is the field's own
// reader's business.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json_tree.hpp"

namespace tavo::base::json {

enum class Need { Optional, Required };

template <typename R>
struct Field {
    std::string_view key;
    // Stores the member's value into its place in the record.
    Result<void> (*read)(R& record, const Node& value);
    Need need = Need::Optional;
    // Another key that names the field too; empty for none.
    std::string_view alias = {};
};

namespace record_detail {

template <typename M>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
    using Record = R;
};

template <auto Member, auto Read>
Result<void> assign(typename MemberOf<decltype(Member)>::Record& record, const Node& value) {
    auto read = Read(value);
    if (!read.ok()) return std::move(read).error();
    record.*Member = std::move(read).value();
    return ok();
}

}  // namespace record_detail

// The field stored in `Member` by `Read`: a function, or a lambda without captures, that
// takes the member's value and returns a Result of what the member holds.
template <auto Member, auto Read>
constexpr Field<typename record_detail::MemberOf<decltype(Member)>::Record> field(
    std::string_view key, Need need = Need::Optional, std::string_view alias = {}) {
    return {key, &record_detail::assign<Member, Read>, need, alias};
}

// `Read` for a field that may be null: null reads as absent.
template <auto Read>
auto nullable(const Node& value)
    -> Result<std::optional<typename decltype(Read(value))::value_type>> {
    using T = typename decltype(Read(value))::value_type;
    if (value.type == Node::Type::Null) return std::optional<T>();
    auto read = Read(value);
    if (!read.ok()) return std::move(read).error();
    return std::optional<T>(std::move(read).value());
}

enum class ArrayForm {
    None,   // only the object form reads
    Exact,  // an array of exactly one element a field
    UpTo,   // an array of at most one element a field; the rest keep their defaults
};

// Where a repeated field is said to be.
enum class RepeatAt { Value, AfterColon, Record };

struct RecordRules {
    // How the record is named in errors: "struct Point".
    std::string_view name;
    ArrayForm array = ArrayForm::None;
    // A key with '-' for each '_' of a field's key names the field too.
    bool hyphenated = false;
    RepeatAt repeat_at = RepeatAt::Value;
    // How a value that is no record is described ("string \"x\"", "sequence", ...).
    std::string (*describe)(const Node&) = nullptr;
};

namespace record_detail {

inline bool names(std::string_view key, std::string_view field_key, std::string_view alias,
                  bool hyphenated) {
    if (key == field_key || (!alias.empty() && key == alias)) return true;
    if (!hyphenated || key.size() != field_key.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char want = field_key[i] == '_' ? '-' : field_key[i];
        if (key[i] != want) return false;
    }
    return true;
}

inline std::string length_message(std::size_t given, const RecordRules& rules, std::size_t n) {
    return fmt::format("invalid length {}, expected {} with {} element{}", given, rules.name, n,
                       n == 1 ? "" : "s");
}

}  // namespace record_detail

// Reads `node` into `out` by `fields` under `rules`. Each fault is made by `blame` from its
// message and place (by default "... at line L column C"). A node of another kind is
// refused as "invalid type: {describe}, expected {name}" at its end.
template <typename R, typename Blame = Error (*)(std::string_view, Position)>
Result<void> read_record(const Node& node, R& out,
                         std::span<const Field<std::type_identity_t<R>>> fields,
                         const RecordRules& rules, Blame blame = &error_at) {
    const bool array = node.type == Node::Type::Array && rules.array != ArrayForm::None;
    if (node.type != Node::Type::Object && !array) {
        const std::string found = rules.describe != nullptr ? rules.describe(node) : "value";
        return blame(fmt::format("invalid type: {}, expected {}", found, rules.name), node.end_at);
    }
    if (array) {
        const std::size_t given = node.items.size();
        if (given > fields.size() || (rules.array == ArrayForm::Exact && given < fields.size())) {
            return blame(record_detail::length_message(given, rules, fields.size()), node.end_at);
        }
        for (std::size_t k = 0; k < given; ++k) TAVO_TRY_VOID(fields[k].read(out, node.items[k]));
        return ok();
    }
    // Tables are a few fields long: a flag each on the stack, on the heap past that.
    constexpr std::size_t kInline = 32;
    char inline_seen[kInline] = {};
    std::vector<char> more_seen;
    char* seen = inline_seen;
    if (fields.size() > kInline) {
        more_seen.assign(fields.size(), 0);
        seen = more_seen.data();
    }
    for (const Member& member : node.members) {
        std::size_t k = 0;
        while (k < fields.size() &&
               !record_detail::names(member.key, fields[k].key, fields[k].alias, rules.hyphenated))
            ++k;
        if (k == fields.size()) continue;
        if (seen[k] != 0) {
            const Position at = rules.repeat_at == RepeatAt::Value        ? member.value.end_at
                                : rules.repeat_at == RepeatAt::AfterColon ? member.after_colon
                                                                          : node.end_at;
            return blame(fmt::format("duplicate field `{}`", fields[k].key), at);
        }
        seen[k] = 1;
        TAVO_TRY_VOID(fields[k].read(out, member.value));
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].need == Need::Required && seen[k] == 0) {
            return blame(fmt::format("missing field `{}`", fields[k].key), node.end_at);
        }
    }
    return ok();
}

}  // namespace tavo::base::json
