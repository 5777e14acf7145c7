// Merging a JSON patch into the duplicate-detection overrides and rewriting config.yml.

#include "config/duplicate_thresholds_patch.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_file.hpp"
#include "config/tests/temp_dir.hpp"

namespace tavo::config {
namespace {

using nlohmann::json;
using testing::entry_count;
using ::testing::HasSubstr;
using testing::read_text;
using testing::TempDir;

// Follows a JSON patch from merging to the rewritten file. merge_duplicate_thresholds_patch lays
// the patch over the current overrides without checking threshold names or values;
// duplicate_thresholds_from_json turns JSON into a typed overlay and checks both.
// persist_duplicate_thresholds_patch applies a patch to the duplicateDetection section of a
// config.yml and writes the file back, with numbers in the form yaml_double_text gives. A patch
// that is refused carries status 400, while a file that cannot be used gives 500 with the file
// error as its cause. The PersistTest cases read the result back through the same overlay loader
// that other readers use.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The patch is laid over the current groups key by key: a value sets, a null removes, and a key it
// does not mention stays. A group with nothing left is not in the result, so removing isoDiffMax
// from a metadata group that holds nothing else removes metadata too.
TEST(DuplicateThresholdsPatch, MergeSetsRemovesAndDropsEmptyGroups) {
    struct Case {
        std::string name;
        json current;
        json patch;
        json merged;
    };
    // nlohmann turns a brace list into an object when every element is a pair that starts with a
    // string, so {{"metadata", {{"isoDiffMax", 800}}}} is {"metadata": {"isoDiffMax": 800}}. An
    // empty object has to be spelled json::object(), because a json made from nothing is null.
    const std::vector<Case> cases = {
        {"set into nothing",
         json::object(),
         {{"metadata", {{"isoDiffMax", 800}}}},
         {{"metadata", {{"isoDiffMax", 800}}}}},
        {"another group keeps its values",
         {{"metadata", {{"isoDiffMax", 800.0}}}},
         {{"faces", {{"eyeCosineMin", 0.5}}}},
         {{"metadata", {{"isoDiffMax", 800.0}}}, {"faces", {{"eyeCosineMin", 0.5}}}}},
        {"replace one, keep the other",
         {{"gaze", {{"gazeYawDiffMax", 1.0}, {"gazePitchDiffMax", 2.0}}}},
         {{"gaze", {{"gazeYawDiffMax", 3.0}}}},
         {{"gaze", {{"gazeYawDiffMax", 3.0}, {"gazePitchDiffMax", 2.0}}}}},
        {"null removes, the emptied group goes",
         {{"metadata", {{"isoDiffMax", 800.0}}}, {"pose", {{"kpMaxAbsDiffMax", 1.0}}}},
         {{"metadata", {{"isoDiffMax", nullptr}}}},
         {{"pose", {{"kpMaxAbsDiffMax", 1.0}}}}},
        {"null of an absent override",
         json::object(),
         {{"pose", {{"kpMaxAbsDiffMax", nullptr}}}},
         json::object()},
        {"an unknown empty group is dropped before it is read",
         json::object(),
         {{"nonsense", json::object()}, {"other", {{"x", nullptr}}}},
         json::object()},
        {"values pass unread",
         json::object(),
         {{"faces", {{"eyeCosineMin", "x"}}}},
         {{"faces", {{"eyeCosineMin", "x"}}}}},
        {"an infinite override is carried",
         {{"metadata", {{"greyScoreDiffMax", kInf}}}},
         {{"metadata", {{"isoDiffMax", 1}}}},
         {{"metadata", {{"greyScoreDiffMax", kInf}, {"isoDiffMax", 1}}}}},
    };
    for (const auto& c : cases) {
        auto merged = merge_duplicate_thresholds_patch(c.current, c.patch);
        ASSERT_TRUE(merged.ok()) << c.name << ": " << merged.error().chain();
        // JSON equality compares numbers by value and ignores the order in which keys were given,
        // so 800 and 800.0 count as the same.
        EXPECT_EQ(*merged, c.merged) << c.name;
    }

    // The first group that is not an object, in byte order of the names.
    const json bad = {{"segmentation", 1}, {"metadata", 2}, {"faces", json::object()}};
    // Two groups are wrong and segmentation is written first, yet metadata is reported:
    // nlohmann::json keeps object keys sorted, so the outcome does not depend on the order in the
    // request.
    auto refused = merge_duplicate_thresholds_patch(json::object(), bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "config group `metadata` must be an object");
    EXPECT_EQ(refused.error().status(), 400);
    // Null removes a single threshold, not a whole group, so at group level it is refused just
    // like a text or a list.
    for (const json& value : {json(nullptr), json("x"), json::array({1})}) {
        auto r = merge_duplicate_thresholds_patch(json::object(), {{"gaze", value}});
        ASSERT_FALSE(r.ok()) << value;
        EXPECT_EQ(r.error().message(), "config group `gaze` must be an object");
    }
}

TEST(DuplicateThresholdsPatch, ReadingChecksNamesAndKinds) {
    auto read = duplicate_thresholds_from_json(
        {{"metadata", {{"isoDiffMax", 800}, {"captureTimeDiffMax", 2.5}}},
         {"faces", {{"eyeCosineMin", nullptr}}},
         {"pose", {{"phantomKeypointEntropyMax", 1e39}}},
         {"segmentation", {{"sharpTengDiffMax", -7}}}});
    ASSERT_TRUE(read.ok()) << read.error().chain();
    EXPECT_EQ(read->metadata.iso_diff_max, 800.0F);
    EXPECT_EQ(read->metadata.capture_time_diff_max, 2.5);
    // Null reads as "no override", the same as a key that is not there.
    EXPECT_FALSE(read->faces.eye_cosine_min.has_value());
    // 1e39 is beyond the largest float, about 3.4e38, and becomes infinity instead of an error.
    EXPECT_EQ(read->pose.phantom_keypoint_entropy_max, std::numeric_limits<float>::infinity());
    // Negative values pass: reading checks names and kinds, not whether a threshold makes sense.
    EXPECT_EQ(read->segmentation.sharp_teng_diff_max, -7.0);

    // This order is the one used in the message; it is not the byte order in which the names of a
    // patch are met.
    const std::string groups =
        "expected one of `metadata`, `faces`, `gaze`, `pose`, `segmentation`";
    struct Case {
        json value;
        std::string message;
    };
    // The wording depends on the field: two known names are joined by "or", longer lists start
    // with "one of", and f32 or f64 follows the precision of the threshold. Text from the patch is
    // quoted and escaped, so a line break in a value cannot break up the message.
    const std::vector<Case> cases = {
        {{{"foo", {{"a", 1}}}}, "unknown field `foo`, " + groups},
        {{{"gaze", {{"yaw", 1}}}},
         "unknown field `yaw`, expected `gazeYawDiffMax` or `gazePitchDiffMax`"},
        {{{"pose", {{"kp", 1}}}},
         "unknown field `kp`, expected one of `kpMaxAbsDiffMax`, `kpHandMaxAbsDiffMax`, "
         "`phantomKeypointEntropyMax`"},
        {{{"metadata", {{"isoDiffMax", "x"}}}}, "invalid type: string \"x\", expected f32"},
        {{{"metadata", {{"isoDiffMax", "a\"b\n"}}}},
         "invalid type: string \"a\\\"b\\n\", expected f32"},
        {{{"metadata", {{"captureTimeDiffMax", true}}}},
         "invalid type: boolean `true`, expected f64"},
        {{{"segmentation", {{"iouAvgMax", json::array()}}}},
         "invalid type: sequence, expected f32"},
        {{{"segmentation", {{"sharpLapmDiffMax", json::object()}}}},
         "invalid type: map, expected f64"},
        // Names are met in byte order: "faces" before "metadata".
        {{{"metadata", {{"isoDiffMax", "x"}}}, {"faces", {{"nope", 1}}}},
         "unknown field `nope`, expected one of `faceMssvMin`, `headYawDiffMax`, "
         "`headPitchDiffMax`, `mouthCosineMin`, `eyeCosineMin`, `neutralAmbiguityLow`, "
         "`neutralAmbiguityHigh`"},
    };
    for (const auto& c : cases) {
        auto r = duplicate_thresholds_from_json(c.value);
        ASSERT_FALSE(r.ok()) << c.value;
        EXPECT_EQ(r.error().message(), c.message) << c.value;
    }
}

TEST(DuplicateThresholdsPatch, DoublesAreWrittenSoTheyReadBack) {
    struct Case {
        double value;
        std::string text;
    };
    // Whole numbers keep a ".0", so 800 stays a floating-point value in YAML. 0.045 is short
    // because those digits already name the same double, while 0.9F widened to double is a
    // different number from 0.9 and needs all of 0.8999999761581421. Infinities and NaN use YAML's
    // own spellings, since printf-style "inf" would read back as text.
    const std::vector<Case> cases = {
        {800.0, "800.0"},
        {static_cast<double>(0.9F), "0.8999999761581421"},
        {static_cast<double>(FLT_MAX), "3.4028234663852886e+38"},
        {0.045, "0.045"},
        {-2.0, "-2.0"},
        {0.0, "0.0"},
        {1e300, "1e+300"},
        {kInf, ".inf"},
        {-kInf, "-.inf"},
        {std::nan(""), ".nan"},
    };
    // The texts are compared, not the numbers, which also lets NaN be checked although it is
    // unequal to itself.
    for (const auto& c : cases) EXPECT_EQ(yaml_double_text(c.value), c.text) << c.value;
}

// GoogleTest builds a new fixture object for each TEST_F, so every case gets its own TempDir and
// starts without a file.
class PersistTest : public ::testing::Test {
  protected:
    // The "support" folder is not made here: persisting has to create it, and the cases that write
    // the file by hand create it first.
    std::filesystem::path path() const { return dir / "support" / "config.yml"; }
    // A failed ASSERT_TRUE leaves only this helper. The calling test runs on, so its later checks
    // may fail as a consequence.
    void patch_ok(const json& patch) {
        auto r = persist_duplicate_thresholds_patch(path(), patch);
        ASSERT_TRUE(r.ok()) << patch << ": " << r.error().chain();
    }
    // Goes back to the file on every call, so the checks see what reached the disk. An empty
    // overlay can also mean that the file could not be used.
    DuplicateThresholdsOverlay overlay() const { return load_duplicate_thresholds_overlay(path()); }
    TempDir dir;
};

TEST_F(PersistTest, TheFirstPatchCreatesFolderAndFile) {
    patch_ok({{"metadata", {{"isoDiffMax", 800}}}});
    // The patch holds the integer 800, but the threshold is a float and is written as 800.0.
    // Comparing the whole text also shows that no empty groups are written.
    EXPECT_EQ(read_text(path()), "duplicateDetection:\n  metadata:\n    isoDiffMax: 800.0\n");
    EXPECT_EQ(entry_count(path().parent_path()), 1u);

    // Another group keeps the first override; removing the last override of a group
    // drops the group, removing the very last leaves an empty section.
    patch_ok({{"faces", {{"eyeCosineMin", 0.5}}}});
    // The overlay is read here because the second patch rewrites the whole section: isoDiffMax
    // survives only if the current overrides were loaded and merged first.
    EXPECT_EQ(overlay().metadata.iso_diff_max, 800.0F);
    EXPECT_EQ(overlay().faces.eye_cosine_min, 0.5F);
    patch_ok({{"metadata", {{"isoDiffMax", nullptr}}}});
    EXPECT_EQ(read_text(path()), "duplicateDetection:\n  faces:\n    eyeCosineMin: 0.5\n");
    patch_ok({{"faces", {{"eyeCosineMin", nullptr}}}});
    const auto root = load_config_file(path());
    ASSERT_TRUE(root.ok());
    // The section stays behind as a map with no entries; it does not vanish or turn into a null.
    ASSERT_TRUE((*root)["duplicateDetection"].IsMap());
    EXPECT_EQ((*root)["duplicateDetection"].size(), 0u);
    EXPECT_EQ(overlay(), DuplicateThresholdsOverlay{});
}

TEST_F(PersistTest, AnEmptyPatchStillWritesTheSection) {
    patch_ok(json::object());
    // An empty patch is still a write: folder, file and section come into being. The empty map is
    // written as {}, because a bare "duplicateDetection:" would read back as null.
    EXPECT_EQ(read_text(path()), "duplicateDetection: {}\n");
    // An unknown group that is empty, or holds only nulls, changes nothing.
    patch_ok({{"somewhere", json::object()}, {"else", {{"x", nullptr}}}});
    EXPECT_EQ(read_text(path()), "duplicateDetection: {}\n");
}

TEST_F(PersistTest, OtherKeysKeepValueAndOrder) {
    std::filesystem::create_directories(path().parent_path());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the patch reads it. A named stream would need an explicit close.
    std::ofstream(path()) << "# tuned by hand\n"
                             "learn2Rank:\n  primarySubjectMidblinkPenalty: -2.5\n"
                             "duplicateDetection:\n  gaze:\n    gazeYawDiffMax: 20\n"
                             "zeta: [1, two, \"3\"]\n";
    patch_ok({{"segmentation", {{"sharpLapmDiffMax", 0.5}, {"iouAvgMax", 0.25}}}});
    const auto root = load_config_file(path());
    ASSERT_TRUE(root.ok());
    std::vector<std::string> keys;
    for (const auto& entry : *root) keys.push_back(entry.first.Scalar());
    EXPECT_THAT(keys, ::testing::ElementsAre("learn2Rank", "duplicateDetection", "zeta"));
    // Scalar() gives the text as written, so this also notices a number that was converted and
    // printed anew.
    EXPECT_EQ((*root)["learn2Rank"]["primarySubjectMidblinkPenalty"].Scalar(), "-2.5");
    EXPECT_EQ((*root)["zeta"][2].Tag(), "!");  // still a quoted text
    EXPECT_EQ(load_learn2rank_overlay(path()).primary_subject_midblink_penalty, -2.5F);
    const auto o = overlay();
    // The override that was in the file before the patch is still there beside the new ones.
    EXPECT_EQ(o.gaze.gaze_yaw_diff_max, 20.0F);
    EXPECT_EQ(o.segmentation.iou_avg_max, 0.25F);
    EXPECT_EQ(o.segmentation.sharp_lapm_diff_max, 0.5);
    // Declared order inside the group, not the patch's order.
    EXPECT_THAT(read_text(path()), HasSubstr("    iouAvgMax: 0.25\n    sharpLapmDiffMax: 0.5\n"));
    // Comments are not part of the loaded YAML tree, so a rewrite drops them.
    EXPECT_THAT(read_text(path()), ::testing::Not(HasSubstr("tuned by hand")));
}

TEST_F(PersistTest, RefusedPatchesAndUnusableFilesChangeNothing) {
    std::filesystem::create_directories(path().parent_path());
    const std::string original = "duplicateDetection:\n  metadata:\n    isoDiffMax: 5\n";
    std::ofstream(path()) << original;
    struct Case {
        json patch;
        int status;
        std::string message;
    };
    // Refusals come from two steps. The merge rejects a group that is no object and its message
    // stands alone; wrong names and kinds are found when the merged result is read, and those
    // messages get "invalid config: " in front.
    const std::vector<Case> cases = {
        {{{"metadata", 3}}, 400, "config group `metadata` must be an object"},
        {{{"metadata", {{"isoDiffMax", false}}}},
         400,
         "invalid config: invalid type: boolean `false`, expected f32"},
        {{{"unknown", {{"a", 1}}}},
         400,
         "invalid config: unknown field `unknown`, expected one of `metadata`, `faces`, `gaze`, "
         "`pose`, `segmentation`"},
    };
    for (const auto& c : cases) {
        auto r = persist_duplicate_thresholds_patch(path(), c.patch);
        ASSERT_FALSE(r.ok()) << c.patch;
        EXPECT_EQ(r.error().status(), c.status) << c.patch;
        EXPECT_EQ(r.error().message(), c.message) << c.patch;
        // Checked inside the loop, so every case is known to start from the same original file.
        EXPECT_EQ(read_text(path()), original);
    }

    // A file that does not parse: the reader counts no overrides, a writer refuses.
    const std::string malformed = "duplicateDetection: [1\n";
    std::ofstream(path()) << malformed;
    // Reading an unusable file as "no overrides" loses nothing, but a writer that did the same
    // would replace the user's whole file with one section.
    EXPECT_EQ(overlay(), DuplicateThresholdsOverlay{});
    auto r = persist_duplicate_thresholds_patch(path(), {{"gaze", {{"gazeYawDiffMax", 1}}}});
    ASSERT_FALSE(r.ok());
    // 500 and not 400: the patch is fine and the stored file is not. The outer message is fixed,
    // and the cause says what went wrong.
    EXPECT_EQ(r.error().status(), 500);
    EXPECT_EQ(r.error().message(), "persisting duplicate-detection config");
    // An ASSERT, because the next line dereferences the cause.
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_THAT(r.error().cause()->message(), ::testing::StartsWith("config YAML error: "));
    EXPECT_EQ(read_text(path()), malformed);
    EXPECT_EQ(entry_count(path().parent_path()), 1u);

    // A folder that cannot be made: an I/O error.
    const auto blocked = dir.write("file", "") / "config.yml";
    auto io = persist_duplicate_thresholds_patch(blocked, json::object());
    ASSERT_FALSE(io.ok());
    EXPECT_EQ(io.error().message(), "persisting duplicate-detection config");
    ASSERT_NE(io.error().cause(), nullptr);
    EXPECT_THAT(io.error().cause()->message(), ::testing::StartsWith("config I/O error: "));
}

TEST_F(PersistTest, UnusableSectionIsReplacedAndInfiniteOverridesStay) {
    std::filesystem::create_directories(path().parent_path());
    // A section that does not read counts as no overrides and is replaced.
    std::ofstream(path()) << "duplicateDetection:\n  metadata:\n    bogus: 1\nother: 1\n";
    // The unknown name `bogus` makes the old section unreadable, so nothing of it is merged. Only
    // that section is replaced: it keeps its place, and `other` stays behind it.
    patch_ok({{"gaze", {{"gazePitchDiffMax", 3}}}});
    EXPECT_EQ(read_text(path()),
              "duplicateDetection:\n  gaze:\n    gazePitchDiffMax: 3.0\nother: 1\n");

    // An override beyond the single-precision range is stored as infinity, and it and a
    // hand-written one survive changes of other thresholds.
    patch_ok({{"metadata", {{"greyScoreDiffMax", 1e39}}}});
    // 1e39 becomes infinity when stored as a float, and .inf is the form that reads back as that
    // value.
    EXPECT_THAT(read_text(path()), HasSubstr("greyScoreDiffMax: .inf"));
    std::ofstream(path()) << "duplicateDetection:\n  pose:\n    phantomKeypointEntropyMax: .inf\n"
                             "  metadata:\n    greyScoreDiffMax: -.inf\n";
    // The patch touches neither infinity, yet both go through the merge. JSON text has no infinity
    // and nlohmann dumps one as null, so passing the current overrides through text here would
    // turn them into removals.
    patch_ok({{"faces", {{"faceMssvMin", 0.75}}}});
    const auto o = overlay();
    EXPECT_EQ(o.pose.phantom_keypoint_entropy_max, std::numeric_limits<float>::infinity());
    EXPECT_EQ(o.metadata.grey_score_diff_max, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(o.faces.face_mssv_min, 0.75F);
    patch_ok({{"pose", {{"phantomKeypointEntropyMax", nullptr}}}});
    EXPECT_FALSE(overlay().pose.phantom_keypoint_entropy_max.has_value());
}

TEST_F(PersistTest, ConcurrentWritersKeepEachOthersChanges) {
    // Each writer sets its own threshold again and again; with the read-modify-write of
    // the file serialised, the last value of each survives.
    constexpr int kRounds = 25;
    std::vector<std::thread> writers;
    // Each target lies in a group of its own, so the threads never compete for a value, just for
    // the file.
    const std::vector<std::pair<std::string, std::string>> targets = {
        {"metadata", "isoDiffMax"}, {"faces", "headYawDiffMax"}, {"gaze", "gazeYawDiffMax"}};
    // One slot per thread, so counting needs no lock. With vector<bool> the slots would share
    // bytes and the threads would race.
    std::vector<int> failures(targets.size(), 0);
    for (std::size_t t = 0; t < targets.size(); ++t) {
        // `t` is copied because the loop changes it while the threads run; the other names are
        // shared and stay alive until the join.
        writers.emplace_back([&, t] {
            for (int i = 1; i <= kRounds; ++i) {
                const json patch = {{targets[t].first, {{targets[t].second, i}}}};
                if (!persist_duplicate_thresholds_patch(path(), patch).ok()) ++failures[t];
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_THAT(failures, ::testing::Each(0));
    const auto o = overlay();
    // The rounds end at 25, a value a float holds exactly, so comparing for equality is sound.
    EXPECT_EQ(o.metadata.iso_diff_max, static_cast<float>(kRounds));
    EXPECT_EQ(o.faces.head_yaw_diff_max, static_cast<float>(kRounds));
    EXPECT_EQ(o.gaze.gaze_yaw_diff_max, static_cast<float>(kRounds));
    EXPECT_EQ(entry_count(path().parent_path()), 1u);
}

}  // namespace
}  // namespace tavo::config
