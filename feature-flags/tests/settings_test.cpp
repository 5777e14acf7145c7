// The values consumers resolve from scene, highlight, foreground, shoot-type and Core ML flags.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "feature-flags/settings.hpp"

namespace tavo::feature_flags {
namespace {

FlagSet set_of(const std::vector<std::string>& texts) {
    std::vector<FeatureFlag> flags;
    for (const auto& t : texts) flags.push_back(FeatureFlag::parse(t));
    return build_flag_set(std::move(flags));
}

TEST(SceneSettings, DefaultsAndPresentValues) {
    const ScenePlusPlus26Settings expected26{0.72, 0.14, 0.82, 0.81, 0.085, 30.0,
                                             true, 6,    0.74, true, 0.1};
    EXPECT_EQ(scene_plus_plus_26_settings(set_of({R"({"scenePlusPlus26":{}})"})), expected26);
    EXPECT_EQ(scene_plus_plus_26_settings(set_of({})), expected26);
    auto changed = expected26;
    changed.drift_min_scene_size = 0;
    changed.base_2img_sequential_threshold = 7.5;
    EXPECT_EQ(
        scene_plus_plus_26_settings(set_of(
            {R"({"scenePlusPlus26":{"driftMinSceneSize":0,"base2imgSequentialThreshold":7.5}})"})),
        changed);

    const auto s =
        scenes_plus_plus_settings(set_of({R"({"scenesPlusPlus":{"enableFaceRefinement":false}})"}));
    EXPECT_EQ(s, (ScenesPlusPlusSettings{30.0F, 0.81F, 2, false}));
    // Scene values are used unchanged, without range checks.
    EXPECT_EQ(scenes_plus_plus_settings(set_of({R"({"scenesPlusPlus":[-1,5,0,null]})"})),
              (ScenesPlusPlusSettings{-1.0F, 5.0F, 0, true}));
}

TEST(HighlightSettings, ValuesOutsideTheirRangeFallBack) {
    struct Case {
        std::string payload;
        ShootHighlightsSettings expected;
    };
    const std::vector<Case> cases = {
        {R"({"similarityThreshold":1.0})", {0.75F, 6000.0F, 2}},
        {R"({"similarityThreshold":0.999})", {0.999F, 6000.0F, 2}},
        {R"({"similarityThreshold":0})", {0.75F, 6000.0F, 2}},
        {R"({"similarityThreshold":1e-30})", {1e-30F, 6000.0F, 2}},
        {R"({"partitionTimeGapSeconds":0.0005})", {0.75F, 6000.0F, 2}},
        {R"({"partitionTimeGapSeconds":0.001})", {0.75F, 0.001F, 2}},
        {R"({"partitionTimeGapSeconds":1e39})", {0.75F, 6000.0F, 2}},
        {R"({"temporalWindowSize":1})", {0.75F, 6000.0F, 2}},
        {R"({"temporalWindowSize":101})", {0.75F, 6000.0F, 2}},
        {R"({"temporalWindowSize":100})", {0.75F, 6000.0F, 100}},
        {R"({"temporalWindowSize":2})", {0.75F, 6000.0F, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shoot_highlights_settings(set_of({"{\"shootHighlights\":" + c.payload + "}"})),
                  c.expected)
            << c.payload;
    EXPECT_EQ(shoot_highlights_settings(set_of({})), (ShootHighlightsSettings{0.75F, 6000.0F, 2}));
}

TEST(ForegroundAndShootType, FirstEntryOrDefault) {
    EXPECT_EQ(main_subject_threshold(set_of({})), 0.95F);
    EXPECT_EQ(main_subject_threshold(set_of({R"({"appleVisionForeground":{}})"})), 0.95F);
    EXPECT_EQ(main_subject_threshold(set_of({R"({"appleVisionForeground":[0.5]})"})), 0.5F);

    EXPECT_FALSE(shoot_type_detection_config(set_of({})).has_value());
    const auto st = shoot_type_detection_config(set_of({"shootTypeDetection"}));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->sample_size.value_or(kDefaultShootTypeSampleSize), 30u);
    // A sample size of 0 is passed on; the classifier rejects it.
    EXPECT_EQ(shoot_type_detection_config(set_of({R"({"shootTypeDetection":{"sampleSize":0}})"}))
                  ->sample_size,
              0u);
}

TEST(CoreMlForEdit, BrandSubstringMatch) {
    struct Case {
        std::string payload;
        std::string brand;
        std::optional<std::string> match;
    };
    const std::vector<Case> cases = {
        {R"([""])", "Intel(R) Xeon(R)", ""},
        {R"(["M1","M2"])", "Apple M2 Pro", "M2"},
        {R"(["m2"])", "Apple M2 Pro", std::nullopt},  // case-sensitive
        {R"(["M3","Apple"])", "Apple M2 Pro", "Apple"},
        {R"([])", "Apple M2 Pro", std::nullopt},
        {R"(["Pro Max"])", "Apple M2 Pro", std::nullopt},
    };
    for (const auto& c : cases) {
        base::log::ScopedCapture cap;
        const auto got =
            core_ml_brand_match(set_of({"{\"useCoreMlForEdit\":" + c.payload + "}"}), c.brand);
        EXPECT_EQ(got, c.match) << c.payload;
        EXPECT_EQ(cap->contains(base::log::Level::Info,
                                "Enabling CoreML for edit model on CPU brand '" + c.brand + "'"),
                  c.match.has_value())
            << c.payload;
    }
    EXPECT_FALSE(core_ml_brand_match(set_of({}), "Apple M2").has_value());
}

}  // namespace
}  // namespace tavo::feature_flags
