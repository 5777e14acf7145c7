// The per-asset converter from a stored face and its assessments to the rules' face.

#include <gtest/gtest.h>

#include <limits>

#include "engine/scan/asset/context_face.hpp"

namespace tavo::engine::scan::asset {
namespace {

namespace eye = ml::context::eye;
namespace mouth = ml::context::mouth;

// Leaves body_id unset. MissingAssessments relies on that, and a test that needs a body sets one
// itself.
data::Face stored_face() {
    data::Face f;
    f.id = base::Uuid::new_v4();
    f.asset_id = base::Uuid::new_v4();
    f.xmin = 0.1f;
    f.ymin = 0.2f;
    f.xmax = 0.3f;
    f.ymax = 0.5f;
    return f;
}

TEST(BuildContextFace, CopiesTheFaceAndReadsItsAssessments) {
    auto face = stored_face();
    face.body_id = base::Uuid::new_v4();
    query::faces::FaceAssessmentSet set;
    set.eye.open_eye = 0.7f;
    set.eye.partially_open_eye = 0.3f;
    set.mouth.open_smile = 0.6f;
    set.focus.score = 91.0f;
    set.focus.perfect = 0.0f;  // the stored score wins over the classes
    // Pitch comes before yaw in this initializer. The values differ in sign and size, so a swap of
    // the two would fail the checks below.
    set.head_direction = data::HeadDirection{base::Uuid::new_v4(), face.id, -12.0f, 33.0f};
    set.main_subject = data::MainSubjectAssessment{face.id, 0.91f, 2, 3, 0.97f, 0.02f, 0.01f};

    const auto out = build_context_face(face, set);
    EXPECT_EQ(out.id, face.id.to_simple());
    EXPECT_EQ(out.face_id, face.id);
    // Coordinates are compared exactly because they are only copied. Focus goes through a
    // division, 91 / 100, so it gets the tolerant float comparison.
    EXPECT_EQ(out.xmin, 0.1f);
    EXPECT_EQ(out.ymax, 0.5f);
    EXPECT_EQ(out.main_subject, 0.91f);  // the main-subject score, not a probability
    EXPECT_EQ(out.pitch, -12.0f);
    EXPECT_EQ(out.yaw, 33.0f);
    EXPECT_FLOAT_EQ(out.focus, 0.91f);
    EXPECT_EQ(out.focus_class, 0.0f);
    // The probabilities sit at fixed positions in the array, so reordering them would break these
    // index checks even if the chosen expression stayed right.
    EXPECT_EQ(out.eye_probabilities[3], 0.7f);  // open_eye
    EXPECT_EQ(out.eye_probabilities[4], 0.3f);  // partially_open_eye
    EXPECT_EQ(out.eye_expression, eye::kOpen);
    EXPECT_EQ(out.mouth_expression, mouth::kOpenSmile);
    // The label fields still hold their starting values although a head direction was given: the
    // conversion carries measurements over and does not derive labels from them.
    EXPECT_FALSE(out.head_direction_state.has_value());
    EXPECT_EQ(out.face_context, data::FaceContext::Default);
    EXPECT_EQ(out.assessment_rating, data::FaceAssessmentRating::Neutral);
    EXPECT_FALSE(out.eye_icon.has_value());
    // face_data starts with the 16 bytes of the asset id, followed by the 16 bytes of the body id.
    EXPECT_TRUE(std::equal(face.asset_id.bytes().begin(), face.asset_id.bytes().end(),
                           out.face_data.begin()));
    EXPECT_TRUE(std::equal(face.body_id->bytes().begin(), face.body_id->bytes().end(),
                           out.face_data.begin() + 16));
}

TEST(BuildContextFace, MissingAssessments) {
    // With no head direction or main subject in the set, the outputs become plain zeros, so a
    // reader of the result cannot tell a missing pitch from a measured 0.
    query::faces::FaceAssessmentSet set;
    set.focus.perfect = 0.5f;
    set.focus.good = 0.5f;
    const auto out = build_context_face(stored_face(), set);
    EXPECT_EQ(out.main_subject, 0.0f);
    EXPECT_EQ(out.pitch, 0.0f);
    EXPECT_EQ(out.yaw, 0.0f);
    EXPECT_FLOAT_EQ(out.focus, 0.9f);  // (0.5 x 0.8 + 0.5 x 1) x 100 / 100
    // A face without a body leaves the second half of face_data zeroed.
    EXPECT_EQ(std::count(out.face_data.begin() + 16, out.face_data.end(), 0), 16);
}

TEST(BuildContextFace, ExpressionCodes) {
    struct EyeCase {
        // A pointer to member lets one loop raise a different class in each round.
        float data::EyeAssessment::* field;
        std::uint8_t code;
    };
    const EyeCase eyes[] = {
        {&data::EyeAssessment::closed_eye, eye::kClosed},
        {&data::EyeAssessment::glasses, eye::kGlasses},
        {&data::EyeAssessment::mid_blink, eye::kMidBlink},
        {&data::EyeAssessment::open_eye, eye::kOpen},
        {&data::EyeAssessment::partially_open_eye, eye::kPartiallyOpen},
        {&data::EyeAssessment::not_in_view, eye::kNotInView},
        {&data::EyeAssessment::barely_open, eye::kBarelyOpen},
        {&data::EyeAssessment::appears_closed_side_face, eye::kAppearsClosedSideFace},
        {&data::EyeAssessment::appears_open_side_face, eye::kAppearsOpenSideFace},
    };
    for (const auto& c : eyes) {
        // A fresh object per round keeps the other classes at zero. If closed_eye kept its 0.6
        // from the first round, it would tie with glasses in the second.
        data::EyeAssessment e;
        e.*c.field = 0.6f;
        // The cast makes a failure print the code as a number, since a std::uint8_t streams as a
        // character.
        EXPECT_EQ(eye_expression_of(e), c.code) << int(c.code);
    }
    struct MouthCase {
        float data::MouthAssessment::* field;
        std::uint8_t code;
    };
    // The mouth codes are written as numbers, covering 0 to 16 once each, so renumbering a
    // constant fails here. The eye table uses the constants and would follow such a change.
    const MouthCase mouths[] = {
        {&data::MouthAssessment::closed_smile, 6},
        {&data::MouthAssessment::mouth_angled_down, 11},
        {&data::MouthAssessment::neutral_closed, 5},
        {&data::MouthAssessment::open_smile, 7},
        {&data::MouthAssessment::open_wide_smile, 8},
        {&data::MouthAssessment::open_smile_with_tongue, 12},
        {&data::MouthAssessment::open_wide_smile_with_tongue, 13},
        {&data::MouthAssessment::neutral_open, 9},
        {&data::MouthAssessment::open_not_smiling, 16},
        {&data::MouthAssessment::pursed_lips, 14},
        {&data::MouthAssessment::tongue_out, 15},
        {&data::MouthAssessment::kissing, 0},
        {&data::MouthAssessment::obscured_by_something, 10},
        {&data::MouthAssessment::one_kissing, 1},
        {&data::MouthAssessment::almost_kissing, 2},
        {&data::MouthAssessment::obscured_kissing, 3},
        {&data::MouthAssessment::intention_to_kiss, 4},
    };
    for (const auto& c : mouths) {
        data::MouthAssessment m;
        m.*c.field = 0.6f;
        EXPECT_EQ(mouth_expression_of(m), c.code) << int(c.code);
    }

    // Ties: partially_open_eye and kissing are read last, so they win a tie with any class.
    data::EyeAssessment tied_eye;
    tied_eye.closed_eye = 0.5f;
    tied_eye.open_eye = 0.5f;
    EXPECT_EQ(eye_expression_of(tied_eye), eye::kOpen);
    // The earlier values stay in place, so this is a three-way tie at 0.5, and the next step makes
    // it four-way.
    tied_eye.appears_open_side_face = 0.5f;
    EXPECT_EQ(eye_expression_of(tied_eye), eye::kAppearsOpenSideFace);
    tied_eye.partially_open_eye = 0.5f;
    EXPECT_EQ(eye_expression_of(tied_eye), eye::kPartiallyOpen);
    data::EyeAssessment all_equal_eye;  // all zero
    EXPECT_EQ(eye_expression_of(all_equal_eye), 4);
    data::MouthAssessment tied_mouth;  // all zero
    EXPECT_EQ(mouth_expression_of(tied_mouth), mouth::kKissing);
    // Kissing has code 0 and intention_to_kiss code 4, so the tie goes by reading order and not by
    // the higher code.
    tied_mouth.intention_to_kiss = 0.4f;
    tied_mouth.kissing = 0.4f;
    EXPECT_EQ(mouth_expression_of(tied_mouth), 0);

    // Floats in their total order: +NaN above everything, -NaN below.
    data::EyeAssessment nan_eye;
    nan_eye.open_eye = 0.9f;
    // An ordinary comparison with NaN is false either way, which would make the winner depend on
    // where the NaN is read. The total order gives a fixed answer.
    nan_eye.glasses = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(eye_expression_of(nan_eye), eye::kGlasses);
    // Negation flips the sign bit, which puts this NaN below even the zero classes and leaves
    // open_eye's 0.9 as the largest.
    nan_eye.glasses = -std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(eye_expression_of(nan_eye), eye::kOpen);
}

}  // namespace
}  // namespace tavo::engine::scan::asset
