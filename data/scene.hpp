#pragma once
// The scene pass's result for one photo: its scene and its standing within it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/enum_codes.hpp"

namespace tavo::data {

struct Resource;

enum class DistillFilter : std::int32_t { Undesirable = 0, Unlikely = 1, Potential = 2 };

enum class FocusScoreCalculation : std::int32_t {
    None = 0,
    MaximumDefault = 1,
    MinimumCluster = 2,
    MinimumPosedGroupShot = 3,
    MinimumCandidGroupShot = 4,
};

enum class ContextType : std::int32_t {
    Unknown = 0,
    PosedGroupShot = 1,
    CandidGroupShotCandidate = 2,
    CandidGroupShot = 3,
};

std::string_view to_text(DistillFilter v);          // "undesirable", "unlikely", "potential"
std::string_view to_text(FocusScoreCalculation v);  // "none", "maximumDefault", ...
std::string_view to_text(ContextType v);            // "unknown", "posedGroupShot", ...

// The filter of a text form: "unsupported DistillFilter constructor '{}'" for any other text.
base::Result<DistillFilter> distill_filter_from_text(std::string_view text);

// "Unknown numeric DistillFilter value {}"
template <>
base::Result<DistillFilter> from_code<DistillFilter>(std::int64_t code);
// "'{}' is an unsupported variant of FocusScoreCalculation"
template <>
base::Result<FocusScoreCalculation> from_code<FocusScoreCalculation>(std::int64_t code);
// "'{}' is an unsupported variant of ContextType"
template <>
base::Result<ContextType> from_code<ContextType>(std::int64_t code);

// One row of `scenes`, keyed by the photo.
struct Scene {
    base::Uuid asset_id;
    std::int32_t scene_id = 0;
    DistillFilter distill_result = DistillFilter::Undesirable;
    std::optional<std::int32_t> distill_rank;
    FocusScoreCalculation focus_score_calculation = FocusScoreCalculation::None;
    std::optional<float> focus_score;
    ContextType context_type = ContextType::Unknown;
    std::optional<float> image_assessment_score_red;
    std::optional<float> image_assessment_score_grey;
    std::optional<float> relative_sharpness_score;
    std::optional<float> scene_ranking_score;
    std::optional<std::string> orientation;

    // The served JSON:API resource of type "scene": an empty id, identified by its `asset`
    // relationship.
    [[nodiscard]] Resource serialize() const;

    friend bool operator==(const Scene&, const Scene&) = default;
};

}  // namespace tavo::data
