#pragma once
// The shoot-type classifier: scores the semantic embeddings of a project's sampled photos
// against the taxonomy's prompt embeddings and picks a label (or "unknown").
//
// Use: load the taxonomy, `resolve` the feature flag's configuration, then
// `classify_shoot_type`. `validate_config` can be called first to refuse a bad
// configuration before any embedding is collected.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "feature-flags/configs.hpp"
#include "ml/shoot_type/taxonomy.hpp"

namespace tavo::ml::shoot_type {

inline constexpr std::string_view kUnknownLabel = "unknown";

// The feature flag's configuration with the sample size resolved.
struct ClassifierConfig {
    std::uint64_t sample_size = 30;
    std::optional<ThresholdMap> per_label_thresholds;
    std::optional<ThresholdMap> group_thresholds;

    static ClassifierConfig resolve(const feature_flags::ShootTypeDetectionConfig& config);
};

// The thresholds a valid configuration competes with: per label for a flat taxonomy, per
// group for a group-first one. Only `validate_config` makes one.
class ValidatedConfig {
  public:
    [[nodiscard]] bool group_first() const { return group_first_; }
    [[nodiscard]] const ThresholdMap& thresholds() const { return thresholds_; }

  private:
    friend base::Result<ValidatedConfig> validate_config(const ShootTypeTaxonomy&,
                                                         const ClassifierConfig&);
    ValidatedConfig(bool group_first, ThresholdMap thresholds)
        : group_first_(group_first), thresholds_(std::move(thresholds)) {}
    bool group_first_;
    ThresholdMap thresholds_;
};

// Checks the configuration against the taxonomy and chooses the thresholds (the
// configuration's map, else the sidecar's). A group-first taxonomy ignores per-label
// thresholds, with a warning.
base::Result<ValidatedConfig> validate_config(const ShootTypeTaxonomy& taxonomy,
                                              const ClassifierConfig& config);

struct LabelPick {
    std::string label;  // a taxonomy label, or "unknown"
    float confidence = 0;
    friend bool operator==(const LabelPick&, const LabelPick&) = default;
};

// Picks a label from the mean score row (labels, then groups, in taxonomy order).
LabelPick pick_label(const ShootTypeTaxonomy& taxonomy, const ValidatedConfig& config,
                     std::span<const float> mean_row);

struct SampleEmbedding {
    base::Uuid asset_id;
    std::vector<float> embedding;
};

struct ShootTypeClassification {
    std::string label;
    float confidence = 0;
    std::vector<float> label_scores;  // the mean score of each label, in taxonomy order
    std::size_t photos_scored = 0;
};

// The dot products of one embedding with every prompt row. Fails on an embedding of the
// wrong length or with a non-finite value.
base::Result<std::vector<float>> score_embedding(const ShootTypeTaxonomy& taxonomy,
                                                 std::span<const float> embedding);

// Scores every sampled photo (a photo that cannot be scored is skipped with a warning),
// validates the configuration and picks a label from the mean scores. No photo scored:
// "unknown" with confidence 0.
base::Result<ShootTypeClassification> classify_shoot_type(const ShootTypeTaxonomy& taxonomy,
                                                          const ClassifierConfig& config,
                                                          std::span<const SampleEmbedding> samples);

}  // namespace tavo::ml::shoot_type
