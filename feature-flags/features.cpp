/*
 * Reads and writes a map from feature names to optional 32-bit numbers, and shares the current map
 * through a watch channel. Names become either a known enumerator or the original text, and that
 * split drives both writing and hashing. Reading is all or nothing: the first bad entry returns an
 * error and no map.
 */
#include "feature-flags/features.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace tavo::feature_flags {

// Matching is exact, so "Distill" is kept as unrecognised text and not taken for the known
// feature.
Feature Feature::read(std::string_view name) {
    if (name == "ai_preset_corrections") return Feature(KnownFeature::AiPresetCorrections);
    if (name == "distill") return Feature(KnownFeature::Distill);
    if (name == "velnora_ai_presets") return Feature(KnownFeature::AiPresets);
    return Feature(std::string(name));
}

std::string Feature::written_name() const {
    if (const auto* o = other()) return *o;
    // Dereferencing known() relies on other() having returned null just above.
    switch (*known()) {
        case KnownFeature::AiPresetCorrections:
            return "ai_preset_corrections";
        case KnownFeature::Distill:
            return "distill";
        case KnownFeature::AiPresets:
            return "tavo_core_ai_presets";
    }
    return {};
}

std::size_t FeatureHash::operator()(const Feature& f) const {
    if (const auto* o = f.other()) return std::hash<std::string>{}(*o);
    return std::hash<int>{}(static_cast<int>(*f.known())) ^ 0x9e3779b97f4a7c15ULL;
}

base::Result<FeatureMap> read_feature_map(const nlohmann::ordered_json& value) {
    if (!value.is_object()) {
        return base::Error(fmt::format("invalid type: {}, expected a map", value.type_name()));
    }
    FeatureMap map;
    for (const auto& [key, item] : value.items()) {
        std::optional<std::uint32_t> number;
        // nlohmann counts unsigned values as integers too, so the sign test below must first rule
        // out the unsigned ones.
        if (item.is_number_unsigned() || item.is_number_integer()) {
            const bool negative = item.is_number_integer() && !item.is_number_unsigned() &&
                                  item.get<std::int64_t>() < 0;
            // The sign is tested first so that -1 is never converted to unsigned. 4294967295
            // passes and 4294967296 is refused.
            if (negative || item.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
                return base::Error(
                    fmt::format("invalid value: integer `{}`, expected u32", item.dump()));
            }
            number = static_cast<std::uint32_t>(item.get<std::uint64_t>());
        } else if (!item.is_null()) {
            // Floating-point numbers land here even when whole, so 1.0 is refused. Null is
            // accepted and leaves the feature listed without a number.
            return base::Error(
                fmt::format("invalid type: {} `{}`, expected u32", item.type_name(), item.dump()));
        }
        // When two keys read as the same feature, the later one wins.
        map.insert_or_assign(Feature::read(key), number);
    }
    return map;
}

nlohmann::ordered_json write_feature_map(const FeatureMap& map) {
    std::vector<std::pair<std::string, std::optional<std::uint32_t>>> entries;
    entries.reserve(map.size());
    for (const auto& [feature, number] : map) entries.emplace_back(feature.written_name(), number);
    // ordered_json keeps insertion order, so sorting first is what makes the output independent of
    // the map's own iteration order.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    auto out = nlohmann::ordered_json::object();
    for (const auto& [name, number] : entries) {
        out[name] = number ? nlohmann::ordered_json(*number) : nlohmann::ordered_json(nullptr);
    }
    return out;
}

Features::Features() : sender_(base::watch::channel<FeatureMap>(FeatureMap{}).first) {}

FeatureMap Features::snapshot() const { return sender_.borrow(); }

void Features::replace(FeatureMap map) const {
    // The method is const, so send is called on a local copy; this relies on copies of a sender
    // sharing one channel.
    auto sender = sender_;
    sender.send(std::move(map));
}

base::watch::Receiver<FeatureMap> Features::subscribe() const { return sender_.subscribe(); }

}  // namespace tavo::feature_flags
