// The Dodid++26 refinement passes on hand-built runs: the two split operations, the pair
// check and the context-dependent splits with their override rows, drift detection and the
// noise merge.

#include <random>

#include <gtest/gtest.h>

#include "ml/scene/tests/scene26_fixtures.hpp"

namespace tavo::ml::scene::scene_plus_plus_26 {
namespace {

using testing::all_of;
using testing::chain;
using testing::labels_of;
using testing::run_at;
using Labels = std::vector<std::string>;

// Each inner photo is judged by the difference between its two neighbour similarities, and a cut
// goes on its weaker side. With the limit 0.14, 0.95 then 0.78 differ by 0.17 and cut; 0.95 then
// 0.85 differ by 0.10 and stay whole. A new segment takes the original label plus suffix and
// counter, so a second cut gives L_div_1, not a nested name.
TEST(Dodid26SplitDivergent, CutsWhereOneNeighbourIsMuchCloser) {
    struct Case {
        std::string name;
        std::vector<double> similarities;  // of neighbours
        bool mark_noise;
        Labels expected;
        std::vector<bool> noise;
        // A lone photo names a neighbour across a cut as its merge target. In the last row the
        // similarities 0.5, 0.7 and 0.9 differ by 0.2 twice, so p0 points to p1, and p1, alone as
        // well, points to p2.
        std::vector<std::string> targets;  // of the noise candidates, in order
    };
    const Case cases[] = {
        {"0.95 then 0.78: cut after the middle",
         {0.95, 0.78},
         false,
         {"L", "L", "L_div_0"},
         {false, false, false},
         {}},
        {"0.95 then 0.85: whole", {0.95, 0.85}, true, {"L", "L", "L"}, {false, false, false}, {}},
        {"the last photo left alone is noise",
         {0.95, 0.78},
         true,
         {"L", "L", "L_div_0"},
         {false, false, true},
         {"p1"}},
        {"a cut before the second photo marks the first",
         {0.78, 0.95},
         true,
         {"L", "L_div_0", "L_div_0"},
         {true, false, false},
         {"p1"}},
        // After a cut after p1 the walk skips to p3: the later cut shares the prefix.
        {"two cuts share one prefix",
         {0.95, 0.78, 0.95, 0.95, 0.78},
         false,
         {"L", "L", "L_div_0", "L_div_0", "L_div_0", "L_div_1"},
         {false, false, false, false, false, false},
         {}},
        // A cut before p2 right after one before p1 leaves p1 alone in its segment.
        {"a photo alone between two cuts",
         {0.5, 0.7, 0.9},
         true,
         {"L", "L_div_0", "L_div_1", "L_div_1"},
         {true, true, false, false},
         {"p1", "p2"}},
    };
    for (const auto& c : cases) {
        auto run = run_at(chain(c.similarities));
        split_divergent(run, all_of(run), "_div_", c.mark_noise, 0.14);
        EXPECT_EQ(labels_of(run), c.expected) << c.name;
        std::vector<bool> noise;
        std::vector<std::string> targets;
        for (const auto& m : run.members) {
            noise.push_back(m.noise_candidate);
            if (m.noise_candidate) {
                // A noise candidate without a target shows up as a question mark and fails the
                // comparison below. Its divergence must exceed the limit that made the cut;
                // noise_merge later decides by that value.
                targets.push_back(m.merge_target.value_or("?"));
                EXPECT_GT(*m.divergence, 0.14) << c.name;
            }
        }
        EXPECT_EQ(noise, c.noise) << c.name;
        EXPECT_EQ(targets, c.targets) << c.name;
    }
    // Two photos or fewer are left alone.
    auto two = run_at(chain({0.1}));
    // Even a limit of 0.0 changes nothing here: of two photos none has a neighbour on both sides,
    // so there is no difference to judge, and no label number is used up.
    split_divergent(two, all_of(two), "_div_", true, 0.0);
    EXPECT_EQ(labels_of(two), (Labels{"L", "L"}));
    EXPECT_EQ(two.label_counter, 0u);
}

// A cut falls between neighbours below 0.81, here before p2 and before p4. The second suffix is
// added to the label the first cut already gave, so the names nest, unlike those of
// split_divergent.
TEST(Dodid26SplitSequential, CutsNestTheirSuffixes) {
    auto run = run_at(chain({0.9, 0.5, 0.9, 0.5, 0.95}));
    // The counter belongs to the run and a split does not reset it: starting at 7, two cuts use 7
    // and 8 and leave 9, so a later split of the same run gets fresh numbers.
    run.label_counter = 7;
    split_sequential(run, all_of(run), "_seq_", 0.81);
    EXPECT_EQ(labels_of(run),
              (Labels{"L", "L", "L_seq_7", "L_seq_7", "L_seq_7_seq_8", "L_seq_7_seq_8"}));
    EXPECT_EQ(run.label_counter, 9u);
    // Photos given out of member order are walked sorted.
    auto shuffled = run_at(chain({0.9, 0.5, 0.9}));
    // Walked as 3, 1, 0, 2 the wrong pairs would be compared; sorted, the only weak link is the
    // 0.5 between p1 and p2.
    const std::vector<std::size_t> order = {3, 1, 0, 2};
    split_sequential(shuffled, order, "_seq_", 0.81);
    EXPECT_EQ(labels_of(shuffled), (Labels{"L", "L", "L_seq_0", "L_seq_0"}));
}

// The single pass must give the labels of the regrouping rule, which walks from the start
// after every cut.
TEST(Dodid26SplitSequential, SinglePassMatchesTheRegroupingRule) {
    // The fixed seed repeats the same trials on each run. A similarity of 0.8 is about 36.9
    // degrees, so steps of up to 60 degrees give both cut and uncut neighbours.
    std::mt19937 rng(26);
    std::uniform_real_distribution<double> step(0.0, 60.0);
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<double> angles{0.0};
        const auto n = 1 + rng() % 12;
        for (std::size_t i = 1; i < n; ++i) angles.push_back(angles.back() + step(rng));
        // Splitting rewrites labels in place, so each algorithm needs its own copy of the run.
        auto a = run_at(angles);
        auto b = run_at(angles);
        split_sequential(a, all_of(a), "_s_", 0.8);
        split_sequential_by_regrouping(b, all_of(b), "_s_", 0.8);
        ASSERT_EQ(labels_of(a), labels_of(b)) << trial;
        ASSERT_EQ(a.label_counter, b.label_counter) << trial;
    }
}

ContextEntry entry(std::optional<std::string> context, std::optional<std::string> tag) {
    return ContextEntry{std::move(context), std::move(tag)};
}

TEST(Dodid26Overrides, FirstMatchingRowTrimmedAndCaseSensitive) {
    // The cases keep pointers to these two tables, and find_override returns a pointer to a row,
    // so both must stay alive for the whole test.
    const auto pair = builtin_pair_overrides();
    const auto multi = builtin_multi_overrides();
    struct Case {
        ContextEntry entry;
        const std::vector<SceneContextOverride>* table;
        std::optional<double> sequential;
        std::optional<double> divergence;
    };
    const Case cases[] = {
        {entry("group", std::nullopt), &pair, 0.91, 0.0},
        {entry("single", std::nullopt), &pair, 0.83, 0.0},
        {entry(std::nullopt, "grooming"), &pair, 0.75, 0.0},
        {entry("candid", "party"), &pair, 0.73, 0.0},
        {entry("pair", std::nullopt), &pair, std::nullopt, std::nullopt},   // no pair row
        {entry(" group\t", std::nullopt), &pair, 0.91, 0.0},                // trimmed
        {entry("Group", std::nullopt), &pair, std::nullopt, std::nullopt},  // case kept
        {entry("party", std::nullopt), &pair, std::nullopt, std::nullopt},  // a tag row
        {entry("group", "party"), &multi, 0.86, 0.06},  // the context row comes first
        {entry("single", std::nullopt), &multi, 0.79, 0.04},
        {entry("pair", std::nullopt), &multi, 0.81, 0.07},
        {entry("candid", "party"), &multi, 0.73, 0.1},
        {entry("candid", "grooming"), &multi, 0.75, 0.1},
        {entry("candid", "ceremony"), &multi, std::nullopt, std::nullopt},
        {entry(std::nullopt, std::nullopt), &multi, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto* row = find_override(*c.table, c.entry);
        // This has to stop the test on a mismatch: the lines below read the row and the expected
        // values, and either could be absent.
        ASSERT_EQ(row != nullptr, c.sequential.has_value())
            << c.entry.context.value_or("-") << "/" << c.entry.semantic_tag.value_or("-");
        if (row != nullptr) {
            EXPECT_EQ(row->sequential_threshold, *c.sequential);
            EXPECT_EQ(row->divergence_threshold, *c.divergence);
        }
    }
}

// Pass 3 splits large clusters without marking noise and records each base scene's context
// and tag from the photos that have scene data.
TEST(Dodid26Passes, DivergenceOfLargeClustersAndTheContextTable) {
    auto run = run_at(chain({0.95, 0.78, 0.99, 0.99}));
    for (std::size_t i = 0; i < 3; ++i) {
        // p0 and p1 end up in L with the tag party, p2 in L_div_0 with x. p3 and p4 get no scene
        // data, so the entry of L_div_0 has to come from p2 alone.
        run.members[i].scene_meta =
            SceneMemberMeta{"group", std::vector<double>{0.1, 0.1, 0.8}, i == 0 ? "party" : "x"};
    }
    run.members[1].scene_meta->semantic_tag = "party";
    const auto table = divergence_of_large_clusters(run, 0.14);
    EXPECT_EQ(labels_of(run), (Labels{"L", "L", "L_div_0", "L_div_0", "L_div_0"}));
    for (const auto& m : run.members) {
        // Had the base label stayed L, the split-off photos would carry the name of the other
        // scene's table entry, whose tag is party and not x.
        EXPECT_EQ(m.base_label, m.label);
        EXPECT_FALSE(m.noise_candidate);
    }
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at("L").context, "group");
    EXPECT_EQ(table.at("L").semantic_tag, "party");
    EXPECT_EQ(table.at("L_div_0").context, "group");
    EXPECT_EQ(table.at("L_div_0").semantic_tag, "x");
}

TEST(Dodid26Passes, PairCheckThresholdFollowsTheBaseScene) {
    struct Case {
        std::string name;
        double similarity;
        std::optional<ContextEntry> base;
        bool split;
    };
    const Case cases[] = {
        {"group needs 0.91", 0.88, entry("group", std::nullopt), true},
        {"group at 0.92", 0.92, entry("group", std::nullopt), false},
        {"no context: 0.82", 0.88, std::nullopt, false},
        {"no context under 0.82", 0.8, std::nullopt, true},
        {"an entry without a row: 0.82", 0.88, entry("candid", std::nullopt), false},
        {"party tag: 0.73", 0.76, entry("candid", "party"), false},
        {"blank-padded context still matches", 0.88, entry(" group ", std::nullopt), true},
        {"other letter case does not", 0.88, entry("GROUP", std::nullopt), false},
    };
    for (const auto& c : cases) {
        auto run = run_at(chain({c.similarity}));
        // Makes the counter visible in the result: a cut pair gives its second photo the whole new
        // label phase4_3, where the split functions add a suffix to the old one.
        run.label_counter = 3;
        ContextTable table;
        // run_at uses L for both label and base label, so this is the entry the pair finds.
        // Without it the threshold is 0.82 and 0.88 stays together, while the group row's 0.91
        // cuts it.
        if (c.base) table["L"] = *c.base;
        pair_check(run, table, ScenePlusPlus26Config{});
        EXPECT_EQ(labels_of(run), (c.split ? Labels{"L", "phase4_3"} : Labels{"L", "L"})) << c.name;
    }
    // Clusters of one or three photos are not pairs.
    auto three = run_at(chain({0.1, 0.1}));
    pair_check(three, {}, ScenePlusPlus26Config{});
    EXPECT_EQ(labels_of(three), (Labels{"L", "L", "L"}));
}

TEST(Dodid26Passes, ContextSplitOfClustersOfThreeOrMore) {
    struct Case {
        std::string name;
        std::vector<double> similarities;
        std::optional<ContextEntry> base;
        Labels expected;
        std::vector<bool> noise;
    };
    // The suffix tells which thresholds were used: _base_ marks the built-in ones. The sequential
    // cut comes before the divergence cut: in the group row 0.85 and 0.99 around p2 differ by
    // 0.14, above 0.06, yet the label is L_seq_0 because 0.85 is below 0.86. That leaves two
    // clusters of two, too small for a divergence cut.
    const Case cases[] = {
        // "candid" matches no context row; the party tag row's 0.73 keeps 0.76 together,
        // where the built-in 0.81 cuts.
        {"party tag row",
         {0.76, 0.76, 0.76},
         entry("candid", "party"),
         {"L", "L", "L", "L"},
         {false, false, false, false}},
        {"no table entry: the built-in thresholds",
         {0.76, 0.99, 0.99},
         std::nullopt,
         {"L", "L_base_seq_0", "L_base_seq_0", "L_base_seq_0"},
         {false, false, false, false}},
        {"group row",
         {0.9, 0.85, 0.99},
         entry("group", std::nullopt),
         {"L", "L", "L_seq_0", "L_seq_0"},
         {false, false, false, false}},
        // 0.99 then 0.91 differ by 0.08: above the group row's 0.06, the last photo alone.
        {"a divergence cut leaves the last photo as noise",
         {0.99, 0.99, 0.91},
         entry("group", std::nullopt),
         {"L", "L", "L", "L_div_0"},
         {false, false, false, true}},
        {"the built-in divergence 0.085",
         {0.99, 0.99, 0.9},
         std::nullopt,
         {"L", "L", "L", "L_base_div_0"},
         {false, false, false, true}},
    };
    for (const auto& c : cases) {
        auto run = run_at(chain(c.similarities));
        ContextTable table;
        if (c.base) table["L"] = *c.base;
        context_split(run, table, ScenePlusPlus26Config{});
        EXPECT_EQ(labels_of(run), c.expected) << c.name;
        std::vector<bool> noise;
        for (const auto& m : run.members) noise.push_back(m.noise_candidate);
        EXPECT_EQ(noise, c.noise) << c.name;
    }
}

TEST(Dodid26Passes, DriftFromTheScenesFirstPhoto) {
    feature_flags::ScenePlusPlus26Settings with_noise;
    feature_flags::ScenePlusPlus26Settings without_noise;
    without_noise.merge_noise = false;
    struct Case {
        std::string name;
        // Given directly and not as similarities of neighbours, because a photo is compared with
        // the scene's first photo. In the slow drift no step exceeds 20 degrees, yet 50 degrees
        // from the start is a similarity of 0.64.
        std::vector<double> angles;  // degrees; 0.74 is about 42.3 degrees
        bool merge_noise;
        Labels expected;
    };
    // One photo beyond the limit does not cut when the next one comes back. The photo right after
    // the reference is not cut off either: at 60 degrees it stays in L and the cut starts at 65.
    // In the last row 50 degrees starts L_drift_0; measured from there 55 is close and 100 is 50
    // degrees away, so L_drift_1 begins, named from L.
    const Case cases[] = {
        {"a slow drift",
         {0, 10, 20, 30, 50, 55},
         true,
         {"L", "L", "L", "L", "L_drift_0", "L_drift_0"}},
        {"five photos are never cut", {0, 10, 50, 55, 60}, false, {"L", "L", "L", "L", "L"}},
        {"a lone last outlier is left to the noise merge",
         {0, 5, 10, 15, 20, 60},
         true,
         {"L", "L", "L", "L", "L", "L"}},
        {"without the noise merge it drifts",
         {0, 5, 10, 15, 20, 60},
         false,
         {"L", "L", "L", "L", "L", "L_drift_0"}},
        {"an outlier in the middle stays",
         {0, 5, 60, 10, 15, 20},
         true,
         {"L", "L", "L", "L", "L", "L"}},
        {"the photo right after the reference",
         {0, 60, 65, 70, 75, 80},
         true,
         {"L", "L", "L_drift_0", "L_drift_0", "L_drift_0", "L_drift_0"}},
        {"two drifts do not nest",
         {0, 5, 50, 55, 100, 105, 110},
         true,
         {"L", "L", "L_drift_0", "L_drift_0", "L_drift_1", "L_drift_1", "L_drift_1"}},
    };
    for (const auto& c : cases) {
        auto run = run_at(c.angles);
        drift_detection(run, c.merge_noise ? with_noise : without_noise);
        EXPECT_EQ(labels_of(run), c.expected) << c.name;
    }
}

TEST(Dodid26Passes, NoiseMergeBackIntoTheSplitNeighbour) {
    struct Photo {
        std::string id;
        std::string label;
        bool noise = false;
        // Matched against asset ids. An empty or unknown target leaves the photo where it is, and
        // where an id is repeated the later photo gives the label.
        std::optional<std::string> target = std::nullopt;
        std::optional<double> divergence = std::nullopt;
    };
    struct Case {
        std::string name;
        std::vector<Photo> photos;
        Labels expected;
    };
    // A photo merges only while it is alone under its label: where c also has B, b stays. Photos
    // are handled in order and see earlier changes: b turns into A first, and c, whose target is
    // b, then becomes A too.
    const Case cases[] = {
        {"divergence 0.1 merges", {{"a", "A"}, {"b", "B", true, "a", 0.1}}, {"A", "A"}},
        {"divergence 0.25 does not", {{"a", "A"}, {"b", "B", true, "a", 0.25}}, {"A", "B"}},
        {"a negative divergence by its size",
         {{"a", "A"}, {"b", "B", true, "a", -0.05}},
         {"A", "A"}},
        {"no divergence merges", {{"a", "A"}, {"b", "B", true, "a", std::nullopt}}, {"A", "A"}},
        {"a shared label is not noise",
         {{"a", "A"}, {"b", "B", true, "a", 0.1}, {"c", "B"}},
         {"A", "B", "B"}},
        {"no target or an unknown one",
         {{"a", "A"}, {"b", "B", true}, {"c", "C", true, "zz"}},
         {"A", "B", "C"}},
        {"a photo merged earlier is seen with its new label",
         {{"a", "A"}, {"b", "B", true, "a", 0.05}, {"c", "C", true, "b", 0.05}},
         {"A", "A", "A"}},
        {"a repeated id: the later photo",
         {{"x", "A"}, {"x", "D"}, {"b", "B", true, "x"}},
         {"A", "D", "D"}},
    };
    for (const auto& c : cases) {
        scene_plus_plus_26::Run run;
        for (const auto& p : c.photos) {
            MemberState m;
            m.asset_id = p.id;
            m.label = p.label;
            m.noise_candidate = p.noise;
            m.merge_target = p.target;
            m.divergence = p.divergence;
            run.members.push_back(std::move(m));
        }
        // The limit is inclusive and applies to the absolute value: 0.1 and -0.05 merge, 0.25 does
        // not, and a missing divergence does not stop a merge.
        noise_merge(run, 0.1);
        EXPECT_EQ(labels_of(run), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tavo::ml::scene::scene_plus_plus_26
