#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/json_tree.hpp"
#include "feature-flags/detail/json_tree.hpp"

namespace tavo::feature_flags::detail {
namespace {

using base::Error;
using base::Result;
using Type = JsonTree::Type;

// Flag payloads are small records: nesting past this is refused rather than followed.
constexpr base::json::ReadLimits kLimits{std::numeric_limits<std::size_t>::max(),
                                         base::json::kDefaultMaxDepth};

// A number as the JSON library takes it: a whole number that fits 64 bits stays one, any
// other is a double, and one beyond a double's range is no JSON value we accept.
std::optional<JsonTree> number(const std::string& text) {
    const auto value = base::json::number_value(text, base::json::is_integer_text(text));
    JsonTree t;
    switch (value.kind) {
        case base::json::NumberValue::Kind::Unsigned:
            t.type = Type::Unsigned;
            t.unsigned_ = value.u;
            break;
        case base::json::NumberValue::Kind::Signed:
            t.type = Type::Integer;
            t.integer = value.i;
            break;
        case base::json::NumberValue::Kind::Float:
            if (!std::isfinite(value.d)) return std::nullopt;
            t.type = Type::Float;
            t.number = value.d;
            break;
        case base::json::NumberValue::Kind::OutOfRange:
            return std::nullopt;
    }
    return t;
}

std::optional<JsonTree> from_node(base::json::Node&& node) {
    using Node = base::json::Node;
    JsonTree t;
    switch (node.type) {
        case Node::Type::Null:
            break;
        case Node::Type::Bool:
            t.type = Type::Boolean;
            t.boolean = node.boolean;
            break;
        case Node::Type::Number:
            return number(node.text);
        case Node::Type::String:
            return JsonTree::make_string(std::move(node.text));
        case Node::Type::Array:
            t.type = Type::Array;
            t.items.reserve(node.items.size());
            for (Node& item : node.items) {
                auto value = from_node(std::move(item));
                if (!value) return std::nullopt;
                t.items.push_back(std::move(*value));
            }
            break;
        case Node::Type::Object:
            t = JsonTree::make_object();
            t.keys.reserve(node.members.size());
            t.items.reserve(node.members.size());
            for (base::json::Member& member : node.members) {
                auto value = from_node(std::move(member.value));
                if (!value) return std::nullopt;
                t.keys.push_back(std::move(member.key));
                t.items.push_back(std::move(*value));
            }
            break;
    }
    return t;
}

std::string float_text(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// ---- Conversion of one present (non-null) value to a field's kind ----

Result<void> convert(const JsonTree& v, float& out) {
    switch (v.type) {
        case Type::Integer:
            out = static_cast<float>(v.integer);
            return {};
        case Type::Unsigned:
            out = static_cast<float>(v.unsigned_);
            return {};
        case Type::Float:
            out = to_f32(v.number);
            return {};
        default:
            return Error("invalid type: " + describe(v) + ", expected f32");
    }
}

Result<void> convert(const JsonTree& v, double& out) {
    switch (v.type) {
        case Type::Integer:
            out = static_cast<double>(v.integer);
            return {};
        case Type::Unsigned:
            out = static_cast<double>(v.unsigned_);
            return {};
        case Type::Float:
            out = v.number;
            return {};
        default:
            return Error("invalid type: " + describe(v) + ", expected f64");
    }
}

Result<void> convert(const JsonTree& v, std::uint64_t& out) {
    if (v.type == Type::Unsigned) {
        out = v.unsigned_;
        return {};
    }
    if (v.type == Type::Integer) {
        if (v.integer >= 0) {
            out = static_cast<std::uint64_t>(v.integer);
            return {};
        }
        return Error("invalid value: " + describe(v) + ", expected u64");
    }
    return Error("invalid type: " + describe(v) + ", expected u64");
}

Result<void> convert(const JsonTree& v, bool& out) {
    if (v.type != Type::Boolean)
        return Error("invalid type: " + describe(v) + ", expected a boolean");
    out = v.boolean;
    return {};
}

Result<void> convert(const JsonTree& v, ThresholdMap& out) {
    if (v.type != Type::Object) return Error("invalid type: " + describe(v) + ", expected a map");
    out.clear();
    for (std::size_t i = 0; i < v.keys.size(); ++i) {
        float value = 0;
        TAVO_TRY_VOID(convert(v.items[i], value));
        out[v.keys[i]] = value;  // a repeated label keeps its last value
    }
    return {};
}

template <typename R>
std::size_t field_count() {
    std::size_t n = 0;
    R record;
    R::for_each_field(record, [&](FieldName, auto&) { ++n; });
    return n;
}

// Stores the present value `v` (or leaves the field absent for null) into field `index`.
template <typename R>
Result<void> set_field(R& record, std::size_t index, const JsonTree& v) {
    Result<void> result;
    std::size_t i = 0;
    R::for_each_field(record, [&](FieldName, auto& field) {
        if (i++ != index) return;
        if (v.is_null()) {
            field.reset();
            return;
        }
        typename std::decay_t<decltype(field)>::value_type value{};
        result = convert(v, value);
        if (result.ok()) field = std::move(value);
    });
    return result;
}

template <typename R>
std::optional<std::size_t> field_index(std::string_view key) {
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
Result<R> decode_record(const JsonTree& v) {
    const std::size_t n = field_count<R>();
    R record;
    if (v.type == Type::Object) {
        std::vector<bool> seen(n, false);
        for (std::size_t m = 0; m < v.keys.size(); ++m) {
            const auto index = field_index<R>(v.keys[m]);
            if (!index) continue;  // keys of no field (snake case included) are skipped
            if (seen[*index]) return Error::format("duplicate field `{}`", v.keys[m]);
            seen[*index] = true;
            TAVO_TRY_VOID(set_field(record, *index, v.items[m]));
        }
        return record;
    }
    if (v.type == Type::Array) {
        const auto expected =
            fmt::format("struct {} with {} element{}", R::kTypeName, n, n == 1 ? "" : "s");
        if (v.items.size() > n)
            return Error::format("invalid length {}, expected {}", v.items.size(), expected);
        if (v.items.size() < n && R::kStrictArray)
            return Error::format("invalid length {}, expected {}", v.items.size(), expected);
        for (std::size_t i = 0; i < v.items.size(); ++i)
            TAVO_TRY_VOID(set_field(record, i, v.items[i]));
        return record;
    }
    return Error::format("invalid type: {}, expected struct {}", describe(v), R::kTypeName);
}

// The record alternative of the pre-edit payload.
Result<AutoPreEditConfig> decode_auto_pre_edit_record(const JsonTree& v) {
    AutoPreEditConfig config;
    if (v.type == Type::Object) {
        bool seen_final = false;
        bool seen_streaming = false;
        for (std::size_t m = 0; m < v.keys.size(); ++m) {
            const auto& key = v.keys[m];
            bool* target = nullptr;
            bool* seen = nullptr;
            if (key == "finalPass") {
                target = &config.final_pass;
                seen = &seen_final;
            } else if (key == "streaming") {
                target = &config.streaming;
                seen = &seen_streaming;
            } else {
                continue;
            }
            if (*seen) return Error::format("duplicate field `{}`", key);
            *seen = true;
            TAVO_TRY_VOID(convert(v.items[m], *target));
        }
        return config;
    }
    if (v.type == Type::Array) {
        if (v.items.size() > 2)
            return Error::format("invalid length {}, expected fewer elements in array",
                                 v.items.size());
        if (!v.items.empty()) TAVO_TRY_VOID(convert(v.items[0], config.final_pass));
        if (v.items.size() > 1) TAVO_TRY_VOID(convert(v.items[1], config.streaming));
        return config;
    }
    return Error::format("invalid type: {}, expected struct AutoPreEditConfig", describe(v));
}

Result<AutoPreEditConfig> decode_auto_pre_edit(const JsonTree& v) {
    auto record = decode_auto_pre_edit_record(v);
    if (record.ok()) return record;
    // Any array at all is the second form, whose content is ignored.
    if (v.type == Type::Array) return AutoPreEditConfig{};
    return Error("data did not match any variant of untagged enum Wire");
}

Result<CoreMlBrandList> decode_core_ml(const JsonTree& v) {
    if (v.type != Type::Array)
        return Error("invalid type: " + describe(v) + ", expected a sequence");
    CoreMlBrandList list;
    for (const auto& item : v.items) {
        if (item.type != Type::String)
            return Error("invalid type: " + describe(item) + ", expected a string");
        list.fragments.push_back(item.string);
    }
    return list;
}

template <typename R>
Result<FeatureFlag> record_flag(const JsonTree& payload) {
    TAVO_TRY(auto record, decode_record<R>(payload));
    return FeatureFlag(std::move(record));
}

Result<FeatureFlag> decode_payload(FeatureFlagKind kind, const JsonTree& payload) {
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

JsonTree JsonTree::make_string(std::string s) {
    JsonTree t;
    t.type = Type::String;
    t.string = std::move(s);
    return t;
}

JsonTree JsonTree::make_object() {
    JsonTree t;
    t.type = Type::Object;
    return t;
}

base::Result<JsonTree> read_json_tree(std::string_view text) {
    // Repeated keys are kept; a byte-order mark is not white space, so such a text is not
    // one JSON document.
    auto tree = base::json::read_tree(text, kLimits);
    if (!tree.ok()) return std::move(tree).error();
    auto value = from_node(std::move(tree).value());
    if (!value) return Error("a number is out of range");
    return std::move(*value);
}

std::optional<JsonTree> parse_json_tree(std::string_view text) {
    auto tree = read_json_tree(text);
    if (!tree.ok()) return std::nullopt;
    return std::move(tree).value();
}

JsonTree from_nlohmann(const nlohmann::json& value) {
    JsonTree t;
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            t.type = Type::Boolean;
            t.boolean = value.get<bool>();
            break;
        case nlohmann::json::value_t::number_integer:
            t.type = Type::Integer;
            t.integer = value.get<std::int64_t>();
            if (t.integer >= 0) {
                t.type = Type::Unsigned;
                t.unsigned_ = static_cast<std::uint64_t>(t.integer);
            }
            break;
        case nlohmann::json::value_t::number_unsigned:
            t.type = Type::Unsigned;
            t.unsigned_ = value.get<std::uint64_t>();
            break;
        case nlohmann::json::value_t::number_float:
            t.type = Type::Float;
            t.number = value.get<double>();
            break;
        case nlohmann::json::value_t::string:
            t.type = Type::String;
            t.string = value.get<std::string>();
            break;
        case nlohmann::json::value_t::array:
            t.type = Type::Array;
            for (const auto& item : value) t.items.push_back(from_nlohmann(item));
            break;
        case nlohmann::json::value_t::object:
            t.type = Type::Object;
            for (const auto& [k, v] : value.items()) {
                t.keys.push_back(k);
                t.items.push_back(from_nlohmann(v));
            }
            break;
        default:
            break;  // null, and binary values, which JSON text cannot hold
    }
    return t;
}

nlohmann::json to_nlohmann(const JsonTree& tree) {
    switch (tree.type) {
        case Type::Null:
            return nullptr;
        case Type::Boolean:
            return tree.boolean;
        case Type::Integer:
            return tree.integer;
        case Type::Unsigned:
            return tree.unsigned_;
        case Type::Float:
            return tree.number;
        case Type::String:
            return tree.string;
        case Type::Array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& item : tree.items) out.push_back(to_nlohmann(item));
            return out;
        }
        case Type::Object: {
            nlohmann::json out = nlohmann::json::object();
            for (std::size_t i = 0; i < tree.keys.size(); ++i)
                out[tree.keys[i]] = to_nlohmann(tree.items[i]);
            return out;
        }
    }
    return nullptr;
}

std::string compact_text(const JsonTree& tree) {
    return to_nlohmann(tree).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string describe(const JsonTree& tree) {
    switch (tree.type) {
        case Type::Null:
            return "null";
        case Type::Boolean:
            return fmt::format("boolean `{}`", tree.boolean);
        case Type::Integer:
            return fmt::format("integer `{}`", tree.integer);
        case Type::Unsigned:
            return fmt::format("integer `{}`", tree.unsigned_);
        case Type::Float:
            return fmt::format("floating point `{}`", float_text(tree.number));
        case Type::String:
            return "string " + compact_text(tree);
        case Type::Array:
            return "sequence";
        case Type::Object:
            return "map";
    }
    return "value";
}

Result<FeatureFlag> try_decode_flag(const JsonTree& value) {
    if (value.type == Type::String) {
        const auto kind = kind_from_name(value.string);
        if (!kind) return Error(unknown_name_message(value.string));
        if (carries_config(*kind))
            return Error::format("invalid type: unit variant, expected newtype variant `{}`",
                                 wire_name(*kind));
        return FeatureFlag(*kind);
    }
    if (value.type == Type::Object) {
        if (value.keys.size() != 1)
            return Error::format("invalid length {}, expected map with a single key",
                                 value.keys.size());
        const auto kind = kind_from_name(value.keys[0]);
        if (!kind) return Error(unknown_name_message(value.keys[0]));
        const JsonTree& payload = value.items[0];
        if (!carries_config(*kind)) {
            if (!payload.is_null())
                return Error("invalid type: " + describe(payload) + ", expected unit variant");
            return FeatureFlag(*kind);
        }
        if (payload.is_null())
            return Error::format("invalid type: null, expected the configuration of `{}`",
                                 wire_name(*kind));
        return decode_payload(*kind, payload);
    }
    return Error("invalid type: " + describe(value) + ", expected string or map");
}

FeatureFlag decode_list_element(const JsonTree& value) {
    if (value.type == Type::String) {
        JsonTree entry = JsonTree::make_object();
        entry.keys.push_back(value.string);
        entry.items.push_back(JsonTree::make_object());
        auto decoded = try_decode_flag(entry);
        if (decoded.ok()) return std::move(decoded).value();
    }
    auto decoded = try_decode_flag(value);
    if (decoded.ok()) return std::move(decoded).value();
    return FeatureFlag::unknown(compact_text(value));
}

}  // namespace tavo::feature_flags::detail
