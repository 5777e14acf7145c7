/*
 * Turns stored rows into groups, matches them against the groups a pass formed, and sorts the
 * outcome into created, updated, deleted and removed groups. Rows pass through collect_group_rows
 * and load_stored_groups; diff_scene_groups then adds trimmed copies of some outside groups to the
 * inside ones, lets diff_duplicate_groups match them all and corrects its result, which
 * group_changes flattens into one list. Member lists have to be ascending all the way, because the
 * set differences, the binary searches and the test for equal members depend on it.
 */
#include "engine/duplicates/diff.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace tavo::engine::duplicates {
namespace {

using base::Uuid;

// Both lists must be ascending, and so is the result: {1,2,4} without {2,3} gives {1,4}.
std::vector<Uuid> difference(const std::vector<Uuid>& a, const std::vector<Uuid>& b) {
    std::vector<Uuid> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

}  // namespace

StoredGroupTable collect_group_rows(std::span<const query::duplicates::DuplicateGroupAsset> rows) {
    StoredGroupTable table;
    std::unordered_map<Uuid, std::size_t> index;
    for (const auto& row : rows) {
        // The index offered is the one a new entry is about to get; for a group already known,
        // try_emplace ignores it and returns the first one. Indices are kept rather than pointers,
        // since growing the table may move its entries.
        auto [it, inserted] = index.try_emplace(row.duplicate_group_id, table.size());
        if (inserted) table.push_back(StoredGroupRows{row.duplicate_group_id, {}});
        table[it->second].rows.push_back(row);
    }
    return table;
}

StoredGroups load_stored_groups(const StoredGroupTable& table, const AssetIdSet& pass_asset_ids) {
    StoredGroups out;
    for (const auto& [group_id, rows] : table) {
        DuplicateGroup group;
        group.id = group_id;
        group.member_asset_ids.reserve(rows.size());
        std::optional<Uuid> flagged;
        for (const auto& row : rows) {
            group.member_asset_ids.push_back(row.asset_id);
            // Taken in row order, before the sort below, so a second flagged row does not replace
            // the first.
            if (row.is_primary && !flagged) flagged = row.asset_id;
        }
        // Establishes the ascending order that the later comparisons need, and makes front() the
        // smallest member.
        std::sort(group.member_asset_ids.begin(), group.member_asset_ids.end());
        // A group left without a flagged member (an interrupted change by an older build, a
        // row written by hand) still gets a primary that is one of its members.
        if (flagged) {
            group.primary_asset_id = *flagged;
        } else if (!group.member_asset_ids.empty()) {
            group.primary_asset_id = group.member_asset_ids.front();
        }
        // The emptiness test decides only for a group without members, for which all_of is true
        // even when the pass has no photos.
        const bool inside =
            !pass_asset_ids.empty() &&
            std::all_of(group.member_asset_ids.begin(), group.member_asset_ids.end(),
                        [&](const Uuid& id) { return pass_asset_ids.contains(id); });
        (inside ? out.inside : out.outside).push_back(std::move(group));
    }
    return out;
}

GroupDiff diff_duplicate_groups(std::span<const DuplicateGroup> inside,
                                std::span<const DuplicateGroup> new_groups) {
    // Which stored groups hold each photo (normally at most one: a photo is in one group).
    std::unordered_map<Uuid, std::vector<std::size_t>> holders;
    for (std::size_t s = 0; s < inside.size(); ++s) {
        for (const Uuid& member : inside[s].member_asset_ids) holders[member].push_back(s);
    }

    // Worked out once so that the sort need not rescan members; a group without members falls back
    // on its own id to have a defined key.
    std::vector<Uuid> smallest(new_groups.size());
    for (std::size_t n = 0; n < new_groups.size(); ++n) {
        const auto& members = new_groups[n].member_asset_ids;
        smallest[n] =
            members.empty() ? new_groups[n].id : *std::min_element(members.begin(), members.end());
    }
    // Indices are sorted because the span is read-only and `smallest` is addressed by the same
    // index. Sizes 2, 4, 2 with smallest members 5, 9, 3 give the order 1, 2, 0.
    std::vector<std::size_t> order(new_groups.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const auto sx = new_groups[x].member_asset_ids.size();
        const auto sy = new_groups[y].member_asset_ids.size();
        if (sx != sy) return sx > sy;
        return smallest[x] < smallest[y];
    });

    GroupDiff diff;
    // A stored id can go to one new group only. With {1,2,3,4} stored and {1,2,3} and {4,5} new,
    // the larger takes the stored id and {4,5} is created, although it shares photo 4.
    std::vector<bool> claimed(inside.size(), false);
    std::unordered_map<std::size_t, std::size_t> shared;  // stored index -> members in common
    for (const std::size_t n : order) {
        const DuplicateGroup& group = new_groups[n];
        shared.clear();
        for (const Uuid& member : group.member_asset_ids) {
            const auto it = holders.find(member);
            if (it == holders.end()) continue;
            for (const std::size_t s : it->second) {
                if (!claimed[s]) ++shared[s];
            }
        }
        std::optional<std::size_t> candidate;
        // The map is walked in no fixed order, so the tie on the smaller id is what makes the
        // choice repeatable.
        for (const auto& [s, count] : shared) {
            if (!candidate) {
                candidate = s;
                continue;
            }
            const std::size_t best = shared.at(*candidate);
            if (count > best || (count == best && inside[s].id < inside[*candidate].id)) {
                candidate = s;
            }
        }
        if (!candidate) {
            diff.created.push_back(group);
            continue;
        }
        // Claimed before the comparison below, otherwise an unchanged group would be listed as
        // deleted at the end.
        claimed[*candidate] = true;
        const DuplicateGroup& stored = inside[*candidate];
        // Same members: the stored primary stays, a user's choice included; nothing changed.
        if (stored.member_asset_ids == group.member_asset_ids) continue;
        // The stored id goes on with the new members and primary: stored {1,2,3} against new
        // {2,3,4} adds 4 and removes 1.
        diff.updated.push_back(
            UpdatedGroup{stored.id, group.member_asset_ids, group.primary_asset_id,
                         difference(group.member_asset_ids, stored.member_asset_ids),
                         difference(stored.member_asset_ids, group.member_asset_ids)});
    }
    for (std::size_t s = 0; s < inside.size(); ++s) {
        if (!claimed[s])
            diff.deleted.push_back(DeletedGroup{inside[s].id, inside[s].member_asset_ids});
    }
    return diff;
}

SceneDiff diff_scene_groups(std::span<const DuplicateGroup> inside,
                            std::span<const DuplicateGroup> outside,
                            const AssetIdSet& pass_asset_ids, const AssetIdSet& same_scene,
                            std::span<const DuplicateGroup> new_groups) {
    // Copied because trimmed outside groups join the list that is matched.
    std::vector<DuplicateGroup> candidates(inside.begin(), inside.end());
    // The pointers refer to elements of `outside`, which stays unchanged during the call.
    std::unordered_map<Uuid, const DuplicateGroup*> pending;  // by id, the stored group whole
    std::vector<const DuplicateGroup*> leaving;
    for (const auto& group : outside) {
        const bool in_scene = std::all_of(
            group.member_asset_ids.begin(), group.member_asset_ids.end(),
            [&](const Uuid& id) { return pass_asset_ids.contains(id) || same_scene.contains(id); });
        if (!in_scene) {
            leaving.push_back(&group);
            continue;
        }
        DuplicateGroup within{group.id, {}, group.primary_asset_id};
        for (const Uuid& id : group.member_asset_ids) {
            // Filtering in order keeps the trimmed list ascending, as the binary search below and
            // the matching need.
            if (pass_asset_ids.contains(id)) within.member_asset_ids.push_back(id);
        }
        if (within.member_asset_ids.empty()) continue;  // touches no photo of the pass
        if (!std::binary_search(within.member_asset_ids.begin(), within.member_asset_ids.end(),
                                within.primary_asset_id)) {
            within.primary_asset_id = within.member_asset_ids.front();
        }
        pending.emplace(group.id, &group);
        candidates.push_back(std::move(within));
    }

    SceneDiff out;
    // Pending groups are compared by their trimmed members. Stored {1,2,9} with pass photos 1 and
    // 2 and a new group {1,2} counts as equal, so nothing changes and 9 stays in the group.
    out.diff = diff_duplicate_groups(candidates, new_groups);
    std::unordered_set<Uuid> grouped;
    for (const auto& group : new_groups) {
        grouped.insert(group.member_asset_ids.begin(), group.member_asset_ids.end());
    }
    // A pending group that a new group made its own: what it lost counts its photos
    // outside the pass too.
    for (auto& updated : out.diff.updated) {
        // The matching saw only the trimmed list. If stored {1,2,9} is claimed by new {1,2,3}, it
        // reports 3 as added but nothing removed; measured against the whole group, 9 is removed
        // as well.
        const auto it = pending.find(updated.id);
        if (it == pending.end()) continue;
        updated.added_asset_ids =
            difference(updated.member_asset_ids, it->second->member_asset_ids);
        updated.removed_asset_ids =
            difference(it->second->member_asset_ids, updated.member_asset_ids);
    }
    // The photos of the pass leave `group`; it keeps its id with what is left, or goes.
    const auto lose_pass_photos = [&](const DuplicateGroup& group) {
        // Both lists inherit the ascending order of the members, so front() below is the smallest
        // photo left.
        std::vector<Uuid> left;
        std::vector<Uuid> lost;
        for (const Uuid& id : group.member_asset_ids) {
            (pass_asset_ids.contains(id) ? lost : left).push_back(id);
        }
        // One photo is no duplicate group. With pass photos 1 and 2, {1,2,9} goes whole into
        // `removed`, while {1,2,8,9} lives on as {8,9}.
        if (left.size() < 2) {
            out.removed.push_back(group);
            return;
        }
        const bool keeps_primary =
            std::binary_search(left.begin(), left.end(), group.primary_asset_id);
        // Settled before `left` is moved into the update.
        const Uuid primary = keeps_primary ? group.primary_asset_id : left.front();
        out.diff.updated.push_back(
            UpdatedGroup{group.id, std::move(left), primary, {}, std::move(lost)});
    };
    // The matching lists every unclaimed candidate as deleted, but that verdict holds only for the
    // inside groups. Pending ones are taken out here and either lose the pass's photos or stay as
    // stored. lose_pass_photos appends to other lists, so the loop's own list does not change
    // under it.
    std::vector<DeletedGroup> deleted;
    for (auto& group : out.diff.deleted) {
        const auto it = pending.find(group.id);
        if (it == pending.end()) {
            deleted.push_back(std::move(group));
            continue;
        }
        const DuplicateGroup& stored = *it->second;
        const bool untouched =
            std::none_of(stored.member_asset_ids.begin(), stored.member_asset_ids.end(),
                         [&](const Uuid& id) { return grouped.contains(id); });
        if (!untouched) lose_pass_photos(stored);
        // Untouched: the photos still to come decide, in the pass that brings them.
    }
    out.diff.deleted = std::move(deleted);
    // A group reaching into another scene loses the pass's photos once they group anew; while
    // none of them does, the scenes may still be moving, and the end of the scan's scenes
    // decides (remove_groups_across_scenes).
    for (const DuplicateGroup* group : leaving) {
        // One photo of the pass in a new group is enough, and then all photos of the pass leave,
        // including those that were not grouped.
        const bool touched = std::any_of(
            group->member_asset_ids.begin(), group->member_asset_ids.end(),
            [&](const Uuid& id) { return pass_asset_ids.contains(id) && grouped.contains(id); });
        if (touched) lose_pass_photos(*group);
    }
    return out;
}

// Deletions come before updates and creations, so a photo's deleted group is announced as gone
// before the group that takes the photo over.
std::vector<GroupChange> group_changes(std::span<const DuplicateGroup> outside,
                                       const GroupDiff& diff) {
    std::vector<GroupChange> out;
    out.reserve(outside.size() + diff.deleted.size() + diff.updated.size() + diff.created.size());
    // Converted by hand: the variant picks its alternative by type, and a DuplicateGroup put in as
    // it is would read as a creation.
    for (const auto& group : outside)
        out.emplace_back(DeletedGroup{group.id, group.member_asset_ids});
    for (const auto& group : diff.deleted) out.emplace_back(group);
    for (const auto& group : diff.updated) out.emplace_back(group);
    for (const auto& group : diff.created) out.emplace_back(group);
    return out;
}

}  // namespace tavo::engine::duplicates
