#pragma once
// Features switched on by the front-end at run time, each with an optional number, kept
// in one engine-wide map that is replaced whole.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/concurrency/watch.hpp"
#include "base/error.hpp"

namespace tavo::feature_flags {

enum class KnownFeature { AiPresetCorrections, Distill, AiPresets };

// A known feature, or any other name, kept as its text.
class Feature {
  public:
    explicit Feature(KnownFeature known) : v_(known) {}
    // The name as a request gives it: "ai_preset_corrections", "distill",
    // "velnora_ai_presets" (compared exactly), anything else as itself.
    static Feature read(std::string_view name);
    // The name replies use: the AI presets are written "tavo_core_ai_presets".
    [[nodiscard]] std::string written_name() const;

    [[nodiscard]] const KnownFeature* known() const { return std::get_if<KnownFeature>(&v_); }
    [[nodiscard]] const std::string* other() const { return std::get_if<std::string>(&v_); }
    friend bool operator==(const Feature&, const Feature&) = default;

  private:
    explicit Feature(std::string other) : v_(std::move(other)) {}
    std::variant<KnownFeature, std::string> v_;
};

struct FeatureHash {
    std::size_t operator()(const Feature& f) const;
};

using FeatureMap = std::unordered_map<Feature, std::optional<std::uint32_t>, FeatureHash>;

// Reads the "features" map of a features request: a JSON object whose values are null or
// unsigned 32-bit integers. Any other value rejects the whole map; a later member naming
// the same feature replaces the earlier one.
base::Result<FeatureMap> read_feature_map(const nlohmann::ordered_json& value);
// The map as a JSON object keyed by the written names, keys in byte order.
nlohmann::ordered_json write_feature_map(const FeatureMap& map);

// The engine-wide map: cheap to copy, every copy shares the one map.
class Features {
  public:
    Features();
    [[nodiscard]] FeatureMap snapshot() const;
    // Replaces the map in one step; readers see the old or the new map, never a mixture,
    // and waiting tasks wake.
    void replace(FeatureMap map) const;
    [[nodiscard]] base::watch::Receiver<FeatureMap> subscribe() const;

  private:
    base::watch::Sender<FeatureMap> sender_;
};

}  // namespace tavo::feature_flags
