// Grouping the surviving pairs and choosing each group's primary: transitive merges, member
// order, fresh ids, and the ranking with its fall-back table and tie rule.

#include "engine/duplicates/groups.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::duplicates::groups_test {
namespace {

using base::Uuid;
using query::testing::uid;
using ::testing::ElementsAre;

using Pairs = std::vector<std::pair<Uuid, Uuid>>;

// Sorts the outer list only, so the order in which groups are returned does not matter. The
// members keep the order they came in, and a group whose ids are not ascending fails the
// comparison.
std::vector<std::vector<Uuid>> member_lists(const std::vector<DuplicateGroup>& groups) {
    std::vector<std::vector<Uuid>> out;
    for (const auto& g : groups) out.push_back(g.member_asset_ids);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FormDuplicateGroups, MergesPairsTransitivelyIntoSortedGroups) {
    // Without any scores each primary falls back to the smallest id. This test asks only that the
    // primary is one of the group's members; the SelectPrimary tests cover which one.
    const CascadeLookups lookups;
    struct Case {
        const char* name;
        Pairs pairs;
        std::vector<std::vector<Uuid>> groups;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"chain", {{uid(1), uid(2)}, {uid(2), uid(3)}}, {{uid(1), uid(2), uid(3)}}},
        {"apart", {{uid(1), uid(2)}, {uid(3), uid(4)}}, {{uid(1), uid(2)}, {uid(3), uid(4)}}},
        // Two sets built first and only then joined through one of their members.
        {"joined later",
         {{uid(1), uid(2)}, {uid(3), uid(4)}, {uid(2), uid(3)}},
         {{uid(1), uid(2), uid(3), uid(4)}}},
        // Later-first pairs and repeats still give members ascending, each once.
        {"reversed and repeated",
         {{uid(9), uid(5)}, {uid(5), uid(9)}, {uid(7), uid(5)}},
         {{uid(5), uid(7), uid(9)}}},
        // The id 0x80... sorts after 0x7f... (bytes compare unsigned).
        {"high bytes", {{uid(0x80), uid(0x7f)}}, {{uid(0x7f), uid(0x80)}}},
    };
    for (const auto& c : cases) {
        const auto groups = form_duplicate_groups(c.pairs, lookups);
        EXPECT_EQ(member_lists(groups), c.groups) << c.name;
        for (const auto& g : groups) {
            EXPECT_NE(
                std::find(g.member_asset_ids.begin(), g.member_asset_ids.end(), g.primary_asset_id),
                g.member_asset_ids.end())
                << c.name;
        }
    }
}

TEST(FormDuplicateGroups, GivesEveryGroupAFreshVersion4Id) {
    CascadeLookups lookups;
    // With no scene ranking the grey scores decide. In the first pair only 2 has one, so it beats
    // the smaller id 1; in the second, 5.0 for 3 beats 3.0 for 4.
    lookups.grey_scores = {{uid(2), 1.0F}, {uid(4), 3.0F}, {uid(3), 5.0F}};
    const Pairs pairs{{uid(1), uid(2)}, {uid(3), uid(4)}};
    const auto first = form_duplicate_groups(pairs, lookups);
    const auto second = form_duplicate_groups(pairs, lookups);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);

    // Keys the groups by their members, the part that stays the same between two calls, so that
    // each group meets its counterpart whatever order the calls return them in.
    auto by_members = [](const std::vector<DuplicateGroup>& groups) {
        std::map<std::vector<Uuid>, DuplicateGroup> out;
        for (const auto& g : groups) out.emplace(g.member_asset_ids, g);
        return out;
    };
    const auto a = by_members(first);
    const auto b = by_members(second);
    for (const auto& [members, group] : a) {
        const DuplicateGroup& again = b.at(members);
        EXPECT_EQ(group.primary_asset_id, again.primary_asset_id);
        EXPECT_NE(group.id, again.id);
        EXPECT_EQ(group.id.version(), 4);
        EXPECT_EQ(group.id.bytes()[8] & 0xC0, 0x80);  // RFC 4122 variant
    }
    // Ids must differ inside one call too, not just from one call to the next.
    EXPECT_NE(first[0].id, first[1].id);
    EXPECT_EQ(a.at({uid(1), uid(2)}).primary_asset_id, uid(2));
    EXPECT_EQ(a.at({uid(3), uid(4)}).primary_asset_id, uid(3));
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The choice of table is made for the whole group: one member without a scene ranking sends all of
// them to the grey scores, so values from the two tables are never weighed against each other.
// Within the chosen table the highest score wins and a tie goes to the smaller id.
TEST(SelectPrimary, RanksOnSceneRankingOnlyWhenEveryMemberHasOne) {
    using Table = std::map<int, float>;
    struct Case {
        const char* name;
        std::vector<int> members;
        Table ranking;
        Table grey;
        int primary;
    };
    // In the partly ranked case member 3 has no ranking, so 100 and 50 are ignored and its grey
    // 0.3 wins. A missing grey is not read as 0, or -7.5 would lose to it. NaN is never greater or
    // smaller than another score, so it acts as a tie: 1 stays ahead of 5.0, and 2 keeps its place
    // with 3.0.
    const std::vector<Case> cases = {
        {"all ranked: highest", {1, 2, 3}, {{1, 0.2F}, {2, 0.9F}, {3, 0.5F}}, {{1, 9.0F}}, 2},
        {"all ranked: tie to the smaller id", {1, 2, 3}, {{1, 0.2F}, {2, 0.9F}, {3, 0.9F}}, {}, 2},
        {"tie with unsigned bytes", {0x7f, 0x80}, {{0x7f, 1.0F}, {0x80, 1.0F}}, {}, 0x7f},
        {"partly ranked: grey decides, ranking ignored",
         {1, 2, 3},
         {{1, 100.0F}, {2, 50.0F}},
         {{1, 0.1F}, {2, 0.2F}, {3, 0.3F}},
         3},
        {"some grey: a low grey beats none", {1, 2, 3}, {}, {{3, -7.5F}}, 3},
        {"no table at all: smallest id", {4, 5, 6}, {{5, 1.0F}}, {}, 4},
        {"grey of others only: smallest id", {4, 5}, {}, {{9, 1.0F}}, 4},
        {"a NaN ties and the smaller id stays", {1, 2}, {}, {{1, kNaN}, {2, 5.0F}}, 1},
        {"a later NaN does not displace", {1, 2, 3}, {}, {{1, 1.0F}, {2, 3.0F}, {3, kNaN}}, 2},
        {"one member", {7}, {}, {}, 7},
    };
    for (const auto& c : cases) {
        CascadeLookups lookups;
        for (const auto& [n, v] : c.ranking) lookups.scene_ranking_scores[uid(n)] = v;
        for (const auto& [n, v] : c.grey) lookups.grey_scores[uid(n)] = v;
        std::vector<Uuid> members;
        // Each case lists its members in ascending id order, the order form_duplicate_groups gives
        // them.
        for (int n : c.members) members.push_back(uid(n));
        const auto primary = select_primary(members, lookups);
        ASSERT_TRUE(primary.ok()) << c.name;
        EXPECT_EQ(*primary, uid(c.primary)) << c.name;
    }
}

// An empty list has no id to return, so the result is an error carrying kEmptyGroup and callers
// must check ok() before reading the primary.
TEST(SelectPrimary, RefusesAGroupWithoutMembers) {
    const auto primary = select_primary({}, CascadeLookups{});
    ASSERT_FALSE(primary.ok());
    EXPECT_EQ(primary.error().message(), kEmptyGroup);
}

TEST(SelectPrimary, WritesOneDebugRecordNamingTheTableAndTheMembers) {
    base::log::ScopedCapture capture(base::log::Level::Debug);
    CascadeLookups lookups;
    lookups.scene_ranking_scores = {{uid(1), 1.0F}, {uid(2), 2.0F}};
    // The count in the record is of members with a scene ranking, even when the record names grey.
    // Members 1 and 2 are ranked and only 3 has a grey score, yet the first line says 2 of 3; once
    // the rankings are cleared, the last says 0 of 2.
    lookups.grey_scores = {{uid(3), 1.0F}};
    const std::vector<Uuid> three{uid(1), uid(2), uid(3)};
    ASSERT_TRUE(select_primary(three, lookups).ok());
    const std::vector<Uuid> two{uid(1), uid(2)};
    ASSERT_TRUE(select_primary(two, lookups).ok());
    lookups.scene_ranking_scores.clear();  // rows of several scenes leave it empty
    ASSERT_TRUE(select_primary(two, lookups).ok());

    std::vector<std::string> lines;
    // Keeps only the cascade's debug records, so messages from elsewhere cannot upset the match.
    // ElementsAre then demands exactly one line for each of the three calls, in call order.
    for (const auto& r : capture->records()) {
        if (r.target == kCascadeTarget && r.level == base::log::Level::Debug) {
            lines.push_back(r.message);
        }
    }
    auto hex = [](int n) { return uid(n).to_simple(); };
    EXPECT_THAT(lines, ElementsAre("select_primary: ranking on grey (2 of 3 member(s) scored); "
                                   "members [" +
                                       hex(1) + ", " + hex(2) + ", " + hex(3) + "]",
                                   "select_primary: ranking on scene_ranking_score (2 of 2 "
                                   "member(s) scored); members [" +
                                       hex(1) + ", " + hex(2) + "]",
                                   "select_primary: ranking on grey (0 of 2 member(s) scored); "
                                   "members [" +
                                       hex(1) + ", " + hex(2) + "]"));
}

// The capture takes Info and above, so a select_primary record seen here would have been written
// at too high a level. The choice itself must still succeed, with logging off and no scores to
// rank on.
TEST(SelectPrimary, BuildsNoRecordWhenDebugIsOff) {
    base::log::ScopedCapture capture(base::log::Level::Info);
    const std::vector<Uuid> two{uid(1), uid(2)};
    ASSERT_TRUE(select_primary(two, CascadeLookups{}).ok());
    EXPECT_FALSE(capture->contains("select_primary"));
}

}  // namespace
}  // namespace tavo::engine::duplicates::groups_test
