#include "data/face.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/jsonapi_resource.hpp"
#include "test_support.hpp"

namespace tavo::data {
namespace {

using testing::uuid;

Face bare_face() {
    Face f;
    f.id = uuid(testing::kIdA);
    f.asset_id = uuid(testing::kIdB);
    f.xmin = 0.1f;
    f.xmax = 0.5f;
    f.ymin = 0.25f;
    f.ymax = 0.75f;
    f.objness = 0.9f;
    f.class_ = 1.0f;
    return f;
}

TEST(FaceSerializeTest, AbsentValuesAreNullAndOnlyTheAssetIsLinked) {
    EXPECT_EQ(testing::text(bare_face().serialize()),
              R"({"attributes":{"assessment_rating":null,"background":false,"class":1.0,)"
              R"("context":null,"description":null,"eye_icon":null,"eye_icon_color":null,)"
              R"("objness":0.8999999761581421,"tracking_id":null,"xmax":0.5,)"
              R"("xmin":0.10000000149011612,"ymax":0.75,"ymin":0.25},)"
              R"("id":"67e5504410b1426f9247bb680e5fe0c8","relationships":{"asset":{"data":)"
              R"({"id":"11111111222243338444555555555555","type":"asset"}}},"type":"face"})");
}

TEST(FaceSerializeTest, LabelsAndLinksWhenSet) {
    Face f = bare_face();
    f.background = true;
    f.tracking_id = 4;
    f.context = FaceContext::LookingDown;
    f.description = Description::EyesClosedProbablyOk;
    f.eye_icon = Icon::EyesClosed;
    f.eye_icon_color = Color::DarkGreen;
    f.assessment_rating = FaceAssessmentRating::Preferred;
    f.body_id = uuid(testing::kIdC);
    f.person_id = uuid(testing::kIdD);
    f.area_px = 1234;
    f.objness = std::numeric_limits<float>::quiet_NaN();
    const Resource r = f.serialize();
    EXPECT_EQ(r.attributes.size(), 13u);
    EXPECT_EQ(r.attributes.at("context"), "Looking down");
    EXPECT_EQ(r.attributes.at("description"), "Eyes Closed (Probably OK)");
    EXPECT_EQ(r.attributes.at("eye_icon"), "Eyes Closed");
    EXPECT_EQ(r.attributes.at("eye_icon_color"), "DarkGreen");
    EXPECT_EQ(r.attributes.at("assessment_rating"), "Preferred");
    EXPECT_EQ(r.attributes.at("tracking_id"), 4);
    EXPECT_EQ(r.attributes.at("background"), true);
    EXPECT_TRUE(r.attributes.at("objness").is_null());
    EXPECT_EQ(r.attribute("area_px"), nullptr);
    EXPECT_EQ(r.attribute("person_id"), nullptr);
    EXPECT_EQ(r.to_json().at("relationships").dump(),
              R"({"asset":{"data":{"id":"11111111222243338444555555555555","type":"asset"}},)"
              R"("body":{"data":{"id":"aaaaaaaabbbb4ccc8dddeeeeeeeeeeee","type":"body"}},)"
              R"("person":{"data":{"id":"0123456789ab4cde8f0123456789abcd","type":"person"}}})");
}

TEST(FaceUploadTest, KeepsKeyOrderAndShortestFloats) {
    FaceUploadElement e;
    e.face = bare_face();
    e.face.person_id = uuid(testing::kIdD);
    e.face.eye_icon = Icon::SideEyeClosed;
    e.face.objness = std::numeric_limits<float>::infinity();
    e.person_name = "Lan";
    e.eyes.open_eye = 0.1f;
    e.focus.perfect = 1.0f;
    e.focus.user_facing_score = 7;
    e.mouth.intention_to_kiss = 0.25f;
    e.head_direction = HeadDirection{uuid(testing::kIdC), e.face.id, -3.5f, 12.0f};
    EXPECT_EQ(
        e.to_json_text(),
        R"({"face_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
        R"("person_id":"01234567-89ab-4cde-8f01-23456789abcd","person_name":"Lan","xmin":0.1,)"
        R"("xmax":0.5,"ymin":0.25,"ymax":0.75,"objness":null,"class":1.0,"background":false,)"
        R"("tracking_id":null,"context":null,"description":null,"eye_icon":"Side Eye Closed",)"
        R"("eye_icon_color":null,"assessment_rating":null,"eyes":{"closed_eye":0.0,)"
        R"("glasses":0.0,"mid_blink":0.0,"open_eye":0.1,"partially_open_eye":0.0,)"
        R"("not_in_view":0.0,"barely_open":0.0,"appears_closed_side_face":0.0,)"
        R"("appears_open_side_face":0.0},"focus":{"terrible":0.0,"bad":0.0,"soft":0.0,)"
        R"("ok":0.0,"good":0.0,"perfect":1.0,"score":null,"user_facing_score":7},)"
        R"("mouth":{"closed_smile":0.0,"mouth_angled_down":0.0,"neutral_closed":0.0,)"
        R"("open_smile":0.0,"open_wide_smile":0.0,"open_smile_with_tongue":0.0,)"
        R"("open_wide_smile_with_tongue":0.0,"neutral_open":0.0,"open_not_smiling":0.0,)"
        R"("pursed_lips":0.0,"tongue_out":0.0,"kissing":0.0,"obscured_by_something":0.0,)"
        R"("one_kissing":0.0,"almost_kissing":0.0,"obscured_kissing":0.0,)"
        R"("intention_to_kiss":0.25},"head_direction":{"pitch":-3.5,"yaw":12.0},)"
        R"("looking_down":null,"subject_significance":null})");

    e.looking_down = LookingDownAssessment{uuid(testing::kIdC), e.face.id, true};
    e.subject_significance = MainSubjectAssessment{e.face.id, 0.5f, 0.25f, 0.25f, 0.1f, 0.2f, 0.7f};
    e.face.person_id.reset();
    e.person_name.reset();
    const auto parsed = nlohmann::ordered_json::parse(e.to_json_text());
    EXPECT_TRUE(parsed.at("person_id").is_null());
    EXPECT_TRUE(parsed.at("person_name").is_null());
    EXPECT_EQ(parsed.at("looking_down").dump(), R"({"looking_down":true})");
    EXPECT_EQ(parsed.at("subject_significance").dump(),
              R"({"main":0.5,"secondary":0.25,"not_important":0.25,"prob_main":0.1,)"
              R"("prob_secondary":0.2,"prob_unimportant":0.7})");
}

TEST(EyeAssessmentTest, TakesNineValuesInModelOrder) {
    const Face face = bare_face();
    const std::vector<float> classes{0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f};
    auto eyes = EyeAssessment::from_classes(face, classes);
    ASSERT_TRUE(eyes.ok());
    EXPECT_EQ(eyes->face_id, face.id);
    EXPECT_EQ(eyes->id.version(), 4);
    EXPECT_EQ(eyes->mid_blink, 0.0f);
    EXPECT_EQ(eyes->closed_eye, 1.0f);
    EXPECT_EQ(eyes->partially_open_eye, 2.0f);
    EXPECT_EQ(eyes->open_eye, 3.0f);
    EXPECT_EQ(eyes->glasses, 4.0f);
    EXPECT_EQ(eyes->not_in_view, 5.0f);
    EXPECT_EQ(eyes->barely_open, 6.0f);
    EXPECT_EQ(eyes->appears_closed_side_face, 7.0f);
    EXPECT_EQ(eyes->appears_open_side_face, 8.0f);
    EXPECT_NE(EyeAssessment::from_classes(face, classes)->id, eyes->id);

    for (std::size_t n : {0u, 8u, 10u}) {
        const std::vector<float> wrong(n, 0.5f);
        EXPECT_FALSE(EyeAssessment::from_classes(face, wrong).ok()) << n;
    }
}

TEST(Softmax3Test, SumsToOneWithoutOverflow) {
    struct Case {
        float a, b, c;
        float p0, p1, p2;
    };
    const float third = 1.0f / 3.0f;
    for (const Case& k : {
             Case{0, 0, 0, third, third, third},
             Case{1000, 0, 0, 1, 0, 0},
             Case{0, 0, 1000, 0, 0, 1},
             Case{-1000, -1000, -1000, third, third, third},
             Case{std::log(1.0f), std::log(2.0f), std::log(5.0f), 0.125f, 0.25f, 0.625f},
         }) {
        const auto p = softmax3(k.a, k.b, k.c);
        EXPECT_NEAR(p[0], k.p0, 1e-6f);
        EXPECT_NEAR(p[1], k.p1, 1e-6f);
        EXPECT_NEAR(p[2], k.p2, 1e-6f);
        EXPECT_NEAR(p[0] + p[1] + p[2], 1.0f, 1e-6f);
    }
    EXPECT_EQ(softmax3(1000, 0, 0), (std::array<float, 3>{1, 0, 0}));
}

TEST(FaceLabelsTest, CodesTextsAndErrors) {
    EXPECT_EQ(to_text(*from_code<Description>(61)), "Appears Open (Candid Group)");
    EXPECT_EQ(to_text(*from_code<Description>(6)), "Eyes Closed (Probably OK)");
    EXPECT_EQ(to_text(*from_code<Description>(8)), "Eyes Closed");
    EXPECT_EQ(to_text(*from_code<Description>(15)), "Posing / Looking Down");
    EXPECT_EQ(to_text(*from_code<Icon>(18)), "Side Eye Closed");
    EXPECT_EQ(to_text(*from_code<Icon>(6)), "Eyes Closed");
    EXPECT_EQ(to_text(*from_code<Icon>(13)), "Smiling / Laughing (Eyes Open)");
    EXPECT_EQ(to_text(*from_code<FaceContext>(9)), "Very close");
    EXPECT_EQ(to_text(*from_code<FaceContext>(14)), "Candid group");
    EXPECT_EQ(to_text(*from_code<Color>(4)), "Red");
    EXPECT_EQ(to_text(*from_code<FaceAssessmentRating>(0)), "VeryBad");

    const std::pair<std::string, std::string> errors[] = {
        {from_code<Description>(62).error().message(), "unsupported Description variant '62'"},
        {from_code<Description>(-1).error().message(), "unsupported Description variant '-1'"},
        {from_code<Icon>(19).error().message(), "unsupported Icon variant '19'"},
        {from_code<FaceContext>(15).error().message(),
         "'15' is an unsupported variant of FaceContext"},
        {from_code<Color>(5).error().message(), "'5' is an unsupported variant of Color"},
        {from_code<FaceAssessmentRating>(5).error().message(),
         "unsupported FaceAssessmentRating variant '5'"},
    };
    for (const auto& [got, want] : errors) EXPECT_EQ(got, want);

    // Every code in range has a distinct text, and round-trips.
    const auto check = [](auto tag, int count) {
        using E = decltype(tag);
        std::set<std::string_view> texts;
        for (int code = 0; code < count; ++code) {
            auto v = from_code<E>(code);
            ASSERT_TRUE(v.ok()) << code;
            EXPECT_EQ(code_of(*v), code);
            texts.insert(to_text(*v));
        }
        EXPECT_EQ(texts.size(), static_cast<std::size_t>(count));
        EXPECT_FALSE(texts.contains(""));
    };
    check(FaceContext{}, 15);
    check(Description{}, 62);
    check(Icon{}, 19);
    check(Color{}, 5);
    check(FaceAssessmentRating{}, 5);
}

}  // namespace
}  // namespace tavo::data
