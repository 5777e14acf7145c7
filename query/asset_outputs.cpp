/*
 * Stores, reads and deletes per-photo model results in SQLite, along with main-subject assessments
 * and the model versions of a project. Most public functions only name a table and its columns and
 * leave the SQL to replace_row, delete_for_assets or select_for_assets. A result is written with
 * its model version where the table has that column, and the batch reads then ask for one version,
 * so a row from another model is passed over. Decoders read columns by position, so each SELECT
 * list and its decoder must change together. The batch helpers open no transaction of their own.
 */
#include "query/asset_outputs.hpp"

#include <bit>
#include <cstring>

#include "query/sql.hpp"
#include "query/transaction.hpp"

namespace tavo::query::asset_outputs {
namespace {

// Table and column names are spliced in as text, so they must be literals, as they are in the
// calls below. The values must stand in the order of `columns`. REPLACE removes the row that
// conflicts on a unique key and inserts a new one, so a column not named here would fall back to
// its default rather than keep its old value.
Result<std::int64_t> replace_row(db::Connection& conn, std::string_view table,
                                 std::string_view columns, std::initializer_list<Value> values) {
    Sql sql;
    sql << "REPLACE INTO `" << table << "` (" << columns << ") VALUES ";
    sql.values_group(values);
    return execute(conn, sql);
}

// DELETE FROM table WHERE (table.asset_id IN (...)), 200 ids to a statement.
Result<std::int64_t> delete_for_assets(db::Connection& conn, std::string_view table,
                                       std::span<const Uuid> ids) {
    // Sums the counts of all runs. When a later run fails, its error is returned and the rows
    // deleted by earlier runs stay deleted, unless the caller has a transaction open to roll back.
    std::int64_t total = 0;
    const std::string column = "`" + std::string(table) + "`.`asset_id`";
    for (const auto run : chunks(ids)) {
        Sql sql;
        sql << "DELETE FROM `" << table << "` WHERE ";
        sql.in_list<Uuid>(column, run);
        TAVO_TRY(const std::int64_t deleted, execute(conn, sql));
        total += deleted;
    }
    return total;
}

// SELECT columns FROM table WHERE ((table.asset_id IN (...)) AND (table.model_version = ?)),
// or without the version test when none is given; 200 ids to a statement.
template <typename T, typename Decode>
Result<std::vector<T>> select_for_assets(db::Connection& conn, std::string_view table,
                                         std::string_view columns, std::span<const Uuid> ids,
                                         std::optional<std::int32_t> model_version, Decode decode) {
    // Rows are gathered run after run, and no ORDER BY fixes their order within a run. An id
    // without a matching row adds nothing, so callers must match results by asset_id and not by
    // position.
    std::vector<T> out;
    const std::string column = "`" + std::string(table) + "`.`asset_id`";
    for (const auto run : chunks(ids)) {
        Sql sql;
        sql << "SELECT " << columns << " FROM `" << table << "` WHERE ";
        // The version is bound after the ids because its placeholder comes after theirs in the
        // text; the outer parentheses keep both tests together as one condition.
        if (model_version) {
            sql << "(";
            sql.in_list<Uuid>(column, run);
            sql << " AND (`" << table << "`.`model_version` = ";
            sql.bind(*model_version);
            sql << "))";
        } else {
            sql.in_list<Uuid>(column, run);
        }
        // An error here ends the whole read, and the rows of earlier runs are discarded with it.
        TAVO_TRY(auto rows, load<T>(conn, sql, decode));
        for (auto& row : rows) out.push_back(std::move(row));
    }
    return out;
}

// Expects exactly the order photo id, blob, model version. The pose, gaze and scene ranking
// SELECTs share it, so each of them must list its columns that way.
Result<CachedBlob> decode_cached_blob(const Row& row) {
    CachedBlob out;
    TAVO_TRY(out.asset_id, row.uuid(0));
    TAVO_TRY(out.blob, row.blob(1));
    TAVO_TRY(out.model_version, row.i32(2));
    return out;
}

}  // namespace

// The size is repeated in the header's declaration, so a new family means changing both. An entry
// counted but not filled in would be zero-initialized, and record_model_versions would then store
// it as Undefined with version 0. The entries do not follow the enum's numbering; their order is
// the order of the writes.
const ModelVersion kCurrentModelVersions[11] = {
    {MlVersionType::Scenes, 1},        {MlVersionType::Focus, 1},
    {MlVersionType::Mouth, 2},         {MlVersionType::Eyes, 2},
    {MlVersionType::Faces, 1},         {MlVersionType::Distill, 3},
    {MlVersionType::HeadDirection, 1}, {MlVersionType::LookingDown, 1},
    {MlVersionType::MainSubject, 1},   {MlVersionType::Duplicates, 2},
    {MlVersionType::SceneRanking, 3},
};

// The version stored here is what select_asset_poses later compares, so it must be that of the
// model that made the blob.
Result<std::int64_t> replace_asset_pose(db::Connection& conn, const Uuid& asset_id,
                                        const Blob& pose_angles, std::int32_t model_version) {
    return replace_row(conn, "asset_pose", "`asset_id`, `pose_angles_blob`, `model_version`",
                       {asset_id, pose_angles, model_version});
}

Result<std::int64_t> replace_asset_gaze(db::Connection& conn, const Uuid& asset_id,
                                        const Blob& gaze, std::int32_t model_version) {
    return replace_row(conn, "asset_gaze", "`asset_id`, `gaze_blob`, `model_version`",
                       {asset_id, gaze, model_version});
}

Result<std::int64_t> replace_asset_scene_ranking(db::Connection& conn, const Uuid& asset_id,
                                                 const Blob& scene_ranking,
                                                 std::int32_t model_version) {
    return replace_row(conn, "asset_scene_ranking",
                       "`asset_id`, `scene_ranking_blob`, `model_version`",
                       {asset_id, scene_ranking, model_version});
}

// Width and height have columns of their own because the blob is stored as given; a reader takes
// the dimensions from the row.
Result<std::int64_t> replace_asset_foreground_mask(db::Connection& conn, const Uuid& asset_id,
                                                   std::int32_t width, std::int32_t height,
                                                   const Blob& mask_rle,
                                                   std::int32_t model_version) {
    return replace_row(conn, "asset_foreground_mask",
                       "`asset_id`, `width`, `height`, `mask_rle`, `model_version`",
                       {asset_id, width, height, mask_rle, model_version});
}

// This table's rows carry no model version, so a reader cannot tell which model a value came from;
// they stay until replaced or deleted.
Result<std::int64_t> replace_asset_foreground_sharpness(db::Connection& conn, const Uuid& asset_id,
                                                        float lapm_masked, float teng_masked) {
    return replace_row(conn, "asset_foreground_sharpness",
                       "`asset_id`, `lapm_masked`, `teng_masked`",
                       {asset_id, lapm_masked, teng_masked});
}

Result<std::int64_t> replace_scene_assessment(db::Connection& conn, const Uuid& asset_id,
                                              const Blob& identity) {
    return replace_row(conn, "scene_assessments", "`asset_id`, `identity`", {asset_id, identity});
}

// Shifting from the top byte down fixes the byte order whatever the machine's own is. For example
// 1.0f has the bits 0x3F800000 and is written as 3F 80 00 00. Three floats give 12 bytes, and an
// empty span gives an empty blob. The length is not stored, so a reader derives the count by
// dividing the size by 4.
Blob encode_scene_identity(std::span<const float> identity) {
    Blob out;
    out.reserve(identity.size() * 4);
    for (const float v : identity) {
        const auto bits = std::bit_cast<std::uint32_t>(v);
        // The cast keeps the low 8 bits of each shifted value, so the shifts 24, 16, 8 and 0 pick
        // out the four bytes in turn.
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return out;
}

Result<std::int64_t> store_scene_identity(db::Connection& conn, const Uuid& asset_id,
                                          std::span<const float> identity) {
    return replace_scene_assessment(conn, asset_id, encode_scene_identity(identity));
}

Result<std::int64_t> insert_main_subject_assessments(
    db::Connection& conn, std::span<const MainSubjectAssessment> assessments) {
    // A plain INSERT, unlike the replace functions: a record that breaks a unique key is an error,
    // not an overwrite, and it takes the rest of the batch with it.
    return write_rows(conn, assessments, [](const MainSubjectAssessment& a) {
        Sql sql(
            "INSERT INTO `main_subject_assessments` (`face_id`, `main`, `secondary`, "
            "`not_important`, `prob_main`, `prob_secondary`, `prob_unimportant`) VALUES ");
        sql.values_group({a.face_id, a.main, a.secondary, a.not_important, a.prob_main,
                          a.prob_secondary, a.prob_unimportant});
        return sql;
    });
}

// The enum's number is what goes into the table, so renumbering MlVersionType would change the
// meaning of rows already stored.
Result<std::int64_t> replace_ml_version(db::Connection& conn, MlVersionType type,
                                        const Uuid& project_id, std::int32_t version) {
    return replace_row(conn, "ml_versions", "`type_`, `project_id`, `version`",
                       {static_cast<std::int32_t>(type), project_id, version});
}

Result<void> record_model_versions(db::Connection& conn, const Uuid& project_id) {
    // Opens no transaction, so a caller that needs the full set of versions or none must wrap the
    // call in one.
    for (const auto& [type, version] : kCurrentModelVersions)
        TAVO_TRY_VOID(replace_ml_version(conn, type, project_id, version));
    return {};
}

// Like the four deletes after it, this ignores the model version: rows written by older models go
// too. A photo without a row is no error and just does not count.
Result<std::int64_t> delete_asset_pose_for_assets(db::Connection& conn, std::span<const Uuid> ids) {
    return delete_for_assets(conn, "asset_pose", ids);
}

Result<std::int64_t> delete_asset_gaze_for_assets(db::Connection& conn, std::span<const Uuid> ids) {
    return delete_for_assets(conn, "asset_gaze", ids);
}

Result<std::int64_t> delete_asset_foreground_mask_for_assets(db::Connection& conn,
                                                             std::span<const Uuid> ids) {
    return delete_for_assets(conn, "asset_foreground_mask", ids);
}

Result<std::int64_t> delete_asset_foreground_sharpness_for_assets(db::Connection& conn,
                                                                  std::span<const Uuid> ids) {
    return delete_for_assets(conn, "asset_foreground_sharpness", ids);
}

Result<std::int64_t> delete_asset_scene_ranking_for_assets(db::Connection& conn,
                                                           std::span<const Uuid> ids) {
    return delete_for_assets(conn, "asset_scene_ranking", ids);
}

// A photo whose row has another version is absent from the result, exactly like one with no row,
// so the caller can treat both as still to be computed.
Result<std::vector<CachedBlob>> select_asset_poses(db::Connection& conn, std::span<const Uuid> ids,
                                                   std::int32_t model_version) {
    return select_for_assets<CachedBlob>(
        conn, "asset_pose",
        "`asset_pose`.`asset_id`, `asset_pose`.`pose_angles_blob`, `asset_pose`.`model_version`",
        ids, model_version, decode_cached_blob);
}

Result<std::vector<CachedBlob>> select_asset_gazes(db::Connection& conn, std::span<const Uuid> ids,
                                                   std::int32_t model_version) {
    return select_for_assets<CachedBlob>(
        conn, "asset_gaze",
        "`asset_gaze`.`asset_id`, `asset_gaze`.`gaze_blob`, `asset_gaze`.`model_version`", ids,
        model_version, decode_cached_blob);
}

// Has a decoder of its own because the two dimensions sit between the id and the blob, which moves
// the blob to position 3 and the version to position 4.
Result<std::vector<CachedForegroundMask>> select_asset_foreground_masks(
    db::Connection& conn, std::span<const Uuid> ids, std::int32_t model_version) {
    return select_for_assets<CachedForegroundMask>(
        conn, "asset_foreground_mask",
        "`asset_foreground_mask`.`asset_id`, `asset_foreground_mask`.`width`, "
        "`asset_foreground_mask`.`height`, `asset_foreground_mask`.`mask_rle`, "
        "`asset_foreground_mask`.`model_version`",
        ids, model_version, [](const Row& row) -> Result<CachedForegroundMask> {
            CachedForegroundMask out;
            TAVO_TRY(out.asset_id, row.uuid(0));
            TAVO_TRY(out.width, row.i32(1));
            TAVO_TRY(out.height, row.i32(2));
            TAVO_TRY(out.mask_rle, row.blob(3));
            TAVO_TRY(out.model_version, row.i32(4));
            return out;
        });
}

// Passes no version, which makes select_for_assets leave out the version test: this table has no
// such column to compare, and naming it would make the statement fail.
Result<std::vector<CachedForegroundSharpness>> select_asset_foreground_sharpness(
    db::Connection& conn, std::span<const Uuid> ids) {
    return select_for_assets<CachedForegroundSharpness>(
        conn, "asset_foreground_sharpness",
        "`asset_foreground_sharpness`.`asset_id`, `asset_foreground_sharpness`.`lapm_masked`, "
        "`asset_foreground_sharpness`.`teng_masked`",
        ids, std::nullopt, [](const Row& row) -> Result<CachedForegroundSharpness> {
            CachedForegroundSharpness out;
            TAVO_TRY(out.asset_id, row.uuid(0));
            TAVO_TRY(out.lapm_masked, row.f32(1));
            TAVO_TRY(out.teng_masked, row.f32(2));
            return out;
        });
}

// Reads without a version test and hands the stored version back, so the caller can tell an
// outdated row from a missing one, which comes back as an empty optional.
Result<std::optional<CachedBlob>> select_asset_scene_ranking(db::Connection& conn,
                                                             const Uuid& asset_id) {
    Sql sql(
        "SELECT `asset_scene_ranking`.`asset_id`, `asset_scene_ranking`.`scene_ranking_blob`, "
        "`asset_scene_ranking`.`model_version` FROM `asset_scene_ranking` WHERE "
        "(`asset_scene_ranking`.`asset_id` = ");
    sql.bind(asset_id);
    sql << ") LIMIT ";
    sql.bind(std::int64_t{1});
    return load_first<CachedBlob>(conn, sql, decode_cached_blob);
}

}  // namespace tavo::query::asset_outputs
