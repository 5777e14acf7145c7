// The JSON form of flags and of the enabled set, and the records' log form.

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feature-flags/feature_flag_json.hpp"
#include "feature-flags/feature_flags.hpp"

namespace tavo::feature_flags {
namespace {

TEST(FlagJsonForm, WrittenForms) {
    struct Case {
        std::string input;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"faceEmbeddingV2", R"("faceEmbeddingV2")"},
        {"duplicateDetection", R"({"duplicateDetection":{}})"},
        {"autoPreEdit", R"({"autoPreEdit":{"finalPass":true,"streaming":true}})"},
        {R"({"autoPreEdit":{"streaming":false}})",
         R"({"autoPreEdit":{"finalPass":true,"streaming":false}})"},
        {R"({"scenesPlusPlus":{"similarityThreshold":0.5,"partitionTimeGapSeconds":30}})",
         R"({"scenesPlusPlus":{"partitionTimeGapSeconds":30.0,"similarityThreshold":0.5}})"},
        {R"({"Learn2Rank":{"primarySubjectMidblinkPenalty":0.2}})",
         R"({"learn2Rank":{"primarySubjectMidblinkPenalty":0.20000000298023224}})"},
        {R"({"duplicateDetection":{"isoDiffMax":200,"unknownKey":1}})",
         R"({"duplicateDetection":{"isoDiffMax":200.0}})"},
        {R"({"duplicateDetection":{"sharpLapmDiffMax":0.2,"greyScoreDiffMax":1e39}})",
         R"({"duplicateDetection":{"greyScoreDiffMax":null,"sharpLapmDiffMax":0.2}})"},
        {R"({"useCoreMlForEdit":["M2","","M1"]})", R"({"useCoreMlForEdit":["M2","","M1"]})"},
        {R"({"scenePlusPlus26":{"driftMinSceneSize":6,"mergeNoise":false}})",
         R"({"scenePlusPlus26":{"driftMinSceneSize":6,"mergeNoise":false}})"},
        {R"({"shootTypeDetection":{"groupThresholds":{"b":1,"a":0.5},"sampleSize":10}})",
         R"({"shootTypeDetection":{"groupThresholds":{"a":0.5,"b":1.0},"sampleSize":10}})"},
        {"FaceEmbeddingV2", R"("FaceEmbeddingV2")"},  // Unknown writes its held value
    };
    for (const auto& c : cases) EXPECT_EQ(FeatureFlag::parse(c.input).to_json_text(), c.written);
}

TEST(FlagJsonForm, WrittenFlagsDecodeToThemselves) {
    const std::vector<std::string> inputs = {
        "presetAssembly",
        "duplicateDetection",
        R"({"duplicateDetection":{"phantomKeypointEntropyMax":-1,"useBirefnetForeground":true}})",
        R"({"learn2rank":{"primarySubjectMidblinkPenalty":-0.1}})",
        R"({"autoPreEdit":[false,true]})",
        R"({"shootHighlights":[0.7,12.5,5]})",
        R"({"useCoreMlForEdit":[]})",
        R"({"shootTypeDetection":{"perLabelThresholds":{"x":0.3}}})",
        R"({"appleVisionForeground":{"mainSubjectThreshold":0.9}})",
    };
    for (const auto& text : inputs) {
        const auto flag = FeatureFlag::parse(text);
        ASSERT_FALSE(flag.is_unknown()) << text;
        EXPECT_EQ(deserialize(to_json(flag)), flag) << text;
    }
}

TEST(FlagJsonForm, EnabledSetLists) {
    EXPECT_EQ(FeatureFlags().snapshot().to_json_text(), "[]");
    EXPECT_EQ(FeatureFlags({FeatureFlag::parse("faceEmbeddingV2")}).snapshot().to_json_text(),
              R"(["faceEmbeddingV2"])");
    const auto list = to_json(
        FeatureFlags({FeatureFlag::parse("faceEmbeddingV2"), FeatureFlag::parse("autoPreEdit")})
            .snapshot());
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.size(), 2u);
}

TEST(FlagLogForm, NamesEveryMemberBySnakeCase) {
    Learn2RankConfig l2r;
    EXPECT_EQ(log_form(l2r), "Learn2RankConfig { primary_subject_midblink_penalty: None }");
    l2r.primary_subject_midblink_penalty = -1.5F;
    EXPECT_EQ(FeatureFlag(l2r).log_form(),
              "Learn2Rank(Learn2RankConfig { primary_subject_midblink_penalty: Some(-1.5) })");
    const auto text = log_form(ScenePlusPlus26Config{});
    EXPECT_NE(text.find("base_2img_sequential_threshold: None"), std::string::npos);
    EXPECT_NE(text.find("noise_merge_max_divergence: None"), std::string::npos);
    EXPECT_EQ(FeatureFlag(FeatureFlagKind::EyeModelV2).log_form(), "EyeModelV2");
}

TEST(FloatNarrowing, RoundsLikeIeeeConversion) {
    const double max = std::numeric_limits<float>::max();
    EXPECT_EQ(to_f32(0.1), 0.1F);
    EXPECT_EQ(to_f32(max), std::numeric_limits<float>::max());
    EXPECT_EQ(to_f32(max * (1 + 1e-9)), std::numeric_limits<float>::max());
    EXPECT_EQ(to_f32(1e39), std::numeric_limits<float>::infinity());
    EXPECT_EQ(to_f32(-1e39), -std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace tavo::feature_flags
