#pragma once
// The rules that turn the per-face assessments of a photo (eyes, mouth, head direction,
// focus, main-subject probability) into what the user sees on each face (a context state,
// a rating, an eye icon with its colour and a description), and what the scene logic needs
// about the photo (its context type and the two-main-subjects outcome). The scene rules
// (`apply_scene_context`) add the scene-wide scores, verdicts and ranks.
//
// Everything here is pure computation on records owned by the caller; nothing fails.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "data/face_labels.hpp"
#include "data/scene.hpp"

namespace tavo::ml::context {

using data::Color;
using data::ContextType;
using data::Description;
using data::FaceAssessmentRating;
using data::FaceContext;
using data::FocusScoreCalculation;
using data::Icon;

// Eye expression codes. Code 3 is derived by the rules; code 10 is a second "not in view"
// that no converter produces and that every rule treats exactly like 6.
namespace eye {
inline constexpr std::uint8_t kClosed = 0;
inline constexpr std::uint8_t kGlasses = 1;
inline constexpr std::uint8_t kOpen = 2;
inline constexpr std::uint8_t kMostlyOpen = 3;
inline constexpr std::uint8_t kPartiallyOpen = 4;
inline constexpr std::uint8_t kMidBlink = 5;
inline constexpr std::uint8_t kNotInView = 6;
inline constexpr std::uint8_t kBarelyOpen = 7;
inline constexpr std::uint8_t kAppearsClosedSideFace = 8;
inline constexpr std::uint8_t kAppearsOpenSideFace = 9;
inline constexpr std::uint8_t kNotInViewSecond = 10;
}  // namespace eye

// Mouth expression codes. Code 17 is a second kissing code that no converter produces.
namespace mouth {
inline constexpr std::uint8_t kKissing = 0;
inline constexpr std::uint8_t kOneKissing = 1;
inline constexpr std::uint8_t kAlmostKissing = 2;
inline constexpr std::uint8_t kObscuredKissing = 3;
inline constexpr std::uint8_t kIntentionToKiss = 4;
inline constexpr std::uint8_t kNeutralClosed = 5;
inline constexpr std::uint8_t kClosedSmile = 6;
inline constexpr std::uint8_t kOpenSmile = 7;
inline constexpr std::uint8_t kOpenWideSmile = 8;
inline constexpr std::uint8_t kNeutralOpen = 9;
inline constexpr std::uint8_t kObscuredBySomething = 10;
inline constexpr std::uint8_t kMouthAngledDown = 11;
inline constexpr std::uint8_t kOpenSmileWithTongue = 12;
inline constexpr std::uint8_t kOpenWideSmileWithTongue = 13;
inline constexpr std::uint8_t kPursedLips = 14;
inline constexpr std::uint8_t kTongueOut = 15;
inline constexpr std::uint8_t kOpenNotSmiling = 16;
inline constexpr std::uint8_t kKissingSecond = 17;
}  // namespace mouth

// Head direction states: 0 facing the camera, 1 slightly turned, 2 turned, 3 turned away.
namespace head {
inline constexpr std::uint8_t kFacing = 0;
inline constexpr std::uint8_t kSlightlyTurned = 1;
inline constexpr std::uint8_t kTurned = 2;
inline constexpr std::uint8_t kTurnedAway = 3;
}  // namespace head

// Positions in `ContextFace::eye_probabilities`.
enum class EyeClass : std::uint8_t {
    ClosedEye = 0,
    Glasses = 1,
    MidBlink = 2,
    OpenEye = 3,
    PartiallyOpenEye = 4,
    NotInView = 5,
    BarelyOpen = 6,
    AppearsClosedSideFace = 7,
    AppearsOpenSideFace = 8,
};

// One face of a photo. The inputs come from the per-asset converter; the flags and the
// five outputs are written by `apply_image_context`.
struct ContextFace {
    std::string id;  // the face identifier in text form
    base::Uuid face_id;
    float xmin = 0;
    float ymin = 0;
    float xmax = 0;
    float ymax = 0;
    float main_subject = 0;  // 0 when the face has no main-subject assessment
    float pitch = 0;         // degrees; below 0 is looking down
    float yaw = 0;           // degrees
    float focus = 0;         // 0 to 1
    float focus_class = 0;   // 0 to 10
    // Data the converter carries for its own use; no rule reads it, but it takes part in
    // telling two faces apart.
    std::array<std::uint8_t, 32> face_data{};
    std::array<float, 9> eye_probabilities{};  // in `EyeClass` order
    std::optional<std::uint8_t> eye_expression;
    std::optional<std::uint8_t> mouth_expression;
    std::optional<std::uint8_t> head_direction_state;

    bool looking_at_each_other = false;
    bool overlapping = false;
    bool close = false;
    bool level_frontal = false;
    bool level = false;
    bool level_side = false;
    bool looking_down = false;

    FaceAssessmentRating assessment_rating = FaceAssessmentRating::Neutral;
    std::optional<Color> eye_icon_color;
    FaceContext face_context = FaceContext::Default;
    std::optional<Icon> eye_icon;
    std::optional<Description> description;

    [[nodiscard]] float height() const { return ymax - ymin; }
    [[nodiscard]] float eye_probability(EyeClass c) const {
        return eye_probabilities[static_cast<std::size_t>(c)];
    }

    // Every field equal, floats as numbers (so a NaN field never equals itself).
    friend bool operator==(const ContextFace&, const ContextFace&) = default;
};

// One photo. The callers create it with every optional field absent, both lists empty,
// both context types unknown, no focus-score calculation and both ranks 0.
struct ContextImage {
    std::optional<std::string> name;  // shown in warnings
    std::vector<ContextFace> faces;
    ContextType context_type = ContextType::Unknown;
    std::optional<std::uint8_t> couple_rule;        // 1 to 7
    std::optional<std::uint8_t> couple_adjustment;  // 0 to 2

    // Written by `apply_scene_context`.
    ContextType reported_context_type = ContextType::Unknown;
    std::optional<float> focus_score;
    FocusScoreCalculation focus_score_calculation = FocusScoreCalculation::None;
    std::vector<base::Uuid> focus_face_ids;
    std::vector<std::string> focus_face_names;
    std::optional<float> image_assessment_score_grey;
    std::optional<float> image_assessment_score_red;
    std::optional<float> grey_threshold;
    std::optional<float> red_threshold;
    // 0 kept; 1 a second-stage (grey) outlier, a group shot with a red score below -50, or
    // the best of a group where every photo was a red outlier; 2 a red outlier.
    std::optional<std::uint8_t> verdict;
    // 0 alone in its context group, 1 one of two, 2 one of three or more, 3 not assessed.
    std::optional<std::uint8_t> group_size_class;
    std::uint32_t rank = 0;
    std::uint32_t base_rank = 0;
};

// The four outputs of a face for its context state and eye expression.
struct FaceOutcome {
    FaceAssessmentRating assessment_rating;
    Color eye_icon_color;
    Icon eye_icon;
    Description description;
    friend bool operator==(const FaceOutcome&, const FaceOutcome&) = default;
};

// A fixed table over the 15 context states and the eye codes 0 to 10. Codes above 10 are
// outside the rules' range and are read as "not in view".
FaceOutcome face_context_outcome(FaceContext context, std::uint8_t eye_expression);

// Applies the one-photo rules: derives mostly-open eyes, focus classes and head direction
// states, the photo's context type and two-main-subjects outcome, then every face's flags,
// context state and outputs. Not idempotent: it rewrites `eye_expression` and may lower a
// `main_subject`.
void apply_image_context(ContextImage& image);

// The "None" / "Some(\"name\")" form in which warnings show a photo's name.
std::string debug_name(const std::optional<std::string>& name);

}  // namespace tavo::ml::context
