// How the outcome of a cache write is reported: a photo deleted meanwhile is a debug line,
// any other failure a warning, success nothing.

#include "query/inference_cache.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/error_kind.hpp"
#include "query/asset_outputs.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::query::inference_cache {
namespace {

using base::log::Level;

// Bytes set at both ends make the hex form show that the whole id is printed, and in the right
// order.
base::Uuid id() {
    base::Uuid::Bytes b{};
    b[0] = 0xab;
    b[15] = 0x01;
    return base::Uuid(b);
}

TEST(ReportWriteTest, LogsFailuresByKind) {
    const std::string hex = "ab000000000000000000000000000001";
    // Builds the error a write gives when its photo is gone. The result code attached as the kind
    // goes along with the text.
    const auto foreign_key = [] {
        return base::Error(std::string(db::kForeignKeyViolation))
            .with_kind(db::SqliteResultCode{db::kForeignKeyViolationCode});
    };
    {
        // Each case has its own capture in its own block, so records of one case are not counted
        // in another.
        base::log::ScopedCapture capture;
        report_write(base::Result<void>(), id(), "asset_gaze");
        EXPECT_TRUE(capture->records().empty());
    }
    // The second error wraps the first in a context, which puts another message in front. It must
    // still be recognised as a foreign key failure and give the same debug line.
    for (const auto& error : {foreign_key(), foreign_key().context("statement failed")}) {
        SCOPED_TRACE(error.chain());
        base::log::ScopedCapture capture;
        report_write(error, id(), "asset_pose");
        EXPECT_TRUE(capture->contains(
            Level::Debug, "asset_pose write skipped: asset " + hex + " no longer exists"));
        EXPECT_EQ(capture->count(Level::Warn), 0u);
    }
    {
        base::log::ScopedCapture capture;
        // The kind holds a result code other than the foreign key one, so this is a real failure
        // and gets a warning. The expected text lists the context before the cause: "REPLACE
        // failed: database is locked".
        const auto busy = base::Error("database is locked")
                              .with_kind(db::SqliteResultCode{5})
                              .context("REPLACE failed");
        report_write(busy, id(), "asset_foreground_mask+sharpness");
        EXPECT_TRUE(capture->contains(
            Level::Warn, "Failed to persist asset_foreground_mask+sharpness for " + hex +
                             ": REPLACE failed: database is locked. Result still used for this "
                             "scene; will re-infer on next visit."));
        ASSERT_EQ(capture->records().size(), 1u);
        EXPECT_EQ(capture->records()[0].target, kTarget);
    }
}

// Gives photos 10 and 11 one row in each of the five output tables, so every test starts with 10
// rows.
class DeleteForAssetsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1);
        db.asset(10, 1);
        db.asset(11, 1);
        for (const int n : {10, 11}) {
            const auto asset = testing::uid(n);
            auto& conn = *db.conn();
            ASSERT_TRUE(asset_outputs::replace_asset_gaze(conn, asset, {0}, 2).ok());
            ASSERT_TRUE(asset_outputs::replace_asset_pose(conn, asset, {0}, 2).ok());
            ASSERT_TRUE(
                asset_outputs::replace_asset_foreground_mask(conn, asset, 1, 1, {0}, 2).ok());
            ASSERT_TRUE(asset_outputs::replace_asset_foreground_sharpness(conn, asset, 1, 1).ok());
            ASSERT_TRUE(asset_outputs::replace_asset_scene_ranking(conn, asset, {0}, 3).ok());
        }
    }
    // Sums the five tables by name, so all of them must exist under these names when it is called.
    std::int64_t rows() {
        std::int64_t total = 0;
        for (const char* table : {"asset_gaze", "asset_pose", "asset_foreground_mask",
                                  "asset_foreground_sharpness", "asset_scene_ranking"})
            total += db.integer(std::string("SELECT COUNT(*) FROM ") + table);
        return total;
    }
    testing::TestDb db;
};

TEST_F(DeleteForAssetsTest, ManyIdsAreDeletedInOneTransaction) {
    testing::StatementLog log(*db.conn());
    ASSERT_TRUE(delete_for_assets(*db.conn(), {}).ok());
    EXPECT_TRUE(log.statements().empty());  // not even a transaction

    // Only the first id has rows. The other 449 are random and match nothing, which must not make
    // the delete fail.
    std::vector<base::Uuid> ids{testing::uid(10)};
    for (int n = 1; n < 450; ++n) ids.push_back(base::Uuid::new_v4());
    ASSERT_TRUE(delete_for_assets(*db.conn(), ids).ok());
    // 200, 200 and 50 ids for each of the five tables.
    const auto deletes = log.starting_with("DELETE");
    ASSERT_EQ(deletes.size(), 15u);
    // Adding up the parameters shows that no id is lost or bound twice at the borders between
    // runs: 5 tables times 450 ids is 2250.
    std::size_t bound = 0;
    for (const auto& s : deletes) bound += testing::parameter_count(s);
    EXPECT_EQ(bound, 5u * 450);
    // A single BEGIN for 15 deletes means the runs and tables share one transaction and do not get
    // one each.
    EXPECT_EQ(log.starting_with("BEGIN").size(), 1u);
    EXPECT_EQ(rows(), 5);  // photo 11's rows stay
}

// A photo analysed again keeps its mask and the mask's sharpness; its other outputs go,
// and another photo's rows stay.
TEST_F(DeleteForAssetsTest, AReassessmentKeepsTheMasksAndDropsTheRest) {
    const std::vector<base::Uuid> ids{testing::uid(10)};
    ASSERT_TRUE(delete_reassessed_for_assets(*db.conn(), ids).ok());
    // The table name is formatted into the text because SQL cannot bind a name as a parameter.
    const auto count = [&](const char* table, int n) {
        return db.integer(
            fmt::format("SELECT COUNT(*) FROM {} WHERE asset_id = {}", table, testing::lit(n)));
    };
    for (const char* table : {"asset_gaze", "asset_pose", "asset_scene_ranking"}) {
        // The trace adds the table name to a failure, which would otherwise look the same for each
        // round of the loop.
        SCOPED_TRACE(table);
        EXPECT_EQ(count(table, 10), 0);
        EXPECT_EQ(count(table, 11), 1);
    }
    for (const char* table : {"asset_foreground_mask", "asset_foreground_sharpness"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(count(table, 10), 1);
        EXPECT_EQ(count(table, 11), 1);
    }
}

TEST_F(DeleteForAssetsTest, AFailingDeleteKeepsEveryRow) {
    // With one of the five tables out of reach, its delete fails. Whatever was deleted from the
    // other tables before that must come back.
    db.exec("ALTER TABLE asset_scene_ranking RENAME TO asset_scene_ranking_gone");
    const std::vector<base::Uuid> ids{testing::uid(10), testing::uid(11)};
    EXPECT_FALSE(delete_for_assets(*db.conn(), ids).ok());
    // The old name has to be restored first, because `rows` counts this table too. All 10 rows, 5
    // for each photo, must still be there.
    db.exec("ALTER TABLE asset_scene_ranking_gone RENAME TO asset_scene_ranking");
    EXPECT_EQ(rows(), 10);
}

}  // namespace
}  // namespace tavo::query::inference_cache
