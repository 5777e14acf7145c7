/*
 * Runs prepare_project_for_scan on a test database and checks which statuses and cached analysis
 * rows a scan reason resets. The fixture seeds rows by SQL, calls the preparation through a
 * context built on the pool and reads the outcome back with small queries. Seeding and checks use
 * the database's own connection while the preparation takes the pool's other one, so a test can
 * trace that one or withhold it. Batching, failures midway and an exhausted pool have tests of
 * their own.
 */
#include "engine/scan/prepare.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/asset.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "query/asset_outputs.hpp"

namespace tavo::engine::scan::prepare_test {
namespace {

using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;
using namespace testing;

// Photo ids of project 1 that never collide with uid(n).
base::Uuid aid(int n) {
    base::Uuid::Bytes b{};
    b[0] = 0xbb;
    // Stores the low 16 bits of n, high byte first, so ids differ for n from 0 to 65535. The 450
    // photos need both bytes: n = 300 gives 0x01, 0x2c.
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

db::DbPoolOptions quick_pool() {
    auto options = TestDb::small_pool();
    options.pool.connection_timeout = std::chrono::milliseconds(200);
    return options;
}

class PrepareTest : public ::testing::Test {
  protected:
    // `context` is built from the pool of `db`, so `db` must stay declared before it. Project 2 is
    // there to show that other projects keep their status.
    PrepareTest() : db(quick_pool()), context(make_context(db.pool())) {
        db.project(1);
        db.project(2);
    }
    void seed(int count, std::int64_t status) {
        // Without an explicit transaction SQLite would commit after each insert, which is slow for
        // hundreds of rows.
        db.exec("BEGIN");
        for (int n = 0; n < count; ++n)
            db.exec(fmt::format(
                "INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', {}, {}, '/p/{}')",
                aid(n).to_simple(), lit(1), status, n));
        db.exec("COMMIT");
    }
    // Gives photo n a row in each of five tables. `cached` counts the first three and `masked` the
    // last two, because a forced rescan drops the one group and keeps the other.
    void cache_outputs(int n) {
        ASSERT_TRUE(query::asset_outputs::replace_asset_pose(*db.conn(), aid(n), {1}, 1).ok());
        ASSERT_TRUE(query::asset_outputs::replace_asset_gaze(*db.conn(), aid(n), {1}, 1).ok());
        ASSERT_TRUE(
            query::asset_outputs::replace_asset_scene_ranking(*db.conn(), aid(n), {1}, 1).ok());
        ASSERT_TRUE(
            query::asset_outputs::replace_asset_foreground_mask(*db.conn(), aid(n), 1, 1, {0}, 2)
                .ok());
        ASSERT_TRUE(
            query::asset_outputs::replace_asset_foreground_sharpness(*db.conn(), aid(n), 1, 1)
                .ok());
    }
    std::int64_t cached(int n) {
        return db.integer(
            fmt::format("SELECT (SELECT COUNT(*) FROM asset_pose WHERE asset_id = x'{0}') + "
                        "(SELECT COUNT(*) FROM asset_gaze WHERE asset_id = x'{0}') + "
                        "(SELECT COUNT(*) FROM asset_scene_ranking WHERE asset_id = x'{0}')",
                        aid(n).to_simple()));
    }
    // The photo's foreground mask with its sharpness: 2 when both are kept.
    std::int64_t masked(int n) {
        return db.integer(fmt::format(
            "SELECT (SELECT COUNT(*) FROM asset_foreground_mask WHERE asset_id = x'{0}') + "
            "(SELECT COUNT(*) FROM asset_foreground_sharpness WHERE asset_id = x'{0}')",
            aid(n).to_simple()));
    }
    void set_project(int n, std::int64_t status) {
        db.exec(fmt::format("UPDATE projects SET status = {} WHERE id = {}", status, lit(n)));
    }
    std::int64_t project(int n) {
        return db.integer(fmt::format("SELECT status FROM projects WHERE id = {}", lit(n)));
    }
    std::int64_t asset(int n) {
        return db.integer(
            fmt::format("SELECT status FROM assets WHERE id = x'{}'", aid(n).to_simple()));
    }
    // Calls the preparation directly. The empty third field is where a queued request carries its
    // completion sender; here the outcome is the return value.
    base::Result<void> prepare(ScanReason reason, int project_n = 1) {
        return prepare_project_for_scan(*context,
                                        ProjectScanRequest{uid(project_n), nullptr, {}, reason});
    }

    TestDb db;
    std::shared_ptr<ScanContext> context;
};

TEST_F(PrepareTest, EachReasonClearsItsOwnBits) {
    const std::int64_t with_error = ::tavo::data::AssetStatus::COMPLETED_WITH_ERROR.to_i32();
    struct Case {
        ScanReason reason;
        std::int64_t project_before;
        std::int64_t project_after;
        std::int64_t asset0_after;  // photo 0 starts COMPLETED_WITH_ERROR, photo 1 at 7
        std::int64_t asset1_after;
        bool cache0_kept;
        bool cache1_kept;
        // A forced rescan keeps the masks: they depend on the photo's pixels alone.
        bool mask0_kept;
        bool mask1_kept;
    };
    // The project results match keeping low bits. 367 is 101101111 in binary: its low three bits
    // give 7 (rederive), the low two 3 (asset_ml), the lowest 1 (ingest). The second ingest row
    // starts from 366, whose lowest bit is 0, and ends at 0, so ingest keeps that bit and does not
    // set it. asset_ml names photo 1, so photo 0 stays as it was.
    const Case cases[] = {
        {ScanReason::update(), 367, 0, with_error, 7, true, true, true, true},
        {ScanReason::resume(), 367, 367, with_error, 7, true, true, true, true},
        {ScanReason::force(), 367, 0, 0, 0, false, false, true, true},
        {ScanReason::rederive(), 367, 7, 7, 7, true, true, true, true},
        {ScanReason::asset_ml(aid(1)), 367, 3, with_error, 1, true, false, true, false},
        {ScanReason::ingest(), 367, 1, with_error, 7, true, true, true, true},
        {ScanReason::ingest(), 366, 0, with_error, 7, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} from {}", c.reason, c.project_before));
        db.exec("DELETE FROM assets");
        db.exec(fmt::format(
            "INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', {}, {}, '/p/0'), "
            "(x'{}', {}, 7, '/p/1')",
            aid(0).to_simple(), lit(1), with_error, aid(1).to_simple(), lit(1)));
        cache_outputs(0);
        cache_outputs(1);
        set_project(1, c.project_before);
        set_project(2, 367);

        auto prepared = prepare(c.reason);
        ASSERT_TRUE(prepared.ok()) << prepared.error().chain();
        EXPECT_EQ(project(1), c.project_after);
        EXPECT_EQ(asset(0), c.asset0_after);
        EXPECT_EQ(asset(1), c.asset1_after);
        EXPECT_EQ(cached(0), c.cache0_kept ? 3 : 0);
        EXPECT_EQ(cached(1), c.cache1_kept ? 3 : 0);
        EXPECT_EQ(masked(0), c.mask0_kept ? 2 : 0);
        EXPECT_EQ(masked(1), c.mask1_kept ? 2 : 0);
        EXPECT_EQ(project(2), 367);  // another project is never touched
    }
}

TEST_F(PrepareTest, ForceOn450AssetsWritesThreeStatementsInOneTransaction) {
    seed(450, 7);
    set_project(1, 367);
    HandleTrace* trace = nullptr;
    // Declared outside the block because the trace must still be attached when the preparation
    // runs, whereas the connection must be back in the pool by then, or the preparation would time
    // out.
    std::optional<HandleTrace> holder;
    {
        // The one free connection of the pool is the one the preparation gets.
        auto conn = db.pool().get();
        ASSERT_TRUE(conn.ok());
        holder.emplace(conn->handle());
        trace = &*holder;
    }
    ASSERT_TRUE(prepare(ScanReason::force()).ok());
    const auto updates = trace->starting_with("UPDATE `assets`");
    // Photos are updated 200 at a time, 450 = 200 + 200 + 50, and each statement binds one
    // parameter besides its ids: 201, 201 and 51.
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(query::testing::parameter_count(updates[0]), 201u);
    EXPECT_EQ(query::testing::parameter_count(updates[1]), 201u);
    EXPECT_EQ(query::testing::parameter_count(updates[2]), 51u);
    // One transaction for the statuses, one for the three caches a new analysis makes again.
    EXPECT_EQ(trace->starting_with("BEGIN IMMEDIATE").size(), 2u);
    // Three batches for each of the three cache tables.
    EXPECT_EQ(trace->starting_with("DELETE").size(), 9u);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets WHERE status = 0"), 450);
    EXPECT_EQ(project(1), 0);
}

TEST_F(PrepareTest, AFailingStepNamesItselfAndLeavesTheEarlierStepsDone) {
    seed(3, 7);
    set_project(1, 367);
    // Makes SQLite refuse a photo's status update while updates of `projects` still work. The
    // trigger stays for the rest of the test.
    db.exec(
        "CREATE TRIGGER refuse BEFORE UPDATE OF status ON assets "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto forced = prepare(ScanReason::force());
    ASSERT_FALSE(forced.ok());
    EXPECT_EQ(forced.error().message(), "Failed to reset asset status");
    EXPECT_THAT(forced.error().chain(), HasSubstr("refused"));
    EXPECT_EQ(project(1), 0);  // the project reset stays
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets WHERE status = 7"), 3);

    struct Case {
        ScanReason reason;
        int project;
        const char* message;
    };
    // A reset that matches no row is a failure. Project 9 does not exist, so asset_ml stops before
    // it reaches the photo; with project 1 that step passes and photo 77, which was not seeded,
    // fails the next. The trigger plays no part there, as it fires only for rows an update
    // matches.
    const Case missing[] = {
        {ScanReason::ingest(), 9, "Failed to reset project status for ingest scan"},
        {ScanReason::asset_ml(aid(1)), 9, "Failed to reset project status"},
        {ScanReason::asset_ml(aid(77)), 1, "Failed to reset asset status"},
    };
    for (const auto& c : missing) {
        auto r = prepare(c.reason, c.project);
        ASSERT_FALSE(r.ok()) << c.reason.name();
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST_F(PrepareTest, AnExhaustedPoolFailsEveryReasonButResume) {
    set_project(1, 367);
    auto taken = db.pool().get();  // with the fixture's own, both connections are taken
    ASSERT_TRUE(taken.ok());
    EXPECT_TRUE(prepare(ScanReason::resume()).ok());
    auto updated = prepare(ScanReason::update());
    ASSERT_FALSE(updated.ok());
    EXPECT_THAT(updated.error().chain(), HasSubstr("timed out waiting for connection"));
    // Read through the fixture's own connection, so it works with the pool exhausted.
    EXPECT_EQ(project(1), 367);
}

}  // namespace
}  // namespace tavo::engine::scan::prepare_test
