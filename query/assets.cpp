/*
 * Reads, inserts, updates and deletes the `assets` rows, and reads the file rows that belong to
 * them. Small builders put statements together: select_assets pairs with decode_asset, where_id
 * and where_project add the condition, and Assignments writes the SET list. Scans run beside
 * uploads and user edits, so their writes go through scan_status and guarded, which decide inside
 * the UPDATE what to keep from the stored row. Id lists are split into runs. Where several
 * statements must succeed together, as in set_styles and upsert_multi, they share one immediate
 * transaction.
 */
#include "query/assets.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "base/log.hpp"
#include "query/files.hpp"
#include "query/sql.hpp"
#include "query/stored_values.hpp"
#include "query/transaction.hpp"

namespace tavo::query::assets {
namespace {

using data::Asset;

// Results of this statement must be read with decode_asset, which relies on the order of
// kAssetColumns.
Sql select_assets() {
    Sql sql;
    sql << "SELECT " << kAssetColumns << " FROM `assets`";
    return sql;
}

// Appends to a statement that has no WHERE yet. The leading space lets callers end their text
// without one, and the qualified column stays unambiguous in a join.
Sql& where_id(Sql& sql, const Uuid& id) {
    sql << " WHERE (`assets`.`id` = ";
    sql.bind(id);
    return sql << ")";
}

Sql& where_project(Sql& sql, const Uuid& project_id) {
    sql << " WHERE (`assets`.`project_id` = ";
    sql.bind(project_id);
    return sql << ")";
}

// The bits an upload sets on its own, independently of a scan. scan_status keeps them by default,
// so that a scan's write does not undo an upload.
constexpr data::AssetStatus kUploadBits =
    data::AssetStatus::ML_UPLOADED | data::AssetStatus::CLOUD_UPLOADED;

// Writes "column = ?" assignments, separated by ", ".
class Assignments {
  public:
    // Holds a reference, so the statement must outlive this object. The caller writes "SET "
    // beforehand and the WHERE afterwards, and the values are bound in the order the calls are
    // made.
    explicit Assignments(Sql& sql) : sql_(sql) {}
    void set(std::string_view column, Value value) {
        // The comma goes before each assignment but the first, so columns can be skipped freely
        // without leaving a stray separator.
        if (any_) sql_ << ", ";
        any_ = true;
        sql_ << column << " = ";
        sql_.bind(std::move(value));
    }
    template <typename T>
    void change(std::string_view column, const Change<T>& change) {
        // An empty change leaves the column out of the statement, so its stored value stays. That
        // differs from a change that holds an empty value, which is written.
        if (change) set(column, Value(*change));
    }
    // A scan's status, keeping the `kept` bits already stored (by default the upload bits):
    // an upload marks a photo while its scan still runs, and the scan's status was read
    // before the mark.
    void scan_status(data::AssetStatus status, data::AssetStatus kept = kUploadBits) {
        // The right-hand side reads the row as it was before the UPDATE. With made-up bits: scan
        // status 0001, stored 0110 and kept 0100 give 0001 | (0110 & 0100) = 0101, so the kept bit
        // survives and the other stored bit goes.
        if (any_) sql_ << ", ";
        any_ = true;
        sql_ << "`status` = ";
        sql_.bind(status.to_i32());
        sql_ << " | (`status` & ";
        sql_.bind(kept.to_i32());
        sql_ << ")";
    }
    // A column the user sets, written only while it still holds what the caller read: a
    // value stored after the read (the user's, or another writer's) stays. NULL counts as
    // a value here (IS, not =).
    void guarded(std::string_view column, Value value, Value read) {
        // The read value is bound before the new one, since its placeholder comes first in the
        // text. Say the caller read rating 3 and worked out 4: a stored 3 becomes 4, but a 5
        // stored in the meantime stays 5. Comparing inside the UPDATE leaves no gap between the
        // check and the write.
        if (any_) sql_ << ", ";
        any_ = true;
        sql_ << column << " = CASE WHEN " << column << " IS ";
        sql_.bind(std::move(read));
        sql_ << " THEN ";
        sql_.bind(std::move(value));
        sql_ << " ELSE " << column << " END";
    }
    // Lets a caller detect an empty SET list, which would not be valid SQL.
    [[nodiscard]] bool any() const { return any_; }

  private:
    Sql& sql_;
    bool any_ = false;
};

// The five columns the user sets (color label, rating, rotation, pick, hide). With the row
// as the caller read it before working out `a`, each is guarded by its value read;
// without one (no row was read), each is written as given.
void user_columns(Assignments& set, const Asset& a, const Asset* as_read) {
    const auto user = [&](std::string_view column, Value value, Value read) {
        if (as_read != nullptr) {
            set.guarded(column, std::move(value), std::move(read));
        } else {
            set.set(column, std::move(value));
        }
    };
    // Stands in when no row was read, so that `read` can be a plain reference. Its values never
    // reach the statement, because `user` then takes the unguarded branch.
    const Asset none;
    const Asset& read = as_read != nullptr ? *as_read : none;
    user("`color`", a.color, read.color);
    user("`rating`", a.rating, read.rating);
    // Both sides go through rotation_value, so the guard compares the column with the form in
    // which it is stored.
    user("`rotation`", rotation_value(a.rotation), rotation_value(read.rotation));
    user("`tagged`", a.tagged, read.tagged);
    user("`hide`", a.hide, read.hide);
}

// What a scan reads from a photo's files, as both of its writes store it: path, capture
// time, the user's five columns (guarded by `as_read`, as user_columns does) and the camera.
void scanned_columns(Assignments& set, const Asset& a, const Asset* as_read) {
    // An empty optional in `a` is written too and clears its column. Path, capture time and camera
    // are not guarded: they come from the files, so the latest scan wins.
    set.set("`path`", a.path);
    set.set("`capture_time`", a.capture_time);
    user_columns(set, a, as_read);
    set.set("`model`", a.model);
    set.set("`serial`", a.serial);
    set.set("`lens`", a.lens);
}

// Runs one statement per run of 200 ids; `build` writes the statement of one run.
template <typename Build>
Result<std::int64_t> per_run(db::Connection& conn, std::span<const Uuid> ids, Build&& build) {
    // Works without a transaction of its own. If a later run fails, earlier runs stay in effect
    // unless the caller opened one, as set_styles and add_asset_status_flags_by_ids do.
    std::int64_t total = 0;
    for (const auto run : chunks(ids)) {
        TAVO_TRY(const std::int64_t changed, execute(conn, build(run)));
        total += changed;
    }
    return total;
}

}  // namespace

// The order is a contract with decode_asset, which reads positions 0 (id) to 26 (style). Add a new
// column at the end together with its read there; one put in the middle shifts each position after
// it.
const char* const kAssetColumns =
    "`assets`.`id`, `assets`.`project_id`, `assets`.`status`, `assets`.`path`, "
    "`assets`.`capture_time`, `assets`.`color`, `assets`.`rating`, `assets`.`rotation`, "
    "`assets`.`tagged`, `assets`.`hide`, `assets`.`model`, `assets`.`serial`, `assets`.`lens`, "
    "`assets`.`pseudo_index`, `assets`.`crop_left`, `assets`.`crop_top`, `assets`.`crop_right`, "
    "`assets`.`crop_bottom`, `assets`.`crop_angle`, `assets`.`hot_point_x`, "
    "`assets`.`hot_point_y`, `assets`.`hot_point_heat`, `assets`.`iso`, `assets`.`sobel_score`, "
    "`assets`.`laplacian_global`, `assets`.`gradient_coherence`, `assets`.`style`";

// Walks the chain of causes, so the error is still recognized after callers have wrapped it in
// errors of their own. The match is on the whole message, so not-found errors must be made from
// kRecordNotFound.
bool is_not_found(const base::Error& error) {
    for (const base::Error* e = &error; e != nullptr; e = e->cause())
        if (e->message() == kRecordNotFound) return true;
    return false;
}

// Each index is the column's place in kAssetColumns. The first column that cannot be read ends the
// decode with its error, so no half-filled photo is returned.
Result<Asset> decode_asset(const Row& row) {
    Asset a;
    TAVO_TRY(a.id, row.uuid(0));
    TAVO_TRY(a.project_id, row.uuid(1));
    TAVO_TRY(a.status, read_asset_status(row, 2));
    TAVO_TRY(a.path, row.text(3));
    TAVO_TRY(a.capture_time, row.opt_timestamp(4));
    TAVO_TRY(a.color, row.opt_text(5));
    TAVO_TRY(a.rating, row.opt_i32(6));
    TAVO_TRY(a.rotation, read_optional_rotation(row, 7));
    TAVO_TRY(a.tagged, row.opt_bool(8));
    TAVO_TRY(a.hide, row.opt_bool(9));
    TAVO_TRY(a.model, row.opt_text(10));
    TAVO_TRY(a.serial, row.opt_text(11));
    TAVO_TRY(a.lens, row.opt_text(12));
    TAVO_TRY(a.pseudo_index, row.opt_i32(13));
    TAVO_TRY(a.crop_left, row.opt_f32(14));
    TAVO_TRY(a.crop_top, row.opt_f32(15));
    TAVO_TRY(a.crop_right, row.opt_f32(16));
    TAVO_TRY(a.crop_bottom, row.opt_f32(17));
    TAVO_TRY(a.crop_angle, row.opt_f32(18));
    TAVO_TRY(a.hot_point_x, row.opt_f32(19));
    TAVO_TRY(a.hot_point_y, row.opt_f32(20));
    TAVO_TRY(a.hot_point_heat, row.opt_f32(21));
    TAVO_TRY(a.iso, row.opt_f32(22));
    TAVO_TRY(a.sobel_score, row.opt_f32(23));
    TAVO_TRY(a.laplacian_global, row.opt_f32(24));
    TAVO_TRY(a.gradient_coherence, row.opt_f32(25));
    TAVO_TRY(a.style, read_optional_style(row, 26));
    return a;
}

// ---------------------------------------------------------------------------------------------
// Reads

Result<std::vector<Asset>> asset_page(db::Connection& conn, const Uuid& project_id,
                                      std::int64_t limit, std::int64_t offset) {
    // Path breaks ties between equal capture times, so that consecutive pages neither repeat nor
    // skip such photos while the table is unchanged. SQLite sorts NULL first in ascending order,
    // so photos without a capture time open the list. Limit 100 with offset 200 gives the 201st to
    // the 300th photo.
    Sql sql = select_assets();
    where_project(sql, project_id);
    sql << " ORDER BY `assets`.`capture_time` ASC, `assets`.`path` ASC LIMIT ";
    sql.bind(limit);
    sql << " OFFSET ";
    sql.bind(offset);
    return load<Asset>(conn, sql, decode_asset);
}

Result<std::vector<Asset>> assets_of_project(db::Connection& conn, const Uuid& project_id) {
    Sql sql = select_assets();
    where_project(sql, project_id);
    sql << " ORDER BY `assets`.`path` ASC";
    return load<Asset>(conn, sql, decode_asset);
}

// Uses the condition and order of assets_of_project, so on unchanged data the ids line up with the
// photos that one returns.
Result<std::vector<Uuid>> asset_ids_of_project(db::Connection& conn, const Uuid& project_id) {
    Sql sql("SELECT `assets`.`id` FROM `assets`");
    where_project(sql, project_id);
    sql << " ORDER BY `assets`.`path` ASC";
    return load<Uuid>(conn, sql, [](const Row& row) { return row.uuid(0); });
}

// No matching row is an empty optional and not an error; callers such as load_asset_group turn it
// into one.
Result<std::optional<Asset>> asset_by_id(db::Connection& conn, const Uuid& id) {
    Sql sql = select_assets();
    where_id(sql, id);
    sql << " LIMIT ";
    sql.bind(std::int64_t{1});
    return load_first<Asset>(conn, sql, decode_asset);
}

// The result does not follow the order of `ids`: runs follow one another, but inside a run SQLite
// chooses. Unknown ids are simply absent, and an id repeated in two different runs is returned
// twice.
Result<std::vector<Asset>> assets_by_ids_chunked(db::Connection& conn, std::span<const Uuid> ids) {
    std::vector<Asset> out;
    for (const auto run : chunks(ids)) {
        Sql sql = select_assets();
        sql << " WHERE ";
        sql.in_list<Uuid>("`assets`.`id`", run);
        TAVO_TRY(auto rows, load<Asset>(conn, sql, decode_asset));
        for (auto& a : rows) out.push_back(std::move(a));
    }
    return out;
}

// Returns one flat list in which files of different photos may be mixed; the caller sorts them out
// by asset_id.
Result<std::vector<data::File>> files_for_asset_ids_chunked(db::Connection& conn,
                                                            std::span<const Uuid> ids) {
    std::vector<data::File> out;
    for (const auto run : chunks(ids)) {
        Sql sql;
        sql << "SELECT " << files::kFileColumns << " FROM `files` WHERE ";
        sql.in_list<Uuid>("`files`.`asset_id`", run);
        TAVO_TRY(auto rows, load<data::File>(conn, sql, files::decode_file));
        for (auto& f : rows) out.push_back(std::move(f));
    }
    return out;
}

Result<std::vector<data::File>> files_of_project(db::Connection& conn, const Uuid& project_id) {
    // A join rather than "IN (SELECT ...)": the photos' ids are not first gathered into a
    // temporary index, which took half the statement's time. Each photo's files still come
    // in the order of the files' asset index.
    Sql sql;
    sql << "SELECT " << files::kFileColumns
        << " FROM `assets` JOIN `files` ON `files`.`asset_id` = `assets`.`id`";
    // The condition on `assets` works here because that table is part of the join. A photo without
    // files contributes no row.
    where_project(sql, project_id);
    return load<data::File>(conn, sql, files::decode_file);
}

// Tells which of the ids have a row; the caller finds the missing ones by comparison, as
// set_styles does.
Result<std::vector<Uuid>> select_existing_asset_ids(db::Connection& conn,
                                                    std::span<const Uuid> ids) {
    std::vector<Uuid> out;
    for (const auto run : chunks(ids)) {
        Sql sql("SELECT `assets`.`id` FROM `assets` WHERE ");
        sql.in_list<Uuid>("`assets`.`id`", run);
        TAVO_TRY(auto rows, load<Uuid>(conn, sql, [](const Row& row) { return row.uuid(0); }));
        out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
}

Result<std::int64_t> count_assets_of_project(db::Connection& conn, const Uuid& project_id) {
    Sql sql("SELECT COUNT(*) FROM `assets`");
    where_project(sql, project_id);
    sql << " LIMIT ";
    sql.bind(std::int64_t{1});
    TAVO_TRY(auto count,
             load_first<std::int64_t>(conn, sql, [](const Row& row) { return row.i64(0); }));
    // COUNT(*) yields one row even for an unknown project, with the count 0; the fallback merely
    // unwraps the optional.
    return count.value_or(0);
}

Result<std::vector<data::AssetStatus>> select_asset_statuses_for_project(db::Connection& conn,
                                                                         const Uuid& project_id) {
    // Gives one status per photo, duplicates included and in no set order, so it serves for
    // tallies but cannot be matched back to photos.
    Sql sql("SELECT `assets`.`status` FROM `assets`");
    where_project(sql, project_id);
    return load<data::AssetStatus>(conn, sql,
                                   [](const Row& row) { return read_asset_status(row, 0); });
}

Result<std::vector<std::pair<std::optional<std::string>, std::int64_t>>>
select_camera_models_for_project(db::Connection& conn, const Uuid& project_id) {
    // Photos without a model form a group of their own, returned with an empty optional. COUNT(*)
    // matters there: counting the column itself would give 0 for that group, as SQL skips NULLs.
    Sql sql("SELECT `assets`.`model`, COUNT(*) FROM `assets`");
    where_project(sql, project_id);
    sql << " GROUP BY `assets`.`model`";
    using Pair = std::pair<std::optional<std::string>, std::int64_t>;
    return load<Pair>(conn, sql, [](const Row& row) -> Result<Pair> {
        TAVO_TRY(auto model, row.opt_text(0));
        TAVO_TRY(std::int64_t count, row.i64(1));
        return Pair{std::move(model), count};
    });
}

Result<bool> path_taken_in_project(db::Connection& conn, const Uuid& project_id,
                                   const std::string& path, const std::optional<Uuid>& ignore) {
    Sql sql("SELECT EXISTS (SELECT `assets`.`id` FROM `assets` WHERE (`assets`.`project_id` = ");
    sql.bind(project_id);
    sql << ") AND (`assets`.`path` = ";
    sql.bind(path);
    sql << ")";
    // Leaves out the photo being changed; otherwise keeping its current path would report that
    // path as taken by itself.
    if (ignore) {
        sql << " AND (`assets`.`id` != ";
        sql.bind(*ignore);
        sql << ")";
    }
    // Closes the EXISTS opened at the start; the conditions before it each close their own
    // parentheses.
    sql << ")";
    TAVO_TRY(auto taken,
             load_first<bool>(conn, sql, [](const Row& row) { return row.boolean(0); }));
    return taken.value_or(false);
}

// ---------------------------------------------------------------------------------------------
// Styles

Result<SetStylesResult> set_styles(
    db::Connection& conn,
    std::span<const std::pair<Uuid, std::optional<data::PreEditStyle>>> styles) {
    base::log::Span span("set_styles");
    // Returns before a transaction is opened, so an empty call takes no write lock.
    if (styles.empty()) return SetStylesResult{};

    // The last choice for each photo, and the photos in the order first named.
    std::unordered_map<Uuid, std::optional<data::PreEditStyle>> choice;
    std::vector<Uuid> distinct;
    for (const auto& [id, style] : styles) {
        // A later entry overwrites the choice but does not list the id again. For (A, x), (B, y),
        // (A, y) the choices end as A=y and B=y, with `distinct` holding A, B; that makes one
        // group, y with both photos, and so one UPDATE.
        auto [it, inserted] = choice.insert_or_assign(id, style);
        if (inserted) distinct.push_back(id);
    }
    // One group of photos per distinct choice.
    std::vector<std::pair<std::optional<data::PreEditStyle>, std::vector<Uuid>>> groups;
    for (const auto& id : distinct) {
        const auto& style = choice.at(id);
        // A linear search needs nothing but equality of styles, and its cost depends on how many
        // different choices there are, not on how many photos share them.
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const auto& g) { return g.first == style; });
        if (group == groups.end()) {
            groups.emplace_back(style, std::vector<Uuid>{});
            group = std::prev(groups.end());
        }
        group->second.push_back(id);
    }

    // One transaction covers the updates and the lookup of missing ids, so no other writer can add
    // or delete photos between the two, and a failure in one group undoes the groups before it.
    return with_immediate_transaction(conn, [&]() -> Result<SetStylesResult> {
        SetStylesResult result;
        for (const auto& [style, ids] : groups) {
            const Value style_text = style_value(style);
            TAVO_TRY(const std::int64_t changed, per_run(conn, ids, [&](std::span<const Uuid> run) {
                         Sql sql("UPDATE `assets` SET `style` = ");
                         sql.bind(style_text);
                         sql << " WHERE ";
                         sql.in_list<Uuid>("`assets`.`id`", run);
                         return sql;
                     }));
            result.changed += changed;
        }
        // SQLite counts each row an UPDATE matches, even if the style was already the same, so a
        // lower count means that some photos do not exist. This works because `distinct` has no
        // repeats. With 3 ids and 2 rows changed, the lookup runs; when the numbers agree it is
        // skipped.
        if (result.changed != static_cast<std::int64_t>(distinct.size())) {
            TAVO_TRY(const auto existing, select_existing_asset_ids(conn, distinct));
            const std::unordered_set<Uuid> found(existing.begin(), existing.end());
            // Going through `distinct` keeps the missing ids in the order they were first named.
            for (const auto& id : distinct)
                if (found.count(id) == 0) result.missing.push_back(id);
        }
        return result;
    });
}

// ---------------------------------------------------------------------------------------------
// Updates of one photo

Result<void> execute_single_asset_update(db::Connection& conn, const AssetChanges& c) {
    Sql sql("UPDATE `assets` SET ");
    Assignments set(sql);
    // Written as given, without the merge done by scan_status: the caller replaces the whole
    // status, upload bits included.
    if (c.status) set.set("`status`", c.status->to_i32());
    if (c.path) set.set("`path`", *c.path);
    set.change("`capture_time`", c.capture_time);
    set.change("`color`", c.color);
    set.change("`rating`", c.rating);
    // Two levels are at work: an absent outer value leaves the column alone, while a present one
    // is stored even if the rotation inside it is empty. Style below works the same way.
    if (c.rotation) set.set("`rotation`", rotation_value(*c.rotation));
    set.change("`tagged`", c.tagged);
    set.change("`hide`", c.hide);
    set.change("`model`", c.model);
    set.change("`serial`", c.serial);
    set.change("`lens`", c.lens);
    set.change("`iso`", c.iso);
    set.change("`crop_left`", c.crop_left);
    set.change("`crop_top`", c.crop_top);
    set.change("`crop_right`", c.crop_right);
    set.change("`crop_bottom`", c.crop_bottom);
    set.change("`crop_angle`", c.crop_angle);
    set.change("`hot_point_x`", c.hot_point_x);
    set.change("`hot_point_y`", c.hot_point_y);
    set.change("`hot_point_heat`", c.hot_point_heat);
    set.change("`sobel_score`", c.sobel_score);
    set.change("`laplacian_global`", c.laplacian_global);
    set.change("`gradient_coherence`", c.gradient_coherence);
    if (c.style) set.set("`style`", style_value(*c.style));
    // Must come before the WHERE is added and the statement runs, as an UPDATE with nothing to set
    // is a syntax error.
    if (!set.any()) return base::Error(std::string(kNoChangesToSave));
    where_id(sql, c.id);

    TAVO_TRY(const std::int64_t changed, execute(conn, sql));
    // The UPDATE itself does not fail for an unknown id, so the zero count is turned into the
    // error that is_not_found recognizes.
    if (changed == 0) return base::Error(std::string(kRecordNotFound));
    if (changed > 1) return base::Error("Query updated more than one asset");
    return {};
}

// Writes a rescan over an existing row. Stored upload bits stay, and the user's columns are
// guarded when `as_read` is given, but iso and crop are overwritten, empty values included. Style,
// hot point, pseudo_index and the sharpness scores are not touched. A photo deleted meanwhile
// gives 0, not an error.
Result<std::int64_t> update_metadata(db::Connection& conn, const Asset& a, const Asset* as_read) {
    Sql sql("UPDATE `assets` SET ");
    Assignments set(sql);
    set.scan_status(a.status);
    scanned_columns(set, a, as_read);
    set.set("`iso`", a.iso);
    set.set("`crop_angle`", a.crop_angle);
    set.set("`crop_left`", a.crop_left);
    set.set("`crop_right`", a.crop_right);
    set.set("`crop_top`", a.crop_top);
    set.set("`crop_bottom`", a.crop_bottom);
    where_id(sql, a.id);
    return execute(conn, sql);
}

// Replaces the whole status. A scan that may overlap an upload should use update_scan_status,
// since a bit missing from `status` is cleared here.
Result<std::int64_t> update_status(db::Connection& conn, const Uuid& id, data::AssetStatus status) {
    Sql sql("UPDATE `assets` SET `status` = ");
    sql.bind(status.to_i32());
    where_id(sql, id);
    return execute(conn, sql);
}

Result<std::int64_t> update_scan_status(db::Connection& conn, const Uuid& id,
                                        data::AssetStatus status) {
    Sql sql("UPDATE `assets` SET ");
    // A temporary is enough: it writes straight into `sql`, and there is a single assignment to
    // separate from nothing.
    Assignments(sql).scan_status(status);
    where_id(sql, id);
    return execute(conn, sql);
}

Result<void> update_status_for_ids(db::Connection& conn, std::span<const Uuid> ids,
                                   data::AssetStatus status) {
    // The count is dropped, so ids without a row go unnoticed. The runs are not tied together:
    // after a failure, the photos of earlier runs already have the new status.
    TAVO_TRY_VOID(per_run(conn, ids, [&](std::span<const Uuid> run) {
        Sql sql("UPDATE `assets` SET `status` = ");
        sql.bind(status.to_i32());
        sql << " WHERE ";
        sql.in_list<Uuid>("`assets`.`id`", run);
        return sql;
    }));
    return {};
}

// ---------------------------------------------------------------------------------------------
// Inserts, upserts, deletes

Result<std::int64_t> insert_asset(db::Connection& conn, const Asset& a) {
    // Empty optional fields are left out of the column list, so the table's own defaults apply to
    // them. Capture time is the exception and is written even when empty.
    RowValues row;
    row.add("`id`", a.id).add("`project_id`", a.project_id).add("`status`", a.status.to_i32());
    row.add("`path`", a.path).add("`capture_time`", Value(a.capture_time));
    row.add_present("`color`", a.color);
    row.add_present("`rating`", a.rating);
    // Rotation and style need their own test because they are converted to a stored form first.
    if (a.rotation) row.add("`rotation`", rotation_value(a.rotation));
    row.add_present("`tagged`", a.tagged);
    row.add_present("`hide`", a.hide);
    row.add_present("`model`", a.model);
    row.add_present("`serial`", a.serial);
    row.add_present("`lens`", a.lens);
    row.add_present("`pseudo_index`", a.pseudo_index);
    row.add_present("`crop_left`", a.crop_left);
    row.add_present("`crop_top`", a.crop_top);
    row.add_present("`crop_right`", a.crop_right);
    row.add_present("`crop_bottom`", a.crop_bottom);
    row.add_present("`crop_angle`", a.crop_angle);
    row.add_present("`hot_point_x`", a.hot_point_x);
    row.add_present("`hot_point_y`", a.hot_point_y);
    row.add_present("`hot_point_heat`", a.hot_point_heat);
    row.add_present("`iso`", a.iso);
    row.add_present("`sobel_score`", a.sobel_score);
    row.add_present("`laplacian_global`", a.laplacian_global);
    row.add_present("`gradient_coherence`", a.gradient_coherence);
    if (a.style) row.add("`style`", style_value(a.style));
    // Writing consumes the collected values, so `row` must not be used after this.
    return execute(conn, std::move(row).write("INSERT", "assets"));
}

Result<std::int64_t> upsert_asset_row(db::Connection& conn, const Asset& a, const Asset* as_read) {
    Sql sql(
        "INSERT INTO assets (id, project_id, status, path, capture_time, color, rating, "
        "rotation, tagged, hide, model, serial, lens, pseudo_index) VALUES (");
    // These 14 values must keep the order of the column list above, because they are matched to it
    // by position alone.
    const Value row[] = {
        a.id,           a.project_id,  a.status.to_i32(), a.path,
        a.capture_time, a.color,       a.rating,          rotation_value(a.rotation),
        a.tagged,       a.hide,        a.model,           a.serial,
        a.lens,         a.pseudo_index};
    for (std::size_t i = 0; i < std::size(row); ++i) {
        if (i > 0) sql << ", ";
        sql.bind(row[i]);
    }
    // On a conflict the row is updated in place, unlike REPLACE, which would delete it first.
    // Columns not assigned below, such as project_id, iso, crop and style, therefore keep their
    // stored values, and a bare column name on the right-hand side means the stored row's value.
    sql << ") ON CONFLICT(id) DO UPDATE SET ";
    Assignments set(sql);
    // An upload bit set since the read stays; one the row held when read follows `a`.
    if (as_read != nullptr) {
        // Suppose the row was read with ML_UPLOADED set. Then just CLOUD_UPLOADED is kept from
        // storage: if `a` has dropped ML_UPLOADED it is cleared, while a CLOUD_UPLOADED set by an
        // upload since the read survives.
        set.scan_status(a.status, kUploadBits.without(as_read->status));
    } else {
        // With no earlier row to compare against, the status of `a` replaces the stored one
        // entirely if the id turns out to exist.
        set.set("`status`", a.status.to_i32());
    }
    scanned_columns(set, a, as_read);
    set.set("`pseudo_index`", a.pseudo_index);
    return execute(conn, sql);
}

Result<void> upsert_multi(db::Connection& conn, std::span<const Asset> assets,
                          std::span<const Asset> as_read) {
    base::log::Span span(base::log::Level::Info, "tavo_ai_query::assets", "upsert_multi");
    // Points into the caller's `as_read`, which must stay unchanged during the call. If an id
    // occurs there twice, emplace keeps the first row.
    std::unordered_map<Uuid, const Asset*> read_by_id;
    read_by_id.reserve(as_read.size());
    for (const auto& r : as_read) read_by_id.emplace(r.id, &r);
    // All photos are stored or none, and a single commit serves the whole batch.
    return with_immediate_transaction(conn, [&]() -> Result<void> {
        for (const auto& a : assets) {
            const auto read = read_by_id.find(a.id);
            // A photo without a row in `as_read` is treated as new. Should its id exist after all,
            // its user columns and status are overwritten unguarded, so callers should pass the
            // row of each photo they have read.
            TAVO_TRY_VOID(
                upsert_asset_row(conn, a, read == read_by_id.end() ? nullptr : read->second));
        }
        return {};
    });
}

// Returns 0 when there is no such photo; deleting twice is not an error.
Result<std::int64_t> delete_asset(db::Connection& conn, const Uuid& id) {
    Sql sql("DELETE FROM `assets`");
    where_id(sql, id);
    return execute(conn, sql);
}

Result<std::int64_t> delete_project_assets(db::Connection& conn, const Uuid& project_id) {
    Sql sql("DELETE FROM `assets`");
    where_project(sql, project_id);
    return execute(conn, sql);
}

Result<std::int64_t> delete_assets_by_ids(db::Connection& conn, std::span<const Uuid> ids) {
    // Runs are separate statements without a shared transaction, so a failure can leave the list
    // partly deleted. A caller that needs all or nothing opens the transaction itself.
    return per_run(conn, ids, [](std::span<const Uuid> run) {
        Sql sql("DELETE FROM `assets` WHERE ");
        sql.in_list<Uuid>("`assets`.`id`", run);
        return sql;
    });
}

Result<std::int64_t> clear_tagged_hide_by_ids(db::Connection& conn, std::span<const Uuid> ids) {
    return per_run(conn, ids, [](std::span<const Uuid> run) {
        // Clears both columns unconditionally, without the guard that scans use: this is a
        // deliberate reset of the pick and hide marks, whoever stored them.
        Sql sql("UPDATE `assets` SET `tagged` = ");
        sql.bind(Value());
        sql << ", `hide` = ";
        sql.bind(Value());
        sql << " WHERE ";
        sql.in_list<Uuid>("`assets`.`id`", run);
        return sql;
    });
}

Result<std::int64_t> add_asset_status_flags_by_ids(db::Connection& conn, std::span<const Uuid> ids,
                                                   data::AssetStatus flags) {
    // Avoids taking the write lock when there is nothing to mark.
    if (ids.empty()) return std::int64_t{0};
    // Holds all runs together, so a long list is either marked completely or not at all.
    return with_immediate_transaction(conn, [&] {
        return per_run(conn, ids, [&](std::span<const Uuid> run) {
            // The column's own value keeps the flags already set, even against a concurrent
            // writer adding others.
            Sql sql("UPDATE `assets` SET `status` = `status` | ");
            // With made-up bits, a stored 0001 and flags 0100 give 0101, and repeating the call
            // changes nothing further. Rows that already had the flags still count in the result.
            sql.bind(flags.to_i32());
            sql << " WHERE ";
            sql.in_list<Uuid>("`assets`.`id`", run);
            return sql;
        });
    });
}

}  // namespace tavo::query::assets
