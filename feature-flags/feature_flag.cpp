/*
 * Builds flag values, names them, and prints and hashes them. A flag is a kind plus a variant
 * payload, and the constructors keep the two in step: each typed constructor delegates to the
 * private one with the matching kind, while the kind constructor picks the default payload in a
 * switch. Name lookups go through one table indexed by the numeric kind. Log form and hash both
 * visit the payload, so a new payload type has to fit their branches as well as the table and the
 * switch.
 */
#include "feature-flags/feature_flag.hpp"

#include <cmath>
#include <functional>

#include <fmt/format.h>

namespace tavo::feature_flags {
namespace {

struct KindNames {
    std::string_view wire;
    std::string_view display;
    bool configured;
};

// The row number is the numeric value of the kind, so rows must stay in enumerator order. The last
// row is Unknown; its wire name is empty and lookups by name stop before it. The third column has
// to agree with the kinds that get a payload in the FeatureFlag constructor's switch.
constexpr std::array<KindNames, kNamedKindCount + 1> kKinds = {{
    {"appleVisionForeground", "AppleVisionForeground", true},
    {"resumeStyleUpload", "ResumeStyleUpload", false},
    {"presetAssembly", "PresetAssembly", false},
    {"shipViaPlugin", "ShipViaPlugin", false},
    {"uploadMlPreviews", "UploadMlPreviews", false},
    {"uploadBwDngs", "UploadBwDngs", false},
    {"uploadEditInference", "UploadEditInference", false},
    {"useCoreMlForEdit", "UseCoreMlForEdit", true},
    {"disableCatalogDiscoveryOnStartup", "DisableCatalogDiscoveryOnStartup", false},
    {"scenesPlusPlus", "ScenesPlusPlus", true},
    {"scenePlusPlus26", "ScenePlusPlus26", true},
    {"shootTypeDetection", "ShootTypeDetection", true},
    {"duplicateDetection", "DuplicateDetection", true},
    {"faceEmbeddingV2", "FaceEmbeddingV2", false},
    {"eyeModelV2", "EyeModelV2", false},
    {"mouthModelV2", "MouthModelV2", false},
    {"learn2Rank", "Learn2Rank", true},
    {"autoPreEdit", "AutoPreEdit", true},
    {"shootHighlights", "ShootHighlights", true},
    {"cloudProjectsAnimalDetection", "CloudProjectsAnimalDetection", false},
    {"", "Unknown", false},
}};

// Feeds the diagnostic text and accepted_names(). Matching in kind_from_name does not read this
// list, so another spelling has to be added in both places.
constexpr std::array<std::string_view, 22> kAcceptedNames = {
    "appleVisionForeground",
    "resumeStyleUpload",
    "presetAssembly",
    "shipViaPlugin",
    "uploadMlPreviews",
    "uploadBwDngs",
    "uploadEditInference",
    "useCoreMlForEdit",
    "disableCatalogDiscoveryOnStartup",
    "scenesPlusPlus",
    "scenePlusPlus26",
    "shootTypeDetection",
    "duplicateDetection",
    "faceEmbeddingV2",
    "eyeModelV2",
    "mouthModelV2",
    "Learn2Rank",
    "learn2Rank",
    "learn2rank",
    "autoPreEdit",
    "shootHighlights",
    "cloudProjectsAnimalDetection",
};

// The result depends on the order of the calls: mixing a then b generally differs from b then a.
// Callers must therefore feed equal values in the same order.
void hash_combine(std::size_t& seed, std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::size_t hash_float(double v) {
    if (v == 0.0) v = 0.0;  // -0 and +0 are equal, so they must hash alike
    // Gives every NaN bit pattern the same hash.
    if (std::isnan(v)) return 0x7ff8;
    return std::hash<double>{}(v);
}

std::size_t hash_value(float v) { return hash_float(static_cast<double>(v)); }
std::size_t hash_value(double v) { return hash_float(v); }
std::size_t hash_value(std::uint64_t v) { return std::hash<std::uint64_t>{}(v); }
std::size_t hash_value(bool v) { return v ? 1 : 2; }
std::size_t hash_value(const ThresholdMap& m) {
    // Starting from the size makes an empty map hash to 0. Entries are mixed in iteration order,
    // so equal maps must iterate alike to hash alike.
    std::size_t seed = m.size();
    for (const auto& [k, v] : m) {
        hash_combine(seed, std::hash<std::string>{}(k));
        hash_combine(seed, hash_value(v));
    }
    return seed;
}

// The hash_value overloads for built-in types must be declared above this template, because a
// later one would not be found when it is instantiated. Field names are left out; a field counts
// by its position in for_each_field.
template <typename R>
std::size_t hash_record(const R& record) {
    std::size_t seed = 0;
    R::for_each_field(record, [&](FieldName, const auto& value) {
        // An absent field still mixes in a marker, so a value in the first field and the same
        // value in the second take different paths through the seed.
        hash_combine(seed, value ? hash_value(*value) : 0x51);
    });
    return seed;
}

}  // namespace

std::string_view wire_name(FeatureFlagKind kind) {
    // The array index is not range checked, here or in the two lookups below, so kind must be a
    // declared enumerator, 0 to 20.
    return kKinds[static_cast<std::size_t>(kind)].wire;
}
std::string_view display_name(FeatureFlagKind kind) {
    return kKinds[static_cast<std::size_t>(kind)].display;
}
bool carries_config(FeatureFlagKind kind) {
    return kKinds[static_cast<std::size_t>(kind)].configured;
}

std::optional<FeatureFlagKind> kind_from_name(std::string_view name) {
    // Stopping at kNamedKindCount keeps the Unknown row out, so an empty name gives no kind
    // instead of matching its empty wire name. A hit at row 9, "scenesPlusPlus", becomes kind 9.
    for (std::size_t i = 0; i < kNamedKindCount; ++i)
        if (kKinds[i].wire == name) return static_cast<FeatureFlagKind>(i);
    if (name == "Learn2Rank" || name == "learn2rank") return FeatureFlagKind::Learn2Rank;
    return std::nullopt;
}

const std::array<std::string_view, 22>& accepted_names() { return kAcceptedNames; }

std::string unknown_name_message(std::string_view name) {
    std::string expected;
    for (std::size_t i = 0; i < kAcceptedNames.size(); ++i) {
        // The separator goes before each name but the first, which leaves no trailing comma.
        if (i != 0) expected += ", ";
        expected += fmt::format("`{}`", kAcceptedNames[i]);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", name, expected);
}

FeatureFlag::FeatureFlag(FeatureFlagKind kind) : kind_(kind) {
    // The payload type chosen here must be the one the matching typed constructor stores;
    // otherwise a flag built from its kind could not equal one built from an empty configuration.
    switch (kind) {
        case FeatureFlagKind::AppleVisionForeground:
            payload_ = AppleVisionForegroundConfig{};
            break;
        case FeatureFlagKind::UseCoreMlForEdit:
            payload_ = CoreMlBrandList{};
            break;
        case FeatureFlagKind::ScenesPlusPlus:
            payload_ = ScenesPlusPlusConfig{};
            break;
        case FeatureFlagKind::ScenePlusPlus26:
            payload_ = ScenePlusPlus26Config{};
            break;
        case FeatureFlagKind::ShootTypeDetection:
            payload_ = ShootTypeDetectionConfig{};
            break;
        case FeatureFlagKind::DuplicateDetection:
            payload_ = DuplicateDetectionConfig{};
            break;
        case FeatureFlagKind::Learn2Rank:
            payload_ = Learn2RankConfig{};
            break;
        case FeatureFlagKind::AutoPreEdit:
            payload_ = AutoPreEditConfig{};
            break;
        case FeatureFlagKind::ShootHighlights:
            payload_ = ShootHighlightsClusteringConfig{};
            break;
        case FeatureFlagKind::Unknown:
            payload_ = UnknownFlagValue{"null"};
            break;
        default:
            // Plain kinds keep the variant's default, std::monostate.
            break;
    }
}

FeatureFlag::FeatureFlag(AppleVisionForegroundConfig c)
    : FeatureFlag(FeatureFlagKind::AppleVisionForeground, std::move(c)) {}
FeatureFlag::FeatureFlag(CoreMlBrandList c)
    : FeatureFlag(FeatureFlagKind::UseCoreMlForEdit, std::move(c)) {}
FeatureFlag::FeatureFlag(ScenesPlusPlusConfig c)
    : FeatureFlag(FeatureFlagKind::ScenesPlusPlus, std::move(c)) {}
FeatureFlag::FeatureFlag(ScenePlusPlus26Config c)
    : FeatureFlag(FeatureFlagKind::ScenePlusPlus26, std::move(c)) {}
FeatureFlag::FeatureFlag(ShootTypeDetectionConfig c)
    : FeatureFlag(FeatureFlagKind::ShootTypeDetection, std::move(c)) {}
FeatureFlag::FeatureFlag(DuplicateDetectionConfig c)
    : FeatureFlag(FeatureFlagKind::DuplicateDetection, std::move(c)) {}
FeatureFlag::FeatureFlag(Learn2RankConfig c)
    : FeatureFlag(FeatureFlagKind::Learn2Rank, std::move(c)) {}
FeatureFlag::FeatureFlag(AutoPreEditConfig c)
    : FeatureFlag(FeatureFlagKind::AutoPreEdit, std::move(c)) {}
FeatureFlag::FeatureFlag(ShootHighlightsClusteringConfig c)
    : FeatureFlag(FeatureFlagKind::ShootHighlights, std::move(c)) {}

// The text is stored without being checked; to_json copes with text that does not parse.
FeatureFlag FeatureFlag::unknown(std::string json_text) {
    return FeatureFlag(FeatureFlagKind::Unknown, UnknownFlagValue{std::move(json_text)});
}

// The view points into this flag's own string, so it must not outlive the flag or an assignment to
// it.
std::string_view FeatureFlag::unknown_json() const {
    if (const auto* u = std::get_if<UnknownFlagValue>(&payload_)) return u->json;
    return {};
}

std::string FeatureFlag::log_form() const {
    return std::visit(
        [&](const auto& p) -> std::string {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, std::monostate>) {
                return std::string(display_name(kind_));
            } else if constexpr (std::is_same_v<P, UnknownFlagValue>) {
                return "Unknown(" + p.json + ")";
            } else {
                // The namespace is spelled out because the member function log_form would
                // otherwise hide the free functions that format the configurations.
                return fmt::format("{}({})", display_name(kind_), feature_flags::log_form(p));
            }
        },
        payload_);
}

// Has to follow operator==, which compares kind and payload: whatever makes two flags equal must
// lead to the same sequence of mixes. FlagSet relies on this to find duplicates.
std::size_t FeatureFlagHash::operator()(const FeatureFlag& flag) const {
    std::size_t seed = static_cast<std::size_t>(flag.kind());
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            // Nothing to add for a plain kind, so its hash is the kind number itself, 3 for
            // ShipViaPlugin.
            if constexpr (std::is_same_v<P, std::monostate>) {
            } else if constexpr (std::is_same_v<P, UnknownFlagValue>) {
                hash_combine(seed, std::hash<std::string>{}(p.json));
            } else if constexpr (std::is_same_v<P, AutoPreEditConfig>) {
                // The factor 3 keeps the two switches apart: with finalPass first, on/on gives 4,
                // on/off 5, off/on 7 and off/off 8.
                hash_combine(seed, hash_value(p.final_pass) * 3 + hash_value(p.streaming));
            } else if constexpr (std::is_same_v<P, CoreMlBrandList>) {
                for (const auto& s : p.fragments) hash_combine(seed, std::hash<std::string>{}(s));
            } else {
                hash_combine(seed, hash_record(p));
            }
        },
        flag.payload());
    return seed;
}

}  // namespace tavo::feature_flags
