// The Reroze++ partition: camera and orientation keys, time partitions, clustering of each
// partition, the numbering of scenes and the face refinement of posed group-shot scenes.

#include "ml/scene/scenes_plus_plus.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "ml/scene/tests/scene_fixtures.hpp"

namespace tavo::ml::scene {
namespace {

using testing::at;

struct PlusPhoto {
    std::string id;
    std::optional<std::int64_t> time_ms;
    double degrees = 0;
    std::optional<std::string> serial = "A";
    std::optional<std::string> orientation = "landscape";
    std::uint64_t pseudo = 0;
    bool posed = false;
    std::optional<std::string> model = std::nullopt;
};

std::vector<ScenesPlusPlusMember> members_of(const std::vector<PlusPhoto>& photos) {
    std::vector<ScenesPlusPlusMember> out;
    for (const auto& p : photos) {
        ScenesPlusPlusMember m;
        m.asset_id = p.id;
        m.capture_time = p.time_ms;
        m.embedding = at(p.degrees);
        m.camera_serial = p.serial;
        m.camera_model = p.model;
        m.orientation = p.orientation;
        m.pseudo_capture_index = p.pseudo;
        if (p.posed) m.faces = testing::posed_group();
        out.push_back(std::move(m));
    }
    return out;
}

// (asset id, scene index) in result order.
using Result = std::vector<std::pair<std::string, std::uint64_t>>;

Result partition(const std::vector<PlusPhoto>& photos, const ScenesPlusPlusParams& params) {
    const auto members = members_of(photos);
    Result out;
    for (const auto& a : partition_scenes_plus_plus(members, params)) {
        out.emplace_back(a.member.asset_id, a.scene_index);
    }
    return out;
}

ScenesPlusPlusParams without_refinement() {
    ScenesPlusPlusParams p;
    p.enable_face_refinement = false;
    return p;
}

TEST(RerozePartition, KeysPartitionsAndClusters) {
    const auto none = std::optional<std::string>{};
    const auto untimed = std::optional<std::int64_t>{};
    struct Case {
        std::string name;
        std::vector<PlusPhoto> photos;
        Result expected;
        std::size_t window = 2;
    };
    const Case cases[] = {
        {"no photos", {}, {}},
        {"one photo", {{"a", 0}}, {{"a", 0}}},
        // Window 2 cuts exactly where neighbours fall below 0.81 (here 50 degrees apart).
        {"runs cut at the wide steps",
         {{"a", 0, 0},
          {"b", 1000, 5},
          {"c", 2000, 10},
          {"d", 3000, 60},
          {"e", 4000, 65},
          {"f", 5000, 120}},
         {{"a", 0}, {"b", 0}, {"c", 0}, {"d", 1}, {"e", 1}, {"f", 2}}},
        {"30 s apart stays together", {{"a", 0}, {"b", 30'000}}, {{"a", 0}, {"b", 0}}},
        {"30.001 s apart splits", {{"a", 0}, {"b", 30'001}}, {{"a", 0}, {"b", 1}}},
        {"input order does not matter", {{"b", 30'001}, {"a", 0}}, {{"a", 0}, {"b", 1}}},
        // Untimed photos first, by pseudo index, in the first partition.
        {"untimed photos lead the first partition",
         {{"t1", 1000, 0, "A", "landscape", 0},
          {"u5", untimed, 0, "A", "landscape", 5},
          {"u2", untimed, 0, "A", "landscape", 2},
          {"t2", 100'000, 0, "A", "landscape", 1}},
         {{"u2", 0}, {"u5", 0}, {"t1", 0}, {"t2", 1}}},
        {"equal times go by pseudo index",
         {{"x", 5000, 0, "A", "landscape", 9}, {"y", 5000, 0, "A", "landscape", 3}},
         {{"y", 0}, {"x", 0}}},
        {"equal in both keeps input order",
         {{"x", 5000, 0, "A", "landscape", 3}, {"y", 5000, 0, "A", "landscape", 3}},
         {{"x", 0}, {"y", 0}}},
        // A serial and a model-only record of one body are two cameras.
        {"serial and model-only keys differ",
         {{"s", 0, 0, "032021", "landscape", 0, false, "Canon EOS R5"},
          {"m", 1000, 0, none, "landscape", 0, false, "Canon EOS R5"}},
         {{"s", 0}, {"m", 1}}},  // "032021" sorts before "eos r5"
        {"model spellings of one camera share a key",
         {{"m1", 0, 0, none, "landscape", 0, false, "Canon EOS R5"},
          {"m2", 1000, 0, "  ", "landscape", 0, false, "canon  eos   r5"}},
         {{"m1", 0}, {"m2", 0}}},
        {"orientations differing in case",
         {{"p", 0, 0, "A", "Portrait"}, {"q", 1000, 0, "A", "portrait"}},
         {{"p", 0}, {"q", 1}}},
        // Groups in key order: no camera first, then by bytes; within a camera an absent
        // orientation first.
        {"group key order",
         {{"b", 0, 0, "B"},
          {"a2", 0, 0, "A", "portrait"},
          {"n", 0, 0, none, none},
          {"a0", 0, 0, "A", none},
          {"ab", 0, 0, "AB"}},
         {{"n", 0}, {"a0", 1}, {"a2", 2}, {"ab", 3}, {"b", 4}}},
        {"two groups of two scenes",
         {{"b1", 0, 0, "B"}, {"b2", 1000, 90, "B"}, {"a1", 0, 0, "A"}, {"a2", 1000, 90, "A"}},
         {{"a1", 0}, {"a2", 1}, {"b1", 2}, {"b2", 3}}},
        {"window 0 keeps every photo apart",
         {{"a", 0}, {"b", 1000}, {"c", 2000}},
         {{"a", 0}, {"b", 1}, {"c", 2}},
         0},
    };
    for (const auto& c : cases) {
        auto params = without_refinement();
        params.temporal_window_size = c.window;
        EXPECT_EQ(partition(c.photos, params), c.expected) << c.name;
    }
}

// Ten photos in one scene: two runs 30 degrees apart, similar enough for the partition
// (0.87 >= 0.81) but not for the refinement (below 0.92).
std::vector<PlusPhoto> two_runs(std::size_t n, std::size_t posed, std::int64_t start = 0) {
    std::vector<PlusPhoto> photos;
    for (std::size_t i = 0; i < n; ++i) {
        const double degrees =
            i < n / 2 ? static_cast<double>(i % 5) * 0.5 : 30.0 + static_cast<double>(i % 5) * 0.5;
        photos.push_back(
            {"p" + std::to_string(i), start + static_cast<std::int64_t>(i) * 1000, degrees, "Z"});
        photos.back().posed = i < posed;
    }
    return photos;
}

// Seven scenes of camera "A" before the refined camera "Z": indices 0 to 6.
std::vector<PlusPhoto> seven_scenes() {
    std::vector<PlusPhoto> photos;
    for (int i = 0; i < 7; ++i) photos.push_back({"a" + std::to_string(i), i * 1000, i * 90.0});
    return photos;
}

std::vector<std::uint64_t> indices_of(const Result& r, const std::string& prefix) {
    std::vector<std::uint64_t> out;
    for (const auto& [id, index] : r) {
        if (id.starts_with(prefix)) out.push_back(index);
    }
    return out;
}

TEST(RerozePartition, FaceRefinementSplitsPosedScenes) {
    const ScenesPlusPlusParams params;
    {
        // 3 of 10 posed (ceil(0.3 x 10)): the scene of index 7 splits into 8 and 9.
        auto photos = seven_scenes();
        for (auto& p : two_runs(10, 3)) photos.push_back(p);
        const auto r = partition(photos, params);
        EXPECT_EQ(indices_of(r, "a"), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(indices_of(r, "p"), (std::vector<std::uint64_t>{8, 8, 8, 8, 8, 9, 9, 9, 9, 9}));
        // Without refinement it stays one scene.
        EXPECT_EQ(indices_of(partition(photos, without_refinement()), "p"),
                  std::vector<std::uint64_t>(10, 7));
    }
    {
        auto photos = seven_scenes();
        for (auto& p : two_runs(10, 2)) photos.push_back(p);
        EXPECT_EQ(indices_of(partition(photos, params), "p"), std::vector<std::uint64_t>(10, 7));
    }
    // 100 photos need 31 posed: 0.3 x 100 is 30.000002 in single precision.
    EXPECT_EQ(indices_of(partition(two_runs(100, 30), params), "p"),
              std::vector<std::uint64_t>(100, 0));
    const auto split = indices_of(partition(two_runs(100, 31), params), "p");
    EXPECT_EQ(std::vector<std::uint64_t>(split.begin(), split.begin() + 50),
              std::vector<std::uint64_t>(50, 1));
    EXPECT_EQ(std::vector<std::uint64_t>(split.begin() + 50, split.end()),
              std::vector<std::uint64_t>(50, 2));
    // Scenes of one to three photos need one posed shot.
    const std::vector<PlusPhoto> three = {
        {"p0", 0, 0, "Z", "landscape", 0, true}, {"p1", 1000, 30, "Z"}, {"p2", 2000, 60, "Z"}};
    EXPECT_EQ(indices_of(partition(three, params), "p"), (std::vector<std::uint64_t>{1, 2, 3}));
    auto unposed = three;
    unposed[0].posed = false;
    EXPECT_EQ(indices_of(partition(unposed, params), "p"), (std::vector<std::uint64_t>{0, 0, 0}));
}

TEST(RerozePartition, RefinementThatFindsOneClusterKeepsTheIndex) {
    std::vector<PlusPhoto> photos = seven_scenes();
    for (int i = 0; i < 10; ++i)
        photos.push_back({"p" + std::to_string(i), i * 1000, 0, "Z", "landscape", 0, true});
    const auto r = partition(photos, ScenesPlusPlusParams{});
    EXPECT_EQ(indices_of(r, "p"), std::vector<std::uint64_t>(10, 7));
}

TEST(RerozePartition, RefinementOrdersPhotosByCaptureTime) {
    // Result order is u, a1, a2, a3 (untimed first); the refinement clusters a1, a2, a3, u.
    // u and a3 look alike and form the second cluster in time order, though u leads the
    // result: a1 and a2 take index 1, a3 and u index 2.
    const auto none = std::optional<std::int64_t>{};
    const std::vector<PlusPhoto> photos = {{"u", none, 30, "Z", "landscape", 0, true},
                                           {"a1", 1000, 0, "Z", "landscape", 0, true},
                                           {"a2", 2000, 2, "Z"},
                                           {"a3", 3000, 30, "Z"}};
    const auto r = partition(photos, ScenesPlusPlusParams{});
    EXPECT_EQ(r, (Result{{"u", 2}, {"a1", 1}, {"a2", 1}, {"a3", 2}}));
}

// Twelve photos of one moment from two bodies, given in no particular order.
TEST(RerozePartition, GoldenShoot) {
    const auto none = std::optional<std::string>{};
    const auto untimed = std::optional<std::int64_t>{};
    const std::string z9 = "NIKON Z 9";
    const std::vector<PlusPhoto> photos = {
        {"n3", 2000, 30, none, "landscape", 0, true, z9},
        {"a6", 60'000, 72},  // 49 s after a5: a partition of its own
        {"p2", 6000, 1, "A", "portrait"},
        {"a1", 0, 0},
        {"x1", 12'000, 73, " A "},  // the same body: its serial is trimmed
        {"u1", untimed, 0, none, "landscape", 7, false, z9},
        {"a4", 10'000, 70},  // 67 degrees after a2: a new scene
        {"n1", 0, 0, none, "landscape", 0, true, z9},
        {"p1", 5000, 0, "A", "portrait"},
        {"a5", 11'000, 72},
        {"n2", 1000, 1, none, "landscape", 0, true, z9},
        {"a2", 2000, 3},
    };
    // Groups "A"/landscape, "A"/portrait, then "z 9"/landscape with its untimed photo
    // first. The last scene (index 4, three of four posed) is clustered again in time
    // order (n1, n2, n3, u1): n3 is unlike the others and splits off.
    const Result expected = {{"a1", 0}, {"a2", 0}, {"a4", 1}, {"a5", 1}, {"x1", 1}, {"a6", 2},
                             {"p1", 3}, {"p2", 3}, {"u1", 5}, {"n1", 5}, {"n2", 5}, {"n3", 6}};
    EXPECT_EQ(partition(photos, ScenesPlusPlusParams{}), expected);
}

TEST(RerozePartition, MembersAreCarriedThrough) {
    std::vector<PlusPhoto> photos = {{"a", 0}};
    photos[0].posed = true;
    auto members = members_of(photos);
    members[0].camera_model = "Canon EOS R5";
    const auto r = partition_scenes_plus_plus(members, ScenesPlusPlusParams{});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].member.asset_id, "a");
    EXPECT_EQ(r[0].member.camera_model, "Canon EOS R5");
    EXPECT_EQ(r[0].member.faces.size(), 3u);
    EXPECT_EQ(r[0].member.embedding, members[0].embedding);
}

TEST(RerozePartition, ParamsFromTheFlagSettings) {
    const ScenesPlusPlusParams defaults;
    EXPECT_EQ(scenes_plus_plus_params(feature_flags::ScenesPlusPlusSettings{}).temporal_window_size,
              defaults.temporal_window_size);
    feature_flags::ScenesPlusPlusSettings s;
    s.temporal_window_size = 0;
    s.partition_time_gap_seconds = -1.0F;  // taken unchanged
    s.similarity_threshold = 0.5F;
    s.enable_face_refinement = false;
    const auto p = scenes_plus_plus_params(s);
    EXPECT_EQ(p.temporal_window_size, 0u);
    EXPECT_EQ(p.partition_time_gap_seconds, -1.0F);
    EXPECT_EQ(p.similarity_threshold, 0.5F);
    EXPECT_FALSE(p.enable_face_refinement);
    EXPECT_EQ(p.refinement_window_size, 5u);
    EXPECT_EQ(p.group_min_faces, 3u);
    EXPECT_EQ(p.refinement_similarity_threshold, 0.92F);
    EXPECT_EQ(p.group_shot_fraction, 0.3F);
}

}  // namespace
}  // namespace tavo::ml::scene
