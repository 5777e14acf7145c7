/*
 * Flattens one face and its assessments into the record that the context code reads. The box, ids,
 * pose and focus are carried over or rescaled, while the eye and mouth class probabilities are
 * each reduced to a single expression code. Both reductions share one selection routine that
 * compares floats by an integer key, so the result is determined even for NaN. Nothing is kept
 * between calls: the output depends on the arguments alone.
 */
#include "engine/scan/asset/context_face.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>

namespace tavo::engine::scan::asset {
namespace {

namespace eye = ml::context::eye;
namespace mouth = ml::context::mouth;

// A key whose signed order is the total order of float32 values: -NaN, -inf, ..., -0, +0,
// ..., +inf, +NaN.
std::int32_t total_order_key(float v) {
    auto bits = std::bit_cast<std::int32_t>(v);
    // Flipping all bits but the sign reverses the order of the negatives, whose raw bits grow with
    // magnitude. For example -1 becomes 0xC07FFFFF and -2 becomes 0xBFFFFFFF, which is lower as a
    // signed integer; -0 becomes -1, just below the 0 of +0.
    if (bits < 0) bits ^= 0x7fffffff;
    return bits;
}

// The code of the class of highest probability in the total order of float32 values; on
// equal values the later class of the list wins, so the list order settles ties.
template <std::size_t N>
std::uint8_t code_of_highest(const std::array<std::pair<float, std::uint8_t>, N>& classes) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < N; ++i) {
        // A positive NaN beats every number here, where a plain float comparison would be false.
        // When all values are equal, the last class is chosen.
        if (total_order_key(classes[i].first) >= total_order_key(classes[best].first)) best = i;
    }
    return classes[best].second;
}

}  // namespace

std::uint8_t eye_expression_of(const data::EyeAssessment& e) {
    // This order decides ties and differs from that of eye_probabilities below: open and partially
    // open both at 0.4 give partially open, because it is last.
    const std::array<std::pair<float, std::uint8_t>, 9> classes = {{
        {e.closed_eye, eye::kClosed},
        {e.glasses, eye::kGlasses},
        {e.mid_blink, eye::kMidBlink},
        {e.open_eye, eye::kOpen},
        {e.not_in_view, eye::kNotInView},
        {e.barely_open, eye::kBarelyOpen},
        {e.appears_closed_side_face, eye::kAppearsClosedSideFace},
        {e.appears_open_side_face, eye::kAppearsOpenSideFace},
        {e.partially_open_eye, eye::kPartiallyOpen},
    }};
    return code_of_highest(classes);
}

std::uint8_t mouth_expression_of(const data::MouthAssessment& m) {
    // Reordering entries changes tied results: neutral closed and neutral open both at 0.5 give
    // neutral open, the later one.
    const std::array<std::pair<float, std::uint8_t>, 17> classes = {{
        {m.closed_smile, mouth::kClosedSmile},
        {m.mouth_angled_down, mouth::kMouthAngledDown},
        {m.neutral_closed, mouth::kNeutralClosed},
        {m.open_smile, mouth::kOpenSmile},
        {m.open_wide_smile, mouth::kOpenWideSmile},
        {m.open_smile_with_tongue, mouth::kOpenSmileWithTongue},
        {m.open_wide_smile_with_tongue, mouth::kOpenWideSmileWithTongue},
        {m.neutral_open, mouth::kNeutralOpen},
        {m.open_not_smiling, mouth::kOpenNotSmiling},
        {m.pursed_lips, mouth::kPursedLips},
        {m.tongue_out, mouth::kTongueOut},
        {m.obscured_by_something, mouth::kObscuredBySomething},
        {m.one_kissing, mouth::kOneKissing},
        {m.almost_kissing, mouth::kAlmostKissing},
        {m.obscured_kissing, mouth::kObscuredKissing},
        {m.intention_to_kiss, mouth::kIntentionToKiss},
        {m.kissing, mouth::kKissing},
    }};
    return code_of_highest(classes);
}

ml::context::ContextFace build_context_face(const data::Face& face,
                                            const query::faces::FaceAssessmentSet& assessments) {
    ml::context::ContextFace out;
    out.id = face.id.to_simple();
    out.face_id = face.id;
    out.xmin = face.xmin;
    out.ymin = face.ymin;
    out.xmax = face.xmax;
    out.ymax = face.ymax;
    out.main_subject = assessments.main_subject ? assessments.main_subject->main : 0.0f;
    // Without a head direction, pitch and yaw keep the record's defaults.
    if (assessments.head_direction) {
        out.pitch = assessments.head_direction->pitch;
        out.yaw = assessments.head_direction->yaw;
    }
    // A stored score wins even when it is 0; the score from the classes stands in only when none
    // is stored. Dividing by 100 turns 80 into 0.8.
    const float score = assessments.focus.score.value_or(assessments.focus.score_from_classes());
    out.focus = score / 100.0f;
    out.focus_class = 0.0f;
    const auto& asset_bytes = face.asset_id.bytes();
    std::copy(asset_bytes.begin(), asset_bytes.end(), out.face_data.begin());
    // The asset id fills bytes 0 to 15 and the body id bytes 16 to 31. Without a body, the second
    // half keeps its initial content.
    if (face.body_id) {
        const auto& body_bytes = face.body_id->bytes();
        std::copy(body_bytes.begin(), body_bytes.end(), out.face_data.begin() + 16);
    }
    const auto& e = assessments.eye;
    // Filled by position, so a reader must use this same order; partially open is fifth here.
    out.eye_probabilities = {e.closed_eye,
                             e.glasses,
                             e.mid_blink,
                             e.open_eye,
                             e.partially_open_eye,
                             e.not_in_view,
                             e.barely_open,
                             e.appears_closed_side_face,
                             e.appears_open_side_face};
    out.eye_expression = eye_expression_of(e);
    out.mouth_expression = mouth_expression_of(assessments.mouth);
    return out;
}

}  // namespace tavo::engine::scan::asset
