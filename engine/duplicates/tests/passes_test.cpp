// The two duplicate passes on a migrated database without models: what they read, the groups
// and assessments they store, the changes they announce once committed, the project memo of
// the per-scene pass and the scope of the incremental pass.

#include "engine/duplicates/passes.hpp"

#include <fstream>
#include <variant>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/duplicates/storage.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::duplicates {
namespace {

using base::Uuid;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct PassFixture : ::testing::Test {
    TestDb db;
    feature_flags::FeatureFlags flags;
    std::string config = db.path() + ".config.yml";
    PassEnvironment environment{db.pool(), &flags, nullptr, std::filesystem::path(config)};
    base::mpsc::Receiver<GroupChange> changes_rx;
    base::mpsc::Sender<GroupChange> changes_tx;

    PassFixture() {
        auto [tx, rx] = base::mpsc::unbounded<GroupChange>();
        changes_tx = std::move(tx);
        changes_rx = std::move(rx);
        db.project(1);
    }

    // Photo n of project 1, taken `second` seconds into the shoot, with a scene row in
    // `scene` and an identity along `axis` (photos on one axis look alike).
    void photo(int n, int second, int scene, int axis = 0, const std::string& name = "") {
        const auto path = name.empty() ? fmt::format("/shoot/IMG_{:04}.JPG", n) : name;
        db.exec(fmt::format(
            "INSERT INTO assets (id, project_id, status, path, capture_time, iso) VALUES "
            "({}, {}, 0, '{}', '2024-06-01 10:00:{:02}', 400)",
            lit(n), lit(1), path, second));
        db.exec(
            fmt::format("INSERT INTO scenes (asset_id, scene_id, distill_result, "
                        "focus_score, image_assessment_score_grey) "
                        "VALUES ({}, {}, 0, 50, {})",
                        lit(n), scene, 0.5 + n * 0.01));
        std::string blob;
        for (int i = 0; i < 4; ++i) blob += i == axis ? "3F800000" : "00000000";
        db.exec(fmt::format("INSERT INTO scene_assessments (asset_id, identity) VALUES ({}, x'{}')",
                            lit(n), blob));
    }

    std::vector<GroupChange> drain() {
        std::vector<GroupChange> out;
        for (auto r = changes_rx.try_recv(); r.ok(); r = changes_rx.try_recv()) {
            out.push_back(std::move(r).value());
        }
        return out;
    }

    std::string groups() {
        return db.text(
            "SELECT coalesce(group_concat(m, ' | '), '') FROM (SELECT group_concat(hex(substr("
            "asset_id, 1, 1)) || CASE is_primary WHEN 1 THEN '*' ELSE '' END, ',') AS m FROM "
            "(SELECT * FROM duplicate_group_assets ORDER BY asset_id) GROUP BY "
            "duplicate_group_id ORDER BY m)");
    }
};

TEST_F(PassFixture, PerSceneGroupsLookalikesStoresThemAndAnnouncesAfterCommit) {
    photo(1, 0, 7);
    photo(2, 2, 7);
    photo(3, 4, 7, /*axis=*/1);
    ProjectMemo memo;
    // Photo 9 was deleted after the scene was sent: the pass goes on without it.
    const std::vector<Uuid> ids{uid(3), uid(9), uid(2), uid(1)};
    auto done = run_per_scene_pass(7, ids, uid(1), memo, environment, changes_tx);
    ASSERT_TRUE(done.ok()) << done.error().chain();
    // The higher grey score is the primary; photo 3 looks different.
    EXPECT_EQ(groups(), "01,02*");
    EXPECT_EQ(db.integer("SELECT count(*) FROM duplicate_assessments"), 2);
    EXPECT_EQ(memo.memo.size(), 2U);
    const auto sent = drain();
    ASSERT_EQ(sent.size(), 1U);
    const auto* created = std::get_if<DuplicateGroup>(&sent[0]);
    ASSERT_NE(created, nullptr);
    EXPECT_THAT(created->member_asset_ids, ElementsAre(uid(1), uid(2)));
    EXPECT_EQ(created->primary_asset_id, uid(2));
}

TEST_F(PassFixture, PerSceneMemoIsReusedUntilConfigYmlChangesAThreshold) {
    photo(1, 0, 1);
    photo(2, 3, 1);
    ProjectMemo memo;
    const std::vector<Uuid> ids{uid(1), uid(2)};
    ASSERT_TRUE(run_per_scene_pass(1, ids, uid(1), memo, environment, changes_tx).ok());
    const auto first = memo.memo.begin()->second.id;
    const auto group =
        db.text("SELECT hex(duplicate_group_id) FROM duplicate_group_assets LIMIT 1");
    drain();

    // Same thresholds: the stored assessment is the memo's, and the group keeps its identity.
    ASSERT_TRUE(run_per_scene_pass(1, ids, uid(1), memo, environment, changes_tx).ok());
    EXPECT_EQ(memo.memo.begin()->second.id, first);
    EXPECT_EQ(db.text("SELECT hex(duplicate_group_id) FROM duplicate_group_assets LIMIT 1"), group);
    EXPECT_THAT(drain(), IsEmpty());

    // Three seconds apart is now too far: the memo is emptied, the pair tested again and
    // the group deleted.
    std::ofstream(config) << "duplicateDetection:\n  metadata:\n    captureTimeDiffMax: 1.0\n";
    ASSERT_TRUE(run_per_scene_pass(1, ids, uid(1), memo, environment, changes_tx).ok());
    EXPECT_NE(memo.memo.begin()->second.id, first);
    EXPECT_EQ(memo.thresholds.metadata.capture_time_diff_max, 1.0);
    EXPECT_EQ(groups(), "");
    const auto sent = drain();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_TRUE(std::holds_alternative<DeletedGroup>(sent[0]));
}

// A pass over the first photo of a scene (as a scene grows, or as a rescan brings its photos
// one by one) keeps a stored group whose other photo is still stored in that scene, id and
// primary included; once that photo lies in another scene, the end of the scenes removes it.
TEST_F(PassFixture, PerSceneOfOnePhotoKeepsAGroupOfItsSceneAndRemovesOneReachingBeyondIt) {
    photo(1, 0, 1);
    photo(2, 1, 1);
    ProjectMemo memo;
    const std::vector<Uuid> both{uid(1), uid(2)};
    ASSERT_TRUE(run_per_scene_pass(1, both, uid(1), memo, environment, changes_tx).ok());
    drain();
    const std::string formed = groups();
    ASSERT_FALSE(formed.empty());
    const auto stored_id = db.text(
        "SELECT lower(hex(duplicate_group_id)) FROM "
        "duplicate_group_assets LIMIT 1");
    const std::vector<Uuid> one{uid(1)};

    ASSERT_TRUE(run_per_scene_pass(1, one, uid(1), memo, environment, changes_tx).ok());
    EXPECT_EQ(groups(), formed);
    EXPECT_EQ(db.text("SELECT lower(hex(duplicate_group_id)) FROM duplicate_group_assets LIMIT 1"),
              stored_id);
    EXPECT_THAT(drain(), IsEmpty());

    // Photo 2 now lies in another scene: the pass of photo 1 alone leaves the group to the end
    // of the scenes, which removes it.
    db.exec("UPDATE scenes SET scene_id = 2 WHERE asset_id = " + lit(2));
    ASSERT_TRUE(run_per_scene_pass(1, one, uid(1), memo, environment, changes_tx).ok());
    EXPECT_EQ(groups(), formed);
    EXPECT_THAT(drain(), IsEmpty());
    ASSERT_TRUE(remove_groups_across_scenes(*db.conn(), uid(1), changes_tx).ok());
    EXPECT_EQ(groups(), "");
    const auto sent = drain();
    ASSERT_EQ(sent.size(), 1U);
    const auto* deleted = std::get_if<DeletedGroup>(&sent[0]);
    ASSERT_NE(deleted, nullptr);
    EXPECT_THAT(deleted->member_asset_ids, ElementsAre(uid(1), uid(2)));
}

TEST_F(PassFixture, PerSceneOfDeletedPhotosWritesAndAnnouncesNothing) {
    ProjectMemo memo;
    const std::vector<Uuid> gone{uid(5), uid(6)};
    ASSERT_TRUE(run_per_scene_pass(1, gone, uid(1), memo, environment, changes_tx).ok());
    EXPECT_EQ(db.integer("SELECT count(*) FROM duplicate_assessments"), 0);
    EXPECT_THAT(drain(), IsEmpty());
}

TEST_F(PassFixture, IncrementalRunsEveryScopeSceneAndNeverPairsAcrossScenes) {
    photo(1, 0, 4);
    photo(2, 1, 4);
    photo(3, 2, 3);  // the rotated photo; its neighbours lie in scenes 4 and 3
    photo(4, 3, 3);
    photo(5, 30, 9);  // outside the scope
    photo(6, 31, 9);
    ASSERT_TRUE(run_incremental_pass(uid(3), uid(1), environment, changes_tx).ok());
    EXPECT_EQ(groups(), "01,02* | 03,04*");
    // Photos 2 and 3 are neighbours in time but not in one scene; scene 9 is not examined.
    EXPECT_EQ(db.integer("SELECT count(*) FROM duplicate_assessments"), 2);
    EXPECT_EQ(db.integer(fmt::format("SELECT count(*) FROM duplicate_assessments WHERE "
                                     "asset_id_a IN ({0}, {1}) OR asset_id_b IN ({0}, {1})",
                                     lit(5), lit(6))),
              0);
    EXPECT_EQ(drain().size(), 2U);
}

TEST_F(PassFixture, IncrementalWithoutThePhotoOrWithoutScenesWritesNothing) {
    photo(1, 0, 1);
    photo(2, 1, 1);
    ASSERT_TRUE(run_incremental_pass(uid(8), uid(1), environment, changes_tx).ok());
    db.exec("DELETE FROM scenes");
    ASSERT_TRUE(run_incremental_pass(uid(1), uid(1), environment, changes_tx).ok());
    EXPECT_EQ(db.integer("SELECT count(*) FROM duplicate_assessments"), 0);
    EXPECT_THAT(drain(), IsEmpty());
}

// A pass the engine's stop cut short ends with its error and writes nothing, neither groups
// nor assessments, and announces nothing: its scene is left whole to the next scan.
TEST_F(PassFixture, AStoppedPassWritesAndAnnouncesNothing) {
    photo(1, 0, 7);
    photo(2, 2, 7);
    base::StopSource stop;
    stop.request_stop();
    environment.stop = stop.token();
    ProjectMemo memo;
    const std::vector<Uuid> ids{uid(1), uid(2)};
    const auto per_scene = run_per_scene_pass(7, ids, uid(1), memo, environment, changes_tx);
    ASSERT_FALSE(per_scene.ok());
    EXPECT_EQ(per_scene.error().message(), kPassStopped);
    const auto incremental = run_incremental_pass(uid(1), uid(1), environment, changes_tx);
    ASSERT_FALSE(incremental.ok());
    EXPECT_EQ(incremental.error().message(), kPassStopped);
    EXPECT_EQ(groups(), "");
    EXPECT_EQ(db.integer("SELECT count(*) FROM duplicate_assessments"), 0);
    EXPECT_THAT(drain(), IsEmpty());
}

TEST(PassOrderTest, CaptureTimeThenFileNameBytesWithUndatedPhotosFirst) {
    auto at = [](int n, std::optional<int> second, std::string path) {
        data::Asset asset;
        asset.id = uid(n);
        asset.path = std::move(path);
        if (second) asset.capture_time = base::Timestamp(std::chrono::seconds(*second));
        return asset;
    };
    std::vector<data::Asset> assets{at(1, 5, "/a/IMG_9.CR3"), at(2, 5, "/z/IMG_10.CR3"),
                                    at(3, std::nullopt, "/b.CR3"), at(4, 1, "/y.CR3"),
                                    at(5, 5, "/c/IMG_9.CR3")};
    sort_for_pass(assets);
    std::vector<Uuid> order;
    for (const auto& a : assets) order.push_back(a.id);
    // Equal keys (photos 1 and 5) keep their loaded order.
    EXPECT_THAT(order, ElementsAre(uid(3), uid(4), uid(2), uid(1), uid(5)));
}

}  // namespace
}  // namespace tavo::engine::duplicates
