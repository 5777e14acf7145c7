/*
 * Tests storing one photo's cloud results on a real test database, where faces, their assessments,
 * bodies and the scene go in as one transaction. Helpers build a result set with recognizable ids,
 * the store function writes it, and the rows are then read back through the query functions or
 * counted. A new delivery replaces the photo's faces and bodies, while a delivery without a scene
 * leaves the stored scene alone. When a step fails, the photo must be left exactly as the last
 * good delivery made it.
 */
#include "engine/scan/project/cloud/results.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "query/scenes.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::project::cloud {
namespace {

using base::Uuid;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;

// Ids of faces, bodies and assessment rows, apart from the project and asset ids.
Uuid rid(int kind, int n) {
    // The kind goes in the first byte and the number in the last: rid(0xfa, 1) is
    // fa000000-0000-0000-0000-000000000001. Both are cut to one byte, so numbers from 256 on would
    // repeat earlier ids.
    Uuid::Bytes b{};
    b[0] = static_cast<std::uint8_t>(kind);
    b[15] = static_cast<std::uint8_t>(n);
    return Uuid(b);
}

// One face of `asset` with its assessment set; `with_optional` adds the three optional
// assessment records.
void add_face(CloudAssetResults& r, int asset, int n, bool with_optional) {
    // Faces are compared whole with what is read back, so the values set here must survive the
    // trip through the database.
    data::Face f;
    f.id = rid(0xfa, n);
    f.asset_id = uid(asset);
    f.xmin = 0.1f;
    f.xmax = 0.3f;
    f.ymin = 0.2f;
    f.ymax = 0.6f;
    f.objness = 0.9f;
    f.class_ = 0.75f;
    f.eye_icon = data::Icon(2);
    r.faces.push_back(f);

    // Each record of the set names the face it belongs to. The eye, focus and mouth ids use kinds
    // of their own, so they differ even for the same n.
    query::faces::FaceAssessmentSet set;
    set.eye.id = rid(0xe1, n);
    set.eye.face_id = f.id;
    set.eye.open_eye = 0.875f;
    set.focus.id = rid(0xf0, n);
    set.focus.face_id = f.id;
    set.focus.good = 0.5f;
    set.focus.score = 0.25f;
    set.mouth.id = rid(0x30, n);
    set.mouth.face_id = f.id;
    set.mouth.open_smile = 0.625f;
    if (with_optional) {
        set.head_direction = data::HeadDirection{rid(0x4d, n), f.id, 1.5f, -2.5f};
        set.looking_down = data::LookingDownAssessment{rid(0x1d, n), f.id, true};
        // This record is given no id of its own, just the face's.
        data::MainSubjectAssessment main;
        main.face_id = f.id;
        main.main = 0.5f;
        set.main_subject = main;
    }
    // A face and its set are added together, so the same index in `faces` and `assessments` means
    // the same face.
    r.assessments.push_back(set);
}

data::Scene scene_of(int asset, std::int32_t scene_id) {
    data::Scene s;
    s.asset_id = uid(asset);
    s.scene_id = scene_id;
    s.distill_result = data::DistillFilter::Potential;
    s.distill_rank = 2;
    s.focus_score = 0.5f;
    s.context_type = data::ContextType::PosedGroupShot;
    return s;
}

// Project 1 has photos 10 and 11. Photo 99 is left out on purpose, for rows that must be refused.
class StoreCloudResults : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1);
        db.asset(10, 1);
        db.asset(11, 1);
    }
    std::int64_t count(const std::string& table, int asset) {
        return db.integer(fmt::format("SELECT COUNT(*) FROM {} WHERE asset_id = {}", table,
                                      query::testing::lit(asset)));
    }
    // Counts the whole table, over all photos, because assessments are tied to faces and not
    // directly to a photo.
    std::int64_t assessments(const std::string& table) {
        return db.integer("SELECT COUNT(*) FROM " + table);
    }
    TestDb db;
};

TEST_F(StoreCloudResults, WritesEverythingInOneImmediateTransaction) {
    // One face with the optional records and one without, so the counts below tell them apart: two
    // rows in the three required tables, one in the optional ones.
    CloudAssetResults r;
    add_face(r, 10, 1, true);
    add_face(r, 10, 2, false);
    r.bodies.push_back(query::bodies::Body{rid(0xb0, 1), uid(10), 0.f, 0.5f, 0.25f, 1.f});
    r.scene = scene_of(10, 3);

    // Set up after the fixture's own inserts, so the first statement logged is the store's.
    StatementLog log(*db.conn());
    auto stored = store_cloud_results(*db.conn(), uid(10), r);
    ASSERT_TRUE(stored.ok()) << stored.error().chain();
    ASSERT_FALSE(log.statements().empty());
    // In SQLite an immediate transaction takes the write lock at its start. A deferred one would
    // take it at its first write, and could then be refused halfway.
    EXPECT_EQ(log.statements().front(), "BEGIN IMMEDIATE");
    EXPECT_EQ(log.starting_with("BEGIN").size(), 1u) << "nested writes run as savepoints";

    auto faces = query::faces::faces(*db.conn(), uid(10));
    ASSERT_TRUE(faces.ok());
    // Compared in any order, since the test does not depend on the order in which faces are read.
    EXPECT_THAT(*faces, ::testing::UnorderedElementsAreArray(r.faces));
    EXPECT_EQ(assessments("eye_assessments"), 2);
    EXPECT_EQ(assessments("focus_assessments"), 2);
    EXPECT_EQ(assessments("mouth_assessments"), 2);
    EXPECT_EQ(assessments("head_directions"), 1);
    EXPECT_EQ(assessments("looking_down_assessments"), 1);
    EXPECT_EQ(assessments("main_subject_assessments"), 1);
    auto bodies = query::bodies::bodies(*db.conn(), uid(10));
    ASSERT_TRUE(bodies.ok());
    EXPECT_EQ(*bodies, r.bodies);
    auto scene = query::scenes::scene_for_asset(*db.conn(), uid(10));
    ASSERT_TRUE(scene.ok());
    EXPECT_EQ(*scene, r.scene);
}

TEST_F(StoreCloudResults, ASecondDeliveryReplacesFacesAndBodiesAndKeepsOtherPhotos) {
    CloudAssetResults first;
    add_face(first, 10, 1, true);
    first.bodies.push_back(query::bodies::Body{rid(0xb0, 1), uid(10), 0.f, 0.5f, 0.f, 0.5f});
    first.scene = scene_of(10, 1);
    ASSERT_TRUE(store_cloud_results(*db.conn(), uid(10), first).ok());
    CloudAssetResults other;
    add_face(other, 11, 9, false);
    ASSERT_TRUE(store_cloud_results(*db.conn(), uid(11), other).ok());

    // No faces, no bodies and no scene this time: the photo's faces and bodies go, its
    // stored scene row stays.
    auto again = store_cloud_results(*db.conn(), uid(10), CloudAssetResults{});
    ASSERT_TRUE(again.ok()) << again.error().chain();
    EXPECT_EQ(count("faces", 10), 0);
    EXPECT_EQ(count("bodies", 10), 0);
    // Photo 11 was stored without optional records, so zero over the whole table means that photo
    // 10's went with its face.
    EXPECT_EQ(assessments("head_directions"), 0);
    EXPECT_EQ(count("scenes", 10), 1);
    EXPECT_EQ(count("faces", 11), 1);

    CloudAssetResults third;
    // Uses the ids of the first delivery again, whose rows the empty delivery has removed.
    add_face(third, 10, 1, false);
    third.scene = scene_of(10, 7);
    ASSERT_TRUE(store_cloud_results(*db.conn(), uid(10), third).ok());
    EXPECT_EQ(count("faces", 10), 1);
    auto scene = query::scenes::scene_for_asset(*db.conn(), uid(10));
    ASSERT_TRUE(scene.ok() && scene->has_value());
    // The scene row that outlived the empty delivery now has number 7 in place of 1.
    EXPECT_EQ((*scene)->scene_id, 7);
}

TEST_F(StoreCloudResults, AFailingStepRollsBackTheWholePhoto) {
    // The state to fall back to: one face with a head direction, one body and no scene. Each of
    // these is checked after each failure.
    CloudAssetResults first;
    add_face(first, 10, 1, true);
    first.bodies.push_back(query::bodies::Body{rid(0xb0, 1), uid(10), 0.f, 0.5f, 0.f, 0.5f});
    ASSERT_TRUE(store_cloud_results(*db.conn(), uid(10), first).ok());

    struct Case {
        const char* name;
        CloudAssetResults results;
        // Text expected somewhere in the error chain, naming the step that failed.
        const char* context;
    };
    std::vector<Case> cases;
    {
        // A body of a photo that does not exist breaks the foreign key.
        CloudAssetResults r;
        // A good face goes along with the bad body, so a part of the delivery left behind would
        // show in the faces read back.
        add_face(r, 10, 2, false);
        r.bodies.push_back(query::bodies::Body{rid(0xb0, 2), uid(99), 0.f, 1.f, 0.f, 1.f});
        cases.push_back({"body", std::move(r), "Failed to insert bodies from cloud results"});
    }
    {
        CloudAssetResults r;
        add_face(r, 10, 3, false);
        // Photo 99 has no row for the scene to belong to.
        r.scene = scene_of(99, 1);
        cases.push_back({"scene", std::move(r), "Failed to upsert scene from cloud results"});
    }
    {
        // Two assessment sets naming one eye-assessment id.
        CloudAssetResults r;
        add_face(r, 10, 4, false);
        add_face(r, 10, 5, false);
        r.assessments[1].eye.id = r.assessments[0].eye.id;
        cases.push_back({"assessment", std::move(r), "Failed to serialize eye assessments"});
    }
    // The cases run on one database in turn, so anything left by one would also upset the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stored = store_cloud_results(*db.conn(), uid(10), c.results);
        ASSERT_FALSE(stored.ok());
        EXPECT_THAT(stored.error().chain(), HasSubstr(c.context));
        // The first delivery is untouched.
        auto faces = query::faces::faces(*db.conn(), uid(10));
        ASSERT_TRUE(faces.ok());
        EXPECT_EQ(*faces, first.faces);
        EXPECT_EQ(count("bodies", 10), 1);
        // The old face's head direction is back as well, so the removal of the earlier results was
        // undone and not just the new inserts.
        EXPECT_EQ(assessments("head_directions"), 1);
        EXPECT_EQ(count("scenes", 10), 0);
    }
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM projects"), 1) << "no transaction left open";
}

}  // namespace
}  // namespace tavo::engine::scan::project::cloud
