/*
 * Runs the scan status writers against a test database and checks both the number left in the
 * status column and the SQL that was sent. The fixture seeds rows with raw SQL, then a
 * StatementLog is opened, so its counts of BEGIN, UPDATE and COMMIT belong to the call under test
 * and not to the setup. Rollback is shown by making a write fail and reading the old values back.
 * Later tests go through query::assets, whose writes share the same column with the upload bits,
 * and through the inference cache, which is cleared per list of photos.
 */
#include "query/scan_status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <functional>

#include "query/asset_outputs.hpp"
#include "query/assets.hpp"
#include "query/inference_cache.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::query::scan_status {
namespace {

using data::AssetStatus;
using data::ProjectStatus;
using query::testing::lit;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;

// Photo ids of project 1 that never collide with uid(n).
Uuid status_aid(int n) { return query::testing::tagged_uid(0xaa, n); }

// gtest builds a new fixture object for each test, so rows and triggers made in one test do not
// reach the next. Project 1 is inserted first because the seeded photos name it in project_id.
class ScanStatusTest : public ::testing::Test {
  protected:
    void SetUp() override { db.project(1); }
    // Writes the bare integer and bypasses ProjectStatus, which lets a test store a number the
    // type would not accept.
    void set_project_status(std::int64_t v) {
        db.exec(fmt::format("UPDATE projects SET status = {} WHERE id = {}", v, lit(1)));
    }
    std::int64_t project_status() {
        return db.integer(fmt::format("SELECT status FROM projects WHERE id = {}", lit(1)));
    }
    // The returned ids keep insertion order, so ids[n] is status_aid(n). Tests rely on this to
    // pick the run a photo falls into: with runs of 200, photo 249 is in the second and photo 420
    // in the third. The surrounding transaction spares a commit per row.
    std::vector<Uuid> seed_assets(int count, std::int64_t status) {
        std::vector<Uuid> ids;
        db.exec("BEGIN");
        for (int n = 0; n < count; ++n) {
            db.exec(fmt::format(
                "INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', {}, {}, '/p/{}')",
                status_aid(n).to_simple(), lit(1), status, n));
            ids.push_back(status_aid(n));
        }
        db.exec("COMMIT");
        return ids;
    }
    TestDb db;
};

TEST_F(ScanStatusTest, ProjectMasksAndAdditionsReadAndWriteInOneImmediateTransaction) {
    struct Case {
        std::int64_t before;
        ProjectStatus mask;
        std::int64_t after;
    };
    // The expected value is before & mask. 367 is 256+64+32+8+4+2+1, so the two-bit mask leaves 3
    // and DISCOVERED alone leaves 1; 366 is the same number without bit 1 and ends at 0.
    const Case cases[] = {
        {367, ProjectStatus::DISCOVERED | ProjectStatus::METADATAREAD, 3},
        {367, ProjectStatus::DISCOVERED, 1},
        {366, ProjectStatus::DISCOVERED, 0},  // without DISCOVERED nothing is left
        {128 | 7, ProjectStatus::DISCOVERED | ProjectStatus::METADATAREAD, 3},
    };
    for (const auto& c : cases) {
        set_project_status(c.before);
        // A new log per case, opened after the UPDATE that prepares the row, keeps each count at
        // one call's statements.
        StatementLog log(*db.conn());
        ASSERT_TRUE(mask_project_scan_status(*db.conn(), uid(1), c.mask).ok());
        EXPECT_EQ(project_status(), c.after) << c.before;
        EXPECT_EQ(log.starting_with("BEGIN IMMEDIATE").size(), 1u);
        EXPECT_EQ(log.starting_with("COMMIT").size(), 1u);
    }

    set_project_status(7);
    // FAILED is bit 128, so 7 becomes 7 | 128 = 135. The call returns the combined status, and the
    // column is read separately to show that the same value was stored.
    auto added = add_project_scan_status(*db.conn(), uid(1), ProjectStatus::FAILED);
    ASSERT_TRUE(added.ok()) << added.error().chain();
    EXPECT_EQ(added->bits(), 135u);
    EXPECT_EQ(project_status(), 135);
    // Adding a bit already set changes nothing.
    added = add_project_scan_status(*db.conn(), uid(1), ProjectStatus::FAILED);
    ASSERT_TRUE(added.ok());
    EXPECT_EQ(project_status(), 135);
}

// Only project 1 exists, so uid(9) matches no row. Both calls must report that as an error instead
// of succeeding with nothing changed.
TEST_F(ScanStatusTest, AMissingProjectOrABadStoredValueFailsAndRollsBack) {
    auto masked = mask_project_scan_status(*db.conn(), uid(9), ProjectStatus::DISCOVERED);
    ASSERT_FALSE(masked.ok());
    EXPECT_THAT(masked.error().chain(), HasSubstr("not found"));
    auto added = add_project_scan_status(*db.conn(), uid(9), ProjectStatus::FAILED);
    ASSERT_FALSE(added.ok());

    set_project_status(4096);  // outside the project bit set
    // The add has to read the old status before it can combine bits, and 4096 fails at that point.
    // The row must keep 4096, not gain the FAILED bit.
    ASSERT_FALSE(add_project_scan_status(*db.conn(), uid(1), ProjectStatus::FAILED).ok());
    EXPECT_EQ(project_status(), 4096);
    // The connection is left outside any transaction.
    EXPECT_TRUE(db.conn()->exec("BEGIN IMMEDIATE; COMMIT;").ok());
}

// 450 ids split into 200 + 200 + 50. Each UPDATE binds one parameter per id plus one for the
// status, which gives 201, 201 and 51.
TEST_F(ScanStatusTest, ManyAssetsAreWrittenInRunsOf200InsideOneTransaction) {
    // Seeding with a status other than COMPLETE matters: the final count of rows at 7 then proves
    // that the call wrote them.
    const auto ids =
        seed_assets(450, static_cast<std::int64_t>(AssetStatus::COMPLETED_WITH_ERROR.to_i32()));
    StatementLog log(*db.conn());
    ASSERT_TRUE(set_assets_scan_status(*db.conn(), ids, AssetStatus::COMPLETE).ok());
    const auto updates = log.starting_with("UPDATE");
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(query::testing::parameter_count(updates[0]), 201u);
    EXPECT_EQ(query::testing::parameter_count(updates[1]), 201u);
    EXPECT_EQ(query::testing::parameter_count(updates[2]), 51u);
    EXPECT_EQ(log.starting_with("BEGIN IMMEDIATE").size(), 1u);
    EXPECT_EQ(log.starting_with("COMMIT").size(), 1u);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets WHERE status = 7"), 450);

    log.clear();
    // An empty list returns before any SQL, without even a BEGIN. The bit-adding function behaves
    // differently here and does open a transaction.
    ASSERT_TRUE(set_assets_scan_status(*db.conn(), {}, AssetStatus::UNDEFINED).ok());
    EXPECT_TRUE(log.statements().empty());
}

// Photos 0 to 199 are updated successfully before the trigger aborts the second run. Finding all
// 250 still at 7 shows that the first run was undone too, so the runs share one transaction.
TEST_F(ScanStatusTest, AFailingRunUndoesTheEarlierRuns) {
    const auto ids = seed_assets(250, 7);
    // Any write to the last photo fails, after the first run of 200 went through.
    db.exec(
        fmt::format("CREATE TRIGGER refuse BEFORE UPDATE ON assets WHEN OLD.id = x'{}' "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                    status_aid(249).to_simple()));
    auto set = set_assets_scan_status(*db.conn(), ids, AssetStatus::UNDEFINED);
    ASSERT_FALSE(set.ok());
    EXPECT_THAT(set.error().chain(), HasSubstr("refused"));
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets WHERE status = 7"), 250);
}

// METADATAREAD is 1 and CLOUD_UPLOADED is 16, so 1 and 17 both end at 17. Starting with a mix of
// the two shows that the bits are ORed: adding 16 arithmetically would turn 17 into 33.
TEST_F(ScanStatusTest, AddedBitsAreOredInRunsOf200AndNeverClearOthers) {
    // Every photo starts with METADATAREAD; every third already has CLOUD_UPLOADED.
    auto ids = seed_assets(450, 1);
    for (std::size_t n = 0; n < ids.size(); n += 3)
        db.exec(fmt::format("UPDATE assets SET status = 17 WHERE id = x'{}'", ids[n].to_simple()));
    ids.push_back(uid(99));  // not stored: passed over
    StatementLog log(*db.conn());
    ASSERT_TRUE(add_asset_status_bits(*db.conn(), ids, AssetStatus::CLOUD_UPLOADED).ok());
    const auto updates = log.starting_with("UPDATE");
    // The id that is not stored still takes a place in the list: 451 ids make runs of 200, 200 and
    // 51, and the status parameter brings the last one to 52.
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(query::testing::parameter_count(updates[0]), 201u);
    EXPECT_EQ(query::testing::parameter_count(updates[1]), 201u);
    EXPECT_EQ(query::testing::parameter_count(updates[2]), 52u);
    EXPECT_EQ(log.starting_with("BEGIN IMMEDIATE").size(), 1u);
    EXPECT_EQ(log.starting_with("COMMIT").size(), 1u);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets WHERE status = 17"), 450);

    // ASSESSED on top keeps both earlier bits.
    ASSERT_TRUE(
        add_asset_status_bits(*db.conn(), std::span(ids).first(2), AssetStatus::ASSESSED).ok());
    // Bits 2 and 4 join the 1 and 16 already there: 17 | 6 = 23. Only the first two photos were
    // passed, hence a count of 2.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets WHERE status = 23"), 2);

    // No ids: an empty transaction, opened and committed.
    log.clear();
    ASSERT_TRUE(add_asset_status_bits(*db.conn(), {}, AssetStatus::ML_UPLOADED).ok());
    EXPECT_EQ(log.starting_with("BEGIN IMMEDIATE").size(), 1u);
    EXPECT_EQ(log.starting_with("UPDATE").size(), 0u);
    EXPECT_EQ(log.starting_with("COMMIT").size(), 1u);

    // Inside a caller's transaction it nests as a savepoint and commits nothing itself.
    db.exec("BEGIN");
    // Clearing after the outer BEGIN keeps the caller's own statement out of the log, so the zero
    // count for BEGIN below speaks for the nested call alone.
    log.clear();
    ASSERT_TRUE(
        add_asset_status_bits(*db.conn(), std::span(ids).first(1), AssetStatus::ML_UPLOADED).ok());
    EXPECT_EQ(log.starting_with("SAVEPOINT").size(), 1u);
    EXPECT_EQ(log.starting_with("BEGIN").size(), 0u);
    EXPECT_EQ(log.starting_with("COMMIT").size(), 0u);
    db.exec("ROLLBACK");
    // The outer ROLLBACK must also discard the nested work. A photo that still had bit 8 would
    // mean the inner call had committed by itself.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets WHERE status & 8 = 8"), 0);
}

// Photo 420 lies in the third run, ids 400 to 449, so two runs have already been applied when the
// trigger fires. The log shows three UPDATEs and one ROLLBACK, and all 450 rows are back at 1.
TEST_F(ScanStatusTest, AFailureInTheThirdRunLeavesEveryPhotoAsItWas) {
    const auto ids = seed_assets(450, 1);
    db.exec(
        fmt::format("CREATE TRIGGER refuse BEFORE UPDATE ON assets WHEN OLD.id = x'{}' "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                    status_aid(420).to_simple()));
    StatementLog log(*db.conn());
    auto added = add_asset_status_bits(*db.conn(), ids, AssetStatus::CLOUD_UPLOADED);
    ASSERT_FALSE(added.ok());
    EXPECT_THAT(added.error().chain(), HasSubstr("refused"));
    EXPECT_EQ(log.starting_with("UPDATE").size(), 3u);
    EXPECT_EQ(log.starting_with("ROLLBACK").size(), 1u);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets WHERE status = 1"), 450);
}

TEST_F(ScanStatusTest, APhotoScansStatusWritesKeepTheUploadBitsAnUploadSetBesideIt) {
    struct Case {
        std::int64_t stored;
        AssetStatus written;
        std::int64_t after;
    };
    // 8 ML_UPLOADED, 16 CLOUD_UPLOADED: kept whoever set them; every other bit is the scan's.
    const Case cases[] = {{1 | 8, AssetStatus::COMPLETE, 7 | 8},
                          {1 | 16, AssetStatus::COMPLETE, 7 | 16},
                          {7 | 8 | 16, AssetStatus::UNDEFINED, 8 | 16},
                          {7, AssetStatus::METADATAREAD, 1},
                          {0, AssetStatus::COMPLETE | AssetStatus::ML_UPLOADED, 7 | 8}};
    seed_assets(1, 0);
    // The assessment's status write, and the metadata read's write of the whole row.
    const auto scan_status = [&](AssetStatus status) {
        return query::assets::update_scan_status(*db.conn(), status_aid(0), status);
    };
    const auto metadata = [&](AssetStatus status) {
        data::Asset read;
        read.id = status_aid(0);
        read.path = "/p0.jpg";
        read.status = status;
        return query::assets::update_metadata(*db.conn(), read);
    };
    // Each lambda has its own type, so both are wrapped in the same std::function type to fit one
    // initializer list. Both writers then have to pass the same cases.
    for (const auto& write : {std::function<base::Result<std::int64_t>(AssetStatus)>(scan_status),
                              std::function<base::Result<std::int64_t>(AssetStatus)>(metadata)}) {
        for (const auto& c : cases) {
            db.exec(fmt::format("UPDATE assets SET status = {}", c.stored));
            auto written = write(c.written);
            ASSERT_TRUE(written.ok());
            // The result holds the number of rows changed; one photo is stored, so it must be 1.
            EXPECT_EQ(*written, 1);
            EXPECT_EQ(db.integer("SELECT status FROM assets"), c.after) << c.stored;
        }
    }
}

TEST_F(ScanStatusTest, AnAssetKeepsOnlyItsMetadataReadBit) {
    struct Case {
        std::int64_t before;
        std::int64_t after;
    };
    // METADATAREAD is bit 1, so the result is before & 1. A photo at 6 was never marked as read
    // and drops to 0 instead of gaining the bit.
    const Case cases[] = {{7, 1}, {6, 0}, {AssetStatus::COMPLETED_WITH_ERROR.to_i32(), 1}, {0, 0}};
    seed_assets(1, 0);
    for (const auto& c : cases) {
        db.exec(fmt::format("UPDATE assets SET status = {}", c.before));
        ASSERT_TRUE(mask_asset_scan_status(*db.conn(), status_aid(0)).ok());
        EXPECT_EQ(db.integer("SELECT status FROM assets"), c.after) << c.before;
    }
    // Only photo 0 was seeded. An id without a row is an error here, whereas add_asset_status_bits
    // passes over such ids.
    auto missing = mask_asset_scan_status(*db.conn(), status_aid(5));
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error().chain(), HasSubstr("Record not found"));
}

TEST_F(ScanStatusTest, TheInferenceCacheOfTheListedAssetsGoesInOneTransaction) {
    const auto ids = seed_assets(3, 7);
    // Each photo gets one row in each of the five tables, so a table the delete skips would still
    // hold three rows.
    for (const auto& id : ids) {
        ASSERT_TRUE(asset_outputs::replace_asset_pose(*db.conn(), id, {1}, 1).ok());
        ASSERT_TRUE(asset_outputs::replace_asset_gaze(*db.conn(), id, {1}, 1).ok());
        ASSERT_TRUE(
            asset_outputs::replace_asset_foreground_mask(*db.conn(), id, 1, 1, {1}, 1).ok());
        ASSERT_TRUE(asset_outputs::replace_asset_foreground_sharpness(*db.conn(), id, 1, 1).ok());
        ASSERT_TRUE(asset_outputs::replace_asset_scene_ranking(*db.conn(), id, {1}, 1).ok());
    }
    const char* tables[] = {"asset_pose", "asset_gaze", "asset_foreground_mask",
                            "asset_foreground_sharpness", "asset_scene_ranking"};
    const std::vector<Uuid> first_two{ids[0], ids[1]};
    StatementLog log(*db.conn());
    ASSERT_TRUE(inference_cache::delete_for_assets(*db.conn(), first_two).ok());
    // One DELETE per table covers both photos; deleting photo by photo would take ten.
    EXPECT_EQ(log.starting_with("DELETE").size(), 5u);
    EXPECT_EQ(log.starting_with("BEGIN IMMEDIATE").size(), 1u);
    for (const char* table : tables) {
        // The remaining row belongs to the third photo, which was not in the list. A count of 0
        // would mean the delete reached past the ids it was given.
        EXPECT_EQ(db.integer(std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
    }
}

}  // namespace
}  // namespace tavo::query::scan_status
