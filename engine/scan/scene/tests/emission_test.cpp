// Scene emission: clusters into scene rows, the split of posed group shots when face
// refinement is off, which scene ids carry over, and what counts as changed.

#include "engine/scan/scene/emission.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "engine/scan/scene/member_scores.hpp"

namespace tavo::engine::scan::scene::emission_test {
namespace {

// The number goes into the last of the 16 bytes and the rest stay zero, so ids sort as their
// numbers do, which the tests expecting ascending ids rely on. Only the low eight bits survive:
// 256 would give the same id as 0.
base::Uuid uid(int n) {
    base::Uuid::Bytes b{};
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

// Three main subjects facing the camera: a posed group shot to the scene rules.
query::faces::SceneMeta posed_meta(const base::Uuid& asset) {
    // The three faces stand side by side without overlapping: they start at x = 0.1, 0.4 and 0.7
    // and are each 0.1 wide.
    query::faces::SceneMeta meta;
    meta.asset_id = asset;
    for (int i = 0; i < 3; ++i) {
        query::faces::FaceWithAssessments f;
        // Face ids are new on each call, so two metas for the same photo differ even though their
        // geometry is equal. The head direction and the main subject assessment below must repeat
        // this id to refer to the same face.
        f.face.id = base::Uuid::new_v4();
        f.face.asset_id = asset;
        f.face.xmin = 0.1F + 0.3F * static_cast<float>(i);
        f.face.xmax = f.face.xmin + 0.1F;
        f.face.ymin = 0.3F;
        f.face.ymax = 0.45F;
        f.face.objness = 0.9F;
        f.eye.open_eye = 0.9F;
        f.head_direction = data::HeadDirection{{}, f.face.id, 0.0F, 0.0F};
        data::MainSubjectAssessment main;
        main.face_id = f.face.id;
        main.main = 0.9F;
        f.main_subject = main;
        meta.faces.push_back(f);
    }
    return meta;
}

// Wraps a generator with the two steps a scan performs around an emission: photos go in through
// add, and an emission's result is stored back through persist. Tests that need unusual stored
// rows call store instead of persist.
struct Shoot {
    SceneGenerator generator;

    explicit Shoot(bool face_refinement = true, bool learn2rank = false)
        : generator(make(face_refinement, learn2rank)) {}

    // Static so that a test can also get a generator that holds no photos without building a
    // Shoot.
    static SceneGenerator make(bool face_refinement, bool learn2rank) {
        feature_flags::ScenesPlusPlusSettings settings;
        settings.enable_face_refinement = face_refinement;
        return SceneGenerator::create({}, settings, {learn2rank, -3.0F});
    }

    // Takes in a photo with no faces unless `posed`, and returns its record.
    SceneAssetData add(int n, bool posed = false, std::optional<std::string> orientation = {}) {
        SceneAssetData d;
        d.asset_id = uid(n);
        d.path = "/s/IMG_" + std::to_string(1000 + n) + ".jpg";
        d.file_name = scene_file_name(d.path);
        // Capture times lie one second apart and rise with the photo number, so photo 1 is at 1000
        // ms and photo 4 at 4000 ms.
        d.capture_time_ms = 1'000 * n;
        d.orientation = std::move(orientation);
        // A photo without faces still gets a scene meta under its own id. Having no faces is a
        // normal case, while having no meta makes emission fail.
        d.scene_meta = posed ? posed_meta(d.asset_id) : query::faces::SceneMeta{{}, {}, d.asset_id};
        generator.receive_asset_data(d);
        // The caller gets a copy. To change a photo later, a test edits that copy and passes it to
        // receive_asset_data again under the same asset id.
        return d;
    }

    // Takes over what emission returned, as the accumulator does after a successful write.
    void persist(const SceneEmission& e) {
        // Stores every row of the run, not just the changed ones, so the next emission is compared
        // with the full result of this one.
        std::vector<data::Scene> rows;
        for (const auto& [id, row] : e.rows_of_run) rows.push_back(row);
        generator.record_persisted(rows, e.memberships, e.next_scene_id);
        // Hands back the rows kept per scene, which lets the next emission take them again for
        // scenes whose photos did not change.
        generator.keep_scene_rows(e.scene_rows);
    }
};

// Stored rows of photos in scenes, without emitting them.
void store(SceneGenerator& g, const std::map<int, std::int32_t>& scene_of,
           std::int32_t next_scene_id) {
    // These rows carry just an asset id and a scene id, with the other fields left at their
    // defaults. That is enough for tests about which scene id is carried over, but such rows do
    // not stand for a finished emission.
    std::vector<data::Scene> rows;
    std::unordered_map<std::int32_t, std::vector<base::Uuid>> memberships;
    for (const auto& [n, scene] : scene_of) {
        data::Scene row;
        row.asset_id = uid(n);
        row.scene_id = scene;
        rows.push_back(row);
        // The map is walked by ascending photo number, so each membership list comes out in
        // ascending id order, the order emission itself uses.
        memberships[scene].push_back(uid(n));
    }
    g.record_persisted(rows, memberships, next_scene_id);
}

// The position of a group becomes its cluster id and the order inside it is kept: {{3, 1, 2}, {4}}
// gives 3, 1, 2 in cluster 0 and 4 in cluster 1.
std::vector<SceneMember> clusters(const std::vector<std::vector<int>>& groups) {
    std::vector<SceneMember> out;
    for (std::size_t c = 0; c < groups.size(); ++c) {
        for (int n : groups[c]) {
            SceneMember m;
            // Members name their photo by text, which emission has to parse back into a Uuid and
            // which can therefore fail.
            m.item.asset_id = uid(n).to_hyphenated();
            m.cluster_id = c;
            out.push_back(m);
        }
    }
    return out;
}

std::map<base::Uuid, std::int32_t> scene_ids(const SceneEmission& e) {
    std::map<base::Uuid, std::int32_t> out;
    for (const auto& [id, row] : e.rows_of_run) out[id] = row.scene_id;
    return out;
}

// Classes 0 and 3 both become Potential, so the stored filter alone does not tell which class a
// photo had.
TEST(SceneEmission, DistillClassesMapToTheStoredFilter) {
    const std::vector<std::pair<std::uint8_t, data::DistillFilter>> table = {
        {0, data::DistillFilter::Potential},
        {1, data::DistillFilter::Unlikely},
        {2, data::DistillFilter::Undesirable},
        {3, data::DistillFilter::Potential},
    };
    for (const auto& [cls, filter] : table) {
        // The cast makes a failure print a number, because a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(distill_result_of(cls), filter) << int(cls);
    }
}

TEST(SceneEmission, TheSceneRulesSeeTheWholeGroupAndRankEveryPhotoOnce) {
    const auto a = posed_meta(uid(1));
    const auto b = posed_meta(uid(2));
    const query::faces::SceneMeta plain{{}, {}, uid(3)};
    // The plain photo sits between the posed ones, so the checks below also show that contexts
    // come back in input order.
    const std::vector<const query::faces::SceneMeta*> metas = {&a, &plain, &b};
    const auto contexts = build_scene_context(metas);
    ASSERT_EQ(contexts.size(), 3u);
    EXPECT_EQ(contexts[0].context_type, data::ContextType::PosedGroupShot);
    EXPECT_EQ(contexts[1].context_type, data::ContextType::Unknown);
    EXPECT_EQ(contexts[2].context_type, data::ContextType::PosedGroupShot);
    std::vector<std::int32_t> ranks;
    for (const auto& c : contexts) {
        // A rank is a pair of places. Equal ends mean that the photo has one definite place and
        // shares no range with others.
        EXPECT_EQ(c.rank.first, c.rank.second);
        EXPECT_LE(c.distill_class, 2);
        ranks.push_back(c.rank.first);
    }
    // Sorting leaves open which photo wins and checks just that the places 0, 1 and 2 are each
    // given out once.
    std::sort(ranks.begin(), ranks.end());
    EXPECT_EQ(ranks, (std::vector<std::int32_t>{0, 1, 2}));
}

TEST(SceneEmission, ClusterRowsTakeNewIdsAndAnUnchangedRerunWritesNothing) {
    Shoot shoot;
    shoot.add(1, false, "landscape");
    shoot.add(2, false, "portrait");
    shoot.add(3);
    shoot.add(4);

    // The first cluster is deliberately out of id order, so that the sorted memberships checked
    // below cannot come from the input order.
    auto first = emit_new_scenes(shoot.generator, clusters({{3, 1, 2}, {4}}));
    ASSERT_TRUE(first.ok()) << first.error().chain();
    const SceneEmission& e = *first;
    ASSERT_EQ(e.changed_rows.size(), 4u);
    // A fresh generator hands out ids from 0, so two clusters take 0 and 1 and leave 2 as the
    // next.
    EXPECT_EQ(e.next_scene_id, 2);
    EXPECT_EQ(scene_ids(e), (std::map<base::Uuid, std::int32_t>{
                                {uid(1), 0}, {uid(2), 0}, {uid(3), 0}, {uid(4), 1}}));
    // Places in each scene run from 0 in rank order; the first row of a scene has 0.
    std::vector<std::int32_t> places;
    // The places are collected in the order of changed_rows and not sorted, so this also requires
    // the rows of a scene to be listed in rank order.
    for (const auto& row : e.changed_rows) {
        if (row.scene_id == 0) places.push_back(*row.distill_rank);
    }
    EXPECT_EQ(places, (std::vector<std::int32_t>{0, 1, 2}));
    // Places restart in each scene, so a photo alone in its scene has place 0.
    EXPECT_EQ(e.rows_of_run.at(uid(4)).distill_rank, 0);
    // The orientation is the one the photo is held under.
    EXPECT_EQ(e.rows_of_run.at(uid(1)).orientation, "landscape");
    EXPECT_EQ(e.rows_of_run.at(uid(2)).orientation, "portrait");
    EXPECT_FALSE(e.rows_of_run.at(uid(3)).orientation.has_value());
    // No faces: kept, no focus score, unknown context.
    EXPECT_EQ(e.rows_of_run.at(uid(3)).distill_result, data::DistillFilter::Potential);
    EXPECT_EQ(e.rows_of_run.at(uid(3)).context_type, data::ContextType::Unknown);

    ASSERT_EQ(e.changed_scenes.size(), 2u);
    std::vector<base::Uuid> scene0;
    for (const auto& row : e.changed_scenes.at(0)) scene0.push_back(row.asset_id);
    EXPECT_EQ(scene0, (std::vector<base::Uuid>{uid(1), uid(2), uid(3)}));  // ascending ids
    EXPECT_EQ(e.memberships.at(0), scene0);
    EXPECT_EQ(e.memberships.at(1), std::vector<base::Uuid>{uid(4)});

    // Nothing changes on this call: the generator is only read.
    EXPECT_TRUE(shoot.generator.rows().empty());

    shoot.persist(e);
    auto again = emit_new_scenes(shoot.generator, clusters({{3, 1, 2}, {4}}));
    ASSERT_TRUE(again.ok());
    // The new rows equal the stored ones, so there is nothing to write. The memberships and
    // rows_of_run still describe the whole run, as the last two checks of this test show.
    EXPECT_TRUE(again->changed_rows.empty());
    EXPECT_TRUE(again->changed_scenes.empty());
    EXPECT_EQ(again->next_scene_id, 2);
    EXPECT_EQ(again->memberships, e.memberships);
    EXPECT_EQ(again->rows_of_run.size(), 4u);
}

// Compares what an emission reports. The scene_rows it keeps for the next run are not compared.
void expect_same_emission(const SceneEmission& a, const SceneEmission& b) {
    EXPECT_EQ(a.changed_rows, b.changed_rows);
    EXPECT_EQ(a.changed_scenes, b.changed_scenes);
    EXPECT_EQ(a.memberships, b.memberships);
    EXPECT_EQ(a.rows_of_run, b.rows_of_run);
    EXPECT_EQ(a.next_scene_id, b.next_scene_id);
}

TEST(SceneEmission, RowsTakenAgainFromTheLastWriteEqualRowsMadeAfresh) {
    // A scan's batches one after another: each emission, which takes again the rows of
    // scenes whose photos did not change, against the same emission made with nothing kept.
    Shoot shoot(/*face_refinement=*/true, /*learn2rank=*/true);
    // Holds the latest copy of each photo, so that a later step can add one field and keep what
    // earlier steps set.
    std::map<int, SceneAssetData> records;
    const auto take = [&](int n, bool posed) { records[n] = shoot.add(n, posed, "landscape"); };
    // One batch: change is applied to the generator first, then the given clusters are emitted.
    // The steps build on each other, so their order matters.
    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::vector<int>> clusters;
        bool rows_change;  // whether a stale row would be wrong
    };
    const std::vector<Step> steps = {
        {"the first photos",
         [&] {
             // Photos 2, 4 and 6 are posed and the others have no faces. Photo 1 gets its faces in
             // a later step, which must make the kept rows of its scene unusable.
             for (int n = 1; n <= 6; ++n) take(n, n % 2 == 0);
         },
         {{1, 2, 3}, {4, 5, 6}},
         true},
        {"nothing new", [] {}, {{1, 2, 3}, {4, 5, 6}}, false},
        {"a photo's faces assessed again", [&] { take(1, true); }, {{1, 2, 3}, {4, 5, 6}}, true},
        {"a photo's sharpness read",
         [&] {
             records[5].saliency_sharpness = SaliencySharpness{0.7F, 12.0F, 0.2F};
             records[4].saliency_sharpness = SaliencySharpness{0.3F, 11.0F, 0.1F};
             records[6].saliency_sharpness = SaliencySharpness{0.5F, 9.0F, 0.3F};
             for (int n : {4, 5, 6}) shoot.generator.receive_asset_data(records[n]);
         },
         {{1, 2, 3}, {4, 5, 6}},
         true},
        {"a photo's ranking record read",
         [&] {
             // All three photos of the scene get a record, with raw scores 0.4, 0.5 and 0.6,
             // because ranking scores appear only when every member has one.
             for (int n : {4, 5, 6}) {
                 query::learn2rank::Learn2RankRecord record;
                 record.raw_score = 0.1F * static_cast<float>(n);
                 records[n].learn2rank = record;
                 shoot.generator.receive_asset_data(records[n]);
             }
         },
         {{1, 2, 3}, {4, 5, 6}},
         true},
        {"the scenes regrouped from the same first photos", [] {}, {{1, 2}, {3, 4, 5, 6}}, true},
        {"one scene's photos in another order", [] {}, {{1, 2}, {3, 5, 4, 6}}, false},
        {"a photo deleted",
         [&] { shoot.generator.remove_asset(uid(6)); },
         {{1, 2}, {3, 5, 4}},
         true},
        {"a photo taken in again unchanged",
         [&] { shoot.generator.receive_asset_data(records[2]); },
         {{1, 2}, {3, 5, 4}},
         false},
        {"new photos", [&] { take(7, false); }, {{1, 2}, {3, 5, 4}, {7}}, true},
    };
    std::optional<SceneEmission> previous;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // The copy has to be taken after the change and before either emission, so that both start
        // from the same photos and stored rows and differ just in the kept scene rows.
        SceneGenerator afresh = shoot.generator;
        afresh.keep_scene_rows({});
        auto fresh = emit_new_scenes(afresh, clusters(step.clusters));
        auto again = emit_new_scenes(shoot.generator, clusters(step.clusters));
        ASSERT_TRUE(fresh.ok() && again.ok());
        expect_same_emission(*again, *fresh);
        // Shows that the step really altered the rows. Otherwise reusing stale rows would give the
        // right answer by chance and the comparison would prove nothing. Steps marked false are
        // not checked here.
        if (previous && step.rows_change) EXPECT_NE(previous->rows_of_run, fresh->rows_of_run);
        // Persisting comes before the move below, which would leave the emission without its
        // contents.
        shoot.persist(*again);
        previous = std::move(*again);
    }
}

TEST(SceneEmission, AnyDifferenceInARowMakesItChangedAndNaNNeverEqualsItself) {
    Shoot shoot;
    auto plain = shoot.add(1);
    plain.saliency_sharpness = SaliencySharpness{0.4F, 10.0F, 0.1F};
    shoot.generator.receive_asset_data(plain);
    auto nan_record = shoot.add(2);
    // The NaN goes in as an input and has to reach the relative score of the row, which is checked
    // before the test relies on it.
    nan_record.saliency_sharpness =
        SaliencySharpness{std::numeric_limits<float>::quiet_NaN(), 10.0F, 0.1F};
    shoot.generator.receive_asset_data(nan_record);

    auto first = emit_new_scenes(shoot.generator, clusters({{1}, {2}}));
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->rows_of_run.at(uid(1)).relative_sharpness_score.has_value());
    ASSERT_TRUE(std::isnan(*first->rows_of_run.at(uid(2)).relative_sharpness_score));
    shoot.persist(*first);

    // Photo 1's stored row differs in one float; photo 2's holds a NaN.
    data::Scene edited = shoot.generator.rows().at(uid(1));
    *edited.relative_sharpness_score += 1e-6F;
    // Only the edited row is new here. The memberships and the next scene id are passed back as
    // they stand, so the scenes themselves do not change.
    shoot.generator.record_persisted(std::vector<data::Scene>{edited},
                                     shoot.generator.memberships(),
                                     shoot.generator.next_scene_id());
    auto second = emit_new_scenes(shoot.generator, clusters({{1}, {2}}));
    ASSERT_TRUE(second.ok());
    // Photo 1 counts as changed because of the edit, and photo 2 because a NaN compares unequal
    // even to itself, so its row is written on each run.
    ASSERT_EQ(second->changed_rows.size(), 2u);
    // Same members: the rows are rewritten, but no scene is announced again.
    EXPECT_TRUE(second->changed_scenes.empty());
}

TEST(SceneEmission, FailsWholeOnABadIdOrAMissingSceneMeta) {
    Shoot shoot;
    shoot.add(1);
    shoot.add(2);

    auto members = clusters({{1}, {2}});
    // The first cluster is still valid, yet the call returns an error and no partial result.
    members[1].item.asset_id = "not-a-uuid";
    auto bad = emit_new_scenes(shoot.generator, members);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Invalid asset ID");

    // Photo 9 was not taken in. Sharing a cluster with the known photo 1 does not help: one photo
    // without a meta fails the whole emission.
    auto unknown = emit_new_scenes(shoot.generator, clusters({{1, 9}}));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "missing scene meta");

    const SceneGenerator empty = Shoot::make(true, false);
    auto none = emit_new_scenes(empty, clusters({{1}}));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "missing scene meta");
}

TEST(SceneEmission, WithoutFaceRefinementPosedGroupShotsFormTheirOwnSceneFromFourPhotos) {
    // One cluster of posed and other photos, with the number of scenes it must become and whether
    // the log must report a merge.
    struct Case {
        int posed;
        int other;
        bool refinement;
        std::size_t scenes;
        bool merge_logged;
    };
    // The split needs one of the two parts to reach four photos, whichever it is: 4 + 1 and 1 + 4
    // split, while 3 + 3 stays together despite its six photos and logs the merge. With one kind
    // of photo there is nothing to split or merge, and with refinement on 4 + 1 stays whole.
    const std::vector<Case> cases = {
        {3, 3, false, 1, true},   {4, 1, false, 2, false}, {1, 4, false, 2, false},
        {0, 10, false, 1, false}, {4, 1, true, 1, false},  {2, 0, false, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.posed << " posed, " << c.other << " other, "
                                          << (c.refinement ? "refined" : "not refined"));
        Shoot shoot(c.refinement);
        std::vector<int> cluster;
        // Interleaved, so that the split visibly regroups the photos.
        for (int i = 0; i < std::max(c.posed, c.other); ++i) {
            if (i < c.other) {
                // Other photos count from 20 and posed ones from 1, so the ids do not collide. The
                // case 4 + 1 gives the cluster 20, 1, 2, 3, 4.
                shoot.add(20 + i);
                cluster.push_back(20 + i);
            }
            if (i < c.posed) {
                shoot.add(1 + i, true);
                cluster.push_back(1 + i);
            }
        }
        // The capture lives for one case, so a merge logged by an earlier case cannot satisfy a
        // later one.
        base::log::ScopedCapture capture(base::log::Level::Debug);
        auto e = emit_new_scenes(shoot.generator, clusters({cluster}));
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(e->memberships.size(), c.scenes);
        EXPECT_EQ(capture->contains("merging a posed group shot scene"), c.merge_logged);
        // An other photo comes first in the interleaved cluster, so id 0 for the posed part does
        // not come from input order.
        if (c.scenes == 2) {
            // The posed part is built first and so takes the first new id.
            for (int i = 0; i < c.posed; ++i) EXPECT_EQ(e->rows_of_run.at(uid(1 + i)).scene_id, 0);
            for (int i = 0; i < c.other; ++i) EXPECT_EQ(e->rows_of_run.at(uid(20 + i)).scene_id, 1);
        }
    }
}

TEST(SceneEmission, OldIdsGoToTheSceneHoldingMostOfTheirPhotos) {
    {
        // Old scene 7 split in two halves of three: the scene built first keeps 7.
        Shoot shoot;
        for (int n = 1; n <= 6; ++n) shoot.add(n);
        store(shoot.generator, {{1, 7}, {2, 7}, {3, 7}, {4, 7}, {5, 7}, {6, 7}}, 8);
        // Both halves hold three photos of scene 7, a tie that build order decides: {4, 5, 6}
        // comes first and keeps 7, and {1, 2, 3} takes the next id, 8.
        auto e = emit_new_scenes(shoot.generator, clusters({{4, 5, 6}, {1, 2, 3}}));
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(e->rows_of_run.at(uid(4)).scene_id, 7);
        EXPECT_EQ(e->rows_of_run.at(uid(1)).scene_id, 8);
        EXPECT_EQ(e->next_scene_id, 9);
    }
    {
        // Two photos each from old scenes 4 and 2: the smaller id wins the tie.
        Shoot shoot;
        for (int n = 1; n <= 4; ++n) shoot.add(n);
        store(shoot.generator, {{1, 4}, {2, 4}, {3, 2}, {4, 2}}, 5);
        auto e = emit_new_scenes(shoot.generator, clusters({{1, 2, 3, 4}}));
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(e->rows_of_run.at(uid(1)).scene_id, 2);
        // The merged scene reuses id 2, so no new id is used up and the next one stays 5.
        EXPECT_EQ(e->next_scene_id, 5);
    }
    {
        // A scene holding more of the old scene's photos wins over one built earlier.
        Shoot shoot;
        for (int n = 1; n <= 5; ++n) shoot.add(n);
        store(shoot.generator, {{1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}}, 4);
        // Scene 3 gives two photos to the first cluster and three to the second. The second keeps
        // id 3 and the first takes 4, so an old id cannot be given away before all clusters have
        // been counted.
        auto e = emit_new_scenes(shoot.generator, clusters({{1, 2}, {3, 4, 5}}));
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(e->rows_of_run.at(uid(1)).scene_id, 4);
        EXPECT_EQ(e->rows_of_run.at(uid(3)).scene_id, 3);
    }
    {
        // No stored rows: new ids from the next scene id up.
        Shoot shoot;
        for (int n = 1; n <= 3; ++n) shoot.add(n);
        // With no rows this call just sets the next scene id to 10.
        store(shoot.generator, {}, 10);
        auto e = emit_new_scenes(shoot.generator, clusters({{1}, {2}, {3}}));
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(scene_ids(*e),
                  (std::map<base::Uuid, std::int32_t>{{uid(1), 10}, {uid(2), 11}, {uid(3), 12}}));
        EXPECT_EQ(e->next_scene_id, 13);
    }
}

TEST(SceneEmission, APhotoThatMovesChangesBothScenesAndAnEmptiedSceneDisappears) {
    Shoot shoot;
    for (int n = 1; n <= 5; ++n) shoot.add(n);
    // Scene 3 holds 1, 2, 3; scene 5 holds 4, 5.
    store(shoot.generator, {{1, 3}, {2, 3}, {3, 3}, {4, 5}, {5, 5}}, 6);
    // Only 3, 4 and 5 are emitted: photo 3 joins scene 5, and scene 3 keeps its stored rows.
    auto e = emit_new_scenes(shoot.generator, clusters({{3, 4, 5}}));
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->rows_of_run.at(uid(3)).scene_id, 5);
    bool moved_row_changed = false;
    for (const auto& row : e->changed_rows) moved_row_changed |= row.asset_id == uid(3);
    EXPECT_TRUE(moved_row_changed);
    // Both sides of a move count as changed: scene 3 lost a photo and scene 5 gained one.
    ASSERT_EQ(e->changed_scenes.size(), 2u);
    std::vector<base::Uuid> remaining;
    // Photos 1 and 2 were not in this run, so their rows here come from the stored ones.
    for (const auto& row : e->changed_scenes.at(3)) remaining.push_back(row.asset_id);
    EXPECT_EQ(remaining, (std::vector<base::Uuid>{uid(1), uid(2)}));
    EXPECT_EQ(e->changed_scenes.at(5).size(), 3u);
    EXPECT_EQ(e->memberships.at(5), (std::vector<base::Uuid>{uid(3), uid(4), uid(5)}));

    // Every photo of scene 5 moves into a scene of its own: 5 is gone without being
    // announced.
    Shoot other;
    for (int n = 1; n <= 2; ++n) other.add(n);
    store(other.generator, {{1, 5}, {2, 2}}, 6);
    // Each old scene brings one photo, so the smaller id, 2, wins the tie. Photo 1 leaves scene 5,
    // which then has no members and drops out of the memberships.
    auto gone = emit_new_scenes(other.generator, clusters({{1, 2}}));
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(gone->rows_of_run.at(uid(1)).scene_id, 2);
    EXPECT_FALSE(gone->memberships.contains(5));
    EXPECT_FALSE(gone->changed_scenes.contains(5));
    EXPECT_TRUE(gone->changed_scenes.contains(2));
}

TEST(SceneEmission, NoMembersRecomputesMembershipsFromTheStoredRows) {
    Shoot shoot;
    shoot.add(1);
    shoot.add(2);
    // Id 0 is an ordinary scene id, and the next id may lie beyond the highest one in use: 7 has
    // to survive although the largest stored id is 4.
    store(shoot.generator, {{1, 0}, {2, 4}}, 7);
    auto e = emit_new_scenes(shoot.generator, {});
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e->changed_rows.empty());
    EXPECT_TRUE(e->changed_scenes.empty());
    EXPECT_TRUE(e->rows_of_run.empty());
    EXPECT_EQ(e->next_scene_id, 7);
    EXPECT_EQ(e->memberships, shoot.generator.memberships());
}

TEST(SceneEmission, SceneScoresFollowTheRankOrderAndNeedEveryMember) {
    Shoot shoot(true, true);
    for (int n = 1; n <= 3; ++n) {
        auto copy = shoot.add(n);
        // Sharpness and raw score both rise with the photo number, so the members get different
        // inputs and a score given to the wrong photo can show up.
        copy.saliency_sharpness = SaliencySharpness{0.2F * static_cast<float>(n), 5.0F * n, 0.1F};
        query::learn2rank::Learn2RankRecord l2r;
        l2r.raw_score = static_cast<float>(n);
        copy.learn2rank = l2r;
        shoot.generator.receive_asset_data(copy);
    }
    // A separate copy, taken while the record is complete. Clearing a field on it later does not
    // touch the generator until it is received again.
    auto lacking = *shoot.generator.record(uid(3));
    auto e = emit_new_scenes(shoot.generator, clusters({{1, 2, 3}}));
    ASSERT_TRUE(e.ok());
    // Turns the rows around, from photo to place into place to photo. This needs the places to be
    // exactly 0, 1 and 2, since each is used as an index.
    std::vector<base::Uuid> order(3);
    for (const auto& [id, row] : e->rows_of_run)
        order[static_cast<std::size_t>(*row.distill_rank)] = id;
    // Scores come back in the order of the ids passed in, so the ids must be in rank order for
    // index i to match the photo at place i.
    const auto expected = member_scores(shoot.generator, order);
    // Both score lists are optional and are read through below, so the test has to stop here if
    // either is absent.
    ASSERT_TRUE(expected.relative_sharpness && expected.scene_ranking);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& row = e->rows_of_run.at(order[i]);
        EXPECT_EQ(row.relative_sharpness_score, (*expected.relative_sharpness)[i]);
        EXPECT_EQ(row.scene_ranking_score, (*expected.scene_ranking)[i]);
    }

    // One member without its learn-to-rank record leaves the scene without ranking scores.
    lacking.learn2rank.reset();
    shoot.generator.receive_asset_data(lacking);
    auto partial = emit_new_scenes(shoot.generator, clusters({{1, 2, 3}}));
    ASSERT_TRUE(partial.ok());
    for (const auto& [id, row] : partial->rows_of_run) {
        // The two scores are decided separately: the missing ranking record removes the ranking
        // score from all three rows, while sharpness, still known for every member, stays.
        EXPECT_FALSE(row.scene_ranking_score.has_value());
        EXPECT_TRUE(row.relative_sharpness_score.has_value());
    }
}

}  // namespace
}  // namespace tavo::engine::scan::scene::emission_test
