/*
 * Tests the storage of duplicate groups and of the pairwise assessments between photos. Group
 * tests insert membership rows, then read, change the primary, delete or dissolve, and compare
 * both the returned ids and what is left in the table. Assessment tests write ordered pairs and
 * read them from either photo's side. StatementLog records the SQL that runs, which lets the tests
 * pin transactions, batch sizes and bound parameters. Triggers and a renamed table force failures
 * in the middle of an operation to check that it is undone and reported with the right message and
 * status.
 */
#include "query/duplicates.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "query/tests/test_db.hpp"

namespace tavo::query::duplicates {
namespace {

using query::testing::lit;
using query::testing::parameter_count;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Photo ids of the bulk tests: beyond the 1-byte ids of uid().
Uuid pid(int n) { return query::testing::tagged_uid(0xd0, n); }

// The arguments are group then photo, while the row is group, project, photo. The project comes
// last because nearly all rows here are in project 1; member(72, 20, true, 2) is photo 20 of
// project 2.
DuplicateGroupAsset member(int group, int asset, bool primary = false, int project = 1) {
    return {uid(group), uid(project), uid(asset), primary};
}

// Photo a goes into the row itself and photo b into the assessment as its comparator. Adding 5000
// keeps assessment ids apart from the photo ids, which also come from pid() and run from 0 to 401.
// Measurements stay unset unless a test fills them.
DuplicateAssessmentRow pair(int id, const Uuid& a, const Uuid& b) {
    DuplicateAssessmentRow row;
    row.asset_id_a = a;
    row.assessment.id = pid(5000 + id);
    row.assessment.comparator_asset_id = b;
    return row;
}

class DuplicatesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1);
        db.project(2);
        // Ten photos in project 1 and one in project 2 make the 11 that a later test counts.
        for (int n = 10; n < 20; ++n) db.asset(n, 1);
        db.asset(20, 2);
    }
    void members(std::vector<DuplicateGroupAsset> rows) {
        auto r = insert_duplicate_group_members(*db.conn(), rows);
        // An ASSERT in a helper returns from the helper only. The test is marked as failed but
        // goes on running.
        ASSERT_TRUE(r.ok()) << r.error().chain();
    }
    std::int64_t count(const std::string& table) {
        return db.integer("SELECT COUNT(*) FROM " + table);
    }
    TestDb db;
};

TEST_F(DuplicatesTest, SummariesNameTheLastFlaggedMemberOrTheFirstMember) {
    auto none = duplicate_group_summaries_for_project(*db.conn(), uid(1));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(*duplicate_group_count(*db.conn(), uid(1)), 0);

    // Two members are flagged on purpose: the insert accepts that, so readers have to cope with
    // several primaries in one group.
    members({member(70, 10), member(70, 11, true), member(70, 12, true)});
    members({member(71, 13), member(71, 14)});
    members({member(72, 20, true, 2)});
    auto summaries = duplicate_group_summaries_for_project(*db.conn(), uid(1));
    ASSERT_TRUE(summaries.ok()) << summaries.error().chain();
    ASSERT_EQ(summaries->size(), 2u);
    // The order of the summaries is not relied on. The groups have 3 and 2 members, so sorting by
    // size puts 70 first and 71 second.
    std::sort(summaries->begin(), summaries->end(),
              [](const auto& x, const auto& y) { return x.members.size() > y.members.size(); });
    // Rows come in the database's order: the primary is the last flagged one in that order,
    // else the first member.
    auto expected = [&](int group) {
        DuplicateGroupSummary summary{uid(group), {}, {}};
        const auto rows = project_duplicate_group_assets(*db.conn(), uid(1));
        for (const auto& row : *rows) {
            if (row.duplicate_group_id != uid(group)) continue;
            // The first row sets a provisional primary even when it is not flagged, and each later
            // flagged row overwrites it. Rows in the order 10, 11, 12 would give 10, then 11, then
            // 12.
            if (summary.members.empty() || row.is_primary) summary.primary = row.asset_id;
            summary.members.push_back(row.asset_id);
        }
        return summary;
    };
    EXPECT_EQ(summaries->at(0), expected(70));
    // Which of the two flagged photos wins depends on the row order, but the unflagged photo 10
    // must not.
    EXPECT_THAT(summaries->at(0).primary == uid(11) || summaries->at(0).primary == uid(12),
                ::testing::IsTrue());
    EXPECT_EQ(summaries->at(1), expected(71));
    EXPECT_EQ(summaries->at(1).primary, summaries->at(1).members.front());

    EXPECT_EQ(*duplicate_group_count(*db.conn(), uid(1)), 2);
    EXPECT_THAT(*duplicate_group_sizes(*db.conn(), uid(1)), UnorderedElementsAre(3, 2));

    // A group of another project is not this project's.
    EXPECT_TRUE(select_duplicate_group_assets(*db.conn(), uid(72), uid(1))->empty());
    // The group id alone does not select rows; the project has to match too.
    EXPECT_EQ(select_duplicate_group_assets(*db.conn(), uid(72), uid(2))->size(), 1u);

    const std::vector<Uuid> groups{uid(70), uid(71), uid(72)};
    // Three members of group 70 and two of 71. Group 72 is in the list but adds nothing, as its
    // row is in project 2.
    EXPECT_EQ(duplicate_group_assets_in_groups(*db.conn(), uid(1), groups)->size(), 5u);
    // Group 71 has no flagged member: one row fewer than the list.
    auto primaries = duplicate_group_primaries(*db.conn(), uid(1), groups);
    ASSERT_TRUE(primaries.ok());
    // Group 70 appears twice, once for each flagged member, so a caller cannot take the group id
    // as a unique key of this result.
    EXPECT_THAT(*primaries,
                UnorderedElementsAre(std::pair{uid(70), uid(11)}, std::pair{uid(70), uid(12)}));
    // Only the rows of the listed photos come back, not the rest of their groups. Photo 20 is
    // grouped, but in project 2, and is dropped.
    const std::vector<Uuid> photos{uid(10), uid(14), uid(20)};
    EXPECT_THAT(*duplicate_group_assets_for_assets(*db.conn(), uid(1), photos),
                UnorderedElementsAre(member(70, 10), member(71, 14)));
}

TEST_F(DuplicatesTest, APhotoIsInOneGroupAtMost) {
    members({member(70, 10)});
    // Another group, the same group, a photo or project that does not exist: all refused.
    for (const auto& bad :
         {member(71, 10), member(70, 10), member(71, 99), member(71, 11, false, 9)})
        EXPECT_FALSE(insert_duplicate_group_members(*db.conn(), std::vector{bad}).ok());
    EXPECT_EQ(count("duplicate_group_assets"), 1);
    // An empty list succeeds and is no error.
    EXPECT_TRUE(insert_duplicate_group_members(*db.conn(), {}).ok());
    // Deleting the photo deletes its membership.
    db.exec("DELETE FROM assets WHERE id = " + lit(10));
    EXPECT_EQ(count("duplicate_group_assets"), 0);
}

TEST_F(DuplicatesTest, ChangingThePrimaryLeavesExactlyOneFlaggedMember) {
    members({member(70, 10, true), member(70, 11, true), member(70, 12)});
    std::optional<Uuid> first_flagged;
    const auto before = select_duplicate_group_assets(*db.conn(), uid(70), uid(1));
    // The former primary that the change reports is the first flagged row in read order, while a
    // summary names the last one. The flags must be read before the change, which clears them.
    for (const auto& row : *before)
        if (row.is_primary && !first_flagged) first_flagged = row.asset_id;
    // Created after the setup, so the single BEGIN IMMEDIATE counted below belongs to the primary
    // change.
    StatementLog log(*db.conn());
    auto previous = set_duplicate_group_primary(*db.conn(), uid(70), uid(1), uid(12));
    ASSERT_TRUE(previous.ok()) << previous.error().chain();
    EXPECT_EQ(*previous, first_flagged);
    EXPECT_TRUE(*previous == uid(10) || *previous == uid(11));
    EXPECT_EQ(log.starting_with("BEGIN IMMEDIATE").size(), 1u);
    // Both old flags are gone, not just the one on the photo that was returned.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM duplicate_group_assets WHERE is_primary = 1"), 1);
    EXPECT_EQ(
        db.integer("SELECT is_primary FROM duplicate_group_assets WHERE asset_id = " + lit(12)), 1);

    // The current primary again: cleared and set again.
    auto same = set_duplicate_group_primary(*db.conn(), uid(70), uid(1), uid(12));
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, uid(12));
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM duplicate_group_assets WHERE is_primary = 1"), 1);

    // Not a member, or no such group in the project: nothing changes.
    auto outsider = set_duplicate_group_primary(*db.conn(), uid(70), uid(1), uid(13));
    ASSERT_FALSE(outsider.ok());
    // The group exists here but photo 13 is not in it, which gives 400. A group that the project
    // does not have gives 404 below.
    EXPECT_EQ(outsider.error().message(), kNotAMember);
    EXPECT_EQ(outsider.error().status(), 400);
    // Photo 12 still has its flag, so a refused change does not leave the group without a primary.
    EXPECT_EQ(
        db.integer("SELECT is_primary FROM duplicate_group_assets WHERE asset_id = " + lit(12)), 1);
    auto elsewhere = set_duplicate_group_primary(*db.conn(), uid(70), uid(2), uid(12));
    ASSERT_FALSE(elsewhere.ok());
    EXPECT_EQ(elsewhere.error().message(), kGroupNotFound);
    EXPECT_EQ(elsewhere.error().status(), 404);

    // A group without a flagged member has no former primary.
    members({member(71, 13), member(71, 14)});
    auto first = set_duplicate_group_primary(*db.conn(), uid(71), uid(1), uid(14));
    ASSERT_TRUE(first.ok());
    // Two levels: the call succeeded, and the optional inside is empty because no member had been
    // flagged.
    EXPECT_FALSE(first->has_value());
}

TEST_F(DuplicatesTest, AFailedPrimaryChangeKeepsTheOldPrimary) {
    members({member(70, 10, true), member(70, 11)});
    // The second update fails after the first cleared the flag: both are undone.
    db.exec(
        "CREATE TRIGGER refuse_flag BEFORE UPDATE OF is_primary ON duplicate_group_assets "
        "WHEN NEW.is_primary = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto refused = set_duplicate_group_primary(*db.conn(), uid(70), uid(1), uid(11));
    ASSERT_FALSE(refused.ok());
    // The outer message is fixed and the database's own text is kept in the cause, so callers can
    // match the message while the detail is still there for logs.
    EXPECT_EQ(refused.error().message(), kUpdatePrimaryFailed);
    EXPECT_EQ(refused.error().status(), 500);
    ASSERT_NE(refused.error().cause(), nullptr);
    EXPECT_THAT(refused.error().cause()->message(), ::testing::HasSubstr("refused"));
    // The trigger lets the clearing update through, since that sets the flag to 0. Finding the
    // flag on photo 10 again therefore proves a rollback, not merely that nothing ran.
    EXPECT_EQ(
        db.integer("SELECT is_primary FROM duplicate_group_assets WHERE asset_id = " + lit(10)), 1);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM duplicate_group_assets WHERE is_primary = 1"), 1);

    // A read that fails is told apart from a missing group.
    db.exec("ALTER TABLE duplicate_group_assets RENAME TO moved_away");
    // With the table renamed the lookup itself fails, which must give 500 and not the 404 of an
    // unknown group. The delete reports the same message for its own lookup.
    auto unread = set_duplicate_group_primary(*db.conn(), uid(70), uid(1), uid(11));
    ASSERT_FALSE(unread.ok());
    EXPECT_EQ(unread.error().message(), kQueryGroupFailed);
    EXPECT_EQ(unread.error().status(), 500);
    auto undeleted = delete_duplicate_group(*db.conn(), uid(70), uid(1));
    ASSERT_FALSE(undeleted.ok());
    EXPECT_EQ(undeleted.error().message(), kQueryGroupFailed);
}

TEST_F(DuplicatesTest, DeletingAGroupTakesOnlyThatProjectsRows) {
    members({member(70, 12), member(70, 10, true), member(70, 11)});
    // The same group id under another project stays.
    members({member(70, 20, true, 2)});
    // Read before the delete, because the rows are gone afterwards. The returned ids must follow
    // this read order, which need not be the order of insertion.
    const auto read_order = select_duplicate_group_assets(*db.conn(), uid(70), uid(1));
    std::vector<Uuid> expected;
    for (const auto& row : *read_order) expected.push_back(row.asset_id);

    StatementLog log(*db.conn());
    auto deleted = delete_duplicate_group(*db.conn(), uid(70), uid(1));
    ASSERT_TRUE(deleted.ok()) << deleted.error().chain();
    EXPECT_EQ(*deleted, expected);
    EXPECT_THAT(*deleted, UnorderedElementsAre(uid(10), uid(11), uid(12)));
    EXPECT_EQ(log.starting_with("BEGIN IMMEDIATE").size(), 1u);
    // The one row left is photo 20's, under project 2.
    EXPECT_EQ(count("duplicate_group_assets"), 1);
    EXPECT_EQ(select_duplicate_group_assets(*db.conn(), uid(70), uid(2))->size(), 1u);
    // The photos themselves stay.
    EXPECT_EQ(count("assets"), 11);

    // Again, or under a project that does not have it: 404 and nothing deleted.
    for (int project : {1, 3}) {
        auto again = delete_duplicate_group(*db.conn(), uid(70), uid(project));
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().message(), kGroupNotFound);
        EXPECT_EQ(again.error().status(), 404);
    }
    EXPECT_EQ(count("duplicate_group_assets"), 1);

    // A delete that fails leaves the group whole.
    members({member(71, 13), member(71, 14)});
    db.exec(
        "CREATE TRIGGER refuse_delete BEFORE DELETE ON duplicate_group_assets "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto refused = delete_duplicate_group(*db.conn(), uid(71), uid(1));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), kDeleteGroupFailed);
    EXPECT_EQ(refused.error().status(), 500);
    // The group was found and the delete itself was refused, so both members must still be there.
    EXPECT_EQ(select_duplicate_group_assets(*db.conn(), uid(71), uid(1))->size(), 2u);
}

TEST_F(DuplicatesTest, DissolvingRemovesWholeGroupsAndReturnsTheirMembers) {
    members({member(70, 10, true), member(70, 11), member(70, 12), member(70, 13)});
    members({member(71, 14), member(71, 15)});
    members({member(72, 16)});
    // Photo 11 stands for group 70 and photo 15 for 71, and each takes its whole group with it.
    // Photo 17 is in no group and changes nothing; group 72 is not touched because photo 16 is not
    // listed.
    const std::vector<Uuid> photos{uid(11), uid(15), uid(17)};
    auto dissolved = dissolve_duplicate_groups_for_assets(*db.conn(), photos);
    ASSERT_TRUE(dissolved.ok()) << dissolved.error().chain();
    ASSERT_EQ(dissolved->size(), 2u);
    // The order of the groups is not fixed, so they are sorted by size: four members before two.
    std::sort(dissolved->begin(), dissolved->end(),
              [](const auto& x, const auto& y) { return x.second.size() > y.second.size(); });
    EXPECT_EQ(dissolved->at(0).first, uid(70));
    EXPECT_THAT(dissolved->at(0).second, UnorderedElementsAre(uid(10), uid(11), uid(12), uid(13)));
    EXPECT_EQ(dissolved->at(1).first, uid(71));
    // Photo 16 in group 72 is the row that remains.
    EXPECT_EQ(count("duplicate_group_assets"), 1);

    ASSERT_TRUE(delete_project_duplicate_groups(*db.conn(), uid(1)).ok());
    EXPECT_EQ(count("duplicate_group_assets"), 0);
}

TEST_F(DuplicatesTest, DissolvingLooksPhotosUpIn200sAndStopsWhenNoneIsGrouped) {
    std::vector<Uuid> photos;
    // These ids are not in the assets table at all. A lookup simply finds no membership for them,
    // which is not an error.
    for (int n = 0; n < 450; ++n) photos.push_back(pid(n));
    StatementLog log(*db.conn());
    EXPECT_TRUE(dissolve_duplicate_groups_for_assets(*db.conn(), {})->empty());
    // An empty list returns before any SQL, so not even a transaction is opened.
    EXPECT_TRUE(log.statements().empty());
    auto none = dissolve_duplicate_groups_for_assets(*db.conn(), photos);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    ASSERT_EQ(log.statements().size(), 3u);  // lookups only: no pair read, no delete
    // 450 photos split into lookups of 200, 200 and 50, with one bound parameter for each photo.
    EXPECT_EQ(parameter_count(log.statements()[0]), 200u);
    EXPECT_EQ(parameter_count(log.statements()[2]), 50u);
}

TEST_F(DuplicatesTest, AssessmentsGoInTransactionsOf200AndAreReadFromEitherSide) {
    // One transaction around the bulk insert spares a commit for each photo. It has to be
    // committed before the assessments go in, since SQLite refuses a BEGIN inside an open
    // transaction.
    db.exec("BEGIN");
    for (int n = 0; n < 402; ++n)
        db.exec(
            fmt::format("INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', {}, 0, "
                        "'/b/{}')",
                        pid(n).to_simple(), lit(1), n));
    db.exec("COMMIT");
    std::vector<DuplicateAssessmentRow> rows;
    // Each photo is paired with the next one, so 401 pairs need 402 photos, from 0 to 401.
    for (int n = 0; n < 401; ++n) rows.push_back(pair(n, pid(n), pid(n + 1)));
    StatementLog log(*db.conn());
    ASSERT_TRUE(insert_duplicate_assessments(*db.conn(), rows).ok());
    // 401 rows make batches of 200, 200 and 1, each with its own BEGIN and COMMIT. The odd row
    // proves that a last short batch is written too.
    EXPECT_EQ(log.starting_with("BEGIN").size(), 3u);
    EXPECT_EQ(log.starting_with("COMMIT").size(), 3u);
    EXPECT_EQ(count("duplicate_assessments"), 401);

    // Photo 1 takes part as b in (0, 1) and as a in (1, 2).
    auto seen = duplicate_assessments_for_asset(*db.conn(), pid(1));
    ASSERT_TRUE(seen.ok());
    std::vector<Uuid> comparators;
    // The comparator is the other photo as seen from the one asked for. The stored pair (0, 1) has
    // photo 1 as its comparator, yet reading it for photo 1 names photo 0.
    for (const auto& a : *seen) comparators.push_back(a.comparator_asset_id);
    EXPECT_THAT(comparators, UnorderedElementsAre(pid(0), pid(2)));

    // An ordered pair has one row; (b, a) is another pair.
    EXPECT_FALSE(
        insert_duplicate_assessments(*db.conn(), std::vector{pair(900, pid(0), pid(1))}).ok());
    // Both this row and the refused one above have assessment ids not used before, so the refusal
    // came from the repeated pair and not from the id.
    EXPECT_TRUE(
        insert_duplicate_assessments(*db.conn(), std::vector{pair(901, pid(1), pid(0))}).ok());

    // Cleared so that the first statement recorded from here on is the delete.
    log.clear();
    EXPECT_EQ(*delete_duplicate_assessments(*db.conn(), {}), 0);
    EXPECT_TRUE(log.statements().empty());
    const std::vector<Uuid> gone{pid(1)};
    auto deleted = delete_duplicate_assessments(*db.conn(), gone);
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(*deleted, 3);                                  // (0, 1), (1, 2) and (1, 0)
    EXPECT_EQ(parameter_count(log.statements().at(0)), 2u);  // the list, bound twice
}

TEST_F(DuplicatesTest, AnAssessmentStoresOnlyItsMeasurements) {
    DuplicateAssessmentRow rejected = pair(1, uid(10), uid(11));
    rejected.assessment.filtered_at_level = "metadata";
    rejected.assessment.filtered_reason = "capture time";
    StatementLog log(*db.conn());
    ASSERT_TRUE(insert_duplicate_assessments(*db.conn(), std::vector{rejected}).ok());
    // Five fields are set: the assessment id and the two photos from pair(), and the two filter
    // texts. The unset measurements are not bound at all.
    EXPECT_EQ(parameter_count(log.starting_with("INSERT").at(0)), 5u);

    DuplicateAssessmentRow full = pair(2, uid(12), uid(10));
    auto& a = full.assessment;
    a.msms_similarity = 0.9f;
    a.capture_time_diff = 1.5f;
    a.rotation_match = true;
    a.mouth_state_equal = false;
    a.eye_state_equal = true;
    a.eye_icon_equal = false;
    a.head_yaw_diff = 2.0f;
    a.gaze_yaw_diff = 3.0f;
    a.keypoint_hand_max_angle_diff = 4.0f;
    a.sharpness_teng_diff = 5.0f;
    ASSERT_TRUE(insert_duplicate_assessments(*db.conn(), std::vector{full}).ok());

    auto seen = duplicate_assessments_for_asset(*db.conn(), uid(12));
    ASSERT_TRUE(seen.ok());
    ASSERT_EQ(seen->size(), 1u);
    // Photo 12 is the row's own side, so the assessment comes back exactly as stored, comparator
    // included.
    EXPECT_EQ(seen->at(0), full.assessment);
    auto from_other = duplicate_assessments_for_asset(*db.conn(), uid(11));
    ASSERT_TRUE(from_other.ok());
    ASSERT_EQ(from_other->size(), 1u);
    // Photo 11 was stored as the comparator, so the read swaps the side and names photo 10. The
    // filter texts are the same from both sides.
    EXPECT_EQ(from_other->at(0).comparator_asset_id, uid(10));
    EXPECT_EQ(from_other->at(0).filtered_reason, "capture time");

    // Deleting either photo of a pair deletes its row.
    db.exec("DELETE FROM assets WHERE id = " + lit(10));
    EXPECT_EQ(count("duplicate_assessments"), 0);
}

}  // namespace
}  // namespace tavo::query::duplicates
