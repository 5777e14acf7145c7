// Effective duplicate thresholds and learn-to-rank penalty from overlay, flag and default.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/tests/temp_dir.hpp"
#include "features/effective_values.hpp"

namespace tavo::features {
namespace {

using feature_flags::FeatureFlag;
using feature_flags::FeatureFlags;

// Stands for "no limit" in the phantom-keypoint cases, and serves as a non-finite input in the
// penalty cases.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each text is either a bare flag name, which gives a flag with an empty payload, or a JSON object
// whose key is the name and whose value is the payload. An empty list stands for no flags at all.
FeatureFlags flags_of(const std::vector<std::string>& texts) {
    std::vector<FeatureFlag> flags;
    for (const auto& t : texts) flags.push_back(FeatureFlag::parse(t));
    return FeatureFlags(std::move(flags));
}

TEST(DuplicateThresholds, DefaultsWithoutFlagOrOverlay) {
    const auto t = duplicate_detection_config({}, flags_of({}));
    EXPECT_EQ(t.metadata.capture_time_diff_max, 10.0);
    EXPECT_EQ(t.metadata.msms_similarity_min, 0.9F);
    EXPECT_EQ(t.metadata.focus_score_diff_max, 2.0F);
    // This default is the largest finite float, not infinity, and the exact comparison keeps the
    // two apart.
    EXPECT_EQ(t.metadata.grey_score_diff_max, 3.4028235e38F);
    EXPECT_EQ(t.metadata.iso_diff_max, 400.0F);
    // The values are positional and mostly share one type, so reordering the struct's fields would
    // shift them without a compile error.
    EXPECT_EQ(t.faces, (DuplicateThresholds::Faces{0.9F, 7.0F, 7.0F, 0.9F, 0.85F, 0.15F, 0.61F}));
    EXPECT_EQ(t.gaze, (DuplicateThresholds::Gaze{14.0F, 9.1F}));
    EXPECT_EQ(t.pose, (DuplicateThresholds::Pose{13.0F, 60.0F, kInf}));
    EXPECT_EQ(t.segmentation, (DuplicateThresholds::Segmentation{0.045, 70.0, 0.03F, 1.0F, 0.05F}));

    // The flag with an empty payload differs only in the phantom-keypoint limit.
    auto with_flag = duplicate_detection_config({}, flags_of({"duplicateDetection"}));
    EXPECT_EQ(with_flag.pose.phantom_keypoint_entropy_max, 5.6F);
    // Overwriting the one field known to differ lets the whole-struct comparison show that every
    // other field matches the defaults.
    with_flag.pose.phantom_keypoint_entropy_max = kInf;
    EXPECT_EQ(with_flag, t);
}

// An overlay value wins whatever it is. Without one, a positive flag number is used, zero or a
// negative number means no limit, and null gives 5.6 because the flag itself is present. So flag
// 0.5 with overlay 0 gives 0, while flag 0 alone gives infinity.
TEST(DuplicateThresholds, PhantomKeypointRule) {
    struct Case {
        std::string flag_value;  // "" for no flag value
        std::optional<float> overlay;
        float expected;
    };
    const std::vector<Case> cases = {
        {"0", std::nullopt, kInf}, {"-1", std::nullopt, kInf},
        {"3", std::nullopt, 3.0F}, {"null", std::nullopt, 5.6F},
        {"0.5", 0.0F, 0.0F},       {"3", -2.0F, -2.0F},
        {"3", kInf, kInf},
    };
    for (const auto& c : cases) {
        config::DuplicateThresholdsOverlay overlay;
        overlay.pose.phantom_keypoint_entropy_max = c.overlay;
        // The case's text is spliced in unquoted, so null arrives as a JSON null and not as a
        // string.
        const auto t = duplicate_detection_config(
            overlay, flags_of({R"({"duplicateDetection":{"phantomKeypointEntropyMax":)" +
                               c.flag_value + "}}"}));
        EXPECT_EQ(t.pose.phantom_keypoint_entropy_max, c.expected) << c.flag_value;
    }
    // An overlay value applies even without the flag, unchecked.
    config::DuplicateThresholdsOverlay overlay;
    // Zero stays zero here, although the same number from the flag would become infinity.
    overlay.pose.phantom_keypoint_entropy_max = 0.0F;
    EXPECT_EQ(duplicate_detection_config(overlay, flags_of({})).pose.phantom_keypoint_entropy_max,
              0.0F);
}

// Each field is resolved on its own. isoDiffMax is in both sources and takes the overlay's 100
// over the flag's 200, captureTimeDiffMax is only in the flag and gives 12, and head pitch is in
// neither and keeps 7.
TEST(DuplicateThresholds, OverlayThenFlagThenDefault) {
    config::DuplicateThresholdsOverlay overlay;
    overlay.metadata.iso_diff_max = 100.0F;
    overlay.segmentation.sharp_teng_diff_max = -5.0;  // used unchecked
    // The flag's payload is flat, while the overlay and the result group the same fields under
    // metadata, faces and segmentation.
    const auto t = duplicate_detection_config(
        overlay, flags_of({R"({"duplicateDetection":{"isoDiffMax":200,"captureTimeDiffMax":12,)"
                           R"("headYawDiffMax":3.5,"sharpTengDiffMax":1}})"}));
    EXPECT_EQ(t.metadata.iso_diff_max, 100.0F);
    EXPECT_EQ(t.metadata.capture_time_diff_max, 12.0);
    EXPECT_EQ(t.faces.head_yaw_diff_max, 3.5F);
    EXPECT_EQ(t.segmentation.sharp_teng_diff_max, -5.0);
    EXPECT_EQ(t.faces.head_pitch_diff_max, 7.0F);
}

TEST(DuplicateThresholds, OverlayReadFromConfigFile) {
    config::testing::TempDir dir;
    const auto path = dir.write("config.yml",
                                "duplicateDetection:\n  faces:\n    headYawDiffMax: 5\n"
                                "  metadata:\n    captureTimeDiffMax: 2.5\n");
    const auto t =
        duplicate_detection_config(config::load_duplicate_thresholds_overlay(path),
                                   flags_of({R"({"duplicateDetection":{"headYawDiffMax":9}})"}));
    // The file's 5 beats the flag's 9.
    EXPECT_EQ(t.faces.head_yaw_diff_max, 5.0F);
    EXPECT_EQ(t.metadata.capture_time_diff_max, 2.5);
    // The flag is present but doesn't name this field, so the limit is 5.6 and not the infinity
    // used without a flag.
    EXPECT_EQ(t.pose.phantom_keypoint_entropy_max, 5.6F);
}

// The flag's presence is not enough: a bare flag has no payload entry and reads as false.
TEST(BirefnetForeground, OnlyWhenThePayloadSaysTrue) {
    EXPECT_TRUE(uses_birefnet_foreground(
        flags_of({R"({"duplicateDetection":{"useBirefnetForeground":true}})"})));
    EXPECT_FALSE(uses_birefnet_foreground(
        flags_of({R"({"duplicateDetection":{"useBirefnetForeground":false}})"})));
    EXPECT_FALSE(uses_birefnet_foreground(flags_of({"duplicateDetection"})));
    EXPECT_FALSE(uses_birefnet_foreground(flags_of({})));
}

// Each source is checked before it is used, and a rejected overlay falls back to the flag, not
// straight to the default. Overlay 2 with flag -1.5 therefore gives -1.5, and flag 1.5 alone gives
// -3.
TEST(MidblinkPenalty, ValidOverlayThenValidFlagThenDefault) {
    struct Case {
        std::string flag;  // learn2Rank payload, "" for no flag
        std::optional<float> overlay;
        float expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The -1e39 case is a valid JSON number below the float range, which ends near -3.4e38, so it
    // is rejected and the default applies.
    const std::vector<Case> cases = {
        {"", std::nullopt, -3.0F},
        {"{}", std::nullopt, -3.0F},
        {R"({"primarySubjectMidblinkPenalty":1.5})", std::nullopt, -3.0F},
        {R"({"primarySubjectMidblinkPenalty":-1.5})", std::nullopt, -1.5F},
        {R"({"primarySubjectMidblinkPenalty":-1.5})", -0.5F, -0.5F},
        {R"({"primarySubjectMidblinkPenalty":-1.5})", 2.0F, -1.5F},
        {R"({"primarySubjectMidblinkPenalty":-1.5})", nan, -1.5F},
        {R"({"primarySubjectMidblinkPenalty":-1.5})", -kInf, -1.5F},
        {R"({"primarySubjectMidblinkPenalty":-1e39})", std::nullopt, -3.0F},
        {"", -0.25F, -0.25F},
        {"", 0.0F, 0.0F},
    };
    for (const auto& c : cases) {
        // An empty text builds no flag, while "{}" builds a flag with an empty payload; both must
        // end at the default.
        const auto flags =
            c.flag.empty() ? flags_of({}) : flags_of({"{\"learn2Rank\":" + c.flag + "}"});
        config::Learn2RankOverlay overlay;
        overlay.primary_subject_midblink_penalty = c.overlay;
        EXPECT_EQ(effective_midblink_penalty(overlay, flags), c.expected) << c.flag;
    }
    // Both zeros are valid and returned unchanged.
    config::Learn2RankOverlay negative_zero;
    negative_zero.primary_subject_midblink_penalty = -0.0F;
    const float got = effective_midblink_penalty(negative_zero, flags_of({}));
    EXPECT_EQ(got, 0.0F);
    // The equality check above can't tell -0.0 from 0.0, since they compare equal, so the sign bit
    // is tested separately.
    EXPECT_TRUE(std::signbit(got));
    const float from_flag = effective_midblink_penalty(
        {}, flags_of({R"({"learn2Rank":{"primarySubjectMidblinkPenalty":-0.0}})"}));
    EXPECT_TRUE(std::signbit(from_flag));
}

TEST(MidblinkPenalty, ProblemText) {
    EXPECT_FALSE(midblink_penalty_problem(-1.0F).has_value());
    // An empty optional never equals a string, so this also checks that a problem was reported.
    EXPECT_EQ(midblink_penalty_problem(2.0F),
              "primarySubjectMidblinkPenalty must be finite and <= 0 (a penalty, not a boost); "
              "got 2");
    EXPECT_EQ(midblink_penalty_problem(std::numeric_limits<float>::quiet_NaN()),
              "primarySubjectMidblinkPenalty must be finite and <= 0 (a penalty, not a boost); "
              "got NaN");
}

}  // namespace
}  // namespace tavo::features
