// Stored groups rebuilt from their rows and compared with a pass's new groups: which stored
// identity each new group keeps, when a user's primary survives, what is created or deleted,
// and the order in which the changes are announced.

#include "engine/duplicates/diff.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "query/tests/test_db.hpp"

namespace tavo::engine::duplicates {
namespace {

using base::Uuid;
using query::duplicates::DuplicateGroupAsset;
using query::testing::uid;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the order of the numbers. The expected lists are compared as vectors, element by element,
// so ids({3, 4}) and ids({4, 3}) are different expectations.
std::vector<Uuid> ids(std::initializer_list<int> ns) {
    std::vector<Uuid> out;
    for (int n : ns) out.push_back(uid(n));
    return out;
}

// Group ids are 100 and up, photos below.
DuplicateGroup group(int id, std::initializer_list<int> members, int primary) {
    // The primary is passed on its own and not checked against the members, so each case has to
    // name one of the members itself.
    return DuplicateGroup{uid(id), ids(members), uid(primary)};
}

// The second field is the same uid(1) in every row, so no expectation here depends on it. A row is
// unflagged unless the call passes true.
DuplicateGroupAsset row(int group, int asset, bool primary = false) {
    return DuplicateGroupAsset{uid(group), uid(1), uid(asset), primary};
}

TEST(LoadStoredGroups, RebuildsMembersAndPrimaryFromRowsInReadOrder) {
    // The rows of groups 100 and 101 are interleaved, so collecting has to bring rows of one group
    // together even when they are not adjacent. Group 100 is read as 12, 10, 11 and is expected
    // back with its members in ascending order.
    const std::vector<DuplicateGroupAsset> rows = {
        row(100, 12), row(101, 20),       row(100, 10, true),
        row(101, 21), row(100, 11, true),  // a second flag: the first one read wins
        row(102, 30), row(102, 31)};
    const StoredGroupTable table = collect_group_rows(rows);
    // A fatal check, because the lines below index into the table.
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].group_id, uid(100));
    EXPECT_EQ(table[0].rows.size(), 3u);

    // Photo 30 is in the pass and its group mate 31 is not. One missing member is enough to move
    // group 102 to the outside list, with both of its members still in it.
    const AssetIdSet pass{uid(10), uid(11), uid(12), uid(20), uid(21), uid(30)};
    const StoredGroups stored = load_stored_groups(table, pass);
    EXPECT_THAT(stored.inside,
                ElementsAre(group(100, {10, 11, 12}, 10),
                            group(101, {20, 21}, 20)));  // no flag: the smallest member
    // 31 is not a photo of the pass, so the whole group reaches outside.
    EXPECT_THAT(stored.outside, ElementsAre(group(102, {30, 31}, 30)));
}

// With an empty pass no member can be found in it, so group 100 lands outside. It is still rebuilt
// in full: the flagged photo 10 stays its primary.
TEST(LoadStoredGroups, APassWithoutPhotosHasOnlyOutsideGroups) {
    const std::vector<DuplicateGroupAsset> rows = {row(100, 10, true), row(100, 11)};
    const StoredGroups stored = load_stored_groups(collect_group_rows(rows), AssetIdSet{});
    EXPECT_THAT(stored.inside, IsEmpty());
    EXPECT_THAT(stored.outside, ElementsAre(group(100, {10, 11}, 10)));
}

// One comparison and its expected outcome; created groups are named by their fresh id.
struct DiffCase {
    // Streamed into every check of the loop, so a failure tells which row of the table it belongs
    // to.
    const char* name;
    std::vector<DuplicateGroup> stored;
    std::vector<DuplicateGroup> fresh;
    // Ids in the expected order of creation, which need not be the order of the fresh list.
    std::vector<Uuid> created;
    // Each entry holds the kept stored id, the new members, the primary, then the members added
    // and the members removed.
    std::vector<UpdatedGroup> updated;
    std::vector<DeletedGroup> deleted;
};

// New groups claim in order of size, larger first, and equal sizes go by their smallest member.
// Each takes the unclaimed stored group with which it shares the most photos, and a tie goes to
// the smaller stored id. A stored group is claimed once: when {2, 6, 7} and {1, 5} both meet
// stored {1, 2} with one shared photo each, the group of three takes id 100 and {1, 5} is created
// under its own id. Stored groups left unclaimed are deleted.
TEST(DiffDuplicateGroups, KeepsStoredIdentityByLargestOverlap) {
    // The primary follows the members. With an unchanged member list the stored primary survives
    // and no update is reported, even if the new group chose another photo. Once the list differs,
    // the new group's primary is taken: {1, 2, 3} with primary 2 growing to {1, 2, 3, 4} ends with
    // primary 4.
    const std::vector<DiffCase> cases = {
        {"no stored groups: all created, larger first, then smaller smallest member",
         {},
         {group(200, {5, 6}, 5), group(201, {1, 2}, 2), group(202, {7, 8, 9}, 9)},
         ids({202, 201, 200}),
         {},
         {}},
        {"same members: the user's primary stays and nothing changes",
         {group(100, {1, 2, 3}, 2)},
         {group(200, {1, 2, 3}, 1)},
         {},
         {},
         {}},
        {"a member joins: stored id, new primary, one added",
         {group(100, {1, 2, 3}, 2)},
         {group(200, {1, 2, 3, 4}, 4)},
         {},
         {UpdatedGroup{uid(100), ids({1, 2, 3, 4}), uid(4), ids({4}), {}}},
         {}},
        {"two stored groups merge: the smaller stored id is kept, the other deleted",
         {group(101, {3, 4}, 3), group(100, {1, 2}, 1)},
         {group(200, {1, 2, 3, 4}, 2)},
         {},
         {UpdatedGroup{uid(100), ids({1, 2, 3, 4}), uid(2), ids({3, 4}), {}}},
         {DeletedGroup{uid(101), ids({3, 4})}}},
        {"the largest overlap wins over the smaller id",
         {group(100, {1, 2}, 1), group(101, {3, 4, 5}, 3)},
         {group(200, {1, 2, 3, 4, 5}, 5)},
         {},
         {UpdatedGroup{uid(101), ids({1, 2, 3, 4, 5}), uid(5), ids({1, 2}), {}}},
         {DeletedGroup{uid(100), ids({1, 2})}}},
        {"a stored group splits: the smaller smallest member keeps it",
         {group(100, {1, 2, 3, 4}, 3)},
         {group(201, {3, 4}, 3), group(200, {1, 2}, 1)},
         ids({201}),
         {UpdatedGroup{uid(100), ids({1, 2}), uid(1), {}, ids({3, 4})}},
         {}},
        {"a larger new group claims first",
         {group(100, {1, 2}, 1)},
         {group(200, {1, 5}, 1), group(201, {2, 6, 7}, 2)},
         ids({200}),
         {UpdatedGroup{uid(100), ids({2, 6, 7}), uid(2), ids({6, 7}), ids({1})}},
         {}},
        {"a stored group that no new group touches is deleted with its members",
         {group(100, {1, 2}, 2), group(101, {3, 4}, 4)},
         {group(200, {3, 4}, 3)},
         {},
         {},
         {DeletedGroup{uid(100), ids({1, 2})}}},
        {"no new groups: every stored group deleted in its given order",
         {group(101, {3, 4}, 4), group(100, {1, 2}, 2)},
         {},
         {},
         {},
         {DeletedGroup{uid(101), ids({3, 4})}, DeletedGroup{uid(100), ids({1, 2})}}},
    };
    for (const auto& c : cases) {
        // Copied before the call, so the check after it can show that the new groups kept their
        // contents and order, although created groups may come out in a different one.
        const std::vector<DuplicateGroup> fresh_before = c.fresh;
        const GroupDiff diff = diff_duplicate_groups(c.stored, c.fresh);
        std::vector<Uuid> created;
        for (const auto& g : diff.created) {
            created.push_back(g.id);
            // Created groups are the new groups unchanged.
            const auto it = std::find_if(c.fresh.begin(), c.fresh.end(),
                                         [&](const DuplicateGroup& f) { return f.id == g.id; });
            // Has to be fatal, since the next line dereferences the iterator.
            ASSERT_NE(it, c.fresh.end()) << c.name;
            EXPECT_EQ(*it, g) << c.name;
        }
        // Compares order as well as content: in the first case the group of three, 202, comes
        // first, then 201 with smallest member 1, then 200 with smallest member 5.
        EXPECT_EQ(created, c.created) << c.name;
        EXPECT_EQ(diff.updated, c.updated) << c.name;
        EXPECT_EQ(diff.deleted, c.deleted) << c.name;
        EXPECT_EQ(c.fresh, fresh_before) << c.name;
        // A diff counts as empty only if all three lists are, as in the case where the same
        // members come back.
        EXPECT_EQ(diff.empty(), c.created.empty() && c.updated.empty() && c.deleted.empty())
            << c.name;
    }
}

// The diff is filled in by hand, so this test covers only the merging into one list and does not
// depend on how groups are matched.
TEST(GroupChanges, AnnounceOutsideDeletionsFirstThenDeletedUpdatedCreated) {
    GroupDiff diff;
    diff.created = {group(200, {7, 8}, 7)};
    diff.updated = {UpdatedGroup{uid(101), ids({3, 4}), uid(3), ids({4}), ids({5})}};
    diff.deleted = {DeletedGroup{uid(102), ids({5, 6})}};
    // These groups arrive as full groups with a primary, but are announced as deletions, which
    // carry just the id and the members.
    const std::vector<DuplicateGroup> outside = {group(103, {1, 9}, 9), group(104, {2, 10}, 2)};

    const auto changes = group_changes(outside, diff);
    // Two outside groups plus one deleted, one updated and one created make five. The check is
    // fatal because the lines below index up to 4.
    ASSERT_EQ(changes.size(), 5u);
    // std::get throws if the entry holds another alternative, so each of these lines checks the
    // kind of change at its position as well as its content.
    EXPECT_EQ(std::get<DeletedGroup>(changes[0]), (DeletedGroup{uid(103), ids({1, 9})}));
    EXPECT_EQ(std::get<DeletedGroup>(changes[1]), (DeletedGroup{uid(104), ids({2, 10})}));
    EXPECT_EQ(std::get<DeletedGroup>(changes[2]), diff.deleted[0]);
    EXPECT_EQ(std::get<UpdatedGroup>(changes[3]), diff.updated[0]);
    // A created group is announced as the DuplicateGroup itself, with no wrapper type of its own.
    EXPECT_EQ(std::get<DuplicateGroup>(changes[4]), diff.created[0]);
}

AssetIdSet set_of(std::initializer_list<int> ns) {
    AssetIdSet out;
    for (int n : ns) out.insert(uid(n));
    return out;
}

// A stored burst 100 of photos 1 to 7 (primary 5, the user's choice) met by the passes of a
// scene that grows photo by photo, and groups of an earlier scan that the new scenes cut.
TEST(DiffSceneGroups, AGroupOfAGrowingSceneKeepsItsIdAndPrimaryAndCutGroupsKeepWhatIsLeft) {
    struct Case {
        const char* name;
        // Stored groups with all their photos in the pass. Such a group is deleted if no new group
        // claims it.
        std::vector<DuplicateGroup> inside;
        // Stored groups with at least one photo not in the pass. They stay as they are as long as
        // no new group takes photos from them or adds photos to them.
        std::vector<DuplicateGroup> outside;
        AssetIdSet pass;
        AssetIdSet same_scene;  // outside photos stored in the pass's scene
        std::vector<DuplicateGroup> new_groups;
        // Outside groups with fewer than two photos left. They are listed here as whole groups,
        // primary included, and do not appear among the diff's deletions.
        std::vector<DuplicateGroup> removed;
        std::vector<UpdatedGroup> updated;
        std::vector<DeletedGroup> deleted;
        // Only the number of created groups is compared, not their ids or members.
        std::size_t created;
    };
    // Shared by several cases as an outside group, and by the last one as an inside group once the
    // pass holds all seven photos. Primary 5 differs from the smallest member, so a primary chosen
    // anew would show.
    const auto burst = group(100, {1, 2, 3, 4, 5, 6, 7}, 5);
    // What happens to an outside group depends on where its other photos are. If they are in the
    // pass's scene, a new group may take over the stored id: {1, 8} meeting the burst gives 100
    // with 8 added and 2 to 7 removed, while {1, 2} adds nothing and changes nothing. If they are
    // in another scene, the stored group only gives up the regrouped photo and the new group is
    // created: {1, 2, 3} without 1 becomes {2, 3}, and since its primary 1 has left, 2 takes that
    // place.
    const std::vector<Case> cases{
        {"one photo so far: nothing to form yet",
         {},
         {burst},
         set_of({1}),
         set_of({2, 3, 4, 5, 6, 7}),
         {},
         {},
         {},
         {},
         0},
        {"two photos form the burst's part again",
         {},
         {burst},
         set_of({1, 2}),
         set_of({3, 4, 5, 6, 7}),
         {group(200, {1, 2}, 1)},
         {},
         {},
         {},
         0},
        {"four photos, two of them not alike: kept until the rest decide",
         {},
         {burst},
         set_of({1, 2, 3, 4}),
         set_of({5, 6, 7}),
         {},
         {},
         {},
         {},
         0},
        {"the pass's photos form another group: the burst becomes it",
         {},
         {burst},
         set_of({1, 2, 8}),
         set_of({3, 4, 5, 6, 7}),
         {group(200, {1, 8}, 8)},
         {},
         {UpdatedGroup{uid(100), ids({1, 8}), uid(8), ids({8}), ids({2, 3, 4, 5, 6, 7})}},
         {},
         0},
        {"the burst's photos split between two new groups: the first takes its id",
         {},
         {burst},
         set_of({1, 2, 8, 9}),
         set_of({3, 4, 5, 6, 7}),
         {group(200, {2, 9}, 9), group(201, {1, 8}, 1)},
         {},
         {UpdatedGroup{uid(100), ids({1, 8}), uid(1), ids({8}), ids({2, 3, 4, 5, 6, 7})}},
         {},
         1},
        {"other photos in another scene, the pass's photo grouped anew: it leaves the group",
         {},
         {group(101, {1, 2, 3}, 1)},
         set_of({1, 8}),
         {},
         {group(200, {1, 8}, 8)},
         {},
         {UpdatedGroup{uid(101), ids({2, 3}), uid(2), {}, ids({1})}},
         {},
         1},
        {"other photos in another scene, the pass's photo alone: kept for the end of scenes",
         {},
         {group(101, {1, 2, 3}, 1)},
         set_of({1}),
         {},
         {},
         {},
         {},
         {},
         0},
        {"one photo left: the group goes",
         {},
         {group(101, {1, 2}, 1)},
         set_of({1, 8}),
         {},
         {group(200, {1, 8}, 8)},
         {group(101, {1, 2}, 1)},
         {},
         {},
         1},
        {"an unclaimed inside group still goes",
         {group(102, {1, 2}, 2)},
         {},
         set_of({1, 2}),
         {},
         {},
         {},
         {},
         {DeletedGroup{uid(102), ids({1, 2})}},
         0},
        {"the whole scene: same members, same id and primary",
         {burst},
         {},
         set_of({1, 2, 3, 4, 5, 6, 7}),
         {},
         {group(200, {1, 2, 3, 4, 5, 6, 7}, 1)},
         {},
         {},
         {},
         0},
    };
    for (const auto& c : cases) {
        // Adds the case name to every failure in this round of the loop, so the checks below need
        // no message of their own.
        SCOPED_TRACE(c.name);
        const auto out = diff_scene_groups(c.inside, c.outside, c.pass, c.same_scene, c.new_groups);
        EXPECT_EQ(out.removed, c.removed);
        EXPECT_EQ(out.diff.updated, c.updated);
        EXPECT_EQ(out.diff.deleted, c.deleted);
        EXPECT_EQ(out.diff.created.size(), c.created);
    }
}

}  // namespace
}  // namespace tavo::engine::duplicates
