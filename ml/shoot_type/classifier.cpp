/*
 * Decides the shoot type of a project from the embeddings of its sampled photos.
 * classify_shoot_type scores the photos against the taxonomy's prompt rows, averages the scores
 * per row and lets pick_label choose from the means. Label rows come first in that mean row, group
 * rows after them. A taxonomy with groups and group thresholds is decided in two rounds, first the
 * group and then a label inside it; otherwise the labels compete directly. pick_label takes a
 * ValidatedConfig, so validate_config has to run first.
 */
#include "ml/shoot_type/classifier.hpp"

#include <cmath>

#include "base/log.hpp"
#include "feature-flags/settings.hpp"

namespace tavo::ml::shoot_type {
namespace {

using base::Error;
using base::Result;

constexpr const char* kTarget = "tavo_ai_ml::inference::common::shoot_type::classifier";

// The outcome of one round. It need not have reached its threshold; the callers compare score and
// threshold themselves.
struct Winner {
    std::size_t index;  // position among the candidates
    float score;
    float threshold;
};

// The candidate with the largest margin over its threshold (the first on equal margins);
// only finite scores with a threshold compete.
template <typename NameOf, typename RowOf>
std::optional<Winner> largest_margin(std::size_t count, const ThresholdMap& thresholds,
                                     std::span<const float> mean_row, NameOf name_of,
                                     RowOf row_of) {
    std::optional<Winner> best;
    std::optional<float> best_margin;
    for (std::size_t i = 0; i < count; ++i) {
        const auto threshold = thresholds.find(std::string(name_of(i)));
        if (threshold == thresholds.end()) continue;
        const std::size_t row = row_of(i);
        if (row >= mean_row.size()) continue;
        const float score = mean_row[row];
        // A NaN taken as the first margin would stay the best, because no later comparison with it
        // is true.
        if (!std::isfinite(score)) continue;
        const float margin = score - threshold->second;
        if (!best_margin || margin > *best_margin) {
            best = Winner{i, score, threshold->second};
            best_margin = margin;
        }
    }
    return best;
}

// Replaces the label by its alias where there is one. The lookup is done once, so an alias of an
// alias is not followed.
LabelPick reported(const ShootTypeTaxonomy& taxonomy, const std::string& label, float confidence) {
    if (taxonomy.aliases) {
        const auto alias = taxonomy.aliases->find(label);
        if (alias != taxonomy.aliases->end()) return LabelPick{alias->second, confidence};
    }
    return LabelPick{label, confidence};
}

LabelPick unknown(float confidence) { return LabelPick{std::string(kUnknownLabel), confidence}; }

// Label i is scored by row i. Without any competitor the confidence is 0; a winner below its
// threshold gives unknown but keeps its score as confidence. A score equal to the threshold
// passes.
LabelPick pick_flat(const ShootTypeTaxonomy& t, const ThresholdMap& thresholds,
                    std::span<const float> mean_row) {
    const auto winner = largest_margin(
        t.labels.size(), thresholds, mean_row,
        [&](std::size_t i) -> const std::string& { return t.labels[i]; },
        [](std::size_t i) { return i; });
    if (!winner) return unknown(0.0f);
    if (winner->score < winner->threshold) return unknown(winner->score);
    return reported(t, t.labels[winner->index], winner->score);
}

// The first round compares groups, whose rows start at num_labels. The second looks for the best
// label of the winning group. The caller must make sure that groups is set, as it is dereferenced
// at once.
LabelPick pick_group_first(const ShootTypeTaxonomy& t, const ThresholdMap& thresholds,
                           std::span<const float> mean_row) {
    const auto& groups = *t.groups;
    // The rejector never competes: leaving out its threshold leaves it out of round one.
    ThresholdMap competing = thresholds;
    if (t.unknown_group) competing.erase(*t.unknown_group);
    const auto winner = largest_margin(
        groups.size(), competing, mean_row,
        [&](std::size_t i) -> const std::string& { return groups[i]; },
        [&](std::size_t i) { return t.num_labels + i; });
    if (!winner) return unknown(0.0f);
    if (winner->score < winner->threshold) return unknown(winner->score);

    // The rejector is compared by plain score, not by margin. A winner at 0.31 against a rejector
    // at 0.33 gives unknown with confidence 0.31; on equal scores the winner stands.
    if (t.unknown_group) {
        for (std::size_t j = 0; j < groups.size(); ++j) {
            if (groups[j] != *t.unknown_group) continue;
            const std::size_t row = t.num_labels + j;
            if (row < mean_row.size() && winner->score < mean_row[row])
                return unknown(winner->score);
        }
    }

    const std::string& group = groups[winner->index];
    std::optional<std::size_t> best;
    // Inside the group the highest mean wins without a threshold of its own, and the earlier label
    // wins a tie.
    for (std::size_t i = 0; i < t.labels.size() && i < mean_row.size(); ++i) {
        if (t.group_of(t.labels[i]) != group || !std::isfinite(mean_row[i])) continue;
        if (!best || mean_row[i] > mean_row[*best]) best = i;
    }
    if (!best) return unknown(winner->score);
    // The confidence is the group's score, not that of the label being reported.
    return reported(t, t.labels[*best], winner->score);
}

}  // namespace

// Only the sample size gets a default here. Absent threshold maps stay absent, so that
// validate_config can fall back to those of the taxonomy.
ClassifierConfig ClassifierConfig::resolve(const feature_flags::ShootTypeDetectionConfig& config) {
    return ClassifierConfig{config.sample_size.value_or(feature_flags::kDefaultShootTypeSampleSize),
                            config.per_label_thresholds, config.group_thresholds};
}

// Chooses the threshold map and the mode that pick_label will use. A map from the config replaces
// the taxonomy's map as a whole; entries are not merged.
Result<ValidatedConfig> validate_config(const ShootTypeTaxonomy& taxonomy,
                                        const ClassifierConfig& config) {
    if (config.sample_size == 0)
        return Error(
            "sample_size is 0; this would sample no images and label every project \"unknown\"");
    // Group-first needs both parts from the taxonomy. Group thresholds in the config alone do not
    // switch the mode.
    if (!taxonomy.groups || !taxonomy.group_thresholds) {
        const auto& chosen = config.per_label_thresholds ? config.per_label_thresholds
                                                         : taxonomy.per_label_thresholds;
        if (!chosen)
            return Error(
                "no per_label_thresholds available: neither the config nor the prompt sidecar "
                "supplies a threshold map, so every project would be \"unknown\". Calibrate "
                "thresholds in the shoot-type pipeline before classifying.");
        TAVO_TRY_VOID(validate_threshold_map(taxonomy.labels, *chosen, "per_label_thresholds"));
        return ValidatedConfig(false, *chosen);
    }
    if (config.per_label_thresholds)
        TAVO_WARN(kTarget,
                  "shoot-type per_label_thresholds are ignored: this artifact is group-first and "
                  "calibrates through group_thresholds");
    const ThresholdMap& chosen =
        config.group_thresholds ? *config.group_thresholds : *taxonomy.group_thresholds;
    TAVO_TRY_VOID(validate_threshold_map(*taxonomy.groups, chosen, "group_thresholds"));
    // An entry for the rejector would have no effect in round one, so it is reported as an error
    // rather than silently dropped.
    if (taxonomy.unknown_group && chosen.contains(*taxonomy.unknown_group))
        return Error::format(
            "group_thresholds gates the rejector group {}, which never competes in round one; "
            "remove the entry",
            *taxonomy.unknown_group);
    return ValidatedConfig(true, chosen);
}

LabelPick pick_label(const ShootTypeTaxonomy& taxonomy, const ValidatedConfig& config,
                     std::span<const float> mean_row) {
    if (config.group_first() && taxonomy.groups)
        return pick_group_first(taxonomy, config.thresholds(), mean_row);
    return pick_flat(taxonomy, config.thresholds(), mean_row);
}

// Returns one dot product per prompt row. Nothing is normalised here, so the scale of the scores
// follows the lengths of the vectors.
Result<std::vector<float>> score_embedding(const ShootTypeTaxonomy& taxonomy,
                                           std::span<const float> embedding) {
    if (embedding.size() != taxonomy.embedding_dim)
        return Error::format("Image embedding has dim {} but taxonomy expects dim {}",
                             embedding.size(), taxonomy.embedding_dim);
    // One NaN in the embedding would spread into the sum of every row, so the whole embedding is
    // refused.
    for (std::size_t i = 0; i < embedding.size(); ++i) {
        if (!std::isfinite(embedding[i]))
            return Error::format(
                "Image embedding has a non-finite value ({}) at index {}; refusing to score a "
                "degenerate embedding",
                float_text(embedding[i]), i);
    }
    const std::size_t dim = embedding.size();
    // A zero dimension yields no rows and avoids dividing by zero.
    const std::size_t rows = dim == 0 ? 0 : taxonomy.matrix.size() / dim;
    std::vector<float> scores(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        const float* prompt = taxonomy.matrix.data() + r * dim;
        float sum = 0.0f;
        for (std::size_t c = 0; c < dim; ++c) sum += embedding[c] * prompt[c];
        scores[r] = sum;
    }
    return scores;
}

// Scores all samples it is given; sample_size is checked but does not limit them here.
Result<ShootTypeClassification> classify_shoot_type(const ShootTypeTaxonomy& taxonomy,
                                                    const ClassifierConfig& config,
                                                    std::span<const SampleEmbedding> samples) {
    std::vector<std::vector<float>> rows;
    rows.reserve(samples.size());
    for (const auto& sample : samples) {
        auto scores = score_embedding(taxonomy, sample.embedding);
        if (!scores.ok()) {
            TAVO_WARN(kTarget, "Shoot-type scoring failed for sample image {}: {}",
                      sample.asset_id.to_hyphenated(), scores.error().chain());
            // A failed sample is left out of the average as well, so it does not pull the means
            // toward zero.
            continue;
        }
        rows.push_back(std::move(scores).value());
    }

    // Stands before the check for empty rows, so a bad configuration is reported even when no
    // sample could be scored.
    TAVO_TRY(const ValidatedConfig validated, validate_config(taxonomy, config));

    ShootTypeClassification result;
    if (rows.empty()) {
        result.label = std::string(kUnknownLabel);
        result.label_scores.assign(taxonomy.num_labels, 0.0f);
        return result;
    }
    // Summing in double and narrowing once at the end keeps rounding errors from building up over
    // many photos.
    std::vector<double> sums(taxonomy.num_rows, 0.0);
    for (const auto& row : rows) {
        // Guards the indexing into sums, which has num_rows entries while a score row's length
        // comes from the matrix size.
        if (row.size() != taxonomy.num_rows)
            return Error::format("Per-image score row has {} entries, expected {}", row.size(),
                                 taxonomy.num_rows);
        for (std::size_t i = 0; i < row.size(); ++i) sums[i] += static_cast<double>(row[i]);
    }
    std::vector<float> mean(taxonomy.num_rows);
    for (std::size_t i = 0; i < mean.size(); ++i)
        mean[i] = static_cast<float>(sums[i] / static_cast<double>(rows.size()));

    LabelPick pick = pick_label(taxonomy, validated, mean);
    result.label = std::move(pick.label);
    result.confidence = pick.confidence;
    // Copies the label means and leaves the group rows out; num_labels must not exceed num_rows.
    result.label_scores.assign(mean.begin(),
                               mean.begin() + static_cast<std::ptrdiff_t>(taxonomy.num_labels));
    // Counts the photos that went into the means: five samples with one failure give 4.
    result.photos_scored = rows.size();
    return result;
}

}  // namespace tavo::ml::shoot_type
