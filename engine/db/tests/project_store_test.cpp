/*
 * Exercises the shared project operations against a fresh test database in each test: inserting
 * and loading projects, the submitted flag, the count of unfinished ingestions, deleting a photo's
 * row and the guard for read-only packages. Tests seed rows with SQL, call an operation on the
 * database's connection and then read the tables back, so that both the returned value and the
 * stored state are checked. Missing rows get special attention, because the operations answer them
 * differently: with an error, with a count of 0, or by passing.
 */
#include "engine/db/project_store.hpp"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "query/assets.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::db {
namespace {

using namespace std::chrono;
using query::testing::lit;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;

// Without a model the second field stays empty, which the stored JSON shows as null.
data::PreEditStyle style(int n, std::optional<int> model = std::nullopt) {
    data::PreEditStyle s{uid(n), std::nullopt};
    if (model) s.model_id = uid(*model);
    return s;
}

// Every field set here differs from a default or from what is stored, so that a value copied or
// ignored by mistake shows up in the checks.
data::Project record(int n) {
    data::Project p;
    p.id = uid(n);
    p.status = 0x16f;                                    // not what is stored
    p.created_at = sys_days{2001y / 1 / 1} + hours{12};  // nor is this
    p.name = "Wedding " + std::to_string(n);
    p.path = "/photos/wedding-" + std::to_string(n);
    p.generate_previews = true;
    return p;
}

TEST(InsertProject, StoresNowAndStatusZeroWithTheStyleTexts) {
    TestDb db;
    // Rounded down so that a time stored in whole seconds still passes: a row created at
    // 10:00:00.7 and kept as 10:00:00 would otherwise seem older than the moment before its
    // insertion.
    const auto before = floor<seconds>(base::now_utc());
    data::Project without = record(1);
    data::Project with = record(2);
    with.project_type = data::ProjectType::Cloud;
    with.primary_style = style(40);
    with.warm_styles = {style(41, 42), style(43)};
    // Pointers let the loop go over both records without copying them.
    for (const auto* p : {&without, &with}) {
        auto inserted = insert_project(*db.conn(), *p);
        ASSERT_TRUE(inserted.ok()) << inserted.error().chain();
        EXPECT_EQ(*inserted, 1);
    }
    // Both records carry 0x16f, so a count of 2 proves that the status was not taken from them.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM projects WHERE status = 0"), 2);
    // A missing primary style is stored as NULL, whereas an empty list of warm styles is stored as
    // an empty JSON array. A reader has to handle both forms.
    EXPECT_EQ(
        db.integer(fmt::format("SELECT primary_style IS NULL FROM projects WHERE id = {}", lit(1))),
        1);
    EXPECT_EQ(db.text(fmt::format("SELECT warm_styles FROM projects WHERE id = {}", lit(1))), "[]");
    // The text is compared exactly, including key order and the absence of blanks. Doubled braces
    // are how the format string writes single ones.
    EXPECT_EQ(db.text(fmt::format("SELECT primary_style FROM projects WHERE id = {}", lit(2))),
              fmt::format(R"({{"style_id":"{}","model_id":null}})", uid(40).to_hyphenated()));
    // The two styles, one with a model and one without, also show that the list keeps its order.
    EXPECT_EQ(
        db.text(fmt::format("SELECT warm_styles FROM projects WHERE id = {}", lit(2))),
        fmt::format(R"([{{"style_id":"{}","model_id":"{}"}},{{"style_id":"{}","model_id":null}}])",
                    uid(41).to_hyphenated(), uid(42).to_hyphenated(), uid(43).to_hyphenated()));
    EXPECT_EQ(db.integer(fmt::format("SELECT project_type FROM projects WHERE id = {}", lit(2))),
              1);
    // The columns the insertion leaves out take their defaults.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM projects WHERE submitted = 0 AND last_accessed IS "
                         "NULL AND shoot_type IS NULL AND cloud_project_id IS NULL"),
              2);

    auto row = load_project_by_id(*db.conn(), uid(1));
    ASSERT_TRUE(row.ok()) << row.error().chain();
    // The lower bound rules out the record's date in 2001, and the upper bound rules out a time in
    // the future.
    EXPECT_GE(row->project.created_at, before);
    EXPECT_LE(row->project.created_at, base::now_utc());

    // A second project with the same id: the database's own error, and nothing changed.
    auto again = insert_project(*db.conn(), without);
    // The duplicate is refused, not turned into an update or ignored, so a caller can tell that
    // the id was taken.
    ASSERT_FALSE(again.ok());
    EXPECT_THAT(again.error().chain(), ::testing::HasSubstr("UNIQUE"));
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM projects"), 2);
}

TEST(LoadProject, SelectsOneRowWithABoundLimitAndCountsPhotos) {
    TestDb db;
    db.project(1);
    db.project(2);
    db.asset(10, 1);
    db.asset(11, 1);
    db.asset(12, 2);
    {
        // The log lives in its own block, so it covers the single load and not the counting
        // queries that follow.
        StatementLog log(*db.conn());
        auto row = load_project_by_id(*db.conn(), uid(1));
        ASSERT_TRUE(row.ok()) << row.error().chain();
        EXPECT_EQ(row->project.name, "Project 1");
        ASSERT_EQ(log.statements().size(), 1u);
        const std::string& sql = log.statements()[0];
        // The limit is a bound parameter like the id, which is why two placeholders are expected.
        EXPECT_THAT(sql, ::testing::EndsWith("WHERE (`projects`.`id` = ?) LIMIT ?"));
        EXPECT_EQ(query::testing::parameter_count(sql), 2u);
    }
    auto counted = load_project_with_asset_count(*db.conn(), uid(1));
    ASSERT_TRUE(counted.ok()) << counted.error().chain();
    // Photos 10 and 11 belong to project 1; photo 12 belongs to project 2 and must not be counted.
    EXPECT_EQ(counted->asset_count, 2);

    EXPECT_FALSE(load_project_with_asset_count(*db.conn(), uid(9)).ok());
    auto missing = load_project_by_id(*db.conn(), uid(9));
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(query::assets::is_not_found(missing.error()));
}

TEST(ProjectFlags, SubmittedAndUnfinishedIngestions) {
    TestDb db;
    db.project(1);
    db.project(2);
    // Status is passed as a plain number so that a test can store any state directly.
    auto ingestion = [&](int n, int project, int status) {
        db.exec(fmt::format(
            "INSERT INTO ingestions (id, project_id, status, copy_duplicates, flatten, source, "
            "destination, backup_destinations) VALUES ({}, {}, {}, 1, 0, '/card', '/photos', NULL)",
            lit(n), lit(project), status));
    };
    ingestion(50, 1, 2);   // complete
    ingestion(51, 1, 1);   // copying
    ingestion(52, 1, -1);  // interrupted
    ingestion(53, 2, 2);
    const auto complete = data::IngestStatus::Complete;
    // Of the three ingestions of project 1, those with status 1 and -1 differ from Complete, which
    // gives 2. An interrupted one counts as unfinished.
    EXPECT_EQ(*count_unfinished_ingestions(*db.conn(), uid(1), complete), 2);
    EXPECT_EQ(*count_unfinished_ingestions(*db.conn(), uid(2), complete), 0);
    // Project 3 does not exist, yet the result is 0 and no error. A caller cannot take 0 as a sign
    // that the project is there.
    EXPECT_EQ(*count_unfinished_ingestions(*db.conn(), uid(3), complete), 0);

    EXPECT_EQ(*mark_project_submitted(*db.conn(), uid(1)), 1);
    // An unknown id is no error here either; only the row count tells the caller that nothing was
    // marked.
    EXPECT_EQ(*mark_project_submitted(*db.conn(), uid(9)), 0);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM projects WHERE submitted = 1"), 1);
}

TEST(DeleteAssetRow, TakesThePhotoOutOfItsGroupAndReportsAMissingRow) {
    TestDb db;
    db.project(1);
    for (int n : {10, 11, 12, 13}) db.asset(n, 1);
    auto member = [&](int group, int asset, bool primary) {
        db.exec(fmt::format(
            "INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, asset_id, "
            "is_primary) VALUES ({}, {}, {}, {})",
            lit(group), lit(1), lit(asset), primary ? 1 : 0));
    };
    // The primary member is the one deleted below, the case in which the group loses its leading
    // photo. Photo 13 is left out of the group.
    member(70, 10, true);
    member(70, 11, false);
    member(70, 12, false);

    auto changes = delete_asset_row(*db.conn(), uid(10));
    ASSERT_TRUE(changes.ok()) << changes.error().chain();
    ASSERT_EQ(changes->size(), 1u);
    const auto& change = (*changes)[0];
    EXPECT_EQ(change.duplicate_group_id, uid(70));
    EXPECT_EQ(change.removed_asset_id, uid(10));
    // The change lists the members that stay, so the caller learns the group's new content without
    // another query.
    ASSERT_EQ(change.remaining.size(), 2u);
    EXPECT_EQ(change.remaining[0].asset_id, uid(11));
    EXPECT_EQ(change.remaining[1].asset_id, uid(12));
    // One of three memberships and one of four photos are gone; the rest of the group is kept.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM duplicate_group_assets"), 2);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets"), 3);

    // A photo in no group: no changes.
    auto lone = delete_asset_row(*db.conn(), uid(13));
    ASSERT_TRUE(lone.ok()) << lone.error().chain();
    // An empty list is a success: the photo was deleted and no group was touched. Only the error
    // below means that there was no row.
    EXPECT_TRUE(lone->empty());

    // Photo 10 was deleted above, so repeating the call is an error and not a silent success.
    auto gone = delete_asset_row(*db.conn(), uid(10));
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(query::assets::is_not_found(gone.error()));
}

TEST(LoadWritableProject, LetsOnlyPackagesAndFailedReadsStop) {
    TestDb db;
    db.project(1);                           // local
    // The two extra arguments extend the column list and the value list of the insertion, so each
    // starts with a comma.
    db.project(2, ", project_type", ", 1");  // cloud
    db.project(3, ", project_type", ", 2");  // package
    db.project(4, ", project_type", ", 7");  // unreadable type
    // An expected status means that the guard must refuse; without one the message is unused.
    struct Case {
        int id;
        std::optional<int> status;  // none: passes
        std::string message;
    };
    const std::vector<Case> cases = {
        {1, std::nullopt, ""},
        {2, std::nullopt, ""},
        {9, std::nullopt, ""},  // no such project: passes
        {3, 409, fmt::format("Project {} is a read-only package", uid(3).to_hyphenated())},
        {4, 500, fmt::format("Couldn't fetch project {}", uid(4).to_hyphenated())},
    };
    for (const auto& c : cases) {
        auto r = load_writable_project(*db.conn(), uid(c.id));
        if (!c.status) {
            EXPECT_TRUE(r.ok()) << c.id << ": " << r.error().chain();
            // A passing result has no error to inspect, so the checks below are skipped.
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.id;
        EXPECT_EQ(r.error().message(), c.message);
        // An error without a status of its own counts as 500, so a failed read passes this check
        // whether or not it sets one.
        EXPECT_EQ(r.error().status().value_or(500), *c.status) << r.error().chain();
        // A failed read has to keep its reason below the general message. The refusal of a package
        // is complete in itself, so no cause is asked of it.
        if (*c.status == 500) {
            EXPECT_NE(r.error().cause(), nullptr);
        }
    }
    // Nothing is written by the guard.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM projects WHERE last_accessed IS NOT NULL"), 0);
}

}  // namespace
}  // namespace tavo::engine::db
