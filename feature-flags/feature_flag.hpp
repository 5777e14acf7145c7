#pragma once
// One engine feature flag: one of twenty kinds in a fixed order, nine of which carry a
// configuration record, or `Unknown` for a value that names no flag. Decoding never
// fails: anything that is not a known flag becomes `Unknown`, holding the value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "feature-flags/configs.hpp"

namespace tavo::feature_flags {

enum class FeatureFlagKind : std::uint8_t {
    AppleVisionForeground = 0,
    ResumeStyleUpload = 1,
    PresetAssembly = 2,
    ShipViaPlugin = 3,
    UploadMlPreviews = 4,
    UploadBwDngs = 5,
    UploadEditInference = 6,
    UseCoreMlForEdit = 7,
    DisableCatalogDiscoveryOnStartup = 8,
    ScenesPlusPlus = 9,
    ScenePlusPlus26 = 10,
    ShootTypeDetection = 11,
    DuplicateDetection = 12,
    FaceEmbeddingV2 = 13,
    EyeModelV2 = 14,
    MouthModelV2 = 15,
    Learn2Rank = 16,
    AutoPreEdit = 17,
    ShootHighlights = 18,
    CloudProjectsAnimalDetection = 19,
    Unknown = 20,
};

inline constexpr std::size_t kNamedKindCount = 20;

// The wire name (lower camel case, used in JSON and on the command line); empty for Unknown.
std::string_view wire_name(FeatureFlagKind kind);
// The display name (upper camel case, diagnostics only).
std::string_view display_name(FeatureFlagKind kind);
// Whether the kind carries a configuration.
bool carries_config(FeatureFlagKind kind);
// Exact, case-sensitive match against the accepted names; kind 16 is also accepted as
// "Learn2Rank" and "learn2rank".
std::optional<FeatureFlagKind> kind_from_name(std::string_view name);
// The twenty-two accepted names in kind order, as an unknown-name diagnostic offers them.
const std::array<std::string_view, 22>& accepted_names();
// "unknown variant `{}`, expected one of `a`, `b`, ..." over the accepted names.
std::string unknown_name_message(std::string_view name);

// A value that names no flag, kept as its compact JSON text.
struct UnknownFlagValue {
    std::string json;
    friend bool operator==(const UnknownFlagValue&, const UnknownFlagValue&) = default;
};

class FeatureFlag {
  public:
    using Payload =
        std::variant<std::monostate, AppleVisionForegroundConfig, CoreMlBrandList,
                     ScenesPlusPlusConfig, ScenePlusPlus26Config, ShootTypeDetectionConfig,
                     DuplicateDetectionConfig, Learn2RankConfig, AutoPreEditConfig,
                     ShootHighlightsClusteringConfig, UnknownFlagValue>;

    // The kind with its default payload: nothing for plain kinds, a record with every
    // field absent (both switches on for `autoPreEdit`, an empty list for
    // `useCoreMlForEdit`). For `Unknown`, a held JSON null.
    explicit FeatureFlag(FeatureFlagKind kind);
    explicit FeatureFlag(AppleVisionForegroundConfig c);
    explicit FeatureFlag(CoreMlBrandList c);
    explicit FeatureFlag(ScenesPlusPlusConfig c);
    explicit FeatureFlag(ScenePlusPlus26Config c);
    explicit FeatureFlag(ShootTypeDetectionConfig c);
    explicit FeatureFlag(DuplicateDetectionConfig c);
    explicit FeatureFlag(Learn2RankConfig c);
    explicit FeatureFlag(AutoPreEditConfig c);
    explicit FeatureFlag(ShootHighlightsClusteringConfig c);
    static FeatureFlag unknown(std::string json_text);

    // Decodes one command-line value; never fails. Text that is not one JSON document is
    // taken whole as a JSON string; a string names a flag as the list-element rule says.
    static FeatureFlag parse(std::string_view text);

    FeatureFlagKind kind() const { return kind_; }
    bool is_unknown() const { return kind_ == FeatureFlagKind::Unknown; }
    const Payload& payload() const { return payload_; }
    template <typename R>
    const R* config() const {
        return std::get_if<R>(&payload_);
    }
    // The held JSON text of an Unknown flag, else empty.
    std::string_view unknown_json() const;

    // Compact JSON text of `to_json` (keys in ascending byte order).
    std::string to_json_text() const;
    // Kind and configuration in log form, e.g. "Learn2Rank(Learn2RankConfig { ... })".
    std::string log_form() const;

    friend bool operator==(const FeatureFlag&, const FeatureFlag&) = default;

  private:
    FeatureFlag(FeatureFlagKind kind, Payload payload)
        : kind_(kind), payload_(std::move(payload)) {}

    FeatureFlagKind kind_;
    Payload payload_;
};

// Hashes kind and configuration; -0 hashes as +0 so that equal values hash alike.
struct FeatureFlagHash {
    std::size_t operator()(const FeatureFlag& flag) const;
};

}  // namespace tavo::feature_flags
