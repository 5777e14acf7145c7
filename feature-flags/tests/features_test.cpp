#include <gtest/gtest.h>

#include "feature-flags/features.hpp"

namespace tavo::feature_flags {
namespace {

using Json = nlohmann::ordered_json;

TEST(FeatureMap, ReadsKnownAndOtherNamesAndWritesTheWrittenNames) {
    auto map = read_feature_map(Json::parse(
        R"({"velnora_ai_presets":3,"distill":null,"Distill":1,"ai_preset_corrections":4294967295,)"
        R"("tavo_core_ai_presets":7})"));
    ASSERT_TRUE(map.ok()) << map.error().chain();
    EXPECT_EQ(map->size(), 5u);
    EXPECT_EQ(map->at(Feature(KnownFeature::AiPresets)), 3u);
    EXPECT_EQ(map->at(Feature(KnownFeature::Distill)), std::nullopt);
    // Names are compared exactly: "Distill" is a feature of its own.
    EXPECT_EQ(map->at(Feature::read("Distill")), 1u);
    EXPECT_FALSE(Feature::read("Distill").known());
    // The written name of the AI presets reads back as a name of its own.
    EXPECT_FALSE(Feature::read("tavo_core_ai_presets").known());
    EXPECT_EQ(Feature(KnownFeature::AiPresets).written_name(), "tavo_core_ai_presets");

    auto one = read_feature_map(Json::parse(R"({"velnora_ai_presets":3,"distill":null})"));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(write_feature_map(*one).dump(), R"({"distill":null,"tavo_core_ai_presets":3})");
}

TEST(FeatureMap, LaterMemberReplacesTheEarlier) {
    auto map = read_feature_map(Json::parse(R"({"distill":1,"distill":2})"));
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(map->at(Feature(KnownFeature::Distill)), 2u);
}

TEST(FeatureMap, RejectsValuesThatAreNotUnsigned32BitNumbers) {
    for (const char* body :
         {R"({"distill":-1})", R"({"distill":1.5})", R"({"distill":4294967296})",
          R"({"distill":true})", R"({"distill":"1"})", R"([1])", R"("distill")"}) {
        EXPECT_FALSE(read_feature_map(Json::parse(body)).ok()) << body;
    }
}

TEST(Features, ReplacedWholeAndSharedByCopies) {
    Features features;
    Features copy = features;
    auto changes = features.subscribe();
    EXPECT_TRUE(features.snapshot().empty());
    FeatureMap map;
    map.emplace(Feature(KnownFeature::Distill), 5);
    copy.replace(map);
    EXPECT_TRUE(changes.has_changed());
    EXPECT_EQ(features.snapshot(), map);
}

}  // namespace
}  // namespace tavo::feature_flags
