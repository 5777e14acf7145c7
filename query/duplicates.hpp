#pragma once
// Statements and queries over duplicate groups and duplicate assessments.
//
// A group has no table of its own: it is the `duplicate_group_assets` rows sharing one
// group id, one per member photo, one of them normally flagged as the primary. A photo is in
// at most one group (unique index on the photo). `duplicate_assessments` keeps one row per
// compared ordered pair of photos, for diagnostics.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/duplicate_assessment.hpp"
#include "db/sqlite.hpp"

namespace tavo::query::duplicates {

using base::Result;
using base::Uuid;

// One row of `duplicate_group_assets`.
struct DuplicateGroupAsset {
    Uuid duplicate_group_id;
    Uuid project_id;
    Uuid asset_id;
    bool is_primary = false;

    friend bool operator==(const DuplicateGroupAsset&, const DuplicateGroupAsset&) = default;
};

// A group of a project: its members in row order and its primary.
struct DuplicateGroupSummary {
    Uuid duplicate_group_id;
    std::vector<Uuid> members;
    Uuid primary;

    friend bool operator==(const DuplicateGroupSummary&, const DuplicateGroupSummary&) = default;
};

// One row of `duplicate_assessments`: the pair (asset_id_a, assessment.comparator_asset_id)
// and its measurements; assessment.id is the row's id.
struct DuplicateAssessmentRow {
    Uuid asset_id_a;
    data::DuplicateAssessment assessment;

    friend bool operator==(const DuplicateAssessmentRow&, const DuplicateAssessmentRow&) = default;
};

// The errors of the group changes a user asks for: a group the project does not have
// (404), a chosen primary that is not a member of its group (400), and the failures of
// their statements (500).
inline constexpr std::string_view kGroupNotFound = "Duplicate group not found";
inline constexpr std::string_view kNotAMember = "Asset is not a member of this duplicate group";
inline constexpr std::string_view kQueryGroupFailed = "Failed to query duplicate group";
inline constexpr std::string_view kDeleteGroupFailed = "Failed to delete duplicate group";
inline constexpr std::string_view kUpdatePrimaryFailed = "Failed to update primary asset";

// ---- reads of group rows (none has an order)

// The members of one group of a project; a group of another project has none here.
Result<std::vector<DuplicateGroupAsset>> select_duplicate_group_assets(db::Connection& conn,
                                                                       const Uuid& group_id,
                                                                       const Uuid& project_id);
Result<std::vector<DuplicateGroupAsset>> project_duplicate_group_assets(db::Connection& conn,
                                                                        const Uuid& project_id);
// The members of the listed groups of a project, 200 groups to a statement.
Result<std::vector<DuplicateGroupAsset>> duplicate_group_assets_in_groups(
    db::Connection& conn, const Uuid& project_id, std::span<const Uuid> group_ids);
// The memberships of the listed photos of a project, 200 photos to a statement.
Result<std::vector<DuplicateGroupAsset>> duplicate_group_assets_for_assets(
    db::Connection& conn, const Uuid& project_id, std::span<const Uuid> asset_ids);
// (group id, primary) of the listed groups that have a flagged member, 200 to a statement.
Result<std::vector<std::pair<Uuid, Uuid>>> duplicate_group_primaries(
    db::Connection& conn, const Uuid& project_id, std::span<const Uuid> group_ids);
// The number of groups of a project, and the size of each.
Result<std::int64_t> duplicate_group_count(db::Connection& conn, const Uuid& project_id);
Result<std::vector<std::int64_t>> duplicate_group_sizes(db::Connection& conn,
                                                        const Uuid& project_id);

// The groups of a project with their members and primary: the last flagged member, or the
// first member when none is flagged. In no defined order.
Result<std::vector<DuplicateGroupSummary>> duplicate_group_summaries_for_project(
    db::Connection& conn, const Uuid& project_id);

// ---- writes of group rows

// One INSERT per member, in order; the first failure ends the call (a photo already in a
// group fails on the unique index). No members, no statement.
Result<void> insert_duplicate_group_members(db::Connection& conn,
                                            std::span<const DuplicateGroupAsset> members);
// Deletes one group of a project, every member row included, and returns the members'
// photos in the order the rows were read. The read and the delete share one immediate
// transaction (a savepoint inside the caller's), so the list names exactly the rows that
// went. A group the project does not have: 404 kGroupNotFound and nothing is deleted; a
// failed read is kQueryGroupFailed, a failed delete (or begin, or commit)
// kDeleteGroupFailed, both 500 over the database error.
Result<std::vector<Uuid>> delete_duplicate_group(db::Connection& conn, const Uuid& group_id,
                                                 const Uuid& project_id);
// Deletes the member rows of one group of a project and returns how many went; a group
// that has none deletes nothing and is no error.
Result<std::int64_t> delete_duplicate_group_rows(db::Connection& conn, const Uuid& group_id,
                                                 const Uuid& project_id);
Result<std::int64_t> delete_project_duplicate_groups(db::Connection& conn, const Uuid& project_id);

// Deletes every group that holds one of the listed photos, all members included, and
// returns each removed group with its former members. Ids go 200 to a statement.
Result<std::vector<std::pair<Uuid, std::vector<Uuid>>>> dissolve_duplicate_groups_for_assets(
    db::Connection& conn, std::span<const Uuid> asset_ids);

// What taking one photo out of its groups did to one group: the group and the member rows
// it keeps (none when the photo was its only member).
struct DuplicateGroupChange {
    Uuid duplicate_group_id;
    Uuid removed_asset_id;
    std::vector<DuplicateGroupAsset> remaining;

    friend bool operator==(const DuplicateGroupChange&, const DuplicateGroupChange&) = default;
};

// Takes one photo out of every group that holds it (only its own rows go); the groups are
// read first, so each change lists the members left behind, in row order.
Result<std::vector<DuplicateGroupChange>> remove_asset_from_duplicate_groups(db::Connection& conn,
                                                                             const Uuid& asset_id);

// Makes `asset_id` the group's only flagged member and returns the former primary (the
// first flagged member in row order), or none. The membership check and both updates run
// in one immediate transaction (a savepoint inside the caller's). For a group the project
// does not have (404 kGroupNotFound) or an asset that is not a member (400 kNotAMember)
// nothing changes. A failed read is kQueryGroupFailed; a failed begin, update or commit
// is kUpdatePrimaryFailed; both 500 over the database error, with the group unchanged.
Result<std::optional<Uuid>> set_duplicate_group_primary(db::Connection& conn, const Uuid& group_id,
                                                        const Uuid& project_id,
                                                        const Uuid& asset_id);

// ---- duplicate assessments

// 200 rows to a transaction (a savepoint inside an open one); the first failing row rolls
// its run back and ends the call. Measurements without a value are left out (NULL).
Result<void> insert_duplicate_assessments(db::Connection& conn,
                                          std::span<const DuplicateAssessmentRow> rows);
// Deletes every pair in which one of the listed photos takes part; the list is bound twice
// in one statement. No photos, no statement.
Result<std::int64_t> delete_duplicate_assessments(db::Connection& conn,
                                                  std::span<const Uuid> asset_ids);
// The stored rows of every pair in which one of the listed photos takes part, each once,
// as stored: keyed by its asset_id_a, the comparator its asset_id_b.
Result<std::vector<DuplicateAssessmentRow>> duplicate_assessment_rows_of_assets(
    db::Connection& conn, std::span<const Uuid> asset_ids);
// Deletes the rows of these ids.
Result<std::int64_t> delete_duplicate_assessments_by_id(db::Connection& conn,
                                                        std::span<const Uuid> ids);
// The pairs of one photo, each seen from it: the comparator is the pair's other photo.
Result<std::vector<data::DuplicateAssessment>> duplicate_assessments_for_asset(
    db::Connection& conn, const Uuid& asset_id);

}  // namespace tavo::query::duplicates
