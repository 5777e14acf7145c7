// Scene generation: what each partition is handed from the scan's scene state (ids as
// text, ordinals, times in the right unit, the Dodid++26 member order) and how its
// clusters come back as tagged photos.

#include "engine/scan/scene/generation.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavo::engine::scan::scene::generation_test {
namespace {

base::Uuid uid(int n) {
    base::Uuid::Bytes b{};
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

std::string text(int n) { return uid(n).to_hyphenated(); }

SceneAssetData record(int n, std::optional<std::int64_t> capture_ms, std::string path,
                      std::vector<float> identity = {1.0F, 0.0F, 0.0F}) {
    SceneAssetData d;
    d.asset_id = uid(n);
    d.path = std::move(path);
    d.file_name = scene_file_name(d.path);
    d.capture_time_ms = capture_ms;
    d.scene_identity = std::move(identity);
    d.scene_meta.asset_id = d.asset_id;
    return d;
}

TEST(GetScenes, HandsEveryPhotoToRerozeWithItsOrdinalAndReturnsItsClusters) {
    // Natural path order at the start: photo 2 (IMG1) before photo 1 (IMG2); photo 3 was not
    // listed then.
    const std::vector<std::pair<base::Uuid, std::string>> listed = {{uid(1), "/s/IMG2.jpg"},
                                                                    {uid(2), "/s/IMG1.jpg"}};
    SceneGenerator generator = SceneGenerator::create(listed, {}, {});
    EXPECT_TRUE(get_scenes(generator).empty());

    auto first = record(1, 1'000, "/s/IMG2.jpg");
    first.camera_serial = "SN1";
    first.camera_model = "Body";
    first.orientation = "landscape";
    first.scene_meta.faces.resize(1);
    first.scene_meta.faces[0].face.xmax = 0.5F;
    auto third = record(3, 2'000, "/s/IMG3.jpg");
    third.camera_serial = "SN1";
    third.camera_model = "Body";
    third.orientation = "landscape";
    // 100 s later: past the 30 s partition gap.
    auto second = record(2, 102'000, "/s/IMG1.jpg");
    second.camera_serial = "SN1";
    second.camera_model = "Body";
    second.orientation = "landscape";
    generator.receive_asset_data(first);
    generator.receive_asset_data(second);
    generator.receive_asset_data(third);

    const auto members = get_scenes(generator);
    ASSERT_EQ(members.size(), 3u);
    std::map<std::string, const SceneMember*> by_id;
    for (const auto& m : members) by_id[m.item.asset_id] = &m;
    ASSERT_EQ(by_id.size(), 3u);

    // Capture order is 1, 3, 2. The listed photos keep their natural-order ordinals (1 and
    // 0) even though they sit at positions 0 and 2; photo 3 takes its position, 1.
    EXPECT_EQ(by_id.at(text(1))->item.ordinal, 1u);
    EXPECT_EQ(by_id.at(text(2))->item.ordinal, 0u);
    EXPECT_EQ(by_id.at(text(3))->item.ordinal, 1u);

    const SceneItem& item = by_id.at(text(1))->item;
    EXPECT_EQ(item.capture_time_ms, 1'000);
    EXPECT_EQ(item.scene_identity, (std::vector<float>{1.0F, 0.0F, 0.0F}));
    EXPECT_EQ(item.scene_meta, first.scene_meta);
    EXPECT_EQ(item.camera_serial, "SN1");
    EXPECT_EQ(item.camera_model, "Body");
    EXPECT_EQ(item.orientation, "landscape");

    // The two photos a second apart share a cluster; the one after the gap has its own.
    EXPECT_EQ(by_id.at(text(1))->cluster_id, by_id.at(text(3))->cluster_id);
    EXPECT_NE(by_id.at(text(1))->cluster_id, by_id.at(text(2))->cluster_id);

    // The generator's own values reach the partition: with a 200 s gap all three are one.
    feature_flags::ScenesPlusPlusSettings wide;
    wide.partition_time_gap_seconds = 200.0F;
    SceneGenerator wide_generator = SceneGenerator::create(listed, wide, {});
    for (const auto& r : {first, second, third}) wide_generator.receive_asset_data(r);
    const auto together = get_scenes(wide_generator);
    ASSERT_EQ(together.size(), 3u);
    EXPECT_EQ(together[0].cluster_id, together[1].cluster_id);
    EXPECT_EQ(together[1].cluster_id, together[2].cluster_id);
}

TEST(GetScenes, WritesAssetIdsHyphenatedInLowerCase) {
    base::Uuid::Bytes b{};
    for (int i = 0; i < 16; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    SceneGenerator generator = SceneGenerator::create({}, {}, {});
    auto r = record(0, 5, "/s/a.jpg");
    r.asset_id = base::Uuid(b);
    r.scene_meta.asset_id = r.asset_id;
    generator.receive_asset_data(r);
    const auto members = get_scenes(generator);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].item.asset_id, "00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_EQ(scene_26_inputs(generator).at(0).asset_id, "00010203-0405-0607-0809-0a0b0c0d0e0f");
}

TEST(Scene26, InputsCarryTheRecordInMicrosecondsWithItsTags) {
    SceneGenerator generator = SceneGenerator::create({}, {}, {});
    auto r = record(1, 1'700'000'000'000, "/s/IMG_0001.CR3", {0.5F, 0.25F});
    r.camera_serial = "SN";
    r.camera_model = "Body";
    r.orientation = "portrait";
    query::semantic_tags::SemanticTags tags;
    tags.category = "group";
    tags.category_probs = std::vector<double>{0.1, 0.2, 0.7};
    tags.sub_event = "party";
    r.semantic_tags = tags;
    generator.receive_asset_data(r);
    generator.receive_asset_data(record(2, std::nullopt, "/s/IMG_0002.CR3"));

    const auto inputs = scene_26_inputs(generator);
    ASSERT_EQ(inputs.size(), 2u);
    const Scene26Input& in = inputs[0].asset_id == text(1) ? inputs[0] : inputs[1];
    EXPECT_EQ(in.capture_time_us, 1'700'000'000'000'000);
    EXPECT_EQ(in.scene_identity, (std::vector<float>{0.5F, 0.25F}));
    EXPECT_EQ(in.camera_serial, "SN");
    EXPECT_EQ(in.camera_model, "Body");
    EXPECT_EQ(in.orientation, "portrait");
    EXPECT_EQ(in.file_name, "IMG_0001.CR3");
    EXPECT_EQ(in.semantic_tags, tags);
    const Scene26Input& untimed = inputs[0].asset_id == text(1) ? inputs[1] : inputs[0];
    EXPECT_FALSE(untimed.capture_time_us.has_value());
    EXPECT_FALSE(untimed.semantic_tags.has_value());

    // The tags become the partition's scene data; a name stands in for the id in ordering.
    const auto member = to_scene_26_member(in);
    ASSERT_TRUE(member.scene_meta.has_value());
    EXPECT_EQ(member.scene_meta->context_label, "group");
    EXPECT_EQ(member.scene_meta->context_probabilities, tags.category_probs);
    EXPECT_EQ(member.scene_meta->semantic_tag, "party");
    EXPECT_EQ(member.order_text, "IMG_0001.CR3");
    Scene26Input nameless = in;
    nameless.file_name.clear();
    EXPECT_FALSE(to_scene_26_member(nameless).order_text.has_value());
}

TEST(Scene26, SortsTimedPhotosFirstThenByFileNameOrId) {
    auto input = [](std::string id, std::optional<std::int64_t> us, std::string name) {
        Scene26Input in;
        in.asset_id = std::move(id);
        in.capture_time_us = us;
        in.file_name = std::move(name);
        return in;
    };
    std::vector<Scene26Input> inputs = {
        input("u1", std::nullopt, "b.jpg"),  // untimed: after every timed one
        input("t3", 300, "a.jpg"),
        input("t2", 200, "z.jpg"),  // same time as t2b: by file name
        input("t2b", 200, "y.jpg"),
        input("u2", std::nullopt, "a.jpg"),  // untimed, by name
        input("u0", std::nullopt, ""),       // no name: its id "u0" is compared
        input("u3", std::nullopt, "a.jp"),   // a prefix of "a.jpg": first
    };
    const auto sorted = sorted_scene_26_members(std::move(inputs));
    std::vector<std::string> order;
    for (const auto& m : sorted) order.push_back(m.asset_id);
    EXPECT_EQ(order, (std::vector<std::string>{"t2b", "t2", "t3", "u3", "u2", "u1", "u0"}));
}

TEST(Scene26, ClustersComeBackInPartitionOrderAndUnknownTextsAreDropped) {
    std::unordered_map<std::string, SceneItem> items;
    for (int n : {1, 2, 3}) {
        SceneItem item;
        item.asset_id = text(n);
        item.ordinal = static_cast<std::uint64_t>(n);
        items.emplace(item.asset_id, item);
    }
    const std::vector<ml::scene::Scene26> clusters = {
        {{text(3), text(1)}, 0},
        {{"not-an-accumulated-photo", text(2)}, 1},
    };
    const auto members = members_of_scenes_26(clusters, items);
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].item.asset_id, text(3));
    EXPECT_EQ(members[0].cluster_id, 0u);
    EXPECT_EQ(members[1].item.asset_id, text(1));
    EXPECT_EQ(members[1].cluster_id, 0u);
    EXPECT_EQ(members[2].item.asset_id, text(2));
    EXPECT_EQ(members[2].cluster_id, 1u);
    EXPECT_EQ(members[2].item.ordinal, 2u);

    // A text named twice (the partition never names one twice) gives both members the
    // whole item.
    const std::vector<ml::scene::Scene26> twice = {{{text(2)}, 0}, {{text(2), text(1)}, 1}};
    const auto both = members_of_scenes_26(twice, items);
    ASSERT_EQ(both.size(), 3u);
    for (std::size_t i : {0u, 1u}) {
        EXPECT_EQ(both[i].item.asset_id, text(2));
        EXPECT_EQ(both[i].item.ordinal, 2u);
        EXPECT_EQ(both[i].cluster_id, i);
    }
    EXPECT_EQ(both[2].item.asset_id, text(1));
}

TEST(Scene26, GetScenesRunsThePartitionOverEveryPhoto) {
    SceneGenerator generator = SceneGenerator::create({}, {}, {});
    EXPECT_TRUE(get_scenes_26(generator, {}).empty());
    // Two bursts five minutes apart, each of near-identical frames.
    generator.receive_asset_data(record(1, 1'000'000, "/s/A_0001.jpg"));
    generator.receive_asset_data(record(2, 1'001'000, "/s/A_0002.jpg"));
    generator.receive_asset_data(record(3, 1'301'000, "/s/A_0003.jpg", {0.0F, 1.0F, 0.0F}));
    generator.receive_asset_data(record(4, 1'302'000, "/s/A_0004.jpg", {0.0F, 1.0F, 0.0F}));

    const auto members = get_scenes_26(generator, {});
    ASSERT_EQ(members.size(), 4u);
    std::map<std::string, std::uint64_t> cluster;
    for (const auto& m : members) {
        cluster[m.item.asset_id] = m.cluster_id;
        // The partition's own input carried the embedding; the item does not.
        EXPECT_TRUE(m.item.scene_identity.empty());
    }
    EXPECT_EQ(cluster.at(text(1)), cluster.at(text(2)));
    EXPECT_EQ(cluster.at(text(3)), cluster.at(text(4)));
    EXPECT_NE(cluster.at(text(1)), cluster.at(text(3)));
    // Scenes are ordered by their earliest photo, and members come cluster by cluster.
    EXPECT_EQ(members.front().cluster_id, 0u);
    EXPECT_EQ(members.back().cluster_id, 1u);
}

}  // namespace
}  // namespace tavo::engine::scan::scene::generation_test
