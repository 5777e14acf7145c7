// The one-photo context rules: the outcome table, the derived inputs, the context type, the
// two-main-subjects rule, the pair flags and the face context states.

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "ml/context/context.hpp"
#include "ml/tests/context_fixtures.hpp"

namespace tavo::ml::context {
namespace {

using testing::face;
using testing::photo;
using testing::turned;

// Takes the enums' numeric values in the order rating, colour, icon, description. Renumbering one
// of those enums changes what the expected cells below mean.
FaceOutcome cell(int rating, int color, int icon, int description) {
    return FaceOutcome{static_cast<FaceAssessmentRating>(rating), static_cast<Color>(color),
                       static_cast<Icon>(icon), static_cast<Description>(description)};
}

TEST(FaceContextOutcome, CellsOfEveryRow) {
    struct Case {
        FaceContext context;
        std::uint8_t eye;
        FaceOutcome expected;
    };
    // Samples at least one eye code from each of the fifteen contexts, so a row that is shifted or
    // swapped in the table shows up here.
    const Case cases[] = {
        {FaceContext::Default, 0, cell(2, 2, 6, 6)},
        {FaceContext::Default, 8, cell(2, 3, 18, 50)},
        {FaceContext::LevelShot, 0, cell(1, 4, 6, 8)},
        {FaceContext::LevelShot, 7, cell(1, 3, 5, 5)},
        {FaceContext::LevelShotSideFace, 9, cell(3, 1, 17, 51)},
        {FaceContext::DirectShot, 8, cell(0, 3, 18, 50)},
        {FaceContext::BigSmile, 1, cell(3, 0, 1, 9)},
        {FaceContext::BigSmile, 4, cell(3, 1, 8, 12)},
        {FaceContext::LookingDown, 0, cell(2, 1, 10, 15)},
        {FaceContext::LookingDown, 5, cell(0, 4, 7, 7)},
        {FaceContext::LookingAtEachOther, 6, cell(2, 2, 0, 0)},
        {FaceContext::LookingAway, 3, cell(2, 1, 12, 18)},
        {FaceContext::Close, 6, cell(3, 1, 0, 0)},
        {FaceContext::Close, 4, cell(2, 2, 11, 16)},
        {FaceContext::VeryClose, 7, cell(2, 2, 11, 17)},
        {FaceContext::PosedGroup, 0, cell(0, 4, 6, 25)},
        {FaceContext::PosedGroup, 9, cell(4, 0, 2, 59)},
        {FaceContext::Kissing, 0, cell(4, 0, 16, 40)},
        {FaceContext::Kissing, 6, cell(2, 1, 0, 34)},
        {FaceContext::Laughing, 5, cell(0, 4, 7, 33)},
        {FaceContext::Hugging, 9, cell(2, 1, 17, 51)},
        {FaceContext::CandidGroup, 6, cell(2, 2, 0, 42)},
        {FaceContext::CandidGroup, 8, cell(0, 4, 6, 60)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(face_context_outcome(c.context, c.eye), c.expected)
            << data::to_text(c.context) << " eye " << int(c.eye);
    }
}

TEST(FaceContextOutcome, RowsAndColumnsThatMustAgree) {
    // Default and Hugging must match in each eye column, as must LevelShot and LookingAtEachOther.
    // LookingAway ignores the eyes, so its columns equal its column 0.
    for (std::uint8_t eye = 0; eye <= 10; ++eye) {
        EXPECT_EQ(face_context_outcome(FaceContext::Default, eye),
                  face_context_outcome(FaceContext::Hugging, eye));
        EXPECT_EQ(face_context_outcome(FaceContext::LevelShot, eye),
                  face_context_outcome(FaceContext::LookingAtEachOther, eye));
        EXPECT_EQ(face_context_outcome(FaceContext::LookingAway, eye),
                  face_context_outcome(FaceContext::LookingAway, 0));
    }
    // Contexts are walked by number, so a new one added after 14 is not covered until this bound
    // is raised.
    for (int c = 0; c <= 14; ++c) {
        const auto context = static_cast<FaceContext>(c);
        // Column 10 repeats column 6 in each context.
        EXPECT_EQ(face_context_outcome(context, 10), face_context_outcome(context, 6)) << c;
        // A mid blink is bad whatever else the face does, except when it looks away.
        if (context != FaceContext::LookingAway) {
            EXPECT_EQ(face_context_outcome(context, 5).assessment_rating,
                      FaceAssessmentRating::VeryBad)
                << c;
        }
        // A code beyond the table must fall back to column 6 and not index past the end.
        EXPECT_EQ(face_context_outcome(context, 200), face_context_outcome(context, 6)) << c;
    }
}

TEST(ApplyImageContext, DerivedInputs) {
    struct Case {
        const char* what;
        float focus;
        float pitch;
        float yaw;
        std::uint8_t eye;
        float partially_open;
        float open;
        float expected_focus_class;
        std::uint8_t expected_head_state;
        std::uint8_t expected_eye;
    };
    // Rows come in pairs around an edge. Focus 0.91 is class 10 and 0.9099 is class 9. Yaw 44.9 is
    // head state 1 and 45 is state 2, whatever the sign. Code 2 becomes 3 when the partially open
    // probability exceeds 0.2, with 0.2 itself too low, while code 4 becomes 3 as soon as the open
    // probability reaches 0.15. Closed eyes stay 0 whatever the probabilities.
    const Case cases[] = {
        {"focus 0.91", 0.91f, 0, 0, 2, 0, 0, 10, 0, 2},
        {"focus 0.9099", 0.9099f, 0, 0, 2, 0, 0, 9, 0, 2},
        {"focus 0.08", 0.08f, 0, 0, 2, 0, 0, 1, 0, 2},
        {"focus 0.079", 0.079f, 0, 0, 2, 0, 0, 0, 0, 2},
        {"focus 0.56", 0.56f, 0, 0, 2, 0, 0, 6, 0, 2},
        {"yaw 25, pitch 15", 0.5f, 15, 25, 2, 0, 0, 5, 0, 2},
        {"pitch 16", 0.5f, 16, 0, 2, 0, 0, 5, 1, 2},
        {"yaw 44.9", 0.5f, 0, -44.9f, 2, 0, 0, 5, 1, 2},
        {"yaw 45", 0.5f, 0, 45, 2, 0, 0, 5, 2, 2},
        {"pitch 40", 0.5f, -40, 0, 2, 0, 0, 5, 2, 2},
        {"yaw 98", 0.5f, 0, 98, 2, 0, 0, 5, 3, 2},
        {"open, partially 0.2", 0.5f, 0, 0, 2, 0.2f, 0, 5, 0, 2},
        {"open, partially 0.21", 0.5f, 0, 0, 2, 0.21f, 0, 5, 0, 3},
        {"partially, open 0.14", 0.5f, 0, 0, 4, 0, 0.14f, 5, 0, 4},
        {"partially, open 0.15", 0.5f, 0, 0, 4, 0, 0.15f, 5, 0, 3},
        {"closed, partially 0.9", 0.5f, 0, 0, 0, 0.9f, 0.9f, 5, 0, 0},
    };
    for (const auto& c : cases) {
        auto f = turned(face(0.5f), c.pitch, c.yaw);
        f.focus = c.focus;
        f.eye_expression = c.eye;
        // The probabilities are indexed by EyeClass, which is separate from the eye_expression
        // code set above.
        f.eye_probabilities[static_cast<std::size_t>(EyeClass::PartiallyOpenEye)] =
            c.partially_open;
        f.eye_probabilities[static_cast<std::size_t>(EyeClass::OpenEye)] = c.open;
        // A single face keeps the pair and group rules out of the result.
        auto image = photo({f});
        apply_image_context(image);
        const auto& out = image.faces[0];
        EXPECT_EQ(out.focus_class, c.expected_focus_class) << c.what;
        EXPECT_EQ(out.head_direction_state, c.expected_head_state) << c.what;
        EXPECT_EQ(out.eye_expression, c.expected_eye) << c.what;
    }
}

TEST(ApplyImageContext, MostlyOpenEyesShowTheirIcon) {
    auto f = face(0.5f);
    // Just above the 0.2 limit, so the open code from the fixture is rewritten. The icon and
    // description must be looked up after that rewrite, or they would still show fully open eyes.
    f.eye_probabilities[static_cast<std::size_t>(EyeClass::PartiallyOpenEye)] = 0.21f;
    auto image = photo({f});
    apply_image_context(image);
    EXPECT_EQ(image.faces[0].eye_icon, Icon::EyesMostlyOpen);
    EXPECT_EQ(image.faces[0].description, Description::EyesMostlyOpen);
}

TEST(ApplyImageContext, ContextType) {
    struct Case {
        const char* what;
        std::vector<ContextFace> faces;
        ContextType expected;
    };
    // A group needs three faces with a main_subject of at least 0.75, so one face at 0.74 leaves
    // too few. More than 0.8 of them must be frontal for a posed shot: 4 of 5 is exactly 0.8 and
    // stays a candidate, 3 of 3 passes.
    const Case cases[] = {
        {"no faces", {}, ContextType::Unknown},
        {"two faces", {face(1), face(1)}, ContextType::Unknown},
        {"one face below 0.75", {face(0.75f), face(0.75f), face(0.74f)}, ContextType::Unknown},
        {"two of three frontal",
         {face(0.75f), face(0.8f), turned(face(0.9f), 0, 30)},
         ContextType::CandidGroupShotCandidate},
        {"pitch 20 is not frontal",
         {face(0.75f), face(0.8f), face(0.9f), face(1), turned(face(1), 20, 0)},
         ContextType::CandidGroupShotCandidate},
        {"three frontal", {face(0.75f), face(0.8f), face(0.9f)}, ContextType::PosedGroupShot},
    };
    for (const auto& c : cases) {
        auto image = photo(c.faces);
        // No row expects this value, so a type left over from before the call would fail the
        // comparison, also where the answer is Unknown.
        image.context_type = ContextType::CandidGroupShot;  // overwritten
        apply_image_context(image);
        EXPECT_EQ(image.context_type, c.expected) << c.what;
        // Holds for the two-face row too, since neither of those faces is turned.
        EXPECT_FALSE(image.couple_rule.has_value()) << c.what;
    }
}

// Two main subjects side by side: A frontal and taller (height 0.25), B turned and 0.2 tall.
struct CoupleCase {
    const char* what;
    float yaw_b;
    // Horizontal distance between the two centres, in the same units as the face boxes.
    float centre_distance;
    std::optional<std::uint8_t> mouth_b;
    std::optional<std::uint8_t> expected_rule;
    // Code 0 leaves B's main_subject at 1.0, code 1 goes with 0.9 and code 2 with 0.7.
    std::optional<std::uint8_t> expected_adjustment;
    float expected_main_b;
};

// Both centres share y = 0.325, so the distance between them is exactly centre_distance. A stays
// frontal, and B, the second face, is the one whose turn and mouth vary.
ContextImage couple(const CoupleCase& c) {
    auto a = face(0.99f);
    a.xmin = 0.2f;
    a.xmax = 0.4f;
    a.ymin = 0.2f;
    a.ymax = 0.45f;  // centre (0.3, 0.325)
    auto b = turned(face(1.0f), 0, c.yaw_b);
    b.xmin = 0.2f + c.centre_distance;
    b.xmax = 0.4f + c.centre_distance;
    b.ymin = 0.225f;
    b.ymax = 0.425f;  // centre (0.3 + d, 0.325)
    b.mouth_expression = c.mouth_b;
    return photo({a, b});
}

TEST(ApplyImageContext, TwoMainSubjects) {
    // Neighbouring rows change one input to cross an edge. At yaw 50, moving the centres from 0.3
    // to 0.25 apart turns rule 6 into 4, and raising the yaw to 61 then gives rule 5. With an
    // obscured mouth, 96.5 gives rule 1 and 97 gives rule 2; the minus sign on 96.5 shows that the
    // direction of the turn does not count. At 39 no rule applies, even when close.
    const CoupleCase cases[] = {
        {"far apart", 50, 0.3f, mouth::kNeutralClosed, 6, 0, 1.0f},
        {"close, turned 50", 50, 0.25f, mouth::kNeutralClosed, 4, 0, 1.0f},
        {"close, turned 61", 61, 0.25f, mouth::kNeutralClosed, 5, 1, 0.9f},
        {"close, second kissing code", 50, 0.25f, mouth::kKissingSecond, 3, 1, 0.9f},
        {"turned 74", 74, 0.3f, mouth::kNeutralClosed, 7, 1, 0.9f},
        {"obscured mouth, turned 96.5", -96.5f, 0.3f, mouth::kObscuredBySomething, 1, 1, 0.9f},
        {"obscured mouth, turned 97", 97, 0.3f, mouth::kObscuredBySomething, 2, 2, 0.7f},
        {"neither turned 40", 39, 0.25f, mouth::kNeutralClosed, std::nullopt, std::nullopt, 1.0f},
    };
    for (const auto& c : cases) {
        auto image = couple(c);
        apply_image_context(image);
        EXPECT_EQ(image.couple_rule, c.expected_rule) << c.what;
        EXPECT_EQ(image.couple_adjustment, c.expected_adjustment) << c.what;
        EXPECT_FLOAT_EQ(image.faces[1].main_subject, c.expected_main_b) << c.what;
        // A starts at 0.99 and must keep it, because the adjustment lowers the turned face alone.
        EXPECT_FLOAT_EQ(image.faces[0].main_subject, 0.99f) << c.what;
    }
}

TEST(ApplyImageContext, TwoMainSubjectsNeedExactlyTwo) {
    // The same geometry as the row with rule 7 above, so the third face is what switches the rule
    // off. The expected fields are not read here.
    CoupleCase c{"", 74, 0.3f, mouth::kNeutralClosed, {}, {}, 0};
    auto image = couple(c);
    // At 0.995 this face ranks above A's 0.99, so it counts as a third main subject even though it
    // stands far from the couple.
    image.faces.push_back(face(0.995f, 0.8f, 0.8f));
    apply_image_context(image);
    EXPECT_FALSE(image.couple_rule.has_value());
    EXPECT_FLOAT_EQ(image.faces[1].main_subject, 1.0f);
}

TEST(ApplyImageContext, LookingAtEachOther) {
    // A on the left turned right, B on the right turned left: they face each other.
    auto facing = [](float xa, float xb) {
        auto a = turned(face(0.95f, xa, 0.1f), 0, 50);
        auto b = turned(face(0.95f, xb, 0.1f), 0, -50);
        return photo({a, b});
    };
    // Centres 0.5 apart with boxes 0.1 wide: far enough that neither face is close, which leaves
    // the mutual look to decide the context.
    auto image = facing(0.1f, 0.6f);
    apply_image_context(image);
    for (const auto& f : image.faces) {
        EXPECT_TRUE(f.looking_at_each_other);
        EXPECT_FALSE(f.close);
        EXPECT_EQ(f.face_context, FaceContext::LookingAtEachOther);
    }

    auto near = facing(0.1f, 0.15f);  // centres 0.05 apart, within 0.81 x 0.1
    apply_image_context(near);
    for (const auto& f : near.faces) {
        EXPECT_TRUE(f.close);
        EXPECT_TRUE(f.overlapping);
        // Closeness takes precedence: the faces are still turned to each other, yet the context is
        // VeryClose and not LookingAtEachOther.
        EXPECT_EQ(f.face_context, FaceContext::VeryClose);
    }

    // Swapping the x positions while keeping the yaws makes each face look outwards.
    auto apart = facing(0.6f, 0.1f);  // back to back
    apply_image_context(apart);
    for (const auto& f : apart.faces) EXPECT_FALSE(f.looking_at_each_other);

    auto looking_down = facing(0.1f, 0.6f);  // |pitch| 15 does not count
    // One face tilted to the limit is enough to clear the flag on both, so the flag is mutual.
    looking_down.faces[1].pitch = -15;
    apply_image_context(looking_down);
    for (const auto& f : looking_down.faces) EXPECT_FALSE(f.looking_at_each_other);
}

TEST(ApplyImageContext, OverlapIsJudgedOnlyInSmallGroups) {
    // A row of faces 0.05 apart and 0.1 wide, so each overlaps its neighbour by half. The shared
    // yaw of 50 means that no two of them look at each other.
    auto crowd = [](std::size_t n) {
        std::vector<ContextFace> faces;
        for (std::size_t i = 0; i < n; ++i)
            faces.push_back(turned(face(0.95f, 0.1f + 0.05f * static_cast<float>(i), 0.1f), 0, 50));
        return photo(faces);
    };
    // Eleven is the first size at which overlap is no longer judged. Closeness still is, which
    // shows that the limit applies to one flag and not to the whole pair pass.
    auto eleven = crowd(11);
    apply_image_context(eleven);
    for (const auto& f : eleven.faces) {
        EXPECT_FALSE(f.overlapping);
        EXPECT_TRUE(f.close);
    }
    // The largest group in which overlap still counts.
    auto ten = crowd(10);
    apply_image_context(ten);
    for (const auto& f : ten.faces) {
        EXPECT_TRUE(f.overlapping);
        EXPECT_TRUE(f.close);
        // Overlapping and turned (state 2): very close.
        EXPECT_EQ(f.face_context, FaceContext::VeryClose);
    }
}

TEST(ApplyImageContext, IdenticalFacesAreNotAPair) {
    auto f = face(0.95f);
    // Both entries are copies with one id and one box. The boxes coincide completely, yet neither
    // flag may be set.
    auto image = photo({f, f});
    apply_image_context(image);
    for (const auto& out : image.faces) {
        EXPECT_FALSE(out.close);
        EXPECT_FALSE(out.overlapping);
    }
}

TEST(ApplyImageContext, FaceContextStates) {
    struct Case {
        const char* what;
        ContextFace face;
        FaceContext expected;
    };
    // Takes the face by value, so a row can combine a turn and a mouth without touching another
    // row.
    auto with_mouth = [](ContextFace f, std::optional<std::uint8_t> m) {
        f.mouth_expression = m;
        return f;
    };
    // Frontal faces split by yaw: 0 is direct, 10 is level, exactly 20 falls between the ranges
    // and gives Default, and 30 is a side face. Looking down covers pitch -9 to -50, with -51 back
    // at Default. Kissing wins over both looking down (pitch -20) and looking away (yaw 120), but
    // the intention to kiss does not count as kissing.
    const Case cases[] = {
        {"no head direction", face(0.5f), FaceContext::DirectShot},
        {"yaw 10", turned(face(0.5f), 0, 10), FaceContext::LevelShot},
        {"yaw exactly 20", turned(face(0.5f), 0, 20), FaceContext::Default},
        {"yaw 30", turned(face(0.5f), 0, -30), FaceContext::LevelShotSideFace},
        {"pitch 9 is not level", turned(face(0.5f), 9, 0), FaceContext::Default},
        {"pitch -9", turned(face(0.5f), -9, 0), FaceContext::LookingDown},
        {"pitch -50, yaw 37", turned(face(0.5f), -50, 37), FaceContext::LookingDown},
        {"pitch -51", turned(face(0.5f), -51, 0), FaceContext::Default},
        {"wide smile", with_mouth(face(0.5f), mouth::kOpenWideSmile), FaceContext::BigSmile},
        {"smile with tongue", with_mouth(face(0.5f), mouth::kOpenSmileWithTongue),
         FaceContext::BigSmile},
        {"laughing", with_mouth(face(0.5f), mouth::kOpenWideSmileWithTongue),
         FaceContext::Laughing},
        {"kissing", with_mouth(turned(face(0.5f), -20, 0), mouth::kObscuredKissing),
         FaceContext::Kissing},
        {"second kissing code", with_mouth(face(0.5f), mouth::kKissingSecond),
         FaceContext::Kissing},
        {"intention to kiss", with_mouth(face(0.5f), mouth::kIntentionToKiss),
         FaceContext::DirectShot},
        {"no mouth", with_mouth(face(0.5f), std::nullopt), FaceContext::DirectShot},
        {"turned away", turned(face(0.5f), 0, 120), FaceContext::LookingAway},
        {"turned away, kissing", with_mouth(turned(face(0.5f), 0, 120), mouth::kKissing),
         FaceContext::Kissing},
    };
    for (const auto& c : cases) {
        // One face per photo, so no neighbour or group can override the state under test.
        auto image = photo({c.face});
        apply_image_context(image);
        const auto& out = image.faces[0];
        EXPECT_EQ(out.face_context, c.expected) << c.what;
        // Uses the eye code as it stands after the call, since the call may rewrite it. The four
        // outputs must then be the table's cell for that context and code.
        const auto expected = face_context_outcome(c.expected, *out.eye_expression);
        EXPECT_EQ(out.assessment_rating, expected.assessment_rating) << c.what;
        EXPECT_EQ(out.eye_icon_color, expected.eye_icon_color) << c.what;
        EXPECT_EQ(out.eye_icon, expected.eye_icon) << c.what;
        EXPECT_EQ(out.description, expected.description) << c.what;
    }
}

TEST(ApplyImageContext, PosedGroupOverridesAllButKissingAndLaughing) {
    // A yaw of 10 still counts as frontal, so despite its name this face is among the six.
    auto away = turned(face(0.9f), 0, 10);
    auto kiss = face(0.9f);
    kiss.mouth_expression = mouth::kKissing;
    auto laugh = face(0.9f);
    laugh.mouth_expression = mouth::kOpenWideSmileWithTongue;
    // The one face that is not frontal. On its own it would be LookingAway, as a yaw of 120 is in
    // the test above, but the group context replaces that.
    auto far = turned(face(0.9f), 0, 130);
    // The expectations below go by position: 2 is the kiss, 3 the laugh and 6 the turned face.
    auto image = photo({face(0.9f), away, kiss, laugh, face(0.9f), face(0.9f), far});
    // 6 of 7 frontal (> 0.8 x 7): a posed group shot.
    apply_image_context(image);
    // An assertion, because the face contexts below mean nothing if the photo was not taken for a
    // posed group.
    ASSERT_EQ(image.context_type, ContextType::PosedGroupShot);
    EXPECT_EQ(image.faces[0].face_context, FaceContext::PosedGroup);
    EXPECT_EQ(image.faces[1].face_context, FaceContext::PosedGroup);
    EXPECT_EQ(image.faces[2].face_context, FaceContext::Kissing);
    EXPECT_EQ(image.faces[3].face_context, FaceContext::Laughing);
    EXPECT_EQ(image.faces[6].face_context, FaceContext::PosedGroup);
    EXPECT_EQ(image.faces[0].description, Description::EyesFullyOpenGroupPhoto);
}

TEST(ApplyImageContext, SecondNotInViewCodeActsAsTheFirst) {
    auto a = face(0.5f);
    a.eye_expression = eye::kNotInViewSecond;
    // Placed 0.5 away from the first face so that the pair flags stay out of the comparison.
    auto b = face(0.5f, 0.6f);
    b.eye_expression = eye::kNotInView;
    auto image = photo({a, b});
    apply_image_context(image);
    // Compares the two faces with each other and not with fixed values, so the test holds if the
    // table's cell for this code changes.
    EXPECT_EQ(image.faces[0].assessment_rating, image.faces[1].assessment_rating);
    EXPECT_EQ(image.faces[0].eye_icon, image.faces[1].eye_icon);
    EXPECT_EQ(image.faces[0].eye_icon_color, image.faces[1].eye_icon_color);
    EXPECT_EQ(image.faces[0].description, image.faces[1].description);
}

TEST(ApplyImageContext, MissingEyeExpressionKeepsResetOutputs) {
    // Has to exist before the call, or the warning would be missed.
    base::log::ScopedCapture capture(base::log::Level::Warn);
    auto f = turned(face(0.5f), -20, 0);
    f.eye_expression.reset();
    // Stale outputs from an earlier pass. The call must clear them even though, without an eye
    // code, it has no table cell to put in their place.
    f.assessment_rating = FaceAssessmentRating::Preferred;
    f.eye_icon = Icon::Glasses;
    // The incomplete face comes second, which makes the index in the message 1, counted from 0.
    auto image = photo({face(0.5f, 0.6f), f});
    apply_image_context(image);
    const auto& out = image.faces[1];
    // The context needs the head direction and not the eyes, so it is still worked out.
    EXPECT_EQ(out.face_context, FaceContext::LookingDown);
    // The rating falls back to Neutral, whereas the icon, its colour and the description become
    // empty.
    EXPECT_EQ(out.assessment_rating, FaceAssessmentRating::Neutral);
    EXPECT_FALSE(out.eye_icon.has_value());
    EXPECT_FALSE(out.eye_icon_color.has_value());
    EXPECT_FALSE(out.description.has_value());
    EXPECT_TRUE(
        capture->contains(base::log::Level::Warn, "image 'None' face 1 is missing eye expression"));

    // Quotes in the name must appear escaped inside Some("..."); a photo without a name shows as
    // None.
    image.name = "IMG_\"1\".CR3";
    // Drops the first warning, so the match below can come from the second call alone.
    capture->clear();
    apply_image_context(image);
    EXPECT_TRUE(
        capture->contains("image 'Some(\"IMG_\\\"1\\\".CR3\")' face 1 is missing eye expression"));
}

}  // namespace
}  // namespace tavo::ml::context
