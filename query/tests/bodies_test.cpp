/*
 * Runs the queries for bodies, objects, animals, files and scenes of a photo or project against a
 * small database and compares whole rows. Rows get in either through raw SQL, which fixes the
 * stored values, or through the replace_for_asset functions, and come back through the query
 * functions. The tests share a fixture that sets up two projects and three photos but no subjects,
 * so each test adds its own rows. Several tests also rely on the schema's foreign keys, which
 * refuse unknown photos and cascade deletes.
 */
#include "query/bodies.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "query/files.hpp"
#include "query/scenes.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::query {
namespace {

using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::UnorderedElementsAre;

class SubjectsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1);
        db.project(2);
        db.asset(10, 1);
        db.asset(11, 1);
        db.asset(20, 2);
    }
    // The table name is pasted into the SQL, so pass a plain table name written in the test.
    std::int64_t count(const std::string& table) {
        return db.integer("SELECT COUNT(*) FROM " + table);
    }
    TestDb db;
};

TEST_F(SubjectsTest, BodiesAreReadInSinglePrecisionAndReplacedPerPhoto) {
    auto none = bodies::bodies(*db.conn(), uid(10));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    db.exec("INSERT INTO bodies (id, asset_id, xmin, xmax, ymin, ymax) VALUES (" + lit(30) + ", " +
            lit(10) + ", 0.1, 0.7, 0.2, 0.9)");
    // SQLite keeps 0.1 as a double, which is not equal to 0.1f. The comparison below holds because
    // the read narrows each coordinate to float.
    auto read = bodies::bodies(*db.conn(), uid(10));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, (std::vector<bodies::Body>{{uid(30), uid(10), 0.1f, 0.7f, 0.2f, 0.9f}}));

    const std::vector<bodies::Body> fresh{{uid(31), uid(10), 0, 0.5f, 0, 0.5f},
                                          {uid(32), uid(10), 0.5f, 1, 0.5f, 1}};
    auto replaced = bodies::replace_for_asset(*db.conn(), uid(10), fresh);
    ASSERT_TRUE(replaced.ok());
    // The result counts the two bodies written; the removed body 30 is not added to it.
    EXPECT_EQ(*replaced, 2);
    EXPECT_THAT(*bodies::bodies(*db.conn(), uid(10)), UnorderedElementsAre(fresh[0], fresh[1]));

    // A batch with a body of a photo that does not exist fails whole, and the replacement
    // keeps the old bodies.
    const std::vector<bodies::Body> bad{{uid(33), uid(10), 0, 1, 0, 1},
                                        {uid(34), uid(99), 0, 1, 0, 1}};
    // Body 33 is valid and only 34 names an unknown photo. A count of 2 afterwards therefore shows
    // that 31 and 32 are back and that 33 did not stay; a kept delete plus insert would leave 1.
    EXPECT_FALSE(bodies::replace_for_asset(*db.conn(), uid(10), bad).ok());
    EXPECT_EQ(count("bodies"), 2);
}

TEST_F(SubjectsTest, ObjectsKeepAnAbsentHotPointAbsent) {
    // The second object leaves its last three values unset. They must come back as nullopt, not as
    // 0, which would be a real position.
    const std::vector<objects::DetectedObject> rows{
        {uid(40), uid(10), 0.1f, 0.2f, 0.3f, 0.4f, 0.15f, 0.35f, 0.9f},
        {uid(41), uid(10), 0.5f, 0.6f, 0.7f, 0.8f, std::nullopt, std::nullopt, std::nullopt},
    };
    ASSERT_TRUE(objects::replace_for_asset(*db.conn(), uid(10), rows).ok());
    auto read = objects::objects(*db.conn(), uid(10));
    ASSERT_TRUE(read.ok());
    EXPECT_THAT(*read, UnorderedElementsAre(rows[0], rows[1]));
    // An empty list is a real replacement: it clears the photo's objects instead of doing nothing.
    ASSERT_TRUE(objects::replace_for_asset(*db.conn(), uid(10), {}).ok());
    EXPECT_EQ(count("objects"), 0);
}

TEST_F(SubjectsTest, AnimalsAreReadPerPhotoAndGoWithIt) {
    db.exec(
        "INSERT INTO animals (id, asset_id, xmin, xmax, ymin, ymax, label, confidence) "
        "VALUES (" +
        lit(50) + ", " + lit(11) + ", 0, 0.5, 0, 0.5, 'dog', 0.75)");
    auto read = animals::animals(*db.conn(), uid(11));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read,
              (std::vector<animals::Animal>{{uid(50), uid(11), 0, 0.5f, 0, 0.5f, "dog", 0.75f}}));
    EXPECT_TRUE(animals::animals(*db.conn(), uid(10))->empty());

    db.exec("INSERT INTO bodies (id, asset_id, xmin, xmax, ymin, ymax) VALUES (" + lit(30) + ", " +
            lit(11) + ", 0, 1, 0, 1)");
    // The face is on photo 10 while its body 30 is on photo 11. Deleting photo 11 can reach this
    // face only through body_id, so the last check covers that second cascade.
    db.exec(
        "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class, body_id) "
        "VALUES (" +
        lit(60) + ", " + lit(10) + ", 0, 1, 0, 1, 1, 1, " + lit(30) + ")");
    db.exec("DELETE FROM assets WHERE id = " + lit(11));
    EXPECT_EQ(count("animals"), 0);
    EXPECT_EQ(count("bodies"), 0);
    EXPECT_EQ(count("faces"), 0);  // through its body
}

TEST_F(SubjectsTest, TheFilesOfOnePhoto) {
    db.exec("INSERT INTO files (id, asset_id, path, type) VALUES (" + lit(70) + ", " + lit(10) +
            ", '/p/a.CR3', 1), (" + lit(71) + ", " + lit(10) + ", '/p/a.JPG', 2), (" + lit(72) +
            ", " + lit(11) + ", '/p/b.CR3', 1)");
    auto files = files::files_for_asset(*db.conn(), uid(10));
    ASSERT_TRUE(files.ok()) << files.error().chain();
    ASSERT_EQ(files->size(), 2u);
    for (const auto& f : *files) EXPECT_EQ(f.asset_id, uid(10));
    EXPECT_TRUE(files::files_for_asset(*db.conn(), uid(20))->empty());
}

TEST_F(SubjectsTest, TheSceneRowsOfAProject) {
    // The rows carry no project id. Scene 1 is left out of the result because its photo 20 belongs
    // to project 2.
    db.exec(
        "INSERT INTO scenes (asset_id, scene_id, distill_result, focus_score, context_type) "
        "VALUES (" +
        lit(10) + ", 3, 2, 0.5, 2), (" + lit(20) + ", 1, 0, NULL, 0)");
    auto rows = scenes::for_project(*db.conn(), uid(1));
    ASSERT_TRUE(rows.ok()) << rows.error().chain();
    ASSERT_EQ(rows->size(), 1u);
    const data::Scene& s = rows->at(0);
    EXPECT_EQ(s.asset_id, uid(10));
    EXPECT_EQ(s.scene_id, 3);
    EXPECT_EQ(s.distill_result, data::DistillFilter::Potential);
    EXPECT_EQ(s.context_type, data::ContextType::CandidGroupShotCandidate);
    EXPECT_EQ(s.focus_score, 0.5f);
    // The insert does not name this column, so it is NULL and reads as an absent value.
    EXPECT_EQ(s.orientation, std::nullopt);

    db.exec("UPDATE scenes SET distill_result = 3 WHERE asset_id = " + lit(10));
    auto bad = scenes::for_project(*db.conn(), uid(1));
    // A stored number outside the enum makes the read fail; the row is neither skipped nor mapped
    // to a default.
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Unknown numeric DistillFilter value 3");
}

}  // namespace
}  // namespace tavo::query
