/*
 * Stores and reads groups of duplicate photos and the assessments of photo pairs. A group has no
 * record of its own: it is the set of `duplicate_group_assets` rows that share a group id, with a
 * flag marking the primary. Long id lists are split into runs, one statement each, and the results
 * are merged in memory. Deleting a group and choosing its primary each read the members and write
 * under one immediate transaction, with errors that carry a status. The other group writes open no
 * transaction themselves, so a caller that needs several of them to hold together opens one.
 */
#include "query/duplicates.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "query/sql.hpp"
#include "query/transaction.hpp"

namespace tavo::query::duplicates {
namespace {

// decode_member reads these by position, 0 to 3, so a change of order here has to be made there
// too.
constexpr const char* kMemberColumns =
    "`duplicate_group_assets`.`duplicate_group_id`, `duplicate_group_assets`.`project_id`, "
    "`duplicate_group_assets`.`asset_id`, `duplicate_group_assets`.`is_primary`";

// 27 columns, read by position 0 to 26 in decode_assessment. duplicate_assessment_rows_of_assets
// also reads position 1 on its own, so a new column is easiest to add at the end.
constexpr const char* kAssessmentColumns =
    "`duplicate_assessments`.`id`, `duplicate_assessments`.`asset_id_a`, "
    "`duplicate_assessments`.`asset_id_b`, `duplicate_assessments`.`filtered_at_level`, "
    "`duplicate_assessments`.`filtered_reason`, `duplicate_assessments`.`msms_similarity`, "
    "`duplicate_assessments`.`capture_time_diff`, `duplicate_assessments`.`focus_score_diff`, "
    "`duplicate_assessments`.`grey_score_diff`, `duplicate_assessments`.`iso_diff`, "
    "`duplicate_assessments`.`rotation_match`, `duplicate_assessments`.`head_pitch_diff`, "
    "`duplicate_assessments`.`head_yaw_diff`, `duplicate_assessments`.`mouth_cosine_similarity`, "
    "`duplicate_assessments`.`mouth_state_equal`, `duplicate_assessments`.`eye_cosine_similarity`, "
    "`duplicate_assessments`.`eye_state_equal`, `duplicate_assessments`.`eye_icon_equal`, "
    "`duplicate_assessments`.`gaze_pitch_diff`, `duplicate_assessments`.`gaze_yaw_diff`, "
    "`duplicate_assessments`.`keypoint_max_angle_diff`, "
    "`duplicate_assessments`.`keypoint_hand_max_angle_diff`, "
    "`duplicate_assessments`.`seg_iou_avg`, "
    "`duplicate_assessments`.`seg_iou_directional_diff`, "
    "`duplicate_assessments`.`seg_centroid_dist_ratio`, "
    "`duplicate_assessments`.`sharpness_lapm_diff`, `duplicate_assessments`.`sharpness_teng_diff`";

Result<DuplicateGroupAsset> decode_member(const Row& row) {
    DuplicateGroupAsset m;
    TAVO_TRY(m.duplicate_group_id, row.uuid(0));
    TAVO_TRY(m.project_id, row.uuid(1));
    TAVO_TRY(m.asset_id, row.uuid(2));
    TAVO_TRY(m.is_primary, row.boolean(3));
    return m;
}

using IdPair = std::pair<Uuid, Uuid>;
// Serves the selects built on select_primaries, where the first id is the group and the second the
// photo.
Result<IdPair> decode_id_pair(const Row& row) {
    TAVO_TRY(Uuid first, row.uuid(0));
    TAVO_TRY(Uuid second, row.uuid(1));
    return IdPair{first, second};
}

Result<std::int64_t> decode_count(const Row& row) { return row.i64(0); }

// Has no WHERE, so each caller adds its own filter. It is a plain function because
// per_run_of_project takes it by pointer and calls it again for each run.
Sql select_members() {
    Sql sql;
    sql << "SELECT " << kMemberColumns << " FROM `duplicate_group_assets`";
    return sql;
}

// Writes the WHERE keyword itself, so the statement must not have one yet; further clauses such as
// GROUP BY may follow. It changes the Sql it is given and returns the same one.
Sql& where_project(Sql& sql, const Uuid& project_id) {
    sql << " WHERE (`duplicate_group_assets`.`project_id` = ";
    sql.bind(project_id);
    return sql << ")";
}

// "((project = ?) AND (column IN (...)))", 200 values to a statement, rows appended.
template <typename T, typename Decode>
Result<std::vector<T>> per_run_of_project(db::Connection& conn, Sql (*select)(),
                                          const Uuid& project_id, std::string_view column,
                                          std::span<const Uuid> ids, std::string_view tail,
                                          const std::optional<Value>& tail_value, Decode decode) {
    // Rows arrive run by run, so there is no order over the whole result. An id that is listed
    // twice and falls into two runs brings its rows twice.
    std::vector<T> out;
    for (const auto run : chunks(ids)) {
        Sql sql = select();
        sql << " WHERE ";
        // Opens the outer bracket that is closed after the extra condition. With one, the filter
        // reads (((project = ?) AND column IN (...)) AND (tail ?)); without one, the outer pair is
        // left out.
        if (tail_value) sql << "(";
        sql << "((`duplicate_group_assets`.`project_id` = ";
        sql.bind(project_id);
        sql << ") AND ";
        sql.in_list<Uuid>(column, run);
        sql << ")";
        if (tail_value) {
            // The tail is SQL text up to and including its operator, such as "`is_primary` = ";
            // the value itself is bound after it.
            sql << " AND (" << tail;
            sql.bind(*tail_value);
            sql << "))";
        }
        // A run that fails ends the whole read with its error, and the rows gathered so far are
        // dropped.
        TAVO_TRY(auto rows, load<T>(conn, sql, decode));
        for (auto& r : rows) out.push_back(std::move(r));
    }
    return out;
}

// Does not filter on the primary flag. duplicate_group_primaries adds that condition itself, while
// dissolve_duplicate_groups_for_assets uses the same two columns to read all members.
Sql select_primaries() {
    return Sql(
        "SELECT `duplicate_group_assets`.`duplicate_group_id`, `duplicate_group_assets`.`asset_id` "
        "FROM `duplicate_group_assets`");
}

// Returns an unfinished statement: of the three brackets opened after WHERE, one is still open at
// the end. The caller adds its own " AND (column = ?" and then "))", which closes that condition
// and the outer bracket.
Sql update_primary_flag(bool flag, const Uuid& group_id, const Uuid& project_id) {
    Sql sql("UPDATE `duplicate_group_assets` SET `is_primary` = ");
    sql.bind(flag);
    sql << " WHERE (((`duplicate_group_assets`.`duplicate_group_id` = ";
    sql.bind(group_id);
    sql << ") AND (`duplicate_group_assets`.`project_id` = ";
    sql.bind(project_id);
    return sql << "))";
}

// The second photo is taken from the comparator, so the assessment has to be the one seen from
// `asset_id_a`. Seen from the other photo, its comparator would be `asset_id_a` itself and the row
// would pair the photo with itself. Measures without a value are left out of the column list.
Sql insert_assessment_sql(const DuplicateAssessmentRow& row) {
    const data::DuplicateAssessment& a = row.assessment;
    RowValues values;
    values.add("`id`", a.id).add("`asset_id_a`", row.asset_id_a);
    values.add("`asset_id_b`", a.comparator_asset_id);
    values.add_present("`filtered_at_level`", a.filtered_at_level);
    values.add_present("`filtered_reason`", a.filtered_reason);
    values.add_present("`msms_similarity`", a.msms_similarity);
    values.add_present("`capture_time_diff`", a.capture_time_diff);
    values.add_present("`focus_score_diff`", a.focus_score_diff);
    values.add_present("`grey_score_diff`", a.grey_score_diff);
    values.add_present("`iso_diff`", a.iso_diff);
    values.add_present("`rotation_match`", a.rotation_match);
    values.add_present("`head_pitch_diff`", a.head_pitch_diff);
    values.add_present("`head_yaw_diff`", a.head_yaw_diff);
    values.add_present("`mouth_cosine_similarity`", a.mouth_cosine_similarity);
    values.add_present("`mouth_state_equal`", a.mouth_state_equal);
    values.add_present("`eye_cosine_similarity`", a.eye_cosine_similarity);
    values.add_present("`eye_state_equal`", a.eye_state_equal);
    values.add_present("`eye_icon_equal`", a.eye_icon_equal);
    values.add_present("`gaze_pitch_diff`", a.gaze_pitch_diff);
    values.add_present("`gaze_yaw_diff`", a.gaze_yaw_diff);
    values.add_present("`keypoint_max_angle_diff`", a.keypoint_max_angle_diff);
    values.add_present("`keypoint_hand_max_angle_diff`", a.keypoint_hand_max_angle_diff);
    values.add_present("`seg_iou_avg`", a.seg_iou_avg);
    values.add_present("`seg_iou_directional_diff`", a.seg_iou_directional_diff);
    values.add_present("`seg_centroid_dist_ratio`", a.seg_centroid_dist_ratio);
    values.add_present("`sharpness_lapm_diff`", a.sharpness_lapm_diff);
    values.add_present("`sharpness_teng_diff`", a.sharpness_teng_diff);
    return std::move(values).write("INSERT", "duplicate_assessments");
}

// Reads a row selected with kAssessmentColumns as seen from photo `from`.
Result<data::DuplicateAssessment> decode_assessment(const Row& row, const Uuid& from) {
    data::DuplicateAssessment a;
    TAVO_TRY(a.id, row.uuid(0));
    TAVO_TRY(const Uuid asset_id_a, row.uuid(1));
    TAVO_TRY(const Uuid asset_id_b, row.uuid(2));
    // The comparator is not a column: it is worked out from both stored ids and `from`, so one row
    // can be shown from either photo's side.
    a.comparator_asset_id = data::duplicate_comparator(asset_id_a, asset_id_b, from);
    // From here on a column may be NULL, which gives an empty optional; these are the columns
    // insert_assessment_sql may have left out.
    TAVO_TRY(a.filtered_at_level, row.opt_text(3));
    TAVO_TRY(a.filtered_reason, row.opt_text(4));
    TAVO_TRY(a.msms_similarity, row.opt_f32(5));
    TAVO_TRY(a.capture_time_diff, row.opt_f32(6));
    TAVO_TRY(a.focus_score_diff, row.opt_f32(7));
    TAVO_TRY(a.grey_score_diff, row.opt_f32(8));
    TAVO_TRY(a.iso_diff, row.opt_f32(9));
    TAVO_TRY(a.rotation_match, row.opt_bool(10));
    TAVO_TRY(a.head_pitch_diff, row.opt_f32(11));
    TAVO_TRY(a.head_yaw_diff, row.opt_f32(12));
    TAVO_TRY(a.mouth_cosine_similarity, row.opt_f32(13));
    TAVO_TRY(a.mouth_state_equal, row.opt_bool(14));
    TAVO_TRY(a.eye_cosine_similarity, row.opt_f32(15));
    TAVO_TRY(a.eye_state_equal, row.opt_bool(16));
    TAVO_TRY(a.eye_icon_equal, row.opt_bool(17));
    TAVO_TRY(a.gaze_pitch_diff, row.opt_f32(18));
    TAVO_TRY(a.gaze_yaw_diff, row.opt_f32(19));
    TAVO_TRY(a.keypoint_max_angle_diff, row.opt_f32(20));
    TAVO_TRY(a.keypoint_hand_max_angle_diff, row.opt_f32(21));
    TAVO_TRY(a.seg_iou_avg, row.opt_f32(22));
    TAVO_TRY(a.seg_iou_directional_diff, row.opt_f32(23));
    TAVO_TRY(a.seg_centroid_dist_ratio, row.opt_f32(24));
    TAVO_TRY(a.sharpness_lapm_diff, row.opt_f32(25));
    TAVO_TRY(a.sharpness_teng_diff, row.opt_f32(26));
    return a;
}

// A failed statement of a user's group change: the change's own text, answered 500.
base::Error statement_failed(base::Error cause, std::string_view what) {
    return std::move(cause).context(std::string(what)).with_status(500);
}

// The members of a group of a project, for a change of that group: a failed read is
// kQueryGroupFailed, no member at all 404 kGroupNotFound.
Result<std::vector<DuplicateGroupAsset>> read_group(db::Connection& conn, const Uuid& group_id,
                                                    const Uuid& project_id) {
    auto rows = select_duplicate_group_assets(conn, group_id, project_id);
    if (!rows.ok()) return statement_failed(std::move(rows).error(), kQueryGroupFailed);
    // A group exists only through its rows, so an empty result means there is no such group in
    // this project, even if another project uses the same id.
    if (rows->empty()) return base::Error(std::string(kGroupNotFound), 404);
    return rows;
}

// Runs `block` in an immediate transaction; a begin or commit that fails is `what` (500),
// and any failure rolls the block's writes back.
template <typename T, typename F>
Result<T> in_immediate_transaction(db::Connection& conn, std::string_view what, F&& block) {
    // An immediate transaction takes SQLite's write lock at the start, before the block reads. No
    // other connection can then change the rows between the block's reads and its writes.
    auto scope = TransactionScope::begin(conn, TransactionKind::Immediate);
    if (!scope.ok()) return statement_failed(std::move(scope).error(), what);
    Result<T> result = block();
    // The block's own error goes out unchanged, so a 404 from read_group stays a 404. `what` is
    // used only when the begin or the commit fails.
    if (!result.ok()) {
        scope->rollback();
        return result;
    }
    // The value is returned only after the commit went through, so a caller never acts on writes
    // that were not kept.
    auto committed = scope->commit();
    if (!committed.ok()) return statement_failed(std::move(committed).error(), what);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reads of group rows

Result<std::vector<DuplicateGroupAsset>> select_duplicate_group_assets(db::Connection& conn,
                                                                       const Uuid& group_id,
                                                                       const Uuid& project_id) {
    Sql sql = select_members();
    sql << " WHERE ((`duplicate_group_assets`.`duplicate_group_id` = ";
    sql.bind(group_id);
    sql << ") AND (`duplicate_group_assets`.`project_id` = ";
    sql.bind(project_id);
    sql << "))";
    return load<DuplicateGroupAsset>(conn, sql, decode_member);
}

Result<std::vector<DuplicateGroupAsset>> project_duplicate_group_assets(db::Connection& conn,
                                                                        const Uuid& project_id) {
    Sql sql = select_members();
    return load<DuplicateGroupAsset>(conn, where_project(sql, project_id), decode_member);
}

Result<std::vector<DuplicateGroupAsset>> duplicate_group_assets_in_groups(
    db::Connection& conn, const Uuid& project_id, std::span<const Uuid> group_ids) {
    // The empty tail and missing value mean no further condition, so whole groups come back,
    // flagged and unflagged members alike.
    return per_run_of_project<DuplicateGroupAsset>(conn, select_members, project_id,
                                                   "`duplicate_group_assets`.`duplicate_group_id`",
                                                   group_ids, "", std::nullopt, decode_member);
}

Result<std::vector<DuplicateGroupAsset>> duplicate_group_assets_for_assets(
    db::Connection& conn, const Uuid& project_id, std::span<const Uuid> asset_ids) {
    // Finds the listed photos' own rows, not those of the other members. For whole groups, take
    // the group ids from here and pass them to duplicate_group_assets_in_groups.
    return per_run_of_project<DuplicateGroupAsset>(conn, select_members, project_id,
                                                   "`duplicate_group_assets`.`asset_id`", asset_ids,
                                                   "", std::nullopt, decode_member);
}

Result<std::vector<std::pair<Uuid, Uuid>>> duplicate_group_primaries(
    db::Connection& conn, const Uuid& project_id, std::span<const Uuid> group_ids) {
    // Pairs are group id, then photo. A group in which no member is flagged has no pair in the
    // result, so the result can be shorter than `group_ids`.
    return per_run_of_project<IdPair>(
        conn, select_primaries, project_id, "`duplicate_group_assets`.`duplicate_group_id`",
        group_ids, "`duplicate_group_assets`.`is_primary` = ", std::optional<Value>(Value(true)),
        decode_id_pair);
}

Result<std::int64_t> duplicate_group_count(db::Connection& conn, const Uuid& project_id) {
    // DISTINCT is needed because a group has one row per member: groups of three and two photos
    // count as 2, not 5.
    Sql sql(
        "SELECT count(DISTINCT `duplicate_group_assets`.`duplicate_group_id`) FROM "
        "`duplicate_group_assets`");
    TAVO_TRY(auto count,
             load_first<std::int64_t>(conn, where_project(sql, project_id), decode_count));
    // An aggregate without GROUP BY gives one row even for a project without groups, holding 0;
    // the fallback covers a result without a row.
    return count.value_or(0);
}

Result<std::vector<std::int64_t>> duplicate_group_sizes(db::Connection& conn,
                                                        const Uuid& project_id) {
    Sql sql("SELECT COUNT(*) FROM `duplicate_group_assets`");
    where_project(sql, project_id);
    // One count per group, without its id and in no set order: groups of three and two photos give
    // 3 and 2. A project without groups gives an empty list.
    sql << " GROUP BY `duplicate_group_assets`.`duplicate_group_id`";
    return load<std::int64_t>(conn, sql, decode_count);
}

Result<std::vector<DuplicateGroupSummary>> duplicate_group_summaries_for_project(
    db::Connection& conn, const Uuid& project_id) {
    TAVO_TRY(const auto rows, project_duplicate_group_assets(conn, project_id));
    std::unordered_map<Uuid, DuplicateGroupSummary> groups;
    for (const auto& row : rows) {
        // Creates the summary when a group is first seen and finds it again for later rows, so the
        // rows of a group need not be next to each other.
        auto [it, inserted] = groups.try_emplace(row.duplicate_group_id);
        DuplicateGroupSummary& group = it->second;
        if (inserted) {
            group.duplicate_group_id = row.duplicate_group_id;
            group.primary = row.asset_id;  // until a flagged member shows up
        }
        group.members.push_back(row.asset_id);
        // With rows A, B (flagged) and C, the primary starts as A and becomes B, and C changes
        // nothing. If several members are flagged, the last one read wins. A group without a flag
        // keeps its first row's photo.
        if (row.is_primary) group.primary = row.asset_id;
    }
    std::vector<DuplicateGroupSummary> out;
    out.reserve(groups.size());
    // The map has no defined order, so a caller that shows the groups has to sort them. Moving the
    // summaries out is fine because the map is dropped right after.
    for (auto& [id, group] : groups) out.push_back(std::move(group));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writes of group rows

Result<void> insert_duplicate_group_members(db::Connection& conn,
                                            std::span<const DuplicateGroupAsset> members) {
    // One statement per member, stopping at the first failure. Members inserted before it stay
    // unless the caller has a transaction open and rolls it back. An empty list succeeds without
    // touching the database.
    for (const auto& m : members) {
        Sql sql(
            "INSERT INTO `duplicate_group_assets` (`duplicate_group_id`, `project_id`, "
            "`asset_id`, `is_primary`) VALUES ");
        sql.values_group({m.duplicate_group_id, m.project_id, m.asset_id, m.is_primary});
        TAVO_TRY_VOID(execute(conn, sql));
    }
    return {};
}

Result<std::vector<Uuid>> delete_duplicate_group(db::Connection& conn, const Uuid& group_id,
                                                 const Uuid& project_id) {
    return in_immediate_transaction<std::vector<Uuid>>(
        conn, kDeleteGroupFailed, [&]() -> Result<std::vector<Uuid>> {
            // The members have to be read before the delete, since their photos are the result and
            // the rows are gone afterwards. This read also turns an unknown group into a 404
            // before anything is written.
            TAVO_TRY(const auto rows, read_group(conn, group_id, project_id));
            std::vector<Uuid> assets;
            assets.reserve(rows.size());
            for (const auto& row : rows) assets.push_back(row.asset_id);
            auto deleted = delete_duplicate_group_rows(conn, group_id, project_id);
            // Rewraps the plain database error with the text and status of this change; read_group
            // has already done the same for its own errors.
            if (!deleted.ok())
                return statement_failed(std::move(deleted).error(), kDeleteGroupFailed);
            return assets;
        });
}

// Unlike delete_duplicate_group, it opens no transaction, and a group without rows gives 0 instead
// of an error.
Result<std::int64_t> delete_duplicate_group_rows(db::Connection& conn, const Uuid& group_id,
                                                 const Uuid& project_id) {
    // Scoped to the project like the reads: a group id that another project also uses
    // keeps that project's rows.
    Sql sql("DELETE FROM `duplicate_group_assets` WHERE");
    sql << " ((`duplicate_group_assets`.`duplicate_group_id` = ";
    sql.bind(group_id);
    sql << ") AND (`duplicate_group_assets`.`project_id` = ";
    sql.bind(project_id);
    return execute(conn, sql << "))");
}

// Removes group memberships only; rows of `duplicate_assessments` stay as they are.
Result<std::int64_t> delete_project_duplicate_groups(db::Connection& conn, const Uuid& project_id) {
    Sql sql("DELETE FROM `duplicate_group_assets`");
    return execute(conn, where_project(sql, project_id));
}

// Works in three passes: find the groups of the listed photos, read all their members, delete the
// groups. The result names every member, listed or not: passing only A from a group of A and B
// returns both. Groups are matched by id alone, without a project filter.
Result<std::vector<std::pair<Uuid, std::vector<Uuid>>>> dissolve_duplicate_groups_for_assets(
    db::Connection& conn, std::span<const Uuid> asset_ids) {
    using Out = std::vector<std::pair<Uuid, std::vector<Uuid>>>;
    // DISTINCT removes repeats only within one statement. Two photos of one group can fall into
    // different runs, and the set joins the two hits.
    std::unordered_set<Uuid> group_set;
    for (const auto run : chunks(asset_ids)) {
        Sql sql(
            "SELECT DISTINCT `duplicate_group_assets`.`duplicate_group_id` FROM "
            "`duplicate_group_assets` WHERE ");
        sql.in_list<Uuid>("`duplicate_group_assets`.`asset_id`", run);
        TAVO_TRY(auto ids, load<Uuid>(conn, sql, [](const Row& row) { return row.uuid(0); }));
        group_set.insert(ids.begin(), ids.end());
    }
    if (group_set.empty()) return Out{};

    // Copied into a vector because a span needs its elements next to each other in memory, which a
    // set does not offer.
    const std::vector<Uuid> group_ids(group_set.begin(), group_set.end());
    // Filled before the delete loop, which destroys the rows it is read from. Group ids are unique
    // here, so all members of a group come from a single run.
    std::unordered_map<Uuid, std::vector<Uuid>> members;
    for (const auto run : chunks(std::span<const Uuid>(group_ids))) {
        Sql sql = select_primaries();  // the same two columns: group id, photo
        sql << " WHERE ";
        sql.in_list<Uuid>("`duplicate_group_assets`.`duplicate_group_id`", run);
        TAVO_TRY(auto pairs, load<IdPair>(conn, sql, decode_id_pair));
        for (const auto& [group_id, asset_id] : pairs) members[group_id].push_back(asset_id);
    }
    // A loop of its own, after all reads: a read that fails returns before anything has been
    // deleted.
    for (const auto run : chunks(std::span<const Uuid>(group_ids))) {
        Sql sql("DELETE FROM `duplicate_group_assets` WHERE ");
        sql.in_list<Uuid>("`duplicate_group_assets`.`duplicate_group_id`", run);
        TAVO_TRY_VOID(execute(conn, sql));
    }
    Out out;
    out.reserve(members.size());
    for (auto& [group_id, assets] : members) out.emplace_back(group_id, std::move(assets));
    return out;
}

Result<std::vector<DuplicateGroupChange>> remove_asset_from_duplicate_groups(db::Connection& conn,
                                                                             const Uuid& asset_id) {
    Sql sql = select_members();
    // The inner select finds the photo's groups, the outer one all rows of those groups, the
    // photo's own included. That own row makes a group show up in the result even if nobody else
    // is in it.
    sql << " WHERE `duplicate_group_assets`.`duplicate_group_id` IN (SELECT "
           "`duplicate_group_assets`.`duplicate_group_id` FROM `duplicate_group_assets` WHERE "
           "`duplicate_group_assets`.`asset_id` = ";
    sql.bind(asset_id);
    sql << ")";
    TAVO_TRY(const auto rows, load<DuplicateGroupAsset>(conn, sql, decode_member));
    std::vector<DuplicateGroupChange> out;
    for (const auto& row : rows) {
        // A linear search keeps the groups in the order in which their first rows were read.
        auto it = std::find_if(out.begin(), out.end(), [&](const DuplicateGroupChange& c) {
            return c.duplicate_group_id == row.duplicate_group_id;
        });
        if (it == out.end()) {
            out.push_back({row.duplicate_group_id, asset_id, {}});
            // The push may have moved the vector's storage, so the old iterator cannot be used any
            // more and is taken again.
            it = std::prev(out.end());
        }
        // Removing B from a group of A, B and C leaves A and C in `remaining`, with their flags.
        // If B was the only primary, none of them is flagged. No new primary is chosen here and a
        // group of one is not dissolved; the caller decides that from the list.
        if (row.asset_id != asset_id) it->remaining.push_back(row);
    }
    if (out.empty()) return out;
    // Goes by photo alone, so the photo leaves all its groups at once, whatever project they are
    // in. The rows were read before this, so the result still describes the former groups.
    Sql del("DELETE FROM `duplicate_group_assets` WHERE (`duplicate_group_assets`.`asset_id` = ");
    del.bind(asset_id);
    del << ")";
    TAVO_TRY_VOID(execute(conn, del));
    return out;
}

Result<std::optional<Uuid>> set_duplicate_group_primary(db::Connection& conn, const Uuid& group_id,
                                                        const Uuid& project_id,
                                                        const Uuid& asset_id) {
    // The check and both updates share one write lock: a member leaving the group between
    // them would otherwise leave the group without a primary while reporting success, and
    // two changes of one group run one after the other, each seeing what the other left.
    return in_immediate_transaction<std::optional<Uuid>>(
        conn, kUpdatePrimaryFailed, [&]() -> Result<std::optional<Uuid>> {
            TAVO_TRY(const auto rows, read_group(conn, group_id, project_id));
            // Stays empty when no member is flagged, which is a valid result and not an error.
            // With several flagged members the first one read is reported.
            std::optional<Uuid> previous;
            bool member = false;
            for (const auto& row : rows) {
                if (row.is_primary && !previous) previous = row.asset_id;
                if (row.asset_id == asset_id) member = true;
            }
            // Has to come before the first update: clearing the flag for a photo outside the group
            // would leave no member to set it on.
            if (!member) return base::Error(std::string(kNotAMember), 400);

            // Clearing comes first because it takes the flag from every member, so running it
            // second would also wipe the new primary. It also puts a group with several flagged
            // members in order. If the photo is already the primary, it is cleared and set again,
            // and `previous` is the photo itself.
            Sql clear = update_primary_flag(false, group_id, project_id);
            clear << " AND (`duplicate_group_assets`.`is_primary` = ";
            clear.bind(true);
            auto cleared = execute(conn, clear << "))");
            if (!cleared.ok())
                return statement_failed(std::move(cleared).error(), kUpdatePrimaryFailed);

            Sql set = update_primary_flag(true, group_id, project_id);
            // Narrows the update to the one photo; without this condition the whole group would be
            // flagged.
            set << " AND (`duplicate_group_assets`.`asset_id` = ";
            set.bind(asset_id);
            auto marked = execute(conn, set << "))");
            if (!marked.ok())
                return statement_failed(std::move(marked).error(), kUpdatePrimaryFailed);
            return previous;
        });
}

// ---------------------------------------------------------------------------------------------
// Duplicate assessments

Result<void> insert_duplicate_assessments(db::Connection& conn,
                                          std::span<const DuplicateAssessmentRow> rows) {
    for (const auto run : chunks(rows)) {
        // Each run is its own transaction: 450 rows are written as 200, 200 and 50. A failure in
        // the last run undoes only that run, and the first 400 rows stay, unless an outer
        // transaction is open and rolled back.
        TAVO_TRY_VOID(with_transaction(conn, [&]() -> Result<void> {
            for (const auto& row : run) TAVO_TRY_VOID(execute(conn, insert_assessment_sql(row)));
            return {};
        }));
    }
    return {};
}

Result<std::int64_t> delete_duplicate_assessments(db::Connection& conn,
                                                  std::span<const Uuid> asset_ids) {
    // Runs of 200 photos, each bound into both lists: one statement for the whole list
    // would pass SQLite's limit on bound values for a large shoot.
    std::int64_t total = 0;
    for (const auto run : chunks(asset_ids)) {
        Sql sql("DELETE FROM `duplicate_assessments` WHERE (");
        // Both lists come from the same run, so a full run binds 400 values. A pair goes as soon
        // as either of its photos is listed.
        sql.in_list<Uuid>("`duplicate_assessments`.`asset_id_a`", run);
        sql << " OR ";
        sql.in_list<Uuid>("`duplicate_assessments`.`asset_id_b`", run);
        TAVO_TRY(const std::int64_t deleted, execute(conn, sql << ")"));
        // No pair is counted twice: if its photos fall into two runs, the first delete removes it
        // and the second no longer finds it.
        total += deleted;
    }
    return total;
}

Result<std::vector<DuplicateAssessmentRow>> duplicate_assessment_rows_of_assets(
    db::Connection& conn, std::span<const Uuid> asset_ids) {
    std::vector<DuplicateAssessmentRow> out;
    std::unordered_set<Uuid> seen;
    for (const auto run : chunks(asset_ids)) {
        Sql sql;
        sql << "SELECT " << kAssessmentColumns << " FROM `duplicate_assessments` WHERE (";
        sql.in_list<Uuid>("`duplicate_assessments`.`asset_id_a`", run);
        sql << " OR ";
        sql.in_list<Uuid>("`duplicate_assessments`.`asset_id_b`", run);
        sql << ")";
        TAVO_TRY(auto rows, load<DuplicateAssessmentRow>(
                                conn, sql, [](const Row& row) -> Result<DuplicateAssessmentRow> {
                                    // Reads each pair from the side of its first photo, so the
                                    // comparator is the second one. That is the form
                                    // insert_duplicate_assessments expects, so rows read here can
                                    // be written back unchanged.
                                    TAVO_TRY(const Uuid a, row.uuid(1));
                                    TAVO_TRY(auto assessment, decode_assessment(row, a));
                                    return DuplicateAssessmentRow{a, std::move(assessment)};
                                }));
        // A pair of two listed photos in two runs is read by both.
        for (auto& row : rows) {
            // `second` is true only when the id was new to the set, so the first copy is kept and
            // later ones are dropped.
            if (seen.insert(row.assessment.id).second) out.push_back(std::move(row));
        }
    }
    return out;
}

// Returns how many rows were deleted, which can be less than the number of ids: unknown or
// repeated ids add nothing.
Result<std::int64_t> delete_duplicate_assessments_by_id(db::Connection& conn,
                                                        std::span<const Uuid> ids) {
    std::int64_t total = 0;
    for (const auto run : chunks(ids)) {
        Sql sql("DELETE FROM `duplicate_assessments` WHERE ");
        sql.in_list<Uuid>("`duplicate_assessments`.`id`", run);
        TAVO_TRY(const std::int64_t deleted, execute(conn, sql));
        total += deleted;
    }
    return total;
}

Result<std::vector<data::DuplicateAssessment>> duplicate_assessments_for_asset(
    db::Connection& conn, const Uuid& asset_id) {
    Sql sql;
    // The photo may stand on either side of a stored pair, so its id is bound twice, once for each
    // column.
    sql << "SELECT " << kAssessmentColumns
        << " FROM `duplicate_assessments` WHERE ((`duplicate_assessments`.`asset_id_a` = ";
    sql.bind(asset_id);
    sql << ") OR (`duplicate_assessments`.`asset_id_b` = ";
    sql.bind(asset_id);
    sql << "))";
    // Passing the photo as the viewpoint gives each result the other photo as its comparator,
    // whichever column holds it.
    return load<data::DuplicateAssessment>(
        conn, sql, [&](const Row& row) { return decode_assessment(row, asset_id); });
}

}  // namespace tavo::query::duplicates
