// The scene rules: promotion of candid group shots, focus scores, red and grey scores with
// their rounding, the missing-people penalty, verdicts and ranks.

#include <cmath>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "ml/context/scene_context.hpp"
#include "ml/tests/context_fixtures.hpp"

namespace tavo::ml::context {
namespace {

using testing::face;
using testing::photo;
using testing::turned;

// The table pins down two stages: the mean is first rounded to five decimals, then moved away from
// zero to two. So 1.231 becomes 1.24 and -1.231 becomes -1.24, while 1.0000001 collapses to
// 1.00000 in the first stage and stays 1.0. A mean that is not finite has no score.
TEST(RoundScore, ExactDecimalValue) {
    struct Case {
        float mean;
        std::optional<float> expected;
    };
    const Case cases[] = {
        {1.231f, 1.24f},
        {-1.231f, -1.24f},
        {1.0000001f, 1.0f},
        {18.0f, 18.0f},
        {9.3125f, 9.32f},
        {-4087.0f, -4087.0f},
        // Its shortest form, "1.000005", would be a tie at the sixth place and round to
        // 1.00000; its exact value lies just above and rounds to 1.00001, hence 1.01.
        {1.000005f, 1.01f},
        // Exactly half a hundred-thousandth: to even (0.01562), then up to 0.02.
        {0.015625f, 0.02f},
        {0.00001f, 0.01f},
        {0.000004f, 0.0f},
        {1e-30f, 0.0f},
        {-0.0001f, -0.01f},
        {16777216.0f, 16777216.0f},
        {-3e30f, -3e30f},
        {std::nanf(""), std::nullopt},
        {INFINITY, std::nullopt},
        {-INFINITY, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto rounded = round_score(c.mean);
        // Stops the test on a mismatch, because the dereference below is undefined for an empty
        // optional.
        ASSERT_EQ(rounded.has_value(), c.expected.has_value()) << c.mean;
        if (c.expected) {
            // Exact float equality is intended: the result has to be the float nearest to the
            // two-decimal value, not merely close to it.
            EXPECT_EQ(*rounded, *c.expected) << c.mean;
        }
    }
}

// One main face looking at the camera, with an open smile and focus class 10.
ContextFace portrait_face(std::uint8_t eye_code, float x = 0.1f) {
    auto f = face(0.9f, x);
    f.eye_expression = eye_code;
    f.mouth_expression = mouth::kOpenSmile;
    f.focus = 0.95f;
    return f;
}

// Eyes open: Preferred, red 18, grey 10.
ContextImage preferred() { return photo({portrait_face(eye::kOpen)}); }
// Eyes mostly open: Good, red 12, grey 8.
ContextImage good() {
    // The expression code stays at open; the 0.3 probability for a partially open eye is enough to
    // lower the rating from Preferred to Good.
    auto f = portrait_face(eye::kOpen);
    f.eye_probabilities[static_cast<std::size_t>(EyeClass::PartiallyOpenEye)] = 0.3f;
    return photo({f});
}
// Eyes partially open: Neutral, red 10, grey 7.
ContextImage neutral() { return photo({portrait_face(eye::kPartiallyOpen)}); }
// Turned away: Neutral, red 5.5, grey -4.
ContextImage away() { return photo({turned(portrait_face(eye::kOpen), 0, 120)}); }
// Mid blink: VeryBad, red -4087, grey -10.
ContextImage blink() { return photo({portrait_face(eye::kMidBlink)}); }

// With one photo in the scene there is nothing to compare against, so even the blink with red
// -4087 keeps verdict 0 and rank 0. The same photo gets verdict 2 in the seven-photo scene at the
// end.
TEST(ApplySceneContext, ScoresOfOneMainFace) {
    struct Case {
        const char* what;
        ContextImage image;
        FaceAssessmentRating rating;
        float red;
        float grey;
    };
    Case cases[] = {
        {"preferred", preferred(), FaceAssessmentRating::Preferred, 18, 10},
        {"good", good(), FaceAssessmentRating::Good, 12, 8},
        {"neutral", neutral(), FaceAssessmentRating::Neutral, 10, 7},
        {"turned away", away(), FaceAssessmentRating::Neutral, 5.5f, -4},
        {"mid blink", blink(), FaceAssessmentRating::VeryBad, -4087, -10},
    };
    for (auto& c : cases) {
        std::vector<ContextImage> scene{c.image};
        apply_scene_context(scene);
        const auto& out = scene[0];
        EXPECT_EQ(out.faces[0].assessment_rating, c.rating) << c.what;
        EXPECT_EQ(out.image_assessment_score_red, c.red) << c.what;
        EXPECT_EQ(out.image_assessment_score_grey, c.grey) << c.what;
        EXPECT_EQ(out.verdict, 0) << c.what;
        EXPECT_EQ(out.group_size_class, 0) << c.what;
        EXPECT_EQ(out.rank, 0u) << c.what;
    }
}

// A photo whose faces are all too weak is treated like a photo without faces: both scores stay
// empty, the verdict is 0 and group size class 3 marks it as not assessed. An empty score must not
// turn into 0, which would be compared with real scores.
TEST(ApplySceneContext, FacesBelowMainSubjectDoNotScore) {
    auto f = portrait_face(eye::kOpen);
    f.main_subject = 0.74f;
    std::vector<ContextImage> scene{photo({f}), photo({})};
    apply_scene_context(scene);
    for (const auto& image : scene) {
        EXPECT_FALSE(image.image_assessment_score_red.has_value());
        EXPECT_FALSE(image.image_assessment_score_grey.has_value());
        EXPECT_EQ(image.verdict, 0);
        EXPECT_EQ(image.group_size_class, 3);
    }
    // Focus does not depend on having a main face: the 0.74 face still yields 10, and focus is
    // absent just for the photo with no faces.
    EXPECT_EQ(scene[0].focus_score, 10.0f);
    EXPECT_EQ(scene[0].focus_score_calculation, FocusScoreCalculation::MaximumDefault);
    EXPECT_FALSE(scene[1].focus_score.has_value());
    EXPECT_EQ(scene[1].focus_score_calculation, FocusScoreCalculation::None);
    EXPECT_TRUE(scene[1].focus_face_ids.empty());
}

TEST(ApplySceneContext, MissingMouthScoresNothingAndWarns) {
    // The capture has to exist before the scene is processed, or the warning would not be
    // recorded.
    base::log::ScopedCapture capture(base::log::Level::Warn);
    auto f = portrait_face(eye::kPartiallyOpen);
    f.mouth_expression.reset();
    // The incomplete face sits at index 1, behind one too weak to score, and the warning is
    // expected to name face 1.
    std::vector<ContextImage> scene{photo({face(0.1f, 0.6f), f})};
    apply_scene_context(scene);
    // Neutral without the mouth term: red 1 + 0.5 + 0.5, grey 1 + 2 + 2.
    EXPECT_EQ(scene[0].image_assessment_score_red, 2.0f);
    // The same face with its smile scores 10 and 7 in neutral(), so the absent mouth costs 8 red
    // and 2 grey but leaves both scores present.
    EXPECT_EQ(scene[0].image_assessment_score_grey, 5.0f);
    EXPECT_TRUE(
        capture->contains(base::log::Level::Warn, "image 'None' face 1 missing mouth expression"));
}

// Covers how the deciding face is chosen: the weakest of the faces tied for the top main-subject
// value, the best focus otherwise, or the weakest main face in a group shot. In these cases focus
// 0.95 scores 10, 0.7 scores 7 and 0.5 scores 5.
TEST(ApplySceneContext, FocusScore) {
    auto with_focus = [](ContextFace f, float focus) {
        f.focus = focus;
        return f;
    };
    // Two faces share the top main-subject value in an unknown photo: the weaker focus.
    std::vector<ContextImage> scene{
        photo({with_focus(face(0.8f, 0.1f), 0.95f), with_focus(face(0.8f, 0.4f), 0.5f),
               with_focus(face(0.3f, 0.7f), 0.2f)}),
        photo({with_focus(face(0.9f, 0.1f), 0.5f), with_focus(face(0.8f, 0.4f), 0.95f)}),
        photo({with_focus(face(0.5f, 0.1f), 0.5f), with_focus(face(0.2f, 0.4f), 0.95f)}),
        // Three frontal main faces: a posed group shot; the weakest main face counts.
        photo({with_focus(face(0.8f, 0.1f), 0.95f), with_focus(face(0.8f, 0.4f), 0.7f),
               with_focus(face(0.8f, 0.7f), 0.7f)}),
    };
    apply_scene_context(scene);
    // The third face has focus 0.2 but main-subject value 0.3, so it is outside the tied pair and
    // cannot pull the score down to 2.
    EXPECT_EQ(scene[0].focus_score, 5.0f);
    EXPECT_EQ(scene[0].focus_score_calculation, FocusScoreCalculation::MinimumCluster);
    EXPECT_EQ(scene[0].focus_face_ids, std::vector<base::Uuid>{scene[0].faces[1].face_id});
    EXPECT_EQ(scene[0].focus_face_names, std::vector<std::string>{scene[0].faces[1].id});
    // The top face stands alone at 0.9, so there is no tie and the best focus wins, even though it
    // belongs to the 0.8 face and the top face would give 5.
    EXPECT_EQ(scene[1].focus_score, 10.0f);
    EXPECT_EQ(scene[1].focus_score_calculation, FocusScoreCalculation::MaximumDefault);
    EXPECT_EQ(scene[2].focus_score, 10.0f);
    EXPECT_EQ(scene[2].focus_score_calculation, FocusScoreCalculation::MaximumDefault);
    ASSERT_EQ(scene[3].context_type, ContextType::PosedGroupShot);
    EXPECT_EQ(scene[3].focus_score, 7.0f);
    EXPECT_EQ(scene[3].focus_score_calculation, FocusScoreCalculation::MinimumPosedGroupShot);
    // Two faces share the weakest focus of 0.7, and both are reported, not just the first one
    // found.
    EXPECT_EQ(scene[3].focus_face_ids.size(), 2u);
}

// Three frontal main faces make a posed group shot; three turned ones a candidate.
ContextImage posed_group(std::size_t faces = 3) {
    std::vector<ContextFace> list;
    for (std::size_t i = 0; i < faces; ++i) {
        // Steps of 0.15 keep the faces apart: the largest group used here, five faces, spans
        // positions 0.05 to 0.65.
        auto f = face(0.8f, 0.05f + 0.15f * static_cast<float>(i));
        f.focus = 0.95f;
        list.push_back(f);
    }
    return photo(list);
}
// An angle of 40 makes side faces, against 120 for the turned-away face above. By itself such a
// photo remains a candidate and is reported as Unknown; it takes posed photos in the same scene to
// promote it.
ContextImage candid_candidate() {
    return photo({turned(face(0.8f, 0.1f), 0, 40), turned(face(0.8f, 0.4f), 0, 40),
                  turned(face(0.8f, 0.7f), 0, -40)});
}

TEST(ApplySceneContext, Promotion) {
    struct Case {
        const char* what;
        std::size_t posed;
        std::size_t candidates;
        ContextType expected_candidate_type;
        ContextType expected_reported;
        FaceContext expected_face_context;
    };
    // Three posed photos among seven are too few, while two among four are enough. One posed photo
    // beside one candidate is also half of the scene but does not promote, so the share alone does
    // not decide.
    const Case cases[] = {
        {"3 of 7 posed", 3, 4, ContextType::CandidGroupShotCandidate, ContextType::Unknown,
         FaceContext::LevelShotSideFace},
        {"2 of 4 posed", 2, 2, ContextType::CandidGroupShot, ContextType::CandidGroupShot,
         FaceContext::CandidGroup},
        {"1 of 1 posed", 1, 1, ContextType::CandidGroupShotCandidate, ContextType::Unknown,
         FaceContext::LevelShotSideFace},
    };
    for (const auto& c : cases) {
        std::vector<ContextImage> scene;
        for (std::size_t i = 0; i < c.posed; ++i) scene.push_back(posed_group());
        for (std::size_t i = 0; i < c.candidates; ++i) scene.push_back(candid_candidate());
        apply_scene_context(scene);
        for (std::size_t i = 0; i < scene.size(); ++i) {
            const auto& image = scene[i];
            // Posed photos were added first, so the index tells the two kinds apart. They must
            // stay posed whether or not the candidates are promoted.
            if (i < c.posed) {
                EXPECT_EQ(image.reported_context_type, ContextType::PosedGroupShot) << c.what;
                continue;
            }
            // The internal type keeps the candidate state, whereas the reported type hides it
            // behind Unknown until promotion.
            EXPECT_EQ(image.context_type, c.expected_candidate_type) << c.what;
            EXPECT_EQ(image.reported_context_type, c.expected_reported) << c.what;
            for (const auto& f : image.faces) {
                EXPECT_EQ(f.face_context, c.expected_face_context) << c.what;
                // The description has to match the final face context. If promotion changed the
                // context alone, the text for the side face would be left behind.
                EXPECT_EQ(f.description,
                          face_context_outcome(f.face_context, *f.eye_expression).description)
                    << c.what;
            }
            // Promotion also changes how focus is computed, so the focus result must reflect the
            // promoted type and not the candidate.
            if (c.expected_candidate_type == ContextType::CandidGroupShot) {
                EXPECT_EQ(image.focus_score_calculation,
                          FocusScoreCalculation::MinimumCandidGroupShot)
                    << c.what;
            }
        }
    }
}

// Two posed photos out of three promote the candidate. Promotion replaces the plain side-face
// state, but a face with a more telling state, here the big smile, keeps it.
TEST(ApplySceneContext, CandidGroupKeepsSpecificFaceStates) {
    auto candidate = candid_candidate();
    candidate.faces[0].mouth_expression = mouth::kOpenWideSmile;
    std::vector<ContextImage> scene{posed_group(), posed_group(), candidate};
    apply_scene_context(scene);
    ASSERT_EQ(scene[2].context_type, ContextType::CandidGroupShot);
    EXPECT_EQ(scene[2].faces[0].face_context, FaceContext::BigSmile);
    EXPECT_EQ(scene[2].faces[1].face_context, FaceContext::CandidGroup);
    EXPECT_EQ(scene[2].faces[1].description, Description::EyesFullyOpenCandidGroup);
}

// One missing person costs 1 in both scores: red 9.32 becomes 8.32 and grey 28 becomes 27. With
// counts 5, 5, 5, 4 the norm is 5; with 5, 5, 4, 4 neither count prevails and nobody is penalised.
// In a pair such as 4, 3 the larger count is the norm, although each occurs once.
TEST(ApplySceneContext, PosedGroupsMissingPeople) {
    struct Case {
        const char* what;
        std::vector<std::size_t> faces;
        std::vector<float> expected_red;
    };
    // A posed face: red 2 + 1.25^2 + 1.75 + 4 = 9.3125, stored 9.32; grey 8 + 9 + 8 + 3 = 28.
    const Case cases[] = {
        {"5, 5, 5, 4", {5, 5, 5, 4}, {9.32f, 9.32f, 9.32f, 8.32f}},
        {"5, 5, 4, 4: no typical count", {5, 5, 4, 4}, {9.32f, 9.32f, 9.32f, 9.32f}},
        {"4, 3", {4, 3}, {9.32f, 8.32f}},
    };
    for (const auto& c : cases) {
        std::vector<ContextImage> scene;
        for (const std::size_t n : c.faces) scene.push_back(posed_group(n));
        apply_scene_context(scene);
        for (std::size_t i = 0; i < scene.size(); ++i) {
            ASSERT_EQ(scene[i].context_type, ContextType::PosedGroupShot) << c.what;
            EXPECT_EQ(scene[i].image_assessment_score_red, c.expected_red[i]) << c.what << i;
            // The expected grey follows from the expected red: an unreduced 9.32 goes with 28, a
            // reduced red with 27. Comparing floats is exact here because both sides come from the
            // same literal.
            EXPECT_EQ(scene[i].image_assessment_score_grey, c.expected_red[i] == 9.32f ? 28 : 27)
                << c.what << i;
        }
    }
}

// Input for one photo; an empty score stands for a photo that could not be assessed.
struct Scored {
    ContextType type;
    std::optional<float> red;
    std::optional<float> grey;
};
// Expected outcome for one photo. Verdict 2 is a red outlier, and 1 is a grey outlier or a
// softened red one. The size class counts assessed photos of the same type: 0 for one, 1 for two,
// 2 for three or more, and 3 for a photo left unassessed. An empty threshold means none was
// recorded on that photo.
struct Judged {
    std::uint8_t verdict;
    std::uint8_t group_size_class;
    std::optional<float> red_threshold;
    std::optional<float> grey_threshold;
};

TEST(AssignVerdicts, Groups) {
    constexpr auto U = ContextType::Unknown;
    constexpr auto P = ContextType::PosedGroupShot;
    struct Case {
        const char* what;
        std::vector<Scored> photos;
        std::vector<Judged> expected;
    };
    // The threshold is the median minus a multiple of sigma, taken over the reds above -50. Here
    // 10 and 9 remain, with median 9.5 and sigma 0.5; posed shots use the factor 1.2, giving 8.9.
    // So 9 passes and -60 fails. Unknown photos use the factor 2.
    const float red_t = 9.5f - 1.2f * 0.5f;
    // Greys 10, 10, 10, 2 have mean 8 and squared deviations 4, 4, 4, 36; dividing their sum by
    // all four photos gives 12. The threshold is then 10 - 2 * 3.464 = 3.07, which 2 misses.
    const float sigma = std::sqrt(12.0f);
    // Pairs use no sigma: the lower photo fails on opposite signs or a wide gap, where red 20 and
    // 9 suffice but 19 and 9 do not. A red pair records the threshold on the loser alone, a grey
    // pair on both photos. In larger groups, equal reds fall back to -50. If every red lies below
    // -50, the best ones are softened to verdict 1 so that the group keeps some candidates, and a
    // posed photo alone down there also gets 1, while an unknown one gets 0.
    const Case cases[] = {
        {"red 3 and -2", {{U, 3, 1}, {U, -2, 1}}, {{0, 1, {}, {}}, {2, 1, -2, {}}}},
        {"red 20 and 9", {{U, 20, 1}, {U, 9, 1}}, {{0, 1, {}, {}}, {2, 1, 9, {}}}},
        {"red 19 and 9", {{U, 19, 1}, {U, 9, 1}}, {{0, 1, {}, {}}, {0, 1, {}, {}}}},
        {"equal reds",
         {{U, 4, 1}, {U, 4, 1}, {U, 4, 1}, {U, 4, 1}, {U, 4, 1}},
         {{0, 2, -50, {}}, {0, 2, -50, {}}, {0, 2, -50, {}}, {0, 2, -50, {}}, {0, 2, -50, {}}}},
        {"posed, one far below",
         {{P, 10, 1}, {P, 9, 1}, {P, -60, 1}},
         {{0, 2, red_t, {}}, {0, 2, red_t, {}}, {2, 2, red_t, {}}}},
        {"every photo a red outlier",
         {{U, -60, 5}, {U, -70, 5}, {U, -60, 5}},
         {{1, 2, -50, {}}, {2, 2, -50, {}}, {1, 2, -50, {}}}},
        {"posed alone below -50", {{P, -60, 1}}, {{1, 0, {}, {}}}},
        {"unknown alone below -50", {{U, -60, 1}}, {{0, 0, {}, {}}}},
        {"grey pair far apart", {{U, 5, 10}, {U, 6, 4}}, {{0, 1, {}, 4}, {1, 1, {}, 4}}},
        {"grey pair of opposite signs", {{U, 5, -1}, {U, 6, 1}}, {{1, 1, {}, -1}, {0, 1, {}, -1}}},
        {"grey outlier",
         {{U, 5, 10}, {U, 5, 10}, {U, 5, 10}, {U, 5, 2}},
         {{0, 2, -50, 10 - 2 * sigma},
          {0, 2, -50, 10 - 2 * sigma},
          {0, 2, -50, 10 - 2 * sigma},
          {1, 2, -50, 10 - 2 * sigma}}},
        {"types judged apart", {{U, 10, 1}, {P, -60, 1}}, {{0, 0, {}, {}}, {1, 0, {}, {}}}},
        {"a missing score is not assessed",
         {{U, 10, {}}, {U, {}, 3}, {U, 2, 2}},
         {{0, 3, {}, {}}, {0, 3, {}, {}}, {0, 0, {}, {}}}},
    };
    for (const auto& c : cases) {
        std::vector<ContextImage> images;
        for (const auto& p : c.photos) {
            // No faces are added, so verdicts have to come from the context type and the two
            // scores alone.
            ContextImage image;
            image.context_type = p.type;
            image.reported_context_type = p.type;
            image.image_assessment_score_red = p.red;
            image.image_assessment_score_grey = p.grey;
            images.push_back(image);
        }
        assign_verdicts(images);
        for (std::size_t i = 0; i < images.size(); ++i) {
            const auto& e = c.expected[i];
            EXPECT_EQ(images[i].verdict, e.verdict) << c.what << " photo " << i;
            EXPECT_EQ(images[i].group_size_class, e.group_size_class) << c.what << " photo " << i;
            ASSERT_EQ(images[i].red_threshold.has_value(), e.red_threshold.has_value())
                << c.what << " photo " << i;
            if (e.red_threshold) {
                // Thresholds pass through a square root in float, so they are compared with a
                // tolerance, unlike the verdicts.
                EXPECT_NEAR(*images[i].red_threshold, *e.red_threshold, 1e-5) << c.what << i;
            }
            ASSERT_EQ(images[i].grey_threshold.has_value(), e.grey_threshold.has_value())
                << c.what << " photo " << i;
            if (e.grey_threshold) {
                EXPECT_NEAR(*images[i].grey_threshold, *e.grey_threshold, 1e-5) << c.what << i;
            }
        }
    }
}

TEST(RankContextImages, VerdictThenAssessedThenScore) {
    // Verdict 0 comes first: greys 9 and 5 take ranks 0 and 1, and the unassessed pair follows at
    // 2 and 3. Verdict 1 takes 4. Among red outliers -10 beats -60, although the latter has grey
    // 100.
    struct Photo {
        std::uint8_t verdict;
        std::uint8_t group_size_class;
        std::optional<float> red;
        std::optional<float> grey;
        std::uint32_t expected_rank;
    };
    // Red decides among red outliers, grey among the others; the two photos without
    // scores keep their order.
    const Photo photos[] = {
        {2, 2, -60, 100, 6}, {0, 2, 0, 5, 1},   {0, 3, {}, {}, 2}, {1, 2, 0, 7, 4},
        {0, 2, 0, 9, 0},     {2, 2, -10, 0, 5}, {0, 3, {}, {}, 3},
    };
    std::vector<ContextImage> images;
    for (const auto& p : photos) {
        ContextImage image;
        image.verdict = p.verdict;
        image.group_size_class = p.group_size_class;
        image.image_assessment_score_red = p.red;
        image.image_assessment_score_grey = p.grey;
        images.push_back(image);
    }
    rank_context_images(images);
    // Ranks are read back by input position, so ranking must write them into the photos and leave
    // the vector in its original order.
    for (std::size_t i = 0; i < images.size(); ++i) {
        EXPECT_EQ(images[i].rank, photos[i].expected_rank) << i;
        EXPECT_EQ(images[i].base_rank, photos[i].expected_rank) << i;
    }
}

TEST(ApplySceneContext, GoldenSceneOfSevenPhotos) {
    std::vector<ContextImage> scene{preferred(), good(),    neutral(),  away(),
                                    blink(),     photo({}), preferred()};
    apply_scene_context(scene);

    // Reds above -50: 18, 12, 10, 5.5, 18; sigma 4.81248, median 12, t = 2.37504: only the
    // blink is a red outlier. Greys of the rest: 10, 8, 7, -4, 10; sigma 5.23068, median 8,
    // t = -2.46136: the turned-away photo is a grey outlier.
    struct Expected {
        float red;
        float grey;
        std::uint8_t verdict;
        std::uint32_t rank;
    };
    // The two preferred photos tie on every score and keep their scene order, ranks 0 and 1. The
    // photo without faces ranks 4, after the accepted ones but ahead of both outliers; its zero
    // scores are fillers that the loop below skips.
    const Expected expected[] = {
        {18, 10, 0, 0},     {12, 8, 0, 2}, {10, 7, 0, 3},  {5.5f, -4, 1, 5},
        {-4087, -10, 2, 6}, {0, 0, 0, 4},  {18, 10, 0, 1},
    };
    for (std::size_t i = 0; i < scene.size(); ++i) {
        const auto& image = scene[i];
        const auto& e = expected[i];
        EXPECT_EQ(image.verdict, e.verdict) << i;
        EXPECT_EQ(image.rank, e.rank) << i;
        if (i == 5) {
            EXPECT_FALSE(image.image_assessment_score_red.has_value());
            EXPECT_EQ(image.group_size_class, 3);
            EXPECT_FALSE(image.red_threshold.has_value());
            continue;
        }
        EXPECT_EQ(image.reported_context_type, ContextType::Unknown) << i;
        EXPECT_EQ(image.image_assessment_score_red, e.red) << i;
        EXPECT_EQ(image.image_assessment_score_grey, e.grey) << i;
        EXPECT_EQ(image.group_size_class, 2) << i;
        ASSERT_TRUE(image.red_threshold.has_value()) << i;
        // The blink does not enter the median or sigma, yet it carries the same red threshold as
        // the photos it was judged with.
        EXPECT_NEAR(*image.red_threshold, 2.37504f, 1e-4) << i;
        // Red outliers are removed before the grey pass, so the blink has no grey threshold. The
        // turned-away photo passes red with 5.5 against 2.375 and fails at grey, -4 against
        // -2.461.
        if (i == 4) {
            EXPECT_FALSE(image.grey_threshold.has_value());
        } else {
            ASSERT_TRUE(image.grey_threshold.has_value()) << i;
            EXPECT_NEAR(*image.grey_threshold, -2.46136f, 1e-4) << i;
        }
    }
    EXPECT_EQ(scene[0].focus_score, 10.0f);
    EXPECT_EQ(scene[0].focus_face_names, std::vector<std::string>{scene[0].faces[0].id});
}

}  // namespace
}  // namespace tavo::ml::context
