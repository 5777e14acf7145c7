// The shoot-type sample, the configuration check, the label pick and the classification.

#include <cmath>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "ml/shoot_type/classifier.hpp"
#include "ml/shoot_type/sample.hpp"
#include "ml/tests/shoot_type_fixtures.hpp"

namespace tavo::ml::shoot_type {
namespace {

using Json = nlohmann::ordered_json;
using testing::sidecar_with;
using testing::unit_rows;

// Score row positions of the built-in taxonomy.
enum Row : std::size_t {
    // Positions 0 to 10 are labels, 11 to 13 are groups and 14 is the rejector. The enum is
    // unscoped so that its names convert directly to indexes. A flat taxonomy has only the 11
    // label rows, so Eventish and the names after it are out of range there.
    Couples = 0,
    Event = 1,
    Family = 2,
    Maternity = 3,
    Newborn = 4,
    // Pet is the label and PetGroup at 13 is the group. Round one reads the group's score, so
    // raising Pet alone does not make pet win.
    Pet = 5,
    Portrait = 6,
    School = 7,
    Senior = 8,
    Sports = 9,
    Wedding = 10,
    Eventish = 11,
    Person = 12,
    PetGroup = 13,
    Unknown = 14,
};

// The built-in sidecar over unit prompt rows: a photo's score row is its first 15 values.
ShootTypeTaxonomy group_first() {
    auto t = load_prompts(embedded_prompt_sidecar(), unit_rows());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one. The chain is only read when the check fails.
    EXPECT_TRUE(t.ok()) << t.error().chain();
    return std::move(t).value();
}

// Builds a taxonomy without groups, so that labels compete directly against per-label thresholds.
// With nullopt no threshold map is written, and validation then has to find one in the
// configuration or refuse.
ShootTypeTaxonomy flat_taxonomy(std::optional<ThresholdMap> sidecar_thresholds) {
    auto t = load_prompts(sidecar_with([&](Json& d) {
                              // The five grouping keys go together, and the matrix below shrinks
                              // to 11 rows to match: one for each label, none for a group or the
                              // rejector.
                              for (const char* k : {"groups", "group_thresholds", "label_group",
                                                    "unknown_group", "aliases"})
                                  d.erase(k);
                              if (sidecar_thresholds)
                                  d["per_label_thresholds"] = *sidecar_thresholds;
                          }),
                          unit_rows(11));
    EXPECT_TRUE(t.ok()) << t.error().chain();
    return std::move(t).value();
}

// Slots not named in the list hold rest. If an index is listed twice, the later value stands.
std::vector<float> row_with(std::initializer_list<std::pair<std::size_t, float>> values,
                            std::size_t size = 15, float rest = 0.0f) {
    std::vector<float> row(size, rest);
    for (const auto& [i, v] : values) row[i] = v;
    return row;
}

TEST(ShootTypeSample, Positions) {
    // The expected positions are evenly spaced from first to last and rounded: the step is 99 /
    // 29, about 3.41, so 3.41 gives 3, 6.83 gives 7, 10.24 gives 10 and 13.66 gives 14. The last
    // position is 99, so both ends of the shoot are covered.
    const auto hundred = sample_positions(100, 30);
    ASSERT_EQ(hundred.size(), 30u);
    EXPECT_EQ(std::vector<std::size_t>(hundred.begin(), hundred.begin() + 6),
              (std::vector<std::size_t>{0, 3, 7, 10, 14, 17}));
    EXPECT_EQ(hundred.back(), 99u);
    EXPECT_TRUE(std::is_sorted(hundred.begin(), hundred.end()));
    // Fewer photos than wanted: each is taken once, with no position repeated.
    EXPECT_EQ(sample_positions(5, 30), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    // A sample of one has no spacing to compute, since the divisor would be 1 - 1 = 0; it is the
    // first position.
    EXPECT_EQ(sample_positions(5, 1), (std::vector<std::size_t>{0}));
    EXPECT_EQ(sample_positions(15, 3), (std::vector<std::size_t>{0, 7, 14}));
    // 4 x 0.5 and 4 x 1.5 are halves: away from zero.
    EXPECT_EQ(sample_positions(5, 3), (std::vector<std::size_t>{0, 2, 4}));
    EXPECT_EQ(sample_positions(4, 3), (std::vector<std::size_t>{0, 2, 3}));
    EXPECT_TRUE(sample_positions(0, 30).empty());
    EXPECT_TRUE(sample_positions(10, 0).empty());
}

// Both capability sets share the same platform and differ only in the semantic_embedding entry, so
// a different sample can only come from that entry.
class ShootTypeSampleTest : public ::testing::Test {
  protected:
    ShootTypeSampleTest()
        : available_(capabilities::PlatformInfo{}, capabilities::PlatformRequirements::MetByBuild),
          unavailable_(capabilities::PlatformInfo{},
                       capabilities::PlatformRequirements::MetByBuild) {
        available_.update({"semantic_embedding"});
        unavailable_.update({});
    }

    // Fresh ids keep the assets distinct, which matters because samples are compared as sets of
    // ids. With nullopt the capture time stays unset, which makes the photo undated.
    static data::Asset asset(std::optional<std::int64_t> capture_millis) {
        data::Asset a;
        a.id = base::Uuid::new_v4();
        if (capture_millis) a.capture_time = base::from_unix_millis(*capture_millis);
        return a;
    }

    capabilities::Capabilities available_;
    capabilities::Capabilities unavailable_;
};

TEST_F(ShootTypeSampleTest, UndatedPhotosComeLast) {
    std::vector<data::Asset> assets;
    for (int i = 0; i < 5; ++i) assets.push_back(asset(std::nullopt));
    // The photo of second i lands at index 14 - i. After sorting by time, position 0 is index 14
    // and position 7 is index 7. Positions 10 to 14 are the undated photos 0 to 4, so position 14
    // is index 4.
    for (int i = 9; i >= 0; --i) assets.push_back(asset(i * 1000));  // newest first
    const auto sample = pick_shoot_type_sample(feature_flags::ShootTypeDetectionConfig{3, {}, {}},
                                               available_, assets);
    // By time: dated 0..9 s, then the undated in the caller's order; positions 0, 7, 14.
    const std::unordered_set<base::Uuid> expected = {assets[14].id, assets[7].id, assets[4].id};
    EXPECT_EQ(sample, expected);
}

TEST_F(ShootTypeSampleTest, WholeSecondsOnlyAndCallerOrderOnTies) {
    // 10.9 s and 10.1 s are the same second: the caller's order stands, so with a sample of
    // one the first listed is the earliest.
    std::vector<data::Asset> assets = {asset(10'900), asset(10'100), asset(11'000)};
    // Comparing milliseconds would put 10.1 s first and pick assets[1]. Comparing seconds makes a
    // tie, which only a stable order resolves to assets[0].
    const auto one = pick_shoot_type_sample(feature_flags::ShootTypeDetectionConfig{1, {}, {}},
                                            available_, assets);
    EXPECT_EQ(one, (std::unordered_set<base::Uuid>{assets[0].id}));
}

TEST_F(ShootTypeSampleTest, EmptySamples) {
    std::vector<data::Asset> assets = {asset(1), asset(2)};
    const feature_flags::ShootTypeDetectionConfig defaults{};
    // Each of the four calls removes one condition: the configuration, the capability, a sample
    // size above zero, the photos. The result is an empty set, not an error.
    EXPECT_TRUE(pick_shoot_type_sample(std::nullopt, available_, assets).empty());
    EXPECT_TRUE(pick_shoot_type_sample(defaults, unavailable_, assets).empty());
    EXPECT_TRUE(pick_shoot_type_sample(feature_flags::ShootTypeDetectionConfig{0, {}, {}},
                                       available_, assets)
                    .empty());
    EXPECT_TRUE(pick_shoot_type_sample(defaults, available_, {}).empty());
    // The default sample size (30) takes both.
    EXPECT_EQ(pick_shoot_type_sample(defaults, available_, assets).size(), 2u);
}

TEST(ShootTypeConfig, ResolveAppliesTheDefaultSampleSize) {
    // An absent size becomes 30, while a given one is kept. Zero counts as given, so it is not
    // replaced by the default and validation can refuse it.
    EXPECT_EQ(ClassifierConfig::resolve({}).sample_size, 30u);
    EXPECT_EQ(ClassifierConfig::resolve({7, {}, {}}).sample_size, 7u);
}

TEST(ShootTypeConfig, Validation) {
    const auto gf = group_first();
    const auto flat_without = flat_taxonomy(std::nullopt);
    const auto flat_with = flat_taxonomy(ThresholdMap{{"wedding", 0.3f}});
    // For an accepted case, chosen is the threshold map that validation must settle on. For a
    // rejected case only the message is compared and chosen stays empty.
    struct Case {
        const char* what;
        const ShootTypeTaxonomy* taxonomy;
        ClassifierConfig config;
        std::string expected;  // empty: accepted
        ThresholdMap chosen;
    };
    // A configured map replaces the sidecar's as a whole: with pet at 0.5 configured, the result
    // holds that single entry and no sidecar groups. An empty configured map is refused rather
    // than falling back to the sidecar. The NaN case uses the taxonomy without thresholds, so the
    // configured map alone gets it past the check for a missing map.
    const Case cases[] = {
        {"sample size 0",
         &gf,
         {0, {}, {}},
         "sample_size is 0; this would sample no images and label every project \"unknown\"",
         {}},
        {"sidecar groups", &gf, {30, {}, {}}, "", *gf.group_thresholds},
        {"configured groups", &gf, {30, {}, ThresholdMap{{"pet", 0.5f}}}, "", {{"pet", 0.5f}}},
        {"configured rejector",
         &gf,
         {30, {}, ThresholdMap{{"pet", 0.5f}, {"unknown", 0.1f}}},
         "group_thresholds gates the rejector group unknown, which never competes in round one; "
         "remove the entry",
         {}},
        {"configured empty groups",
         &gf,
         {30, {}, ThresholdMap{}},
         "group_thresholds is empty; this would label every project \"unknown\"",
         {}},
        {"configured group of no name",
         &gf,
         {30, {}, ThresholdMap{{"party", 1}}},
         "group_thresholds names party, which is not one of: [\"eventish\", \"person\", \"pet\", "
         "\"unknown\"]",
         {}},
        {"flat without thresholds",
         &flat_without,
         {30, {}, {}},
         "no per_label_thresholds available: neither the config nor the prompt sidecar supplies "
         "a threshold map, so every project would be \"unknown\". Calibrate thresholds in the "
         "shoot-type pipeline before classifying.",
         {}},
        {"flat with sidecar thresholds", &flat_with, {30, {}, {}}, "", {{"wedding", 0.3f}}},
        {"flat with configured thresholds",
         &flat_with,
         {30, ThresholdMap{{"pet", 0.2f}}, {}},
         "",
         {{"pet", 0.2f}}},
        {"flat with a NaN threshold",
         &flat_without,
         {30, ThresholdMap{{"pet", std::nanf("")}}, {}},
         "per_label_thresholds[pet] must be finite, got NaN",
         {}},
    };
    for (const auto& c : cases) {
        const auto v = validate_config(*c.taxonomy, c.config);
        if (c.expected.empty()) {
            // ASSERT leaves the test at the first wrong outcome, because the next line reads a
            // value that a failed result does not have.
            ASSERT_TRUE(v.ok()) << c.what << ": " << v.error().chain();
            EXPECT_EQ(v->thresholds(), c.chosen) << c.what;
        } else {
            ASSERT_FALSE(v.ok()) << c.what;
            EXPECT_EQ(v.error().chain(), c.expected) << c.what;
        }
    }
}

TEST(ShootTypeConfig, GroupFirstIgnoresLabelThresholds) {
    base::log::ScopedCapture capture(base::log::Level::Warn);
    const auto gf = group_first();
    // Only the label map is configured, so the group thresholds must still come from the sidecar.
    // The unused map causes a warning, not a failure.
    const auto v = validate_config(gf, {30, ThresholdMap{{"wedding", 0.9f}}, {}});
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(v->group_first());
    EXPECT_EQ(v->thresholds(), *gf.group_thresholds);
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        "shoot-type per_label_thresholds are ignored: this artifact is group-first and "
        "calibrates through group_thresholds"));
}

TEST(PickLabel, GroupFirst) {
    const auto gf = group_first();
    const auto sidecar = validate_config(gf, {30, {}, {}}).value();
    // These thresholds are exact binary fractions, so 0.75 - 0.5 and 0.5 - 0.25 are both exactly
    // 0.25 and the tie is real, not blurred by rounding.
    const auto equal_margins =
        validate_config(gf, {30, {}, ThresholdMap{{"eventish", 0.5f}, {"person", 0.25f}}}).value();
    struct Case {
        const char* what;
        const ValidatedConfig* config;
        std::vector<float> row;
        LabelPick expected;
    };
    // The base row that the cases below alter. Senior has the highest label score, 0.9, but
    // belongs to person, so it must not be reported while eventish wins. Among eventish's own
    // labels sports leads with 0.35 against 0.34 and 0.3.
    const std::initializer_list<std::pair<std::size_t, float>> eventish = {
        {Eventish, 0.5f}, {Person, 0.2f},   {PetGroup, 0.1f}, {Event, 0.3f},
        {Sports, 0.35f},  {Wedding, 0.34f}, {Senior, 0.9f}};
    auto with = [&](std::initializer_list<std::pair<std::size_t, float>> more) {
        auto row = row_with(eventish);
        for (const auto& [i, v] : more) row[i] = v;
        return row;
    };
    // The confidence is the score of the best group, not of the reported label: sports scores 0.35
    // but is reported with 0.5. That also holds under a veto, where unknown carries 0.5 and not
    // the rejector's 0.55. Without a finite group score there is nothing to report, and it is 0.
    // With eventish and person both at 0.3, person wins on margin because its sidecar threshold is
    // lower.
    const Case cases[] = {
        {"eventish wins, sports is its best label", &sidecar, with({}), {"sports", 0.5f}},
        {"the rejector vetoes", &sidecar, with({{Unknown, 0.55f}}), {"unknown", 0.5f}},
        {"the rejector equal does not veto", &sidecar, with({{Unknown, 0.5f}}), {"sports", 0.5f}},
        {"best group below its threshold",
         &sidecar,
         with({{Eventish, 0.4f}, {Person, 0.1f}, {PetGroup, 0.2f}}),
         {"unknown", 0.4f}},
        {"no finite group",
         &sidecar,
         with({{Eventish, NAN}, {Person, INFINITY}, {PetGroup, NAN}}),
         {"unknown", 0.0f}},
        {"person wins, senior reported as portrait",
         &sidecar,
         with({{Eventish, 0.3f}, {Person, 0.3f}}),
         {"portrait", 0.3f}},
        {"person wins, its labels not finite",
         &sidecar,
         with({{Eventish, 0.3f},
               {Person, 0.3f},
               {Couples, NAN},
               {Family, NAN},
               {Maternity, NAN},
               {Newborn, NAN},
               {Portrait, NAN},
               {School, NAN},
               {Senior, NAN}}),
         {"unknown", 0.3f}},
        {"pet", &sidecar, with({{PetGroup, 0.9f}}), {"pet", 0.9f}},
        {"equal margins: the first group",
         &equal_margins,
         with({{Eventish, 0.75f}, {Person, 0.5f}}),
         {"sports", 0.75f}},
    };
    for (const auto& c : cases) {
        // Exact comparison works because the confidence is a score taken from the row, not
        // computed from several.
        EXPECT_EQ(pick_label(gf, *c.config, c.row), c.expected) << c.what;
    }
}

TEST(PickLabel, Flat) {
    // Only three of the eleven labels get a threshold, so the last case can check that the other
    // eight stay out.
    const auto t = flat_taxonomy(ThresholdMap{{"event", 0.3f}, {"wedding", 0.5f}, {"pet", 0.1f}});
    const auto v = validate_config(t, {30, {}, {}}).value();
    struct Case {
        const char* what;
        std::vector<float> row;
        LabelPick expected;
    };
    // The margin decides, not the score. In the first case event has 0.5 - 0.3 = 0.2, wedding 0.6
    // - 0.5 = 0.1 and pet 0.15 - 0.1 = 0.05, so event beats the higher-scoring wedding. In the
    // second all margins are negative; wedding's -0.05 is the best, so unknown is reported with
    // wedding's 0.45.
    const Case cases[] = {
        {"largest margin",
         row_with({{Event, 0.5f}, {Wedding, 0.6f}, {Pet, 0.15f}}, 11),
         {"event", 0.5f}},
        {"winner below its threshold",
         row_with({{Event, 0.2f}, {Wedding, 0.45f}, {Pet, 0.0f}}, 11),
         {"unknown", 0.45f}},
        {"unthresholded labels do not compete",
         row_with({{Event, NAN}, {Wedding, NAN}, {Pet, NAN}}, 11, 5.0f),
         {"unknown", 0.0f}},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_label(t, v, c.row), c.expected) << c.what;
}

// Full prompt width of 768. Over unit prompt rows, the values set at Row positions come back as
// that photo's scores.
std::vector<float> embedding(std::initializer_list<std::pair<std::size_t, float>> values) {
    return row_with(values, 768);
}

TEST(ClassifyShootType, MeanOfTheScoredPhotos) {
    base::log::ScopedCapture capture(base::log::Level::Warn);
    const auto gf = group_first();
    auto nan_embedding = embedding({});
    // A single bad value at index 7 is enough to leave the whole photo out; otherwise NaN would
    // spread into the mean.
    nan_embedding[7] = NAN;
    const std::vector<SampleEmbedding> samples = {
        {base::Uuid::new_v4(), embedding({{Eventish, 0.6f}, {Wedding, 0.5f}, {Event, 0.2f}})},
        {base::Uuid::new_v4(), std::vector<float>(3, 1.0f)},
        {base::Uuid::new_v4(), embedding({{Eventish, 0.4f}, {Wedding, 0.3f}, {Event, 0.4f}})},
        {base::Uuid::new_v4(), nan_embedding},
    };
    // The mean covers the first and third photo only: eventish (0.6 + 0.4) / 2 = 0.5, wedding (0.5
    // + 0.3) / 2 = 0.4, event (0.2 + 0.4) / 2 = 0.3. Dividing by all four samples would halve
    // these. The label is picked once, from the mean: the third photo alone would miss the
    // eventish threshold with 0.4.
    const auto result = classify_shoot_type(gf, {30, {}, {}}, samples);
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(result->label, "wedding");
    EXPECT_FLOAT_EQ(result->confidence, 0.5f);
    EXPECT_EQ(result->photos_scored, 2u);
    // The result exposes the label scores only; the group and rejector entries of the 15-value row
    // are left out.
    ASSERT_EQ(result->label_scores.size(), 11u);
    EXPECT_FLOAT_EQ(result->label_scores[Wedding], 0.4f);
    EXPECT_FLOAT_EQ(result->label_scores[Event], 0.3f);
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        fmt::format("Shoot-type scoring failed for sample image {}: Image embedding has dim 3 "
                    "but taxonomy expects dim 768",
                    samples[1].asset_id.to_hyphenated())));
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        fmt::format("Shoot-type scoring failed for sample image {}: Image embedding has a "
                    "non-finite value (NaN) at index 7; refusing to score a degenerate embedding",
                    samples[3].asset_id.to_hyphenated())));
}

TEST(ClassifyShootType, ScoresAreDotProductsWithThePromptRows) {
    // Distinct rows, except that the pet label and the pet group share their prompt.
    const auto packed =
        testing::packed_matrix(kPromptRows, kPromptColumns, [](std::uint32_t r, std::uint32_t c) {
            const std::uint32_t row = r == std::uint32_t{PetGroup} ? std::uint32_t{Pet} : r;
            return 0.01f * static_cast<float>(row + 1) + 0.001f * static_cast<float>(c % 7);
        });
    const auto t = load_prompts(embedded_prompt_sidecar(), packed).value();
    const auto pet = t.row(Pet);
    // Scoring a row against itself must give its squared length, which the test can sum
    // independently in double. The tolerance is relative because the size of that sum depends on
    // the rows.
    const auto scores = score_embedding(t, std::vector<float>(pet.begin(), pet.end()));
    ASSERT_TRUE(scores.ok());
    ASSERT_EQ(scores->size(), 15u);
    // The pet label and the pet group share their prompt.
    EXPECT_EQ((*scores)[Pet], (*scores)[PetGroup]);
    double squared = 0;
    for (const float v : pet) squared += double{v} * v;
    EXPECT_NEAR((*scores)[Pet], squared, squared * 1e-5);
}

TEST(ClassifyShootType, NothingScored) {
    const auto gf = group_first();
    // An empty embedding has the wrong dimension, so the only photo is skipped. The call still
    // succeeds: with no photo to average, scores and confidence are 0 rather than the NaN of 0 /
    // 0.
    const std::vector<SampleEmbedding> samples = {{base::Uuid::new_v4(), {}}};
    const auto result = classify_shoot_type(gf, {30, {}, {}}, samples);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->label, "unknown");
    EXPECT_EQ(result->confidence, 0.0f);
    EXPECT_EQ(result->label_scores, std::vector<float>(11, 0.0f));
    EXPECT_EQ(result->photos_scored, 0u);
}

TEST(ClassifyShootType, NoResult) {
    const auto gf = group_first();
    const std::vector<SampleEmbedding> samples = {{base::Uuid::new_v4(), embedding({})}};
    // The embedding itself can be scored, so the failure comes from the configuration alone.
    const auto invalid = classify_shoot_type(gf, {0, {}, {}}, samples);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().message(),
              "sample_size is 0; this would sample no images and label every project \"unknown\"");

    // The copy claims 16 rows while scoring still yields 15 values. Unlike a bad embedding, which
    // costs one photo, a mismatch within the taxonomy fails the whole call.
    auto inconsistent = gf;
    inconsistent.num_rows = 16;
    const auto wrong_rows = classify_shoot_type(inconsistent, {30, {}, {}}, samples);
    ASSERT_FALSE(wrong_rows.ok());
    EXPECT_EQ(wrong_rows.error().message(), "Per-image score row has 15 entries, expected 16");
}

}  // namespace
}  // namespace tavo::ml::shoot_type
