/*
 * Maps the three scene enums to and from their stored codes and their texts, and writes a Scene as
 * a JSON:API resource. Each enum has one table that its `to_text` and `from_code` both consult, so
 * the two directions can't drift apart. `serialize` takes its enum texts from the same tables
 * through `to_text`.
 */
#include "data/scene.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "data/enum_table.hpp"
#include "data/json_text.hpp"
#include "data/jsonapi_resource.hpp"

namespace tavo::data {
namespace {

using detail::EnumEntry;
using nlohmann::json;

// A new enumerator needs an entry here and a larger array size. Too many entries fail to compile,
// but a size raised without an entry compiles and leaves a default one at the end.
constexpr std::array<EnumEntry<DistillFilter>, 3> kDistillFilters{{
    {DistillFilter::Undesirable, "undesirable"},
    {DistillFilter::Unlikely, "unlikely"},
    {DistillFilter::Potential, "potential"},
}};

constexpr std::array<EnumEntry<FocusScoreCalculation>, 5> kFocusScoreCalculations{{
    {FocusScoreCalculation::None, "none"},
    {FocusScoreCalculation::MaximumDefault, "maximumDefault"},
    {FocusScoreCalculation::MinimumCluster, "minimumCluster"},
    {FocusScoreCalculation::MinimumPosedGroupShot, "minimumPosedGroupShot"},
    {FocusScoreCalculation::MinimumCandidGroupShot, "minimumCandidGroupShot"},
}};

// The texts are not derived from the enumerator names: CandidGroupShotCandidate is written with a
// hyphen.
constexpr std::array<EnumEntry<ContextType>, 4> kContextTypes{{
    {ContextType::Unknown, "unknown"},
    {ContextType::PosedGroupShot, "posedGroupShot"},
    {ContextType::CandidGroupShotCandidate, "candidGroupShot-candidate"},
    {ContextType::CandidGroupShot, "candidGroupShot"},
}};

}  // namespace

std::string_view to_text(DistillFilter v) { return detail::text_of(kDistillFilters, v); }
std::string_view to_text(FocusScoreCalculation v) {
    return detail::text_of(kFocusScoreCalculations, v);
}
std::string_view to_text(ContextType v) { return detail::text_of(kContextTypes, v); }

base::Result<DistillFilter> distill_filter_from_text(std::string_view text) {
    if (auto v = detail::value_of_text(kDistillFilters, text)) return *v;
    return base::Error::format("unsupported DistillFilter constructor '{}'", text);
}

// A code without an entry is an error, not a fallback to a default: 2 gives Potential, while 3
// gives "Unknown numeric DistillFilter value 3".
template <>
base::Result<DistillFilter> from_code<DistillFilter>(std::int64_t code) {
    if (auto v = detail::value_of_code(kDistillFilters, code)) return *v;
    return base::Error::format("Unknown numeric DistillFilter value {}", code);
}

template <>
base::Result<FocusScoreCalculation> from_code<FocusScoreCalculation>(std::int64_t code) {
    if (auto v = detail::value_of_code(kFocusScoreCalculations, code)) return *v;
    return base::Error::format("'{}' is an unsupported variant of FocusScoreCalculation", code);
}

template <>
base::Result<ContextType> from_code<ContextType>(std::int64_t code) {
    if (auto v = detail::value_of_code(kContextTypes, code)) return *v;
    return base::Error::format("'{}' is an unsupported variant of ContextType", code);
}

Resource Scene::serialize() const {
    Resource res;
    res.type = "scene";
    res.id = "";
    // An alias into res, so the writes below land in the returned resource.
    json& attrs = res.attributes;
    attrs["scene_id"] = scene_id;
    attrs["distill_result"] = to_text(distill_result);
    // The optionals are tested for presence, not value: a rank of 0 is still written, and an
    // absent one leaves its key out instead of writing null.
    if (distill_rank) attrs["distill_rank"] = *distill_rank;
    attrs["focus_score_calculation"] = to_text(focus_score_calculation);
    if (focus_score) attrs["focus_score"] = widened(*focus_score);
    attrs["context_type"] = to_text(context_type);
    if (image_assessment_score_red) {
        attrs["image_assessment_score_red"] = widened(*image_assessment_score_red);
    }
    if (image_assessment_score_grey) {
        attrs["image_assessment_score_grey"] = widened(*image_assessment_score_grey);
    }
    if (relative_sharpness_score) {
        attrs["relative_sharpness_score"] = widened(*relative_sharpness_score);
    }
    if (scene_ranking_score) attrs["scene_ranking_score"] = widened(*scene_ranking_score);
    if (orientation) attrs["orientation"] = *orientation;
    res.set_relationship("asset", "asset", asset_id.to_simple());
    return res;
}

}  // namespace tavo::data
