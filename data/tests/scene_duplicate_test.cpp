/*
 * Pins the exact JSON that scenes and duplicate assessments serialize to, and the numeric codes
 * behind the scene enums. Whole dumped strings are compared, so a renamed key, an extra attribute
 * or a changed rule for missing values fails here. The dumps sort their keys, so the order in
 * which a serializer inserts them does not matter. Ids are parsed from the hyphenated constants of
 * the test support header and appear in the output as 32 hex digits without hyphens.
 */
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/duplicate_assessment.hpp"
#include "data/jsonapi_resource.hpp"
#include "data/scene.hpp"
#include "test_support.hpp"

namespace tavo::data {
namespace {

using testing::uuid;

// Unset optional scores leave no key at all, not even a null. The photo appears only as the
// "asset" relationship, and the resource id stays empty even though scene_id is 12.
TEST(SceneSerializeTest, MinimalRowHasFourAttributes) {
    Scene s;
    s.asset_id = uuid(testing::kIdA);
    s.scene_id = 12;
    s.distill_result = DistillFilter::Potential;
    EXPECT_EQ(testing::text(s.serialize()),
              R"({"attributes":{"context_type":"unknown","distill_result":"potential",)"
              R"("focus_score_calculation":"none","scene_id":12},"id":"","relationships":)"
              R"({"asset":{"data":{"id":"67e5504410b1426f9247bb680e5fe0c8","type":"asset"}}},)"
              R"("type":"scene"})");
}

TEST(SceneSerializeTest, OptionalScoresWhenSet) {
    Scene s;
    s.asset_id = uuid(testing::kIdA);
    s.distill_rank = 2;
    s.focus_score_calculation = FocusScoreCalculation::MinimumCandidGroupShot;
    // A score that is set but not a number keeps its key: JSON has no NaN, so the dump writes
    // null, while an unset score would drop the key.
    s.focus_score = std::numeric_limits<float>::quiet_NaN();
    s.context_type = ContextType::CandidGroupShotCandidate;
    // The float is widened to double before printing, so 0.1f becomes 0.10000000149011612. The
    // values 0.5, 1.0 and -2.0 are exact in binary and print short.
    s.image_assessment_score_red = 0.1f;
    s.image_assessment_score_grey = 0.5f;
    s.relative_sharpness_score = 1.0f;
    s.scene_ranking_score = -2.0f;
    s.orientation = "landscape";
    // Neither distill_result nor scene_id is set above, so this text also pins their defaults,
    // "undesirable" and 0.
    EXPECT_EQ(s.serialize().attributes.dump(),
              R"({"context_type":"candidGroupShot-candidate","distill_rank":2,)"
              R"("distill_result":"undesirable","focus_score":null,)"
              R"("focus_score_calculation":"minimumCandidGroupShot",)"
              R"("image_assessment_score_grey":0.5,)"
              R"("image_assessment_score_red":0.10000000149011612,"orientation":"landscape",)"
              R"("relative_sharpness_score":1.0,"scene_id":0,"scene_ranking_score":-2.0})");
}

TEST(SceneEnumTest, CodesTextsAndErrors) {
    EXPECT_EQ(to_text(*from_code<DistillFilter>(1)), "unlikely");
    EXPECT_EQ(to_text(*from_code<FocusScoreCalculation>(1)), "maximumDefault");
    EXPECT_EQ(to_text(*from_code<FocusScoreCalculation>(3)), "minimumPosedGroupShot");
    EXPECT_EQ(to_text(*from_code<ContextType>(1)), "posedGroupShot");
    EXPECT_EQ(to_text(*from_code<ContextType>(3)), "candidGroupShot");
    // Code 3 is rejected here but valid for the other two enums. The wording differs as well:
    // DistillFilter has its own message, the other two share the quoted form.
    EXPECT_EQ(from_code<DistillFilter>(3).error().message(),
              "Unknown numeric DistillFilter value 3");
    EXPECT_EQ(from_code<FocusScoreCalculation>(5).error().message(),
              "'5' is an unsupported variant of FocusScoreCalculation");
    EXPECT_EQ(from_code<ContextType>(4).error().message(),
              "'4' is an unsupported variant of ContextType");
    // A negative code is refused like one that is too large, and the message keeps its sign.
    EXPECT_EQ(from_code<ContextType>(-1).error().message(),
              "'-1' is an unsupported variant of ContextType");
}

// Unlike a scene, an assessment writes every measurement key, with null where nothing was
// measured. The flat fields of the struct are sorted into groups under "levels"; the three set
// here all land in "metadata".
TEST(DuplicateAssessmentTest, AllGroupsWrittenWithNullsForMissingMeasurements) {
    DuplicateAssessment d;
    d.id = uuid(testing::kIdC);
    d.comparator_asset_id = uuid(testing::kIdB);
    d.filtered_at_level = "metadata";
    d.filtered_reason = "capture_time_diff";
    d.capture_time_diff = 30.0f;
    // Infinity has no JSON form either, so in the text this set value looks the same as a missing
    // one.
    d.iso_diff = std::numeric_limits<float>::infinity();
    // A measured false must stay false and not fall into the null used for missing values.
    d.rotation_match = false;
    const auto resources = duplicate_assessment_resources({d});
    ASSERT_EQ(resources.size(), 1u);
    EXPECT_EQ(
        testing::text(resources[0]),
        R"({"attributes":{"comparator_asset_id":"11111111222243338444555555555555",)"
        R"("filtered_at_level":"metadata","filtered_reason":"capture_time_diff","levels":)"
        R"({"faces":{"eye_cosine_similarity":null,"eye_icon_equal":null,"eye_state_equal":null,)"
        R"("head_pitch_diff":null,"head_yaw_diff":null,"mouth_cosine_similarity":null,)"
        R"("mouth_state_equal":null},"gaze":{"gaze_pitch_diff":null,"gaze_yaw_diff":null},)"
        R"("metadata":{"capture_time_diff":30.0,"focus_score_diff":null,"grey_score_diff":null,)"
        R"("iso_diff":null,"msms_similarity":null,"rotation_match":false},"pose":)"
        R"({"keypoint_hand_max_angle_diff":null,"keypoint_max_angle_diff":null},)"
        R"("segmentation":{"seg_centroid_dist_ratio":null,"seg_iou_avg":null,)"
        R"("seg_iou_directional_diff":null,"sharpness_lapm_diff":null,)"
        R"("sharpness_teng_diff":null}}},"id":"aaaaaaaabbbb4ccc8dddeeeeeeeeeeee",)"
        R"("relationships":{"asset":{"data":{"id":"11111111222243338444555555555555",)"
        R"("type":"asset"}}},"type":"duplicate_assessment"})");
}

TEST(DuplicateAssessmentTest, ComparatorIsTheOtherPhotoInListOrder) {
    const auto a = uuid(testing::kIdA);
    const auto b = uuid(testing::kIdB);
    // The third argument is one of the pair, and the result is the other one, whichever position
    // it holds: (a, b, a) and (b, a, a) both give b.
    EXPECT_EQ(duplicate_comparator(a, b, a), b);
    EXPECT_EQ(duplicate_comparator(b, a, a), b);

    DuplicateAssessment first;
    first.id = uuid(testing::kIdC);
    first.comparator_asset_id = duplicate_comparator(b, a, b);
    first.msms_similarity = 0.95f;
    first.eye_icon_equal = true;
    DuplicateAssessment second;
    second.id = uuid(testing::kIdD);
    second.comparator_asset_id = b;
    const auto resources = duplicate_assessment_resources({first, second});
    ASSERT_EQ(resources.size(), 2u);
    // The output keeps the input order. The first id starts with "aaaaaaaa" and the second with
    // "01234567", so sorting by id would swap them and fail here.
    EXPECT_EQ(resources[0].id, uuid(testing::kIdC).to_simple());
    EXPECT_EQ(resources[0].attributes.at("comparator_asset_id"), a.to_simple());
    EXPECT_EQ(resources[0].relationship("asset")->single()->id, a.to_simple());
    // The lookup with at() throws on an absent key, so this requires the key to be present and
    // null.
    EXPECT_TRUE(resources[0].attributes.at("filtered_at_level").is_null());
    EXPECT_EQ(resources[0].attributes.at("levels").at("faces").at("eye_icon_equal"), true);
    EXPECT_EQ(resources[1].attributes.at("comparator_asset_id"), b.to_simple());
    EXPECT_TRUE(duplicate_assessment_resources({}).empty());
}

}  // namespace
}  // namespace tavo::data
