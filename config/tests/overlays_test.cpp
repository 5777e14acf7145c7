// The "duplicateDetection" and "learn2Rank" overlays read from config.yml.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "config/overlays.hpp"
#include "config/tests/temp_dir.hpp"

namespace tavo::config {
namespace {

using base::log::Level;
using base::log::ScopedCapture;
using testing::TempDir;

// Reads config.yml through load_duplicate_thresholds_overlay and load_learn2rank_overlay and
// captures the log, because these loaders return a plain overlay and report trouble only as a
// warning. A missing file or section gives an empty overlay silently; an unusable one gives an
// empty overlay and one warning, which starts with this text and goes on with the cause. Each
// loader reads the file for itself, so a bad section leaves the other usable, while a bad file is
// reported by both. The ScopedCapture has to exist before the load it is meant to observe.
constexpr std::string_view kWarning = "failed to read config section (";

// Filters by level and target, so records from other code do not change the counts. The order of
// logging is kept, which lets a test take w[0] as the warning of the loader it called first.
std::vector<base::log::Record> warnings(ScopedCapture& cap) {
    std::vector<base::log::Record> out;
    for (const auto& r : cap->records())
        if (r.level == Level::Warn && r.target == "tavo_ai_config") out.push_back(r);
    return out;
}

TEST(Overlays, NoFileMeansEmptyOverlaysAndNoWarning) {
    TempDir dir;
    ScopedCapture cap;
    EXPECT_EQ(load_duplicate_thresholds_overlay(dir / "config.yml"), DuplicateThresholdsOverlay{});
    EXPECT_EQ(load_learn2rank_overlay(dir / "config.yml"), Learn2RankOverlay{});
    EXPECT_TRUE(warnings(cap).empty());
}

TEST(Overlays, EmptyFileWarnsForEachReader) {
    TempDir dir;
    const auto path = dir.write("config.yml", "");
    ScopedCapture cap;
    EXPECT_EQ(load_duplicate_thresholds_overlay(path), DuplicateThresholdsOverlay{});
    EXPECT_EQ(load_learn2rank_overlay(path), Learn2RankOverlay{});
    const auto w = warnings(cap);
    // One warning per loader, as neither knows that the other has already reported the file.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].message.rfind(std::string(kWarning) + "config YAML error: ", 0), 0u)
        << w[0].message;
    EXPECT_NE(w[0].message.find("); ignoring its file overrides"), std::string::npos);
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // The fields are compared as a list, so their order counts as well: section first, then path.
    EXPECT_EQ(w[0].fields, (Fields{{"section", "duplicateDetection"}, {"path", path.string()}}));
    EXPECT_EQ(w[1].fields, (Fields{{"section", "learn2Rank"}, {"path", path.string()}}));
}

TEST(Overlays, ValuesAreReadWithTheirThresholdsPrecision) {
    TempDir dir;
    const auto path = dir.write("config.yml", R"(# tuning
learn2Rank:
  primarySubjectMidblinkPenalty: -1.5
duplicateDetection:
  metadata:
    msmsSimilarityMin: 0.1
    captureTimeDiffMax: 0.1
    isoDiffMax: 0x10
    greyScoreDiffMax: !!float 3
    focusScoreDiffMax: ~
  faces:
    headYawDiffMax: 5
  pose:
    phantomKeypointEntropyMax: .inf
    kpMaxAbsDiffMax: .nan
    kpHandMaxAbsDiffMax: 1e39
  segmentation:
    sharpTengDiffMax: -7
    sharpLapmDiffMax: +.5e-1
  gaze:
other: ignored
)");
    ScopedCapture cap;
    const auto dup = load_duplicate_thresholds_overlay(path);
    EXPECT_TRUE(warnings(cap).empty());
    // This threshold is a float and the next a double. 0.1F and 0.1 are different numbers once
    // compared as doubles, so each check needs the literal of its own type.
    EXPECT_EQ(dup.metadata.msms_similarity_min, 0.1F);
    EXPECT_EQ(dup.metadata.capture_time_diff_max, 0.1);
    // Hexadecimal is read as a number: 0x10 is 16.
    EXPECT_EQ(dup.metadata.iso_diff_max, 16.0F);
    EXPECT_EQ(dup.metadata.grey_score_diff_max, 3.0F);
    EXPECT_FALSE(dup.metadata.focus_score_diff_max.has_value());
    EXPECT_EQ(dup.faces.head_yaw_diff_max, 5.0F);
    EXPECT_FALSE(dup.faces.face_mssv_min.has_value());
    EXPECT_EQ(dup.pose.phantom_keypoint_entropy_max, INFINITY);
    // NaN is unequal to itself, so presence and isnan are checked separately instead of comparing
    // the value.
    ASSERT_TRUE(dup.pose.kp_max_abs_diff_max.has_value());
    EXPECT_TRUE(std::isnan(*dup.pose.kp_max_abs_diff_max));
    // 1e39 does not fit a float and reads as infinity, without a warning.
    EXPECT_EQ(dup.pose.kp_hand_max_abs_diff_max, INFINITY);
    EXPECT_EQ(dup.segmentation.sharp_teng_diff_max, -7.0);
    // "+.5e-1" has a plus sign and no digit before the point, and is still the number 0.05.
    EXPECT_EQ(dup.segmentation.sharp_lapm_diff_max, 0.05);
    // "gaze:" with nothing after it is a null, which reads as a group without overrides.
    EXPECT_EQ(dup.gaze, GazeOverlay{});
    EXPECT_EQ(load_learn2rank_overlay(path).primary_subject_midblink_penalty, -1.5F);
}

TEST(Overlays, OnlyTheirOwnSection) {
    TempDir dir;
    const auto path =
        dir.write("config.yml", "learn2Rank:\n  primarySubjectMidblinkPenalty: -1.5\n");
    ScopedCapture cap;
    EXPECT_EQ(load_duplicate_thresholds_overlay(path), DuplicateThresholdsOverlay{});
    EXPECT_EQ(load_learn2rank_overlay(path).primary_subject_midblink_penalty, -1.5F);
    EXPECT_TRUE(warnings(cap).empty());
}

TEST(Overlays, UnusableSectionsWarnAndReadEmpty) {
    struct Case {
        std::string yaml;      // the "duplicateDetection" section body
        std::string contains;  // in the warning
    };
    // One bad entry costs the whole section: in the first case the valid headYawDiffMax: 5 is
    // dropped along with noSuchKey. Quotes or a !!str tag make 5 a text, and a text is not
    // converted. Names must match exactly, so head_yaw_diff_max is as unknown as any other word.
    const std::vector<Case> cases = {
        {"  faces:\n    headYawDiffMax: 5\n    noSuchKey: 1\n",
         "duplicateDetection.faces: unknown field `noSuchKey`"},
        {"  faces:\n    head_yaw_diff_max: 5\n", "unknown field `head_yaw_diff_max`"},
        {"  colour:\n    x: 1\n", "unknown field `colour`"},
        {"  faces:\n    headYawDiffMax: 5\n    headYawDiffMax: 6\n",
         "duplicate field `headYawDiffMax`"},
        {"  faces: {}\n  faces: {}\n", "duplicate field `faces`"},
        {"  faces:\n    headYawDiffMax: \"5\"\n",
         "duplicateDetection.faces.headYawDiffMax: invalid type: string \"5\", expected f32"},
        {"  faces:\n    headYawDiffMax: '5'\n", "invalid type: string \"5\""},
        {"  faces:\n    headYawDiffMax: true\n", "invalid type: boolean `true`"},
        {"  faces:\n    headYawDiffMax: !!str 5\n", "invalid type: string \"5\""},
        {"  faces:\n    headYawDiffMax: [5]\n", "invalid type: sequence"},
        {"  faces: 5\n", "invalid type: floating point `5`, expected struct FacesOverlay"},
        {"  metadata:\n    captureTimeDiffMax: ten\n", "expected f64"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir.write("config.yml",
                                    "learn2Rank:\n  primarySubjectMidblinkPenalty: "
                                    "-0.5\nduplicateDetection:\n" +
                                        c.yaml);
        ScopedCapture cap;
        EXPECT_EQ(load_duplicate_thresholds_overlay(path), DuplicateThresholdsOverlay{}) << c.yaml;
        // The other section of the same file is still read.
        EXPECT_EQ(load_learn2rank_overlay(path).primary_subject_midblink_penalty, -0.5F);
        const auto w = warnings(cap);
        // Both loaders have run by now, so a count of one also shows that learn2Rank was read
        // without a warning.
        ASSERT_EQ(w.size(), 1u) << c.yaml;
        EXPECT_EQ(w[0].message.rfind(std::string(kWarning) + "config YAML error: ", 0), 0u);
        EXPECT_NE(w[0].message.find(c.contains), std::string::npos) << w[0].message;
    }
}

TEST(Overlays, SectionShapes) {
    struct Case {
        std::string file;
        bool warns;
        // Without a value the overlay holds no override, which is not the same as an override of
        // zero.
        std::optional<float> penalty;
    };
    // Nothing or null under the key means no overrides and is silent, while a list or a number in
    // place of the map warns. A custom tag and quotes around the key make no difference, but case
    // does: "Learn2Rank" is some other key and is passed over. A root that is a list counts as an
    // empty mapping, whereas a second document makes the whole file an error.
    const std::vector<Case> cases = {
        {"learn2Rank:\n", false, std::nullopt},
        {"learn2Rank: ~\n", false, std::nullopt},
        {"learn2Rank: !custom\n  primarySubjectMidblinkPenalty: -2\n", false, -2.0F},
        {"learn2Rank:\n  primarySubjectMidblinkPenalty: null\n", false, std::nullopt},
        {"learn2Rank:\n  primarySubjectMidblinkPenalty: 2\n", false, 2.0F},  // checked later
        {"learn2Rank: [1]\n", true, std::nullopt},
        {"learn2Rank: -2\n", true, std::nullopt},
        {"\"learn2Rank\":\n  primarySubjectMidblinkPenalty: -2\n", false, -2.0F},
        {"Learn2Rank:\n  primarySubjectMidblinkPenalty: -2\n", false, std::nullopt},
        {"- learn2Rank\n", false, std::nullopt},
        {"a: 1\n---\nb: 2\n", true, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir.write("config.yml", c.file);
        ScopedCapture cap;
        EXPECT_EQ(load_learn2rank_overlay(path).primary_subject_midblink_penalty, c.penalty)
            << c.file;
        EXPECT_EQ(warnings(cap).size(), c.warns ? 1u : 0u) << c.file;
    }
}

TEST(Overlays, UnreadableFileWarnsWithIoError) {
    TempDir dir;
    std::filesystem::create_directory(dir / "config.yml");
    {
        // The inner block ends this capture before the next one starts, so each sees just its own
        // warning.
        ScopedCapture cap;
        EXPECT_EQ(load_learn2rank_overlay(dir / "config.yml"), Learn2RankOverlay{});
        const auto w = warnings(cap);
        ASSERT_EQ(w.size(), 1u);
        // The loader's own error stands in the brackets unchanged, prefix included.
        EXPECT_EQ(w[0].message,
                  "failed to read config section (config I/O error: Is a directory (os error "
                  "21)); ignoring its file overrides");
    }
    const auto bad = dir.write("bad.yml", "learn2Rank:\n  primarySubjectMidblinkPenalty: \xff\n");
    ScopedCapture cap;
    EXPECT_EQ(load_learn2rank_overlay(bad), Learn2RankOverlay{});
    ASSERT_EQ(warnings(cap).size(), 1u);
    EXPECT_NE(warnings(cap)[0].message.find("config I/O error: stream did not contain valid UTF-8"),
              std::string::npos);
}

TEST(Overlays, ChangesAreSeenByTheNextRead) {
    TempDir dir;
    const auto path = dir.write("config.yml", "learn2Rank:\n  primarySubjectMidblinkPenalty: -1\n");
    EXPECT_EQ(load_learn2rank_overlay(path).primary_subject_midblink_penalty, -1.0F);
    // The new text has the same length as the old and follows at once, so a cached overlay checked
    // by size or by a coarse modification time would still answer -1.
    dir.write("config.yml", "learn2Rank:\n  primarySubjectMidblinkPenalty: -2\n");
    EXPECT_EQ(load_learn2rank_overlay(path).primary_subject_midblink_penalty, -2.0F);
}

}  // namespace
}  // namespace tavo::config
