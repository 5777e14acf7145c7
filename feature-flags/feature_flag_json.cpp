// Every way a flag, a flag set or a request's list of flags becomes JSON or is read from
// it, in one place: the flag types themselves (feature_flag.hpp, feature_flags.hpp) stay
// free of the JSON library and of the tree the texts are read into.
#include "feature-flags/feature_flag_json.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "feature-flags/detail/json_tree.hpp"

namespace tavo::feature_flags {
namespace {

nlohmann::json float_json(double v) {
    // JSON has no form for NaN or infinity. Storing null in the value itself means callers that
    // inspect it see the same thing as the written text.
    if (!std::isfinite(v)) return nullptr;
    return v;
}
// Widening shows the float's exact value in double digits: 0.1f is written as 0.10000000149011612.
nlohmann::json field_json(float v) { return float_json(static_cast<double>(v)); }
nlohmann::json field_json(double v) { return float_json(v); }
nlohmann::json field_json(std::uint64_t v) { return v; }
nlohmann::json field_json(bool v) { return v; }
nlohmann::json field_json(const ThresholdMap& m) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : m) out[k] = field_json(v);
    return out;
}

template <typename R>
nlohmann::json record_json(const R& record) {
    nlohmann::json out = nlohmann::json::object();  // std::map: keys in byte order
    R::for_each_field(record, [&](FieldName name, const auto& value) {
        // Absent fields are skipped, not written as null, so a record with nothing set becomes {}.
        if (value) out[std::string(name.key)] = field_json(*value);
    });
    return out;
}

std::string dump_compact(const nlohmann::json& j) {
    // An indent of -1 puts everything on one line without spaces, and false leaves non-ASCII
    // characters unescaped. The replace handler matters for bytes that are not UTF-8: the default
    // handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

FeatureFlag FeatureFlag::parse(std::string_view text) {
    auto tree = detail::parse_json_tree(text);
    // Lets a bare learn2Rank work without JSON quotes, since it ends up as the same string node as
    // the quoted form. Text such as true is a JSON document already and stays a boolean.
    if (!tree) tree = detail::string_node(std::string(text));
    return detail::decode_list_element(*tree);
}

std::string FeatureFlag::to_json_text() const { return dump_compact(to_json(*this)); }

std::string FlagSet::to_json_text() const { return dump_compact(to_json(*this)); }

nlohmann::json to_json(const FeatureFlag& flag) {
    const std::string wire(wire_name(flag.kind()));
    return std::visit(
        [&](const auto& p) -> nlohmann::json {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, std::monostate>) {
                return wire;
            } else if constexpr (std::is_same_v<P, UnknownFlagValue>) {
                // With exceptions turned off, a failed parse yields a discarded value, and the raw
                // text is then returned as a JSON string. Parsing again also collapses repeated
                // keys in the held text to the last one.
                auto held = nlohmann::json::parse(p.json, nullptr, false);
                return held.is_discarded() ? nlohmann::json(p.json) : held;
            } else if constexpr (std::is_same_v<P, AutoPreEditConfig>) {
                // Both switches are written even at their defaults, unlike the optional fields of
                // the other records.
                return nlohmann::json{
                    {wire, {{"finalPass", p.final_pass}, {"streaming", p.streaming}}}};
            } else if constexpr (std::is_same_v<P, CoreMlBrandList>) {
                // Starting from an explicit array makes an empty list come out as [] and not null.
                nlohmann::json list = nlohmann::json::array();
                for (const auto& s : p.fragments) list.push_back(s);
                return nlohmann::json{{wire, list}};
            } else {
                nlohmann::json out = nlohmann::json::object();
                out[wire] = record_json(p);
                return out;
            }
        },
        flag.payload());
}

nlohmann::json to_json(const FlagSet& flags) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& f : flags) out.push_back(to_json(f));
    return out;
}

// The reason for a failed decode is dropped and the value is kept as text. A string is decoded as
// it stands, without the list-element rule. Repeated keys were already merged in the nlohmann
// value, so they cannot be refused here.
FeatureFlag deserialize(const nlohmann::json& value) {
    auto tree = detail::from_nlohmann(value);
    auto decoded = detail::try_decode_flag(tree);
    if (decoded.ok()) return std::move(decoded).value();
    return FeatureFlag::unknown(detail::compact_text(tree));
}

FeatureFlag deserialize_list_element(const nlohmann::json& value) {
    return detail::decode_list_element(detail::from_nlohmann(value));
}

// Errors concern the shape of the body. An element that names no flag does not fail the request;
// it enters the list as Unknown, and build_flag_set later logs and skips it.
base::Result<FeatureFlagParams> FeatureFlagParams::from_json_text(std::string_view body) {
    auto tree = detail::parse_json_tree(body);
    if (!tree) return base::Error("request body is not a JSON document");
    if (tree->type != detail::Node::Type::Object)
        return base::Error("invalid type: " + detail::describe_value(*tree) +
                           ", expected struct FeatureFlagParams");
    // Points into tree, which has to stay alive until the elements are decoded.
    const detail::Node* list = nullptr;
    for (const base::json::Member& m : tree->members) {
        // Other keys are ignored, whatever they hold.
        if (m.key != "flags") continue;
        // Detectable because the tree keeps both members: {"flags":[],"flags":[]} ends here.
        if (list != nullptr) return base::Error("duplicate field `flags`");
        list = &m.value;
    }
    if (list == nullptr) return base::Error("missing field `flags`");
    if (list->type != detail::Node::Type::Array)
        return base::Error("invalid type: " + detail::describe_value(*list) +
                           ", expected a sequence");
    FeatureFlagParams params;
    for (const auto& item : list->items) params.flags.push_back(detail::decode_list_element(item));
    return params;
}

}  // namespace tavo::feature_flags
