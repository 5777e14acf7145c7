#pragma once
// Bringing the stored duplicate groups that touch a pass's photos in line with the groups the
// pass formed, without losing what the user sees as the same group: a stored group keeps its
// id (and a primary the user chose, while its members stay the same) as long as a new group
// overlaps it most. The changes are announced, once stored, as one message each.

#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "engine/duplicates/cascade.hpp"
#include "engine/duplicates/groups.hpp"
#include "query/duplicates.hpp"

namespace tavo::engine::duplicates {

// The stored rows of one group, in the order they were read.
struct StoredGroupRows {
    base::Uuid group_id;
    std::vector<query::duplicates::DuplicateGroupAsset> rows;
};
// Stored groups by id, each group once, in the order its first row was read.
using StoredGroupTable = std::vector<StoredGroupRows>;

// Gathers rows into their groups.
StoredGroupTable collect_group_rows(std::span<const query::duplicates::DuplicateGroupAsset> rows);

struct StoredGroups {
    // Every member is one of the pass's photos.
    std::vector<DuplicateGroup> inside;
    // Some member is not (or the pass has no photos at all).
    std::vector<DuplicateGroup> outside;
};

// Rebuilds the stored groups from their rows: members ascending, the primary the first
// flagged row's photo (else the smallest member). Each list keeps the table's order.
StoredGroups load_stored_groups(const StoredGroupTable& table, const AssetIdSet& pass_asset_ids);

// A stored group that keeps its id with new members or a new primary.
struct UpdatedGroup {
    base::Uuid id;
    std::vector<base::Uuid> member_asset_ids;  // ascending
    base::Uuid primary_asset_id;
    std::vector<base::Uuid> added_asset_ids;    // new members not stored before, ascending
    std::vector<base::Uuid> removed_asset_ids;  // stored members that left, ascending

    friend bool operator==(const UpdatedGroup&, const UpdatedGroup&) = default;
};

// A stored group that goes, with the members it held.
struct DeletedGroup {
    base::Uuid id;
    std::vector<base::Uuid> member_asset_ids;  // ascending

    friend bool operator==(const DeletedGroup&, const DeletedGroup&) = default;
};

struct GroupDiff {
    std::vector<DuplicateGroup> created;  // new groups, fresh ids, larger groups first
    std::vector<UpdatedGroup> updated;    // in the order their new groups were matched
    std::vector<DeletedGroup> deleted;    // unclaimed inside groups, in their given order

    [[nodiscard]] bool empty() const {
        return created.empty() && updated.empty() && deleted.empty();
    }
};

// Matches new groups to the stored inside groups. New groups go largest first (then by
// smallest member); each claims the unclaimed stored group it shares most members with
// (ties to the smaller stored id). A claimed group with the same members keeps its stored
// primary and is no change; otherwise it takes the new group's members and primary. New
// groups that claim nothing are created, stored groups that nobody claims are deleted.
GroupDiff diff_duplicate_groups(std::span<const DuplicateGroup> inside,
                                std::span<const DuplicateGroup> new_groups);

// The diff of a pass over a scene that may still be growing (its photos reach the pass a
// few at a time) or that has taken photos from the scenes of an earlier scan. A stored group
// reaching outside the pass is "pending" when every photo of it outside the pass still
// belongs to the pass's scene: it is matched by its photos within the pass, and kept whole
// (id, members and primary) when a new group has exactly those photos or when none of them
// is in a new group; a new group that claims it with other photos makes it that group. Any
// other outside group is kept whole while none of the pass's photos is in a new group, and
// otherwise loses the pass's photos: it keeps its id with the photos left when two or more
// are left (the primary stays while it is one of them), and otherwise goes whole into
// `removed`. `same_scene` holds the photos outside the pass stored in its scene.
struct SceneDiff {
    std::vector<DuplicateGroup> removed;  // outside groups that go whole, in their given order
    GroupDiff diff;
};
SceneDiff diff_scene_groups(std::span<const DuplicateGroup> inside,
                            std::span<const DuplicateGroup> outside,
                            const AssetIdSet& pass_asset_ids, const AssetIdSet& same_scene,
                            std::span<const DuplicateGroup> new_groups);

// One announced change of a pass.
using GroupChange = std::variant<DeletedGroup, UpdatedGroup, DuplicateGroup>;

// The changes of a pass in the order they are announced: the outside groups deleted (in
// the given order, ascending id as the pass sorts them), then the diff's deletions,
// updates and creations.
std::vector<GroupChange> group_changes(std::span<const DuplicateGroup> outside,
                                       const GroupDiff& diff);

}  // namespace tavo::engine::duplicates
