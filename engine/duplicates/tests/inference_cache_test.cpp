// The inference cache over a migrated database: versions, hits and misses, damaged rows,
// writes for photos deleted meanwhile, and what a failing read or write leaves behind.

#include "engine/duplicates/inference_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/duplicates/tests/cascade_fixtures.hpp"
#include "query/asset_outputs.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::duplicates::inference_cache {
namespace {

using base::log::Level;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;
using testing::face;
using ::testing::HasSubstr;
namespace outputs = query::asset_outputs;

// Each test runs against its own TestDb holding one project and photos 10 to 13, and drives the
// cache through its free functions. The tests write through the cache or, to plant rows it would
// not produce itself, through the asset_outputs functions, then check both what a read returns and
// what the tables and the log hold. GoogleTest builds the fixture anew for each test, so a test
// may rename tables without putting them back.
class InferenceCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1);
        for (int n = 10; n < 14; ++n) db.asset(n, 1);
    }
    db::Connection& conn() { return *db.conn(); }
    // The table name is pasted into the statement, so pass only literal names.
    std::int64_t count(const std::string& table) {
        return db.integer("SELECT COUNT(*) FROM " + table);
    }
    // One face with a gaze and one without, so a round trip covers both states of the optional.
    // Both angles are exact in single precision, which lets the tests compare them with ==.
    static std::vector<DuplicateFace> gazing_faces() {
        auto a = face(1);
        a.gaze = GazeAngles{10.0F, -20.0F};
        return {a, face(2)};
    }
    // Neither 0.1 nor 1234.5678 is exact in single precision, so a read shows whether the
    // sharpness was narrowed on its way through the database.
    static ForegroundEntry entry() {
        return ForegroundEntry{ForegroundMask{5, 1, {1, 1, 0, 0, 1}}, 0.1, 1234.5678};
    }
    TestDb db;
};

TEST_F(InferenceCacheTest, GazeAndPoseRowsComeBackForTheirVersionOnly) {
    write_gaze(conn(), uid(10), gazing_faces());
    PoseAngles angles;
    // The unmeasured marker has to come back unchanged, or a later reader would take it for a real
    // angle.
    angles.angles.fill(PoseAngles::kUnmeasured);
    auto posed = face(3);
    posed.pose_angles = angles;
    write_pose(conn(), uid(11), std::vector<DuplicateFace>{posed});
    EXPECT_EQ(db.integer("SELECT model_version FROM asset_gaze"), 2);
    EXPECT_EQ(db.integer("SELECT model_version FROM asset_pose"), 2);

    // Photo 10 has only a gaze row, photo 11 only a pose row and photo 12 neither, so each read
    // must return exactly one entry. A miss is an absent key, not a key with an empty list.
    const AssetIdSet ids{uid(10), uid(11), uid(12)};
    auto gaze = read_gaze(conn(), ids);
    ASSERT_TRUE(gaze.ok()) << gaze.error().chain();
    ASSERT_EQ(gaze->size(), 1u);
    // The face without a gaze is kept as nullopt in its place. That separates a face examined
    // without a result from a photo that was not examined at all.
    EXPECT_EQ(gaze->at(uid(10)),
              (std::vector<CachedFaceGaze>{{face(1).face_id, GazeAngles{10.0F, -20.0F}},
                                           {face(2).face_id, std::nullopt}}));
    auto pose = read_pose(conn(), ids);
    ASSERT_TRUE(pose.ok()) << pose.error().chain();
    ASSERT_EQ(pose->size(), 1u);
    EXPECT_EQ(pose->at(uid(11)), (std::vector<CachedFacePose>{{face(3).face_id, angles}}));

    // A row of another version is a miss, and the next write replaces it.
    ASSERT_TRUE(outputs::replace_asset_gaze(conn(), uid(12), {0}, 1).ok());
    // The planted row carries version 1 while the cache writes version 2, as checked above.
    EXPECT_FALSE(read_gaze(conn(), {uid(12)})->contains(uid(12)));
    write_gaze(conn(), uid(12), gazing_faces());
    EXPECT_TRUE(read_gaze(conn(), {uid(12)})->contains(uid(12)));
    // Photos 10 and 12 have one row each: the rewrite took the place of the version 1 row and did
    // not add a third.
    EXPECT_EQ(count("asset_gaze"), 2);
}

TEST_F(InferenceCacheTest, AnUndecodableRowIsAMissWithAWarning) {
    // Face 1 with the option byte 2.
    std::vector<std::uint8_t> blob{1, 16};
    const auto id = face(1).face_id.bytes();
    // The blob is well formed up to its last byte, so the decoder gets as far as the option byte
    // and its message can name it.
    blob.insert(blob.end(), id.begin(), id.end());
    blob.push_back(2);
    // Stored under the current version, because a row of another version would be a miss before
    // its content mattered.
    ASSERT_TRUE(outputs::replace_asset_gaze(conn(), uid(10), blob, kGazeModelVersion).ok());
    // An intact row in the same read shows that a damaged row costs only its own photo, not the
    // batch.
    write_gaze(conn(), uid(11), gazing_faces());

    base::log::ScopedCapture capture;
    auto gaze = read_gaze(conn(), {uid(10), uid(11)});
    ASSERT_TRUE(gaze.ok()) << gaze.error().chain();
    EXPECT_FALSE(gaze->contains(uid(10)));
    EXPECT_TRUE(gaze->contains(uid(11)));
    EXPECT_TRUE(capture->contains(
        Level::Warn, "asset_gaze decode failed for asset " + uid(10).to_simple() +
                         " (model_version=2): gaze blob decode: invalid option byte 2. Treating "
                         "as cache miss; row will be overwritten on next inference."));

    // The expected text for this one-byte blob stops after the decoder's prefix, so the exact
    // reason is left open.
    ASSERT_TRUE(outputs::replace_asset_pose(conn(), uid(12), {5}, kPoseModelVersion).ok());
    EXPECT_TRUE(read_pose(conn(), {uid(12)})->empty());
    EXPECT_TRUE(capture->contains(Level::Warn, "asset_pose decode failed for asset " +
                                                   uid(12).to_simple() +
                                                   " (model_version=2): pose blob decode: "));
}

TEST_F(InferenceCacheTest, ForegroundHitsNeedTheirVersionAndTheirSharpness) {
    write_foreground(conn(), uid(10), entry(), kPlatformMaskVersion);
    // One string holds the mask bytes, the size and the version, so a change to any stored column
    // shows up in a single comparison.
    EXPECT_EQ(db.text("SELECT hex(mask_rle) || ' ' || width || 'x' || height || ' ' || "
                      "model_version FROM asset_foreground_mask"),
              "0200020401 5x1 1002");

    // The BiRefNet version does not read the platform's mask.
    EXPECT_TRUE(read_foreground(conn(), {uid(10)}, kBirefnetMaskVersion)->empty());
    // Photo 11 has no rows here, so the read must leave it out and return one hit.
    auto hits = read_foreground(conn(), {uid(10), uid(11)}, kPlatformMaskVersion);
    ASSERT_TRUE(hits.ok()) << hits.error().chain();
    ASSERT_EQ(hits->size(), 1u);
    const ForegroundEntry& hit = hits->at(uid(10));
    EXPECT_EQ(hit.mask, entry().mask);
    // Sharpness is kept in single precision.
    EXPECT_EQ(hit.lapm_masked, static_cast<double>(0.1F));
    EXPECT_EQ(hit.teng_masked, static_cast<double>(1234.5678F));

    // Written again under the other version, the row is replaced.
    write_foreground(conn(), uid(10), entry(), kBirefnetMaskVersion);
    // The table keeps one row per photo, not one per photo and version, so switching the
    // segmentation model gives up the other model's mask.
    EXPECT_EQ(count("asset_foreground_mask"), 1);
    EXPECT_EQ(read_foreground(conn(), {uid(10)}, kBirefnetMaskVersion)->size(), 1u);
    // These numbers are stored with the rows. Changing one turns the masks already saved under it
    // into misses.
    EXPECT_EQ(mask_version(true), 2);
    EXPECT_EQ(mask_version(false), 1002);

    // A mask row without its sharpness row is a miss, without a word.
    ASSERT_TRUE(outputs::replace_asset_foreground_mask(conn(), uid(11), 5, 1, {0}, 2).ok());
    // Started after the mask row is planted and kept to the end of the test, so the empty record
    // list speaks for the read alone.
    base::log::ScopedCapture capture;
    EXPECT_FALSE(read_foreground(conn(), {uid(11)}, 2)->contains(uid(11)));
    // A missing sharpness row is an ordinary miss, unlike an undecodable row, which is logged as a
    // warning.
    EXPECT_TRUE(capture->records().empty());
    // Both rows are written again together.
    write_foreground(conn(), uid(11), entry(), 2);
    EXPECT_TRUE(read_foreground(conn(), {uid(11)}, 2)->contains(uid(11)));
}

TEST_F(InferenceCacheTest, AMaskRowWithImpossibleSizesIsAMiss) {
    ASSERT_TRUE(
        outputs::replace_asset_foreground_mask(conn(), uid(10), 100000, 100000, {0}, 2).ok());
    // Both photos get a sharpness row, since without one they would be silent misses and the size
    // check would go untested.
    ASSERT_TRUE(outputs::replace_asset_foreground_sharpness(conn(), uid(10), 1, 1).ok());
    // The stored -1 is taken as an unsigned 32-bit width, 2^32 - 1 = 4294967295, which is the
    // number the warning below shows.
    ASSERT_TRUE(outputs::replace_asset_foreground_mask(conn(), uid(11), -1, 1, {0}, 2).ok());
    ASSERT_TRUE(outputs::replace_asset_foreground_sharpness(conn(), uid(11), 1, 1).ok());
    base::log::ScopedCapture capture;
    auto hits = read_foreground(conn(), {uid(10), uid(11)}, 2);
    // Impossible sizes are a matter for their own rows: the read as a whole still succeeds.
    ASSERT_TRUE(hits.ok()) << hits.error().chain();
    EXPECT_TRUE(hits->empty());
    EXPECT_TRUE(capture->contains(Level::Warn, "asset_foreground_mask decode failed for asset " +
                                                   uid(10).to_simple() +
                                                   " (model_version=2): mask rle decode: a "
                                                   "100000x100000 mask is larger than"));
    EXPECT_TRUE(capture->contains(Level::Warn, "mask rle decode: a 4294967295x1 mask"));
}

TEST_F(InferenceCacheTest, ReadsGoTwoHundredIdsAStatement) {
    AssetIdSet ids;
    // None of these ids has a row. Only the shape of the statements matters: 450 ids split into
    // 200, 200 and 50.
    for (int n = 0; n < 450; ++n) ids.insert(base::Uuid::new_v4());
    StatementLog log(conn());
    ASSERT_TRUE(read_gaze(conn(), ids).ok());
    ASSERT_TRUE(read_foreground(conn(), ids, 2).ok());
    std::vector<std::size_t> gaze_reads;
    std::vector<std::size_t> foreground_reads;
    for (const auto& s : log.starting_with("SELECT")) {
        const std::size_t params = query::testing::parameter_count(s);
        if (s.find("FROM `asset_gaze`") != std::string::npos) gaze_reads.push_back(params);
        // The shortened table name matches both the mask and the sharpness table, so the list also
        // records the order of their statements.
        if (s.find("FROM `asset_foreground") != std::string::npos)
            foreground_reads.push_back(params);
    }
    // The version is bound beside the ids of the mask and gaze reads.
    EXPECT_EQ(gaze_reads, (std::vector<std::size_t>{201, 201, 51}));
    // The three mask reads come first with the version added (200 + 1, 200 + 1, 50 + 1), then the
    // three sharpness reads with ids alone. The sharpness is asked for all 450 ids, although no
    // mask was found.
    EXPECT_EQ(foreground_reads, (std::vector<std::size_t>{201, 201, 51, 200, 200, 50}));
}

TEST_F(InferenceCacheTest, AFailingReadIsLoggedAndGivesNoHits) {
    write_gaze(conn(), uid(10), gazing_faces());
    write_foreground(conn(), uid(10), entry(), 2);
    // Renaming a table makes statements on it fail while the connection itself keeps working.
    db.exec("ALTER TABLE asset_gaze RENAME TO asset_gaze_gone");
    db.exec("ALTER TABLE asset_pose RENAME TO asset_pose_gone");
    db.exec("ALTER TABLE asset_foreground_sharpness RENAME TO asset_foreground_sharpness_gone");

    EXPECT_FALSE(read_gaze(conn(), {uid(10)}).ok());
    // The sharpness rows are read after the masks: their failure fails the whole read.
    EXPECT_FALSE(read_foreground(conn(), {uid(10)}, 2).ok());

    // Started after the plain reads, so the warnings counted below come from the _or_none
    // variants, which turn an error into an empty result.
    base::log::ScopedCapture capture;
    EXPECT_TRUE(read_gaze_or_none(conn(), {uid(10)}).empty());
    EXPECT_TRUE(read_pose_or_none(conn(), {uid(10)}).empty());
    EXPECT_TRUE(read_foreground_or_none(conn(), {uid(10)}, 2).empty());
    // Checks the two ends of the message and its log target. The database's own error text in the
    // middle is left open.
    const auto warns = [&](const std::string& start) {
        for (const auto& r : capture->records()) {
            if (r.level == Level::Warn && r.target == kCascadeTarget &&
                r.message.starts_with(start) &&
                r.message.ends_with("; running inference for all assets"))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(warns("gaze cache read failed: "));
    EXPECT_TRUE(warns("pose cache read failed: "));
    EXPECT_TRUE(warns("foreground-mask cache read failed: "));
}

TEST_F(InferenceCacheTest, AWriteForADeletedPhotoIsSkippedQuietly) {
    base::log::ScopedCapture capture;
    // Photo 99 is not among those SetUp inserts, so it stands for one deleted while its inference
    // ran.
    write_gaze(conn(), uid(99), gazing_faces());
    write_pose(conn(), uid(99), gazing_faces());
    write_foreground(conn(), uid(99), entry(), 2);
    const std::string hex = uid(99).to_simple();
    EXPECT_TRUE(capture->contains(Level::Debug,
                                  "asset_gaze write skipped: asset " + hex + " no longer exists"));
    EXPECT_TRUE(capture->contains(Level::Debug,
                                  "asset_pose write skipped: asset " + hex + " no longer exists"));
    EXPECT_TRUE(capture->contains(Level::Debug,
                                  "asset_foreground_mask+sharpness write skipped: "
                                  "asset " +
                                      hex + " no longer exists"));
    // A photo deleted meanwhile is expected, so it is logged at debug level and must not appear as
    // a warning.
    EXPECT_EQ(capture->count(Level::Warn), 0u);
    // Counts cannot be negative, so a sum of 0 means that each of the four tables is empty.
    EXPECT_EQ(count("asset_gaze") + count("asset_pose") + count("asset_foreground_mask") +
                  count("asset_foreground_sharpness"),
              0);
}

TEST_F(InferenceCacheTest, AFailedWriteIsAWarningAndStoresNothingHalfWay) {
    // Only the sharpness table is taken away: the mask table still accepts its row, so the write
    // fails half way.
    db.exec("ALTER TABLE asset_foreground_sharpness RENAME TO asset_foreground_sharpness_gone");
    base::log::ScopedCapture capture;
    write_foreground(conn(), uid(10), entry(), 2);
    const auto& records = capture->records();
    // An ASSERT, because back() on an empty record list would be undefined.
    ASSERT_EQ(capture->count(Level::Warn), 1u);
    EXPECT_THAT(records.back().message,
                ::testing::AllOf(
                    ::testing::StartsWith("Failed to persist asset_foreground_mask+sharpness for " +
                                          uid(10).to_simple() + ": "),
                    HasSubstr("asset_foreground_sharpness"),
                    ::testing::EndsWith(". Result still used for this scene; will "
                                        "re-infer on next visit.")));
    // The mask row went with the failed sharpness row.
    EXPECT_EQ(count("asset_foreground_mask"), 0);

    // Inside an open transaction the write is a savepoint: the caller's work stays.
    db.exec("BEGIN");
    write_gaze(conn(), uid(10), gazing_faces());
    // This write fails and is undone only back to its own savepoint. Rolling back the whole
    // transaction would also lose the gaze row written just before, and the COMMIT would have
    // nothing left to store.
    write_foreground(conn(), uid(11), entry(), 2);
    db.exec("COMMIT");
    EXPECT_EQ(count("asset_gaze"), 1);
    EXPECT_EQ(count("asset_foreground_mask"), 0);
}

}  // namespace
}  // namespace tavo::engine::duplicates::inference_cache
