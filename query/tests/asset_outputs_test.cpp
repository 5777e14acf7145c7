/*
 * Tests the storage of results computed for photos: cached blobs and figures, scene identities,
 * main subject assessments and the model versions of a project. The fixture creates one project
 * with 201 photos; the cases write through the query functions and check with the matching reads
 * or with plain SQL. As reads and deletes run in groups of 200, the 201st photo forces a second
 * statement. Several cases also rely on the database's foreign keys, for failed inserts and for
 * removal along with a photo.
 */
#include "query/asset_outputs.hpp"

#include <cctype>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "query/tests/test_db.hpp"

namespace tavo::query::asset_outputs {
namespace {

using query::testing::lit;
using query::testing::parameter_count;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;

Uuid aid(int n) { return query::testing::tagged_uid(0xcc, n); }

// The upper end is excluded: aids(0, 2) gives photos 0 and 1, and aids(0, 201) gives all 201
// photos of the fixture.
std::vector<Uuid> aids(int from, int to) { return query::testing::tagged_uids(0xcc, from, to); }

// GoogleTest builds a new fixture object for each case, so each starts with its own TestDb and
// nothing stored by another case.
class AssetOutputsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1);
        // One transaction around the 201 inserts avoids a commit for each row.
        db.exec("BEGIN");
        for (int n = 0; n < 201; ++n)
            db.exec(
                fmt::format("INSERT INTO assets (id, project_id, status, path) VALUES "
                            "(x'{}', {}, 0, '/p/{}')",
                            aid(n).to_simple(), lit(1), n));
        db.exec("COMMIT");
    }
    // The table name is joined into the SQL as it stands, so it must be a plain table name, as the
    // literals passed here are.
    std::int64_t count(const std::string& table) {
        return db.integer("SELECT COUNT(*) FROM " + table);
    }
    TestDb db;
};

TEST_F(AssetOutputsTest, CachesAreReplacedAndReadOnlyForTheirModelVersion) {
    ASSERT_TRUE(replace_asset_pose(*db.conn(), aid(0), Blob{1, 2}, 1).ok());
    ASSERT_TRUE(replace_asset_pose(*db.conn(), aid(1), Blob{3}, 1).ok());
    // A new result of the same photo replaces its row.
    ASSERT_TRUE(replace_asset_pose(*db.conn(), aid(1), Blob{4, 5, 6}, 2).ok());
    // Three writes leave two rows, because the third replaced the row of photo 1.
    EXPECT_EQ(count("asset_pose"), 2);

    // Both photos were first stored under version 1, but photo 1 now holds version 2. Each version
    // therefore finds just one of the two, and the old blob of photo 1 is gone.
    auto v1 = select_asset_poses(*db.conn(), aids(0, 2), 1);
    ASSERT_TRUE(v1.ok()) << v1.error().chain();
    EXPECT_EQ(*v1, (std::vector{CachedBlob{aid(0), Blob{1, 2}, 1}}));
    auto v2 = select_asset_poses(*db.conn(), aids(0, 2), 2);
    ASSERT_TRUE(v2.ok());
    EXPECT_EQ(*v2, (std::vector{CachedBlob{aid(1), Blob{4, 5, 6}, 2}}));

    ASSERT_TRUE(replace_asset_gaze(*db.conn(), aid(0), Blob{9}, 3).ok());
    auto gaze = select_asset_gazes(*db.conn(), aids(0, 1), 3);
    ASSERT_TRUE(gaze.ok());
    EXPECT_EQ(*gaze, (std::vector{CachedBlob{aid(0), Blob{9}, 3}}));
    // A row of another version is treated as absent: the result is an empty list, not an error.
    EXPECT_TRUE(select_asset_gazes(*db.conn(), aids(0, 1), 2)->empty());

    ASSERT_TRUE(replace_asset_foreground_mask(*db.conn(), aid(0), 640, 480, Blob{7, 7}, 1).ok());
    auto masks = select_asset_foreground_masks(*db.conn(), aids(0, 201), 1);
    ASSERT_TRUE(masks.ok());
    EXPECT_EQ(*masks, (std::vector{CachedForegroundMask{aid(0), 640, 480, Blob{7, 7}, 1}}));
    EXPECT_TRUE(select_asset_foreground_masks(*db.conn(), aids(0, 201), 2)->empty());

    // The sharpness has no version: it is read as stored.
    ASSERT_TRUE(replace_asset_foreground_sharpness(*db.conn(), aid(2), 1.5f, 0.25f).ok());
    auto sharpness = select_asset_foreground_sharpness(*db.conn(), aids(0, 3));
    ASSERT_TRUE(sharpness.ok());
    EXPECT_EQ(*sharpness, (std::vector{CachedForegroundSharpness{aid(2), 1.5f, 0.25f}}));
}

// The outer result tells whether the query ran and the inner optional whether there is a row,
// hence the double dereference below. The version comes back with the blob, so the caller can
// judge it.
TEST_F(AssetOutputsTest, TheSceneRankingIsReadWhateverItsVersion) {
    auto none = select_asset_scene_ranking(*db.conn(), aid(0));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    ASSERT_TRUE(replace_asset_scene_ranking(*db.conn(), aid(0), Blob{1}, 1).ok());
    // Writes a second version for the same photo; the read must give this blob with version 3.
    ASSERT_TRUE(replace_asset_scene_ranking(*db.conn(), aid(0), Blob{2}, 3).ok());
    auto ranking = select_asset_scene_ranking(*db.conn(), aid(0));
    ASSERT_TRUE(ranking.ok() && ranking->has_value());
    EXPECT_EQ(**ranking, (CachedBlob{aid(0), Blob{2}, 3}));
}

TEST_F(AssetOutputsTest, CacheReadsAndDeletesRunIn200s) {
    for (int n = 0; n < 201; ++n)
        ASSERT_TRUE(replace_asset_scene_ranking(*db.conn(), aid(n), Blob{1}, 1).ok());
    // Opened after the 201 writes, so the counts below cover only the calls that follow.
    StatementLog log(*db.conn());
    auto none = delete_asset_scene_ranking_for_assets(*db.conn(), {});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0);
    EXPECT_TRUE(log.statements().empty());

    // No poses are stored in this case; the read is made only to see how its ids are split.
    auto poses = select_asset_poses(*db.conn(), aids(0, 201), 1);
    ASSERT_TRUE(poses.ok());
    ASSERT_EQ(log.statements().size(), 2u);
    EXPECT_EQ(parameter_count(log.statements()[0]), 201u);  // 200 ids and the version
    // The second run holds the one id left over and the version again.
    EXPECT_EQ(parameter_count(log.statements()[1]), 2u);

    // Drops the two reads so that the delete is counted alone.
    log.clear();
    auto deleted = delete_asset_scene_ranking_for_assets(*db.conn(), aids(0, 201));
    ASSERT_TRUE(deleted.ok());
    // The count is the sum over both runs, 200 and 1.
    EXPECT_EQ(*deleted, 201);
    EXPECT_EQ(log.statements().size(), 2u);
    EXPECT_EQ(count("asset_scene_ranking"), 0);
}

TEST_F(AssetOutputsTest, EachCacheDeleteRemovesOnlyItsTableAndTheListedPhotos) {
    for (int n = 0; n < 2; ++n) {
        ASSERT_TRUE(replace_asset_pose(*db.conn(), aid(n), Blob{1}, 1).ok());
        ASSERT_TRUE(replace_asset_gaze(*db.conn(), aid(n), Blob{1}, 1).ok());
        ASSERT_TRUE(replace_asset_foreground_mask(*db.conn(), aid(n), 1, 1, Blob{1}, 1).ok());
        ASSERT_TRUE(replace_asset_foreground_sharpness(*db.conn(), aid(n), 1, 1).ok());
    }
    // Only photo 0 is listed, so one row must remain in each table, and the check below makes sure
    // it is that of photo 1.
    const std::vector<Uuid> first{aid(0)};
    ASSERT_TRUE(delete_asset_pose_for_assets(*db.conn(), first).ok());
    ASSERT_TRUE(delete_asset_gaze_for_assets(*db.conn(), first).ok());
    ASSERT_TRUE(delete_asset_foreground_mask_for_assets(*db.conn(), first).ok());
    ASSERT_TRUE(delete_asset_foreground_sharpness_for_assets(*db.conn(), first).ok());
    for (const char* table :
         {"asset_pose", "asset_gaze", "asset_foreground_mask", "asset_foreground_sharpness"}) {
        EXPECT_EQ(count(table), 1) << table;
        std::string hex = aid(1).to_simple();
        // SQLite's hex() writes upper-case digits, so the expected text is raised to match.
        for (char& c : hex) c = static_cast<char>(std::toupper(c));
        EXPECT_EQ(db.text(std::string("SELECT hex(asset_id) FROM ") + table), hex) << table;
    }
}

TEST_F(AssetOutputsTest, TheSceneIdentityIsStoredAsBigEndianFloats) {
    const std::vector<float> identity{1.0f, 2.0f, -0.5f};
    ASSERT_TRUE(store_scene_identity(*db.conn(), aid(0), identity).ok());
    // Each float takes four bytes, highest byte first: 1.0 is 3F800000, 2.0 is 40000000 and -0.5
    // is BF000000.
    EXPECT_EQ(db.text("SELECT hex(identity) FROM scene_assessments"), "3F80000040000000BF000000");
    // An empty identity must become a blob of length 0 and not NULL. For NULL, length() and with
    // it the whole concatenation would be NULL, so the text "blob0" tells the two apart.
    ASSERT_TRUE(store_scene_identity(*db.conn(), aid(0), std::vector<float>{}).ok());
    EXPECT_EQ(db.text("SELECT typeof(identity) || length(identity) FROM scene_assessments"),
              "blob0");
}

TEST_F(AssetOutputsTest, DeletingAPhotoTakesItsOutputs) {
    ASSERT_TRUE(replace_asset_pose(*db.conn(), aid(0), Blob{1}, 1).ok());
    ASSERT_TRUE(replace_asset_gaze(*db.conn(), aid(0), Blob{1}, 1).ok());
    ASSERT_TRUE(replace_asset_foreground_mask(*db.conn(), aid(0), 1, 1, Blob{1}, 1).ok());
    ASSERT_TRUE(replace_asset_foreground_sharpness(*db.conn(), aid(0), 1, 1).ok());
    ASSERT_TRUE(replace_asset_scene_ranking(*db.conn(), aid(0), Blob{1}, 1).ok());
    ASSERT_TRUE(store_scene_identity(*db.conn(), aid(0), std::vector<float>{1.0f}).ok());
    // Only the photo's own row is deleted here; the rows in the six output tables must go with it
    // through the database.
    db.exec("DELETE FROM assets WHERE id = x'" + aid(0).to_simple() + "'");
    for (const char* table :
         {"asset_pose", "asset_gaze", "asset_foreground_mask", "asset_foreground_sharpness",
          "asset_scene_ranking", "scene_assessments"})
        EXPECT_EQ(count(table), 0) << table;
}

TEST_F(AssetOutputsTest, MainSubjectAssessmentsAreStoredWholeOrNotAtAll) {
    // Assessments refer to faces, so faces 101 and 102 must exist first. No face 199 is created,
    // which makes the first list below fail.
    for (int f = 1; f <= 2; ++f)
        db.exec(fmt::format(
            "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class) VALUES "
            "({}, x'{}', 0, 1, 0, 1, 1, 1)",
            lit(100 + f), aid(0).to_simple()));
    // The valid entry comes before the one without a face, so a count of 0 afterwards shows that a
    // row already accepted is not kept when a later one fails.
    const std::vector<MainSubjectAssessment> with_missing_face{
        {uid(101), 0.8f, 0.1f, 0.1f, 0.7f, 0.2f, 0.1f},
        {uid(199), 0.5f, 0.3f, 0.2f, 0, 0, 0},
    };
    auto failed = insert_main_subject_assessments(*db.conn(), with_missing_face);
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().message(), HasSubstr("FOREIGN KEY constraint failed"));
    EXPECT_EQ(count("main_subject_assessments"), 0);

    const std::vector<MainSubjectAssessment> ok{
        {uid(101), 0.8f, 0.1f, 0.1f, 0.7f, 0.2f, 0.1f},
        {uid(102), 0.5f, 0.3f, 0.2f, 0, 0, 0},
    };
    auto inserted = insert_main_subject_assessments(*db.conn(), ok);
    ASSERT_TRUE(inserted.ok()) << inserted.error().chain();
    EXPECT_EQ(*inserted, 2);
    // The columns are compared with a tolerance because 0.8f is not exactly 0.8: widened to a
    // double it is about 0.800000012.
    EXPECT_EQ(db.integer("SELECT abs(main - 0.8) < 1e-6 AND abs(prob_main - 0.7) < 1e-6 AND "
                         "abs(prob_unimportant - 0.1) < 1e-6 FROM main_subject_assessments "
                         "WHERE face_id = " +
                         lit(101)),
              1);
    // A face given again is a duplicate and fails the list.
    EXPECT_FALSE(insert_main_subject_assessments(*db.conn(), ok).ok());
    // The failed repeat leaves the two earlier rows in place.
    EXPECT_EQ(count("main_subject_assessments"), 2);
}

TEST_F(AssetOutputsTest, ModelVersionsAreRecordedInOrder) {
    ASSERT_TRUE(record_model_versions(*db.conn(), uid(1)).ok());
    // Joins the rows as type:version pairs; the inner query sorts by rowid, so the text shows the
    // order in which they were inserted.
    EXPECT_EQ(db.text("SELECT group_concat(type_ || ':' || version, ' ') FROM (SELECT * FROM "
                      "ml_versions ORDER BY rowid)"),
              "5:1 4:1 3:2 2:2 1:1 6:3 7:1 8:1 9:1 10:2 11:3");
    // Recording again replaces the rows.
    ASSERT_TRUE(replace_ml_version(*db.conn(), MlVersionType::Faces, uid(1), 9).ok());
    // Overwrites the version 9 just stored. The count stays at 11, one row for each pair above, so
    // recording twice adds no rows.
    ASSERT_TRUE(record_model_versions(*db.conn(), uid(1)).ok());
    EXPECT_EQ(count("ml_versions"), 11);
    EXPECT_EQ(db.integer("SELECT version FROM ml_versions WHERE type_ = 1"), 1);
    // Project 9 was never created, so the foreign key rejects its rows.
    auto unknown_project = record_model_versions(*db.conn(), uid(9));
    ASSERT_FALSE(unknown_project.ok());
    EXPECT_THAT(unknown_project.error().message(), HasSubstr("FOREIGN KEY constraint failed"));
}

}  // namespace
}  // namespace tavo::query::asset_outputs
