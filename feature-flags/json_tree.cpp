/*
 * Decodes feature flags from JSON by way of a tree of nodes that keeps repeated keys and the text
 * of each number, so the decoders can tell 3 from 3.0 and notice a key given twice. Text enters
 * through read_json_tree and an nlohmann value through from_nlohmann; both give the same kind of
 * tree. try_decode_flag finds the flag's kind from its name, then hands any payload to
 * decode_payload, where decode_record fills most records through their for_each_field.
 * decode_list_element wraps this with a more lenient rule for bare names and turns a failure into
 * an unknown flag. Errors travel up as Result values whose messages are built with describe_value.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json_tree.hpp"
#include "feature-flags/detail/json_tree.hpp"

namespace tavo::feature_flags::detail {
namespace {

using base::Error;
using base::Result;
using Type = Node::Type;
using Number = base::json::NumberValue;

// Flag payloads are small records: nesting past this is refused rather than followed.
constexpr base::json::ReadLimits kLimits{std::numeric_limits<std::size_t>::max(),
                                         base::json::kDefaultMaxDepth};

// Whether every number of `tree` has a value: one beyond a double's range is no JSON value
// we accept. Walked without recursion, as deep as the reader's bound.
bool numbers_in_range(const Node& tree) {
    // The stack holds pointers into `tree`, which is not modified here, so growing the vector does
    // not disturb `n`. The order of the visit does not matter, since one bad number settles the
    // answer.
    std::vector<const Node*> open{&tree};
    while (!open.empty()) {
        const Node* n = open.back();
        open.pop_back();
        // 1e400 at any depth refuses the whole text, while 1e-400 passes, because it reads as 0.0.
        if (n->type == Type::Number && base::json::number_of(*n).kind == Number::Kind::OutOfRange)
            return false;
        for (const Node& item : n->items) open.push_back(&item);
        for (const base::json::Member& m : n->members) open.push_back(&m.value);
    }
    return true;
}

// Keeps a whole double recognisable as floating point in messages: 3.0 formats as "3" and becomes
// "3.0". Text with an exponent is left alone, and the `n` in the search set does the same for
// "inf" and "nan".
std::string float_text(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// ---- Conversion of one present (non-null) value to a field's kind ----

// The number `v` holds; none when it is no number.
std::optional<Number> number(const Node& v) {
    if (v.type != Type::Number) return std::nullopt;
    return base::json::number_of(v);
}

// Integers go straight from 64 bits to float, so they are rounded once: 16777217 becomes 16777216.
// The default branch takes the remaining number kinds from `d`.
Result<void> convert(const Node& v, float& out) {
    const auto n = number(v);
    if (!n) return Error("invalid type: " + describe_value(v) + ", expected f32");
    switch (n->kind) {
        case Number::Kind::Signed:
            out = static_cast<float>(n->i);
            return {};
        case Number::Kind::Unsigned:
            out = static_cast<float>(n->u);
            return {};
        default:
            out = to_f32(n->d);
            return {};
    }
}

// Accepts integers as well as floating-point numbers; an integer too large for a double's 53 bits
// of precision is rounded.
Result<void> convert(const Node& v, double& out) {
    const auto n = number(v);
    if (!n) return Error("invalid type: " + describe_value(v) + ", expected f64");
    switch (n->kind) {
        case Number::Kind::Signed:
            out = static_cast<double>(n->i);
            return {};
        case Number::Kind::Unsigned:
            out = static_cast<double>(n->u);
            return {};
        default:
            out = n->d;
            return {};
    }
}

// Accepts integers only, going by how the number reads and not by its value: 3.0 is whole but is
// still an invalid type.
Result<void> convert(const Node& v, std::uint64_t& out) {
    const auto n = number(v);
    if (n && n->kind == Number::Kind::Unsigned) {
        out = n->u;
        return {};
    }
    // A signed number has the right type, so a negative one is reported as an invalid value
    // instead. The test for zero matters because -0 reads as signed and is stored as 0.
    if (n && n->kind == Number::Kind::Signed) {
        if (n->i >= 0) {
            out = static_cast<std::uint64_t>(n->i);
            return {};
        }
        return Error("invalid value: " + describe_value(v) + ", expected u64");
    }
    return Error("invalid type: " + describe_value(v) + ", expected u64");
}

Result<void> convert(const Node& v, bool& out) {
    if (v.type != Type::Bool)
        return Error("invalid type: " + describe_value(v) + ", expected a boolean");
    out = v.boolean;
    return {};
}

// A null threshold is refused, since the float conversion wants a number. On failure `out` may
// already hold the earlier labels, so a caller must discard it, as set_field does with its
// temporary.
Result<void> convert(const Node& v, ThresholdMap& out) {
    if (v.type != Type::Object)
        return Error("invalid type: " + describe_value(v) + ", expected a map");
    out.clear();
    for (const base::json::Member& m : v.members) {
        float value = 0;
        TAVO_TRY_VOID(convert(m.value, value));
        out[m.key] = value;  // a repeated label keeps its last value
    }
    return {};
}

template <typename R>
std::size_t field_count() {
    // Counts by visiting a default-made record, so the number follows for_each_field and cannot
    // drift from it.
    std::size_t n = 0;
    R record;
    R::for_each_field(record, [&](FieldName, auto&) { ++n; });
    return n;
}

// Stores the present value `v` (or leaves the field absent for null) into field `index`.
template <typename R>
Result<void> set_field(R& record, std::size_t index, const Node& v) {
    // `index` must come from field_index or be below field_count. A larger one matches no field
    // and would return success with nothing stored.
    Result<void> result;
    std::size_t i = 0;
    R::for_each_field(record, [&](FieldName, auto& field) {
        if (i++ != index) return;
        // Null is handled before any conversion, which makes it valid for a field of any type.
        if (v.is_null()) {
            field.reset();
            return;
        }
        // The optional's value type selects the convert overload. Converting into a temporary
        // leaves the field as it was when the value is refused.
        typename std::decay_t<decltype(field)>::value_type value{};
        result = convert(v, value);
        if (result.ok()) field = std::move(value);
    });
    return result;
}

template <typename R>
std::optional<std::size_t> field_index(std::string_view key) {
    // Gives the position in for_each_field's order, the same count that set_field makes, so the
    // two must visit alike. The counter advances for every field, found or not.
    std::optional<std::size_t> found;
    std::size_t i = 0;
    R record;
    R::for_each_field(record, [&](FieldName name, auto&) {
        if (!found && name.key == key) found = i;
        ++i;
    });
    return found;
}

template <typename R>
Result<R> decode_record(const Node& v) {
    const std::size_t n = field_count<R>();
    R record;
    if (v.type == Type::Object) {
        // Seen fields are tracked apart from the record because a null leaves its field absent.
        // Given isoDiffMax as null and then as 2, checking the field itself would miss the repeat.
        std::vector<bool> seen(n, false);
        for (const base::json::Member& m : v.members) {
            const auto index = field_index<R>(m.key);
            if (!index) continue;  // keys of no field (snake case included) are skipped
            if (seen[*index]) return Error::format("duplicate field `{}`", m.key);
            seen[*index] = true;
            TAVO_TRY_VOID(set_field(record, *index, m.value));
        }
        return record;
    }
    // An array fills fields by position in for_each_field's order, so reordering the fields of a
    // record changes what existing arrays mean.
    if (v.type == Type::Array) {
        const auto expected =
            fmt::format("struct {} with {} element{}", R::kTypeName, n, n == 1 ? "" : "s");
        if (v.items.size() > n)
            return Error::format("invalid length {}, expected {}", v.items.size(), expected);
        // Too many elements are refused for any record, too few only for a strict one. [1,2] for
        // the four fields of ScenesPlusPlusConfig is an error, while [0.5] for
        // ShootHighlightsClusteringConfig sets its first field and leaves the others absent.
        if (v.items.size() < n && R::kStrictArray)
            return Error::format("invalid length {}, expected {}", v.items.size(), expected);
        for (std::size_t i = 0; i < v.items.size(); ++i)
            TAVO_TRY_VOID(set_field(record, i, v.items[i]));
        return record;
    }
    return Error::format("invalid type: {}, expected struct {}", describe_value(v), R::kTypeName);
}

// The record alternative of the pre-edit payload.
Result<AutoPreEditConfig> decode_auto_pre_edit_record(const Node& v) {
    // The two members are plain booleans, not optionals: a key that is not given keeps the
    // struct's default, and a null is an error.
    AutoPreEditConfig config;
    if (v.type == Type::Object) {
        bool seen_final = false;
        bool seen_streaming = false;
        for (const base::json::Member& m : v.members) {
            const auto& key = m.key;
            bool* target = nullptr;
            bool* seen = nullptr;
            if (key == "finalPass") {
                target = &config.final_pass;
                seen = &seen_final;
            } else if (key == "streaming") {
                target = &config.streaming;
                seen = &seen_streaming;
            } else {
                // The value of another key is not looked at, so it may have any type.
                continue;
            }
            if (*seen) return Error::format("duplicate field `{}`", key);
            *seen = true;
            TAVO_TRY_VOID(convert(m.value, *target));
        }
        return config;
    }
    if (v.type == Type::Array) {
        if (v.items.size() > 2)
            return Error::format("invalid length {}, expected fewer elements in array",
                                 v.items.size());
        // Shorter arrays are allowed: [false] sets final_pass and leaves streaming at its default.
        if (!v.items.empty()) TAVO_TRY_VOID(convert(v.items[0], config.final_pass));
        if (v.items.size() > 1) TAVO_TRY_VOID(convert(v.items[1], config.streaming));
        return config;
    }
    return Error::format("invalid type: {}, expected struct AutoPreEditConfig", describe_value(v));
}

Result<AutoPreEditConfig> decode_auto_pre_edit(const Node& v) {
    // The record form has to be tried first, because the second form accepts any array: tried
    // first, it would turn [false,false] into the defaults. A half-read record is dropped whole,
    // so [false,"x"] gives the defaults and not final_pass false.
    auto record = decode_auto_pre_edit_record(v);
    if (record.ok()) return record;
    // Any array at all is the second form, whose content is ignored.
    if (v.type == Type::Array) return AutoPreEditConfig{};
    // The record's own error is replaced here, so "x" and a null finalPass give the same message.
    return Error("data did not match any variant of untagged enum Wire");
}

Result<CoreMlBrandList> decode_core_ml(const Node& v) {
    if (v.type != Type::Array)
        return Error("invalid type: " + describe_value(v) + ", expected a sequence");
    // Order is kept because core_ml_brand_match returns the first fragment that matches. Empty
    // strings are kept too, and a single element of another type refuses the whole list.
    CoreMlBrandList list;
    for (const auto& item : v.items) {
        if (item.type != Type::String)
            return Error("invalid type: " + describe_value(item) + ", expected a string");
        list.fragments.push_back(item.text);
    }
    return list;
}

template <typename R>
Result<FeatureFlag> record_flag(const Node& payload) {
    TAVO_TRY(auto record, decode_record<R>(payload));
    return FeatureFlag(std::move(record));
}

Result<FeatureFlag> decode_payload(FeatureFlagKind kind, const Node& payload) {
    // Called for kinds that carry a configuration, with a payload that is not null. A new
    // configured kind needs a case here, or each of its payloads ends in the default error.
    switch (kind) {
        case FeatureFlagKind::AppleVisionForeground:
            return record_flag<AppleVisionForegroundConfig>(payload);
        case FeatureFlagKind::ScenesPlusPlus:
            return record_flag<ScenesPlusPlusConfig>(payload);
        case FeatureFlagKind::ScenePlusPlus26:
            return record_flag<ScenePlusPlus26Config>(payload);
        case FeatureFlagKind::ShootTypeDetection:
            return record_flag<ShootTypeDetectionConfig>(payload);
        case FeatureFlagKind::DuplicateDetection:
            return record_flag<DuplicateDetectionConfig>(payload);
        case FeatureFlagKind::Learn2Rank:
            return record_flag<Learn2RankConfig>(payload);
        case FeatureFlagKind::ShootHighlights:
            return record_flag<ShootHighlightsClusteringConfig>(payload);
        case FeatureFlagKind::AutoPreEdit: {
            TAVO_TRY(auto config, decode_auto_pre_edit(payload));
            return FeatureFlag(config);
        }
        case FeatureFlagKind::UseCoreMlForEdit: {
            TAVO_TRY(auto list, decode_core_ml(payload));
            return FeatureFlag(std::move(list));
        }
        default:
            return Error("flag carries no configuration");
    }
}

}  // namespace

Node string_node(std::string s) {
    Node t;
    t.type = Type::String;
    t.text = std::move(s);
    return t;
}

Node object_node() {
    Node t;
    t.type = Type::Object;
    return t;
}

base::Result<Node> read_json_tree(std::string_view text) {
    // Repeated keys are kept; a byte-order mark is not white space, so such a text is not
    // one JSON document.
    auto tree = base::json::read_tree(text, kLimits);
    if (!tree.ok()) return std::move(tree).error();
    if (!numbers_in_range(*tree)) return Error("a number is out of range");
    return std::move(tree).value();
}

// For callers that need only success or failure; the reason is dropped.
std::optional<Node> parse_json_tree(std::string_view text) {
    auto tree = read_json_tree(text);
    if (!tree.ok()) return std::nullopt;
    return std::move(tree).value();
}

Node from_nlohmann(const nlohmann::json& value) {
    Node t;
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            t.type = Type::Bool;
            t.boolean = value.get<bool>();
            break;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            t.type = Type::Number;
            // Numbers are stored as text and classified later by number_of, so a value made in the
            // program follows the same rules as one that was read.
            t.text = value.dump();
            break;
        case nlohmann::json::value_t::number_float: {
            // The library's own text of a number reads back as the same double; one that is
            // not finite (no JSON text holds one, a value made in the program may) is
            // spelt so that it reads back too ("inf", "nan").
            const double d = value.get<double>();
            t.type = Type::Number;
            t.text = std::isfinite(d) ? value.dump() : fmt::format("{}", d);
            break;
        }
        case nlohmann::json::value_t::string:
            t.type = Type::String;
            t.text = value.get<std::string>();
            break;
        case nlohmann::json::value_t::array:
            t.type = Type::Array;
            for (const auto& item : value) t.items.push_back(from_nlohmann(item));
            break;
        case nlohmann::json::value_t::object:
            t.type = Type::Object;
            for (const auto& [k, v] : value.items()) {
                // The reference stays valid through the recursive call, which builds a node of its
                // own and adds nothing to `t.members`.
                base::json::Member& m = t.members.emplace_back();
                m.key = k;
                m.value = from_nlohmann(v);
            }
            break;
        default:
            break;  // null, and binary values, which JSON text cannot hold
    }
    return t;
}

nlohmann::json to_nlohmann(const Node& tree) {
    switch (tree.type) {
        case Type::Null:
            return nullptr;
        case Type::Bool:
            return tree.boolean;
        case Type::Number: {
            const Number n = base::json::number_of(tree);
            switch (n.kind) {
                case Number::Kind::Signed:
                    return n.i;
                case Number::Kind::Unsigned:
                    return n.u;
                default:
                    return n.d;
            }
        }
        case Type::String:
            return tree.text;
        case Type::Array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& item : tree.items) out.push_back(to_nlohmann(item));
            return out;
        }
        case Type::Object: {
            nlohmann::json out = nlohmann::json::object();
            // Assigning by key keeps the last of repeated members, and the library sorts the keys.
            // The result can therefore hold fewer members than the tree.
            for (const base::json::Member& m : tree.members) out[m.key] = to_nlohmann(m.value);
            return out;
        }
    }
    return nullptr;
}

std::string compact_text(const Node& tree) {
    // The replace handler substitutes bytes that are not valid UTF-8 where the default handler
    // would throw. A number that is not finite is written as null.
    return to_nlohmann(tree).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string describe_value(const Node& tree) {
    switch (tree.type) {
        case Type::Null:
            return "null";
        case Type::Bool:
            return fmt::format("boolean `{}`", tree.boolean);
        case Type::Number: {
            const Number n = base::json::number_of(tree);
            switch (n.kind) {
                case Number::Kind::Signed:
                    return fmt::format("integer `{}`", n.i);
                case Number::Kind::Unsigned:
                    return fmt::format("integer `{}`", n.u);
                default:
                    return fmt::format("floating point `{}`", float_text(n.d));
            }
        }
        case Type::String:
            // Going through the JSON writer adds the quotes and escapes, so a"b is shown as
            // "a\"b".
            return "string " + compact_text(tree);
        case Type::Array:
            return "sequence";
        case Type::Object:
            return "map";
    }
    return "value";
}

Result<FeatureFlag> try_decode_flag(const Node& value) {
    if (value.type == Type::String) {
        const auto kind = kind_from_name(value.text);
        if (!kind) return Error(unknown_name_message(value.text));
        // A bare name is refused for a configured kind; decode_list_element is where such a name
        // gets its defaults.
        if (carries_config(*kind))
            return Error::format("invalid type: unit variant, expected newtype variant `{}`",
                                 wire_name(*kind));
        return FeatureFlag(*kind);
    }
    if (value.type == Type::Object) {
        // Repeated keys count separately in the tree, so naming one flag twice in an object gives
        // length 2 and is refused.
        if (value.members.size() != 1)
            return Error::format("invalid length {}, expected map with a single key",
                                 value.members.size());
        const auto kind = kind_from_name(value.members[0].key);
        if (!kind) return Error(unknown_name_message(value.members[0].key));
        const Node& payload = value.members[0].value;
        // A flag without configuration takes null and nothing else, not even an empty object.
        if (!carries_config(*kind)) {
            if (!payload.is_null())
                return Error("invalid type: " + describe_value(payload) +
                             ", expected unit variant");
            return FeatureFlag(*kind);
        }
        // Null is allowed for the fields inside a record but not for the record itself.
        if (payload.is_null())
            return Error::format("invalid type: null, expected the configuration of `{}`",
                                 wire_name(*kind));
        return decode_payload(*kind, payload);
    }
    return Error("invalid type: " + describe_value(value) + ", expected string or map");
}

FeatureFlag decode_list_element(const Node& value) {
    // A bare name is first tried as an object with an empty payload, so "duplicateDetection" gives
    // a record with no field set. For a flag without configuration that attempt fails on the {}
    // payload, and the plain decode below accepts the name. "useCoreMlForEdit" fails both ways,
    // since {} is no array, and ends as unknown.
    if (value.type == Type::String) {
        Node entry = object_node();
        base::json::Member& m = entry.members.emplace_back();
        m.key = value.text;
        m.value = object_node();
        auto decoded = try_decode_flag(entry);
        if (decoded.ok()) return std::move(decoded).value();
    }
    auto decoded = try_decode_flag(value);
    if (decoded.ok()) return std::move(decoded).value();
    return FeatureFlag::unknown(compact_text(value));
}

}  // namespace tavo::feature_flags::detail
