/*
 * Checks how a failed scan is judged to be the fault of an asset deleted meanwhile. The helpers
 * provoke real SQLite constraint errors, which the tests wrap in contexts and pass to the
 * classifier and to asset_was_deleted. The first decides from the error chain alone; the second
 * also looks the row up when the chain shows a foreign-key violation. The last test empties the
 * connection pool to show which answers need that lookup.
 */
#include "engine/scan/asset_deletion.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/error_kind.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"

namespace tavo::engine::scan {
namespace {

using base::log::Level;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;

// The error SQLite gives for a row whose parent is missing: an asset of project 9, which
// does not exist, through both ways a statement can run.
std::vector<base::Error> foreign_key_errors(TestDb& db) {
    // Holds two errors when both inserts fail as intended. An insert that succeeds, or a statement
    // that does not prepare, leaves it shorter, which the size check in the first test catches.
    std::vector<base::Error> out;
    auto batch = db.conn()->exec(fmt::format(
        "INSERT INTO assets (id, project_id, status, path) VALUES ({}, {}, 0, '/a.CR3')", lit(50),
        lit(9)));
    if (!batch.ok()) out.push_back(batch.error());
    auto stmt = db.conn()->prepare(
        "INSERT INTO assets (id, project_id, status, path) VALUES (?, ?, 0, '/b.CR3')");
    if (stmt.ok()) {
        (void)stmt->bind_blob(1, uid(51).bytes());
        (void)stmt->bind_blob(2, uid(9).bytes());
        auto step = stmt->step();
        if (!step.ok()) out.push_back(step.error());
    }
    return out;
}

// Depends on asset 2 being in the table: its id then collides, while project 1 exists, so
// uniqueness is the only rule broken. An insert that goes through yields a plain error instead.
base::Error unique_error(TestDb& db) {
    auto again = db.conn()->exec(fmt::format(
        "INSERT INTO assets (id, project_id, status, path) VALUES ({}, {}, 0, '/c.CR3')", lit(2),
        lit(1)));
    return again.ok() ? base::Error("no error") : again.error();
}

class AssetDeletionTest : public ::testing::Test {
  protected:
    AssetDeletionTest() {
        db.project(1);
        db.asset(2, 1);
    }
    TestDb db;
    // Declared after db because its initializer uses the pool; members are built in declaration
    // order.
    std::shared_ptr<ScanContext> context = testing::make_context(db.pool());
};

TEST_F(AssetDeletionTest, SqliteForeignKeyFailuresAreRecognisedAndOtherConstraintsAreNot) {
    const auto errors = foreign_key_errors(db);
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& e : errors) EXPECT_TRUE(db::is_foreign_key_violation(e)) << e.chain();
    EXPECT_FALSE(db::is_foreign_key_violation(unique_error(db))) << unique_error(db).chain();
}

TEST_F(AssetDeletionTest, TheCauseChainDecides) {
    const base::Error fk = foreign_key_errors(db).at(0);
    const base::Error gone = asset_gone_error();
    struct Case {
        const char* name;
        base::Error error;
        ScanErrorClass expected;
    };
    // Each context() call wraps the error from outside, so the last one is outermost. In the
    // fourth case the foreign-key text therefore lies above the asset-gone error, and the latter
    // still decides. The cases with only matching text show that a message without its kind or
    // SQLite code is not enough.
    const Case cases[] = {
        {"asset gone alone", gone, ScanErrorClass::AssetGone},
        {"asset gone under contexts", gone.context("Failed to store faces").context("stage 3"),
         ScanErrorClass::AssetGone},
        {"foreign key under contexts", fk.context("Failed to insert faces").context("stage 3"),
         ScanErrorClass::ForeignKeyViolation},
        {"asset gone beneath a foreign key",
         gone.context(std::string(db::kForeignKeyViolation)).context("stage 3"),
         ScanErrorClass::AssetGone},
        {"unique violation", unique_error(db).context("Failed to insert"), ScanErrorClass::Other},
        {"gone text only as part of a message",
         base::Error(fmt::format("stage: {}", kAssetGoneMessage)), ScanErrorClass::Other},
        {"the gone text without its kind", base::Error(std::string(kAssetGoneMessage)),
         ScanErrorClass::Other},
        {"the foreign-key text without SQLite's code",
         base::Error(std::string(db::kForeignKeyViolation)).context("stage 3"),
         ScanErrorClass::Other},
        {"plain error", base::Error("disk full"), ScanErrorClass::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_scan_error(c.error), c.expected) << c.name;
    }
}

TEST_F(AssetDeletionTest, AForeignKeyViolationLooksTheAssetUp) {
    const base::Error fk = foreign_key_errors(db).at(0).context("Failed to insert faces");
    // The same error gives both answers in this test; only the row's presence changes between the
    // two calls.
    EXPECT_FALSE(asset_was_deleted(*context, uid(2), fk));  // its row is still there
    db.exec(fmt::format("DELETE FROM assets WHERE id = {}", lit(2)));
    EXPECT_TRUE(asset_was_deleted(*context, uid(2), fk));
}

TEST(AssetDeletionPoolTest, WithNoConnectionOnlyTheForeignKeyCaseTouchesThePoolAndLogs) {
    auto options = TestDb::small_pool();
    // Short, since the foreign-key case waits for it once; long enough that building the
    // pool on a loaded machine does not run out of it.
    options.pool.connection_timeout = std::chrono::milliseconds(1000);
    TestDb db(options);
    db.project(1);
    db.asset(2, 1);
    auto context = testing::make_context(db.pool());
    // Held to the end of the test, since letting it go would return a connection to the pool.
    auto last = db.pool().get();  // the pool's other connection: none is left
    ASSERT_TRUE(last.ok());
    // Made on the connection that TestDb itself holds, so the drained pool does not matter here.
    const base::Error fk = foreign_key_errors(db).at(0);
    db.exec(fmt::format("DELETE FROM assets WHERE id = {}", lit(2)));

    // Starts after the setup, so that the counts below cover the asset_was_deleted calls and not
    // the preparation.
    base::log::ScopedCapture capture(Level::Warn);
    // Answered from the chain alone: no wait for a connection, nothing logged.
    EXPECT_TRUE(asset_was_deleted(*context, uid(2), asset_gone_error().context("x")));
    EXPECT_TRUE(asset_was_deleted(
        *context, uid(2), asset_gone_error().context(std::string(db::kForeignKeyViolation))));
    EXPECT_FALSE(asset_was_deleted(*context, uid(2), unique_error(db)));
    EXPECT_EQ(capture->count(Level::Warn), 0u);

    // The lookup cannot get a connection, so the deletion stays unconfirmed: the answer is false,
    // and a single warning names the asset.
    EXPECT_FALSE(asset_was_deleted(*context, uid(2), fk));
    const auto records = capture->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "tavo_revera_engin::scan");
    EXPECT_TRUE(records[0].message.starts_with(
        fmt::format("Could not confirm whether asset {} still exists: ", uid(2).to_simple())))
        << records[0].message;
}

}  // namespace
}  // namespace tavo::engine::scan
