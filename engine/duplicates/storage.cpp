/*
 * Takes a pass from its new groups to stored rows and sent messages. finish_duplicate_pass reads
 * the stored groups, has them compared with the new ones, writes the outcome through
 * store_duplicate_results and then sends the changes; remove_groups_across_scenes takes the same
 * path with removals only. The groups are read and compared before the write transaction opens, so
 * the lock is held just for deletes and inserts. The helpers in the unnamed namespace open no
 * transaction themselves and count on their caller's: an error they return has to leave its
 * callback for the rollback to happen.
 */
#include "engine/duplicates/storage.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "query/scenes.hpp"
#include "query/transaction.hpp"

namespace tavo::engine::duplicates {
namespace {

using base::Result;
using base::Uuid;
namespace qd = query::duplicates;

// Removes a group's rows by group and project id. `what` goes only into the error text, naming the
// step that failed; the value of a successful delete is not looked at.
Result<void> delete_group(db::Connection& conn, const Uuid& project_id, const Uuid& group_id,
                          std::string_view what) {
    auto deleted = qd::delete_duplicate_group_rows(conn, group_id, project_id);
    if (!deleted.ok()) {
        return std::move(deleted).error().context(
            fmt::format("Failed to delete {} duplicate group {}", what, group_id.to_hyphenated()));
    }
    return {};
}

// The counterpart of delete_group: the old rows of the same group id must be gone before this
// runs. The primary is flagged by group_rows, so it has to be one of `members`.
Result<void> insert_group(db::Connection& conn, const Uuid& project_id, const Uuid& group_id,
                          std::span<const Uuid> members, const Uuid& primary,
                          std::string_view what) {
    const auto rows = group_rows(project_id, group_id, members, primary);
    auto inserted = qd::insert_duplicate_group_members(conn, rows);
    if (!inserted.ok()) {
        return std::move(inserted).error().context(
            fmt::format("Failed to insert {} duplicate group {}", what, group_id.to_hyphenated()));
    }
    return {};
}

// Leaves the pass's photos with exactly `assessments` as their pairs: the stored rows of
// those photos that the pass did not make again as they are go, and only the new or changed
// ones are written. A repeat pass whose pairs all come from the memo writes nothing.
Result<void> replace_assessments(db::Connection& conn, std::span<const Uuid> pass_asset_ids,
                                 std::span<const qd::DuplicateAssessmentRow> assessments) {
    auto stored = qd::duplicate_assessment_rows_of_assets(conn, pass_asset_ids);
    if (!stored.ok()) {
        return std::move(stored).error().context("Failed to read duplicate assessments");
    }
    // The map points into the rows of `stored`, which must stay unchanged for as long as the map
    // is used.
    std::unordered_map<Uuid, const qd::DuplicateAssessmentRow*> stored_by_id;
    stored_by_id.reserve(stored->size());
    for (const auto& row : *stored) stored_by_id.emplace(row.assessment.id, &row);
    std::vector<Uuid> gone;
    std::vector<qd::DuplicateAssessmentRow> written;
    std::unordered_set<Uuid> kept;
    // Example: rows 1, 2 and 3 are stored, and the pass brings 1 unchanged, 2 with other values
    // and a new 4. Then `kept` is {1}, `written` is {2, 4} and `gone` is {2, 3}: a changed row is
    // deleted and inserted, not updated in place.
    for (const auto& row : assessments) {
        const auto it = stored_by_id.find(row.assessment.id);
        // The whole row is compared and not only its id, so a pair assessed again with another
        // outcome does not count as kept.
        if (it != stored_by_id.end() && *it->second == row) {
            kept.insert(row.assessment.id);
        } else {
            written.push_back(row);
        }
    }
    // Goes over the stored rows and not the new ones, so an id that was never stored cannot end up
    // among the deletes.
    for (const auto& row : *stored) {
        if (!kept.contains(row.assessment.id)) gone.push_back(row.assessment.id);
    }
    // Every row that goes, before any is written: a changed row keeps its id and its pair.
    if (!gone.empty()) {
        auto cleared = qd::delete_duplicate_assessments_by_id(conn, gone);
        if (!cleared.ok()) {
            return std::move(cleared).error().context("Failed to delete duplicate assessments");
        }
    }
    if (!written.empty()) {
        auto inserted = qd::insert_duplicate_assessments(conn, written);
        if (!inserted.ok()) {
            return std::move(inserted).error().context("Failed to insert duplicate assessments");
        }
    }
    return {};
}

}  // namespace

// Two reads are needed: the first finds only the rows of the pass's own photos, and without the
// second a group's members outside the pass would stay unseen and the group would look smaller
// than it is.
Result<StoredGroupTable> read_stored_group_rows(db::Connection& conn, const Uuid& project_id,
                                                std::span<const Uuid> pass_asset_ids) {
    TAVO_TRY(const auto memberships,
             qd::duplicate_group_assets_for_assets(conn, project_id, pass_asset_ids));
    std::vector<Uuid> group_ids;
    std::unordered_set<Uuid> seen;
    for (const auto& row : memberships) {
        // Several photos of the pass may be in one group; its id is taken once, at its first
        // appearance.
        if (seen.insert(row.duplicate_group_id).second) group_ids.push_back(row.duplicate_group_id);
    }
    // No photo of the pass is in a stored group, so there is nothing to look up by group.
    if (group_ids.empty()) return StoredGroupTable{};
    TAVO_TRY(const auto rows, qd::duplicate_group_assets_in_groups(conn, project_id, group_ids));
    return collect_group_rows(rows);
}

// A row is the pair's first photo, from the table's key, beside the assessment, which names the
// second photo itself as its comparator.
std::vector<qd::DuplicateAssessmentRow> assessment_rows(const AssessmentTable& assessments) {
    std::vector<qd::DuplicateAssessmentRow> rows;
    rows.reserve(assessments.size());
    for (const auto& [key, assessment] : assessments) {
        rows.push_back(qd::DuplicateAssessmentRow{key.a, assessment});
    }
    // Orders by first photo, then by second: (A, C) comes before (B, C), and (A, B) before (A, C).
    std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
        return std::pair(x.asset_id_a, x.assessment.comparator_asset_id) <
               std::pair(y.asset_id_a, y.assessment.comparator_asset_id);
    });
    return rows;
}

// The flag comes from comparing each member with the primary, so a primary that is not among the
// members leaves the group without a flagged row. No members give no rows.
std::vector<qd::DuplicateGroupAsset> group_rows(const Uuid& project_id, const Uuid& group_id,
                                                std::span<const Uuid> member_asset_ids,
                                                const Uuid& primary_asset_id) {
    std::vector<qd::DuplicateGroupAsset> rows;
    rows.reserve(member_asset_ids.size());
    for (const Uuid& member : member_asset_ids) {
        rows.push_back(
            qd::DuplicateGroupAsset{group_id, project_id, member, member == primary_asset_id});
    }
    return rows;
}

Result<void> store_duplicate_results(db::Connection& conn, const DuplicatePassResults& results) {
    const Uuid& project = results.project_id;
    // A failed step returns its error from this callback at once, which skips the steps after it
    // and tells the transaction to roll back.
    auto stored = query::with_immediate_transaction(conn, [&]() -> Result<void> {
        for (const auto& group : results.outside) {
            TAVO_TRY_VOID(delete_group(conn, project, group.id, "outside"));
        }
        TAVO_TRY_VOID(replace_assessments(conn, results.pass_asset_ids, results.assessments));
        for (const auto& group : results.diff.deleted) {
            TAVO_TRY_VOID(delete_group(conn, project, group.id, "deleted"));
        }
        // Every old row goes before any new one is written: a photo moving from one
        // updated group to another would otherwise collide with itself on the unique
        // photo index.
        for (const auto& group : results.diff.updated) {
            TAVO_TRY_VOID(delete_group(conn, project, group.id, "updated"));
        }
        for (const auto& group : results.diff.updated) {
            TAVO_TRY_VOID(insert_group(conn, project, group.id, group.member_asset_ids,
                                       group.primary_asset_id, "updated"));
        }
        // Comes last because a created group may take over photos of outside, deleted or updated
        // groups, whose old rows are gone by now.
        for (const auto& group : results.diff.created) {
            TAVO_TRY_VOID(insert_group(conn, project, group.id, group.member_asset_ids,
                                       group.primary_asset_id, "created"));
        }
        return {};
    });
    return std::move(stored).context(
        fmt::format("Failed to store duplicate results of project {}", project.to_hyphenated()));
}

// Returns nothing because the rows are committed by the time it is called: a message that cannot
// be delivered must not make the pass look failed. Any status but Closed goes on to the next
// message.
void send_group_changes(base::mpsc::Sender<GroupChange>& changes,
                        std::vector<GroupChange> messages) {
    for (auto& message : messages) {
        // Closed: the forwarder has ended and nobody will read the rest either.
        if (changes.try_send(std::move(message)) == base::SendStatus::Closed) return;
    }
}

Result<void> finish_duplicate_pass(db::Connection& conn, const Uuid& project_id,
                                   std::span<const Uuid> pass_asset_ids,
                                   std::vector<qd::DuplicateAssessmentRow> assessments,
                                   std::span<const DuplicateGroup> new_groups,
                                   base::mpsc::Sender<GroupChange>& changes,
                                   std::optional<std::int32_t> scene) {
    TAVO_TRY_CTX(const auto table, read_stored_group_rows(conn, project_id, pass_asset_ids),
                 "Failed to read the stored duplicate groups");
    const AssetIdSet pass_set(pass_asset_ids.begin(), pass_asset_ids.end());
    // Splits the stored groups: `inside` has those whose members are all photos of the pass,
    // `outside` those with at least one other photo.
    StoredGroups stored = load_stored_groups(table, pass_set);
    // DuplicatePassResults promises its outside groups in ascending id.
    std::sort(stored.outside.begin(), stored.outside.end(),
              [](const DuplicateGroup& x, const DuplicateGroup& y) { return x.id < y.id; });

    // The two empty braces are the outside groups and the diff, filled in by one of the branches
    // below. `assessments` is moved from here on.
    DuplicatePassResults results{
        project_id, {}, {pass_asset_ids.begin(), pass_asset_ids.end()}, std::move(assessments), {}};
    // Example for scene 7 and a pass over A and B: the stored group {A, B, C} is outside because
    // of C, so C's scene row is read. If it says 7, C enters `same_scene`; with another scene, or
    // no row, it does not. An empty pass takes the other branch even when a scene is given.
    if (scene && !pass_set.empty()) {
        std::vector<Uuid> others;
        for (const auto& group : stored.outside) {
            for (const Uuid& id : group.member_asset_ids) {
                // Only photos beyond the pass are looked up, as the pass's own are taken to be in
                // the scene already.
                if (!pass_set.contains(id)) others.push_back(id);
            }
        }
        AssetIdSet same_scene;
        if (!others.empty()) {
            TAVO_TRY_CTX(const auto rows, query::scenes::scenes_for_assets(conn, others),
                         "Failed to read the scenes of the stored duplicate groups");
            for (const auto& row : rows) {
                if (row.scene_id == *scene) same_scene.insert(row.asset_id);
            }
        }
        auto compared =
            diff_scene_groups(stored.inside, stored.outside, pass_set, same_scene, new_groups);
        results.outside = std::move(compared.removed);
        results.diff = std::move(compared.diff);
    } else {
        results.outside = std::move(stored.outside);
        results.diff = diff_duplicate_groups(stored.inside, new_groups);
    }
    // A failure returns here, before the send below. The results are passed by const reference, so
    // the groups are still there to build the messages from.
    TAVO_TRY_VOID(store_duplicate_results(conn, results));
    send_group_changes(changes, group_changes(results.outside, results.diff));
    return {};
}

Result<void> remove_groups_across_scenes(db::Connection& conn, const Uuid& project_id,
                                         base::mpsc::Sender<GroupChange>& changes) {
    TAVO_TRY_CTX(const auto rows, qd::project_duplicate_group_assets(conn, project_id),
                 "Failed to read the stored duplicate groups");
    // With an empty pass set every member lies beyond the pass, so all groups of the project
    // arrive in `outside`.
    const StoredGroups stored = load_stored_groups(collect_group_rows(rows), {});
    std::vector<Uuid> members;
    for (const auto& group : stored.outside) {
        members.insert(members.end(), group.member_asset_ids.begin(), group.member_asset_ids.end());
    }
    if (members.empty()) return {};
    TAVO_TRY_CTX(const auto scenes, query::scenes::scenes_for_assets(conn, members),
                 "Failed to read the scenes of the stored duplicate groups");
    std::unordered_map<Uuid, std::int32_t> scene_of;
    for (const auto& row : scenes) scene_of.insert_or_assign(row.asset_id, row.scene_id);
    std::vector<DuplicateGroup> across;
    // The first member's scene becomes the one the others must match: scenes 3, 3, 4 fail at the
    // third photo. A member without a scene row fails at once, whatever the others have.
    for (const auto& group : stored.outside) {
        std::optional<std::int32_t> scene;
        const bool one_scene = std::all_of(group.member_asset_ids.begin(),
                                           group.member_asset_ids.end(), [&](const Uuid& id) {
                                               const auto it = scene_of.find(id);
                                               if (it == scene_of.end()) return false;
                                               if (!scene) scene = it->second;
                                               return *scene == it->second;
                                           });
        if (!one_scene) across.push_back(group);
    }
    // Nothing to remove: returns without opening a write transaction or sending a message.
    if (across.empty()) return {};
    std::sort(across.begin(), across.end(),
              [](const DuplicateGroup& x, const DuplicateGroup& y) { return x.id < y.id; });
    TAVO_TRY_VOID(query::with_immediate_transaction(conn, [&]() -> Result<void> {
        for (const auto& group : across)
            TAVO_TRY_VOID(delete_group(conn, project_id, group.id, "split"));
        return {};
    }));
    // The empty diff leaves only the removed groups to announce.
    send_group_changes(changes, group_changes(across, GroupDiff{}));
    return {};
}

}  // namespace tavo::engine::duplicates
