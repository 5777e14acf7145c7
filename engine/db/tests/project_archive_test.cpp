#include "engine/db/project_archive.hpp"

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "query/assets.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::db {
namespace {

using query::testing::lit;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;

// Projects 1 and 2, each with photos in a duplicate group, and a face on one photo of 1.
class ArchiveRowsTest : public ::testing::Test {
  protected:
    ArchiveRowsTest() {
        db.project(1);
        db.project(2);
        // Project 1 is complete, with one failed stage.
        db.exec(fmt::format("UPDATE projects SET status = {} WHERE id = {}", 0x16f | 0x80, lit(1)));
        db.exec(fmt::format("UPDATE projects SET status = 3 WHERE id = {}", lit(2)));
        for (int n : {10, 11, 12}) db.asset(n, 1);
        for (int n : {20, 21}) db.asset(n, 2);
        member(70, 1, 10, true);
        member(70, 1, 11, false);
        member(71, 2, 20, true);
        member(71, 2, 21, false);
        db.exec(fmt::format(
            "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class) VALUES "
            "({}, {}, 0, 1, 0, 1, 1, 1)",
            lit(90), lit(10)));
    }
    void member(int group, int project, int asset, bool primary) {
        db.exec(fmt::format(
            "INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, asset_id, "
            "is_primary) VALUES ({}, {}, {}, {})",
            lit(group), lit(project), lit(asset), primary ? 1 : 0));
    }
    std::int64_t count(const std::string& table, int project) {
        return db.integer(
            fmt::format("SELECT COUNT(*) FROM {} WHERE project_id = {}", table, lit(project)));
    }
    std::int64_t status(int project) {
        return db.integer(fmt::format("SELECT status FROM projects WHERE id = {}", lit(project)));
    }

    TestDb db;
};

TEST_F(ArchiveRowsTest, EmptiesTheProjectKeepsItsRowAndSetsOnlyTheArchivedBit) {
    StatementLog log(*db.conn());
    ASSERT_TRUE(archive_project_rows(*db.conn(), uid(1)).ok());
    EXPECT_EQ(count("assets", 1), 0);
    EXPECT_EQ(count("duplicate_group_assets", 1), 0);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM faces"), 0);  // went with its photo
    EXPECT_EQ(status(1), 0x16f | 0x80 | 0x10);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM projects"), 2);
    // The other project is untouched.
    EXPECT_EQ(count("assets", 2), 2);
    EXPECT_EQ(count("duplicate_group_assets", 2), 2);
    EXPECT_EQ(status(2), 3);
    // One write transaction, taken at its start; ids bound, never spliced.
    EXPECT_EQ(log.starting_with("BEGIN IMMEDIATE").size(), 1u);
    for (const auto& sql : log.starting_with("DELETE"))
        EXPECT_THAT(sql, ::testing::Not(::testing::HasSubstr("x'")));

    // Twice: the same steps again, the bit stays set.
    ASSERT_TRUE(archive_project_rows(*db.conn(), uid(1)).ok());
    EXPECT_EQ(status(1), 0x16f | 0x80 | 0x10);

    // A project without photos archives as well.
    db.project(3);
    ASSERT_TRUE(archive_project_rows(*db.conn(), uid(3)).ok());
    EXPECT_EQ(status(3), 0x10);
}

TEST_F(ArchiveRowsTest, AMissingProjectRowRollsTheDeletionsBack) {
    // Photos whose project row is gone (foreign keys off for the seeding only).
    db.exec("PRAGMA foreign_keys = OFF");
    db.exec(fmt::format("DELETE FROM projects WHERE id = {}", lit(2)));
    db.exec("PRAGMA foreign_keys = ON");
    auto archived = archive_project_rows(*db.conn(), uid(2));
    ASSERT_FALSE(archived.ok());
    EXPECT_TRUE(query::assets::is_not_found(archived.error())) << archived.error().chain();
    EXPECT_EQ(count("assets", 2), 2);
    EXPECT_EQ(count("duplicate_group_assets", 2), 2);

    // Inside a caller's transaction it is a savepoint, and the caller's work survives.
    db.exec("BEGIN");
    db.exec(fmt::format("UPDATE projects SET name = 'kept' WHERE id = {}", lit(1)));
    EXPECT_FALSE(archive_project_rows(*db.conn(), uid(9)).ok());
    db.exec("COMMIT");
    EXPECT_EQ(db.text(fmt::format("SELECT name FROM projects WHERE id = {}", lit(1))), "kept");
    EXPECT_EQ(count("assets", 1), 3);
}

TEST_F(ArchiveRowsTest, AFailingStatementLeavesEverythingAsItWas) {
    db.exec(
        "CREATE TRIGGER refuse BEFORE UPDATE OF status ON projects BEGIN SELECT RAISE(ABORT, "
        "'status is frozen'); END");
    auto archived = archive_project_rows(*db.conn(), uid(1));
    ASSERT_FALSE(archived.ok());
    EXPECT_FALSE(query::assets::is_not_found(archived.error()));
    EXPECT_THAT(archived.error().chain(), ::testing::HasSubstr("status is frozen"));
    EXPECT_EQ(count("assets", 1), 3);
    EXPECT_EQ(count("duplicate_group_assets", 1), 2);
    EXPECT_EQ(status(1), 0x16f | 0x80);
}

}  // namespace
}  // namespace tavo::engine::db
