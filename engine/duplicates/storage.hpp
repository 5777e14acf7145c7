#pragma once
// Writing the outcome of a duplicate pass: the diagnostics of every pair it assessed and the
// changes to the stored groups, all in one immediate transaction, so that other readers of
// the database (the duplicates routes, highlights, the desktop application) see the whole
// pass or nothing of it; and only after the commit the change messages, so that the event
// stream never announces a change that was not stored.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "db/sqlite.hpp"
#include "engine/duplicates/cascade.hpp"
#include "engine/duplicates/diff.hpp"
#include "engine/duplicates/groups.hpp"
#include "query/duplicates.hpp"

namespace tavo::engine::duplicates {

// What one pass writes.
struct DuplicatePassResults {
    base::Uuid project_id;
    // Stored groups that reach beyond the pass's photos, ascending id: removed outright.
    std::vector<DuplicateGroup> outside;
    // Every photo of the pass: the stored assessments touching one of them are replaced.
    std::vector<base::Uuid> pass_asset_ids;
    std::vector<query::duplicates::DuplicateAssessmentRow> assessments;
    GroupDiff diff;
};

// The stored rows of every group of the project with a member among `pass_asset_ids`: the
// memberships of those photos first, then all rows of the groups found there. Runs outside
// any write transaction; a failed read is returned as it is.
base::Result<StoredGroupTable> read_stored_group_rows(db::Connection& conn,
                                                      const base::Uuid& project_id,
                                                      std::span<const base::Uuid> pass_asset_ids);

// The assessments of cascade runs as rows, ordered by pair (smaller id first) so that a pass
// writes them in the same order every time.
std::vector<query::duplicates::DuplicateAssessmentRow> assessment_rows(
    const AssessmentTable& assessments);

// The member rows of one group: one per member in member order, only the primary flagged.
std::vector<query::duplicates::DuplicateGroupAsset> group_rows(
    const base::Uuid& project_id, const base::Uuid& group_id,
    std::span<const base::Uuid> member_asset_ids, const base::Uuid& primary_asset_id);

// Writes the pass in one "BEGIN IMMEDIATE" transaction (a savepoint inside an open one), in
// this order: the outside groups' rows go; the assessments touching the pass's photos go
// and the pass's own are inserted; the deleted groups go; the updated groups' old rows go,
// then their new rows are inserted; the created groups are inserted. Every group row the
// pass removes is gone before the first is written. The first failure rolls everything
// back and is returned, with the step that failed as its context.
base::Result<void> store_duplicate_results(db::Connection& conn,
                                           const DuplicatePassResults& results);

// Sends the changes in their order; a change the forwarder can no longer take (it ended) is
// dropped without a word.
void send_group_changes(base::mpsc::Sender<GroupChange>& changes,
                        std::vector<GroupChange> messages);

// The end of a pass, from its new groups on: reads the stored groups touching the pass's
// photos, compares them with `new_groups`, stores everything (store_duplicate_results) and,
// once committed, sends the changes. Nothing is sent when any step fails. With `scene`, the
// pass is over that scene's photos so far, and the stored groups reaching outside it are
// compared as diff_scene_groups does, with the scene rows stored for their other photos;
// without, they are removed outright.
base::Result<void> finish_duplicate_pass(
    db::Connection& conn, const base::Uuid& project_id, std::span<const base::Uuid> pass_asset_ids,
    std::vector<query::duplicates::DuplicateAssessmentRow> assessments,
    std::span<const DuplicateGroup> new_groups, base::mpsc::Sender<GroupChange>& changes,
    std::optional<std::int32_t> scene = std::nullopt);

// At the end of a scan's scenes, when every scene had its last pass: the project's groups
// whose photos do not all lie in one scene (a photo without a scene included) are removed
// in one transaction and, once committed, announced as deleted.
base::Result<void> remove_groups_across_scenes(db::Connection& conn, const base::Uuid& project_id,
                                               base::mpsc::Sender<GroupChange>& changes);

}  // namespace tavo::engine::duplicates
