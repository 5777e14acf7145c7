// The Dodid++26 partition: keys, member order, similarity and grouping, the time partition
// and sequential clustering, the output order, edge cases of whole calls and a golden shoot.

#include "ml/scene/scene_plus_plus_26.hpp"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "ml/scene/tests/scene26_fixtures.hpp"

namespace tavo::ml::scene {
namespace {

using namespace scene_plus_plus_26;
using testing::at;
using Text = std::optional<std::string>;
using Scenes = std::vector<std::vector<std::string>>;

struct Photo {
    std::string id;
    std::optional<std::int64_t> time_ms;
    double degrees = 0;
    Text serial = "S1";
    Text orientation = "landscape";
    std::optional<SceneMemberMeta> meta = std::nullopt;
    Text order_text = std::nullopt;
};

SceneMember member_of(const Photo& p) {
    SceneMember m;
    m.asset_id = p.id;
    if (p.time_ms) m.capture_time_us = *p.time_ms * 1000;
    m.embedding = at(p.degrees);
    m.camera_serial = p.serial;
    m.orientation = p.orientation;
    m.scene_meta = p.meta;
    m.order_text = p.order_text;
    return m;
}

Scenes scenes_of(const std::vector<SceneMember>& members,
                 const ScenePlusPlus26Config& config = {}) {
    Scenes out;
    const auto scenes = partition_scenes_26(members, config);
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        EXPECT_EQ(scenes[i].index, i);
        out.push_back(scenes[i].asset_ids);
    }
    return out;
}

Scenes scenes_of(const std::vector<Photo>& photos, const ScenePlusPlus26Config& config = {}) {
    std::vector<SceneMember> members;
    for (const auto& p : photos) members.push_back(member_of(p));
    return scenes_of(members, config);
}

TEST(Dodid26Config, DefaultsAndBuiltInTables) {
    const ScenePlusPlus26Config config;
    const auto& s = config.settings;
    EXPECT_EQ(s, feature_flags::ScenePlusPlus26Settings{});
    EXPECT_EQ(s.partition_time_gap_seconds, 30.0);
    EXPECT_EQ(s.initial_sequential_threshold, 0.72);
    EXPECT_EQ(s.noise_merge_max_divergence, 0.1);
    // The pair check's table has no divergence; the table of larger clusters has one.
    EXPECT_EQ(config.pair_overrides, (std::vector<SceneContextOverride>{
                                         {"group", 0.91, 0.0, false},
                                         {"single", 0.83, 0.0, false},
                                         {"grooming", 0.75, 0.0, true},
                                         {"party", 0.73, 0.0, true},
                                     }));
    EXPECT_EQ(config.multi_overrides, (std::vector<SceneContextOverride>{
                                          {"group", 0.86, 0.06, false},
                                          {"single", 0.79, 0.04, false},
                                          {"pair", 0.81, 0.07, false},
                                          {"party", 0.73, 0.1, true},
                                          {"grooming", 0.75, 0.1, true},
                                      }));
}

TEST(Dodid26Keys, CameraAndOrientation) {
    struct Case {
        Text serial;
        Text model;
        Text orientation;
        std::optional<MemberDimensions> dimensions;
        std::string expected;
    };
    const Case cases[] = {
        {" AbC1 ", std::nullopt, "landscape", std::nullopt, "AbC1_landscape"},
        {std::nullopt, "Canon EOS R5", "portrait", std::nullopt, "eos r5_portrait"},
        {"  ", "canon  eos   r5", "portrait", std::nullopt, "eos r5_portrait"},
        {std::nullopt, "NIKON Z 9", "square", std::nullopt, "z 9_square"},
        {std::nullopt, "   ", "Portrait ", std::nullopt, "unknown_serial_portrait"},
        {std::nullopt, std::nullopt, "\tLANDSCAPE", std::nullopt, "unknown_serial_landscape"},
        // Any other text: the dimensions are not consulted.
        {"S", std::nullopt, "upright", MemberDimensions{4000, 6000}, "S_unknown_orientation"},
        {"S", std::nullopt, "", MemberDimensions{4000, 6000}, "S_unknown_orientation"},
        {"S", std::nullopt, std::nullopt, MemberDimensions{4000, 6000}, "S_portrait"},
        {"S", std::nullopt, std::nullopt, MemberDimensions{6000, 4000}, "S_landscape"},
        {"S", std::nullopt, std::nullopt, MemberDimensions{5000, 5000}, "S_square"},
        {"S", std::nullopt, std::nullopt, MemberDimensions{0, 10}, "S_portrait"},
        {"S", std::nullopt, std::nullopt, MemberDimensions{10, 0}, "S_unknown_orientation"},
        {"S", std::nullopt, std::nullopt, std::nullopt, "S_unknown_orientation"},
    };
    for (const auto& c : cases) {
        SceneMember m;
        m.camera_serial = c.serial;
        m.camera_model = c.model;
        m.orientation = c.orientation;
        m.dimensions = c.dimensions;
        EXPECT_EQ(group_key(m), c.expected);
    }
}

TEST(Dodid26Mechanics, MemberOrder) {
    auto state = [](std::optional<std::int64_t> t, std::string id, Text order = std::nullopt) {
        MemberState m;
        m.capture_time_us = t;
        m.asset_id = std::move(id);
        m.order_text = std::move(order);
        return m;
    };
    struct Case {
        MemberState a;
        MemberState b;
        bool less;
    };
    const Case cases[] = {
        {state(5, "z"), state(std::nullopt, "a"), true},  // timed first
        {state(std::nullopt, "a"), state(5, "z"), false},
        {state(-1, "z"), state(0, "a"), true},
        {state(5, "b"), state(5, "a"), false},                   // equal times: the id
        {state(5, "a"), state(5, "ab"), true},                   // a proper prefix first
        {state(5, "z", "IMG_1"), state(5, "a", "IMG_2"), true},  // the order text wins
        {state(5, "a", "IMG_2"), state(5, "z"), true},           // "IMG_2" < "z"
        {state(5, "a", "\xc3\xa9"), state(5, "a", "z"), false},  // bytes compare unsigned
        {state(std::nullopt, "b"), state(std::nullopt, "a"), false},
        {state(5, "a"), state(5, "a"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(member_order_is_less(c.a, c.b), c.less) << c.a.asset_id << " " << c.b.asset_id;
    }
}

TEST(Dodid26Mechanics, CosineSimilarityOverTheCommonPrefix) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    using V = std::vector<float>;
    struct Case {
        V a;
        V b;
        double expected;
    };
    const Case cases[] = {
        {{1, 0}, {1, 0}, 1.0},    {{1, 0}, {0, 1}, 0.0},
        {{1, 0}, {-1, 0}, -1.0},  {{3, 4}, {3, 4, 100}, 1.0},  // both norms over the prefix only
        {{}, {1, 2}, 0.0},        {{0, 0}, {1, 2}, 0.0},
        {{1, 0, 5}, {0, 0}, 0.0},  // zeros over the prefix
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(scene_plus_plus_26::cosine_similarity(c.a, c.b), c.expected, 1e-12);
    }
    EXPECT_TRUE(std::isnan(scene_plus_plus_26::cosine_similarity(V{nan, 1}, V{1, 1})));
}

TEST(Dodid26Mechanics, GroupingKeepsFirstOccurrenceOrder) {
    scene_plus_plus_26::Run run;
    for (const char* label : {"b", "a", "b", "c", "a"}) {
        MemberState m;
        m.label = label;
        run.members.push_back(m);
    }
    const auto groups =
        group_by_label(run, std::vector<std::size_t>{4, 0, 1, 2, 3}, &MemberState::label);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].label, "a");
    EXPECT_EQ(groups[0].members, (std::vector<std::size_t>{4, 1}));
    EXPECT_EQ(groups[1].label, "b");
    EXPECT_EQ(groups[1].members, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(groups[2].label, "c");
}

TEST(Dodid26Passes, TimePartitionAndSequentialClusteringLabels) {
    scene_plus_plus_26::Run run;
    auto add = [&](std::string key, std::optional<std::int64_t> t_us, double degrees) {
        MemberState m;
        m.asset_id = "p" + std::to_string(run.members.size());
        m.group_key = std::move(key);
        m.capture_time_us = t_us;
        m.embedding = at(degrees);
        run.members.push_back(std::move(m));
    };
    add("A_landscape", 0, 0);
    add("A_landscape", 30'000'000, 10);    // 30 s: together
    add("A_landscape", 60'500'000, 20);    // 30.5 s: a new partition
    add("A_landscape", 61'000'000, 80);    // 60 degrees: similarity 0.5, a new cluster
    add("A_landscape", std::nullopt, 80);  // untimed: the last partition
    add("B_portrait", 100'000'000, 0);
    time_partition(run, 30.0);
    sequential_clustering(run, 0.72);
    const std::vector<std::string> expected = {
        "A_landscape_partition_0_cluster_0", "A_landscape_partition_0_cluster_0",
        "A_landscape_partition_1_cluster_0", "A_landscape_partition_1_cluster_1",
        "A_landscape_partition_1_cluster_1", "B_portrait_partition_0_cluster_0"};
    EXPECT_EQ(testing::labels_of(run), expected);
    EXPECT_EQ(run.label_counter, 0u);  // neither pass numbers labels
}

TEST(Dodid26Partition, WholeCalls) {
    const auto untimed = std::optional<std::int64_t>{};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        std::vector<Photo> photos;
        Scenes expected;
    };
    const Case cases[] = {
        {"no photos", {}, {}},
        {"one photo", {{"a", 0}}, {{"a"}}},
        {"30 s apart stays together", {{"a", 0}, {"b", 30'000}}, {{"a", "b"}}},
        {"30.5 s apart splits", {{"a", 0}, {"b", 30'500}}, {{"a"}, {"b"}}},
        {"another camera never shares", {{"a", 0}, {"b", 1000, 0, "S2"}}, {{"a"}, {"b"}}},
        {"another orientation never shares",
         {{"a", 0}, {"b", 1000, 0, "S1", "portrait"}},
         {{"a"}, {"b"}}},
        {"serials differing in blanks share", {{"a", 0}, {"b", 1000, 0, " S1\t"}}, {{"a", "b"}}},
        {"orientation classes ignore case and blanks",
         {{"a", 0, 0, "S1", "Portrait "}, {"b", 1000, 0, "S1", "portrait"}},
         {{"a", "b"}}},
        // Untimed photos sort last in their group and join its last partition; the scene
        // they start comes after every scene with a timed photo.
        {"untimed photos join the last partition",
         {{"u", untimed, 1}, {"a", 0}, {"b", 100'000, 0}, {"v", untimed, 180}},
         {{"a"}, {"b", "u"}, {"v"}}},
        {"neighbours below 0.72 split", {{"a", 0, 0}, {"b", 1000, 45}}, {{"a"}, {"b"}}},
        // A NaN similarity is not below any threshold, so the photo stays in its cluster.
        {"a NaN embedding never cuts",
         {{"a", 0, 0}, {"n", 1000, nan}, {"b", 2000, 1}},
         {{"a", "n", "b"}}},
        {"equal times go by order text",
         {{"x", 0, 0, "S1", "landscape", std::nullopt, "IMG_2"},
          {"y", 0, 0, "S1", "landscape", std::nullopt, "IMG_1"}},
         {{"y", "x"}}},
        {"equal times without order text go by id", {{"b", 0}, {"a", 0}}, {{"a", "b"}}},
        {"scenes ordered by their earliest photo",
         {{"late", 50'000, 0, "S2"}, {"early", 0, 0, "S3"}, {"mid", 20'000, 0, "S1"}},
         {{"early"}, {"mid"}, {"late"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(scenes_of(c.photos), c.expected) << c.name;

    // An empty embedding has similarity 0 with its neighbour.
    std::vector<SceneMember> members = {member_of({"a", 0}), member_of({"e", 1000})};
    members[1].embedding.clear();
    EXPECT_EQ(scenes_of(members), (Scenes{{"a"}, {"e"}}));
    ScenePlusPlus26Config zero;
    zero.settings.initial_sequential_threshold = 0.0;
    zero.settings.base_2img_sequential_threshold = 0.0;
    EXPECT_EQ(scenes_of(members, zero), (Scenes{{"a", "e"}}));
}

SceneMemberMeta context(const std::string& label, std::vector<double> probabilities) {
    return SceneMemberMeta{label, std::move(probabilities), std::nullopt};
}

// Twenty photos from four bodies and one without a capture time, given in member order:
// a divergence split, a pair split, a pair kept by its group context, a noise photo merged
// back and a drift.
std::vector<Photo> golden_shoot() {
    const auto untimed = std::optional<std::int64_t>{};
    const auto pair = context("pair", {0.1, 0.7, 0.1, 0.05, 0.05});
    const auto group = context("group", {0.05, 0.05, 0.9, 0, 0});
    const std::vector<Photo> photos = {
        // One cluster; 0.9986 then 0.829 around a2 differ by 0.17: cut after a2.
        {"a0", 0, 0},
        {"a1", 1000, 3},
        {"a2", 2000, 6},
        {"a3", 3000, 40, "S1", "landscape", pair},
        {"a4", 4000, 42, "S1", "landscape", pair},
        {"a5", 5000, 44, "S1", "landscape", pair},
        // A pair without context at 0.809, under 0.82: split.
        {"c0", 10'000, 0, "S2", "portrait"},
        {"c1", 11'000, 36, "S2", "portrait"},
        // 95 s later: a new partition. A pair at 0.9986 in a group scene (0.91): kept.
        {"b0", 100'000, 200, "S1", "landscape", group},
        {"b1", 101'000, 203, "S1", "landscape", group},
        // A group scene: 0.99 then 0.91 differ by 0.08 > 0.06, d3 is cut off alone as
        // noise of divergence 0.08 <= 0.1 and merged back.
        {"d0", 200'000, 0, "S3", "landscape", group},
        {"d1", 201'000, 8.11, "S3", "landscape", group},
        {"d2", 202'000, 16.22, "S3", "landscape", group},
        {"d3", 203'000, 40.71, "S3", "landscape", group},
        // Seven photos drifting 8 degrees a frame, 16 before e5: e5 is 48 degrees from e0
        // (0.67 < 0.74) and so is e6.
        {"e0", 300'000, 0, "S4"},
        {"e1", 301'000, 8, "S4"},
        {"e2", 302'000, 16, "S4"},
        {"e3", 303'000, 24, "S4"},
        {"e4", 304'000, 32, "S4"},
        {"e5", 305'000, 48, "S4"},
        {"e6", 306'000, 56, "S4"},
        // Untimed, after b1 in the second partition of S1, but unlike it.
        {"u0", untimed, 45},
    };
    return photos;
}

TEST(Dodid26Partition, GoldenShoot) {
    const Scenes expected = {{"a0", "a1", "a2"},
                             {"a3", "a4", "a5"},
                             {"c0"},
                             {"c1"},
                             {"b0", "b1"},
                             {"d0", "d1", "d2", "d3"},
                             {"e0", "e1", "e2", "e3", "e4"},
                             {"e5", "e6"},
                             {"u0"}};
    EXPECT_EQ(scenes_of(golden_shoot()), expected);

    ScenePlusPlus26Config no_noise_merge;
    no_noise_merge.settings.merge_noise = false;
    Scenes without_merge = expected;
    without_merge[5] = {"d0", "d1", "d2"};
    without_merge.insert(without_merge.begin() + 6, {"d3"});
    EXPECT_EQ(scenes_of(golden_shoot(), no_noise_merge), without_merge);

    ScenePlusPlus26Config no_drift;
    no_drift.settings.enable_drift_detection = false;
    Scenes without_drift = expected;
    without_drift[6] = {"e0", "e1", "e2", "e3", "e4", "e5", "e6"};
    without_drift.erase(without_drift.begin() + 7);
    EXPECT_EQ(scenes_of(golden_shoot(), no_drift), without_drift);

    // Without scene data the b pair still holds (0.9986 >= 0.82) and d is not cut at all
    // (0.08 is under the built-in divergence 0.085).
    auto plain = golden_shoot();
    for (auto& p : plain) p.meta.reset();
    EXPECT_EQ(scenes_of(plain), expected);

    // The scenes do not depend on the input order of this shoot.
    auto reversed = golden_shoot();
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(scenes_of(reversed), expected);
}

}  // namespace
}  // namespace tavo::ml::scene
