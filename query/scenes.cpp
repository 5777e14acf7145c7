/*
 * Reads and writes scene rows and the identity vectors kept beside them in `scene_assessments`.
 * The project-wide reads join `scenes` to `assets`, because the project id is on the photo; reads
 * by photo id go to the table directly, with long lists cut into runs. Full rows share one column
 * list and one decoder, which must change together. Identities are stored as bytes and unpacked by
 * a single function, whose error a caller can recognise and answer by deleting the photo's rows.
 */
#include "query/scenes.hpp"

#include <bit>

#include "base/log.hpp"
#include "query/sql.hpp"
#include "query/transaction.hpp"

namespace tavo::query::scenes {
namespace {

constexpr const char* kTarget = "tavo_ai_query::scenes";
// Starts with a space because it is appended straight after a select list. The join makes the
// `assets` columns available to the filter and the ordering, and drops scene rows that have no
// photo.
constexpr const char* kScenesOfPhotos =
    " FROM (`scenes` INNER JOIN `assets` ON (`scenes`.`asset_id` = `assets`.`id`))";

// Needs `assets` in the FROM clause. It returns the same Sql it was given, so the call can sit
// inside a load, and callers can still append ORDER BY or GROUP BY after the closing bracket.
Sql& where_project(Sql& sql, const Uuid& project_id) {
    sql << " WHERE (`assets`.`project_id` = ";
    sql.bind(project_id);
    return sql << ")";
}

Result<std::int64_t> decode_count(const Row& row) { return row.i64(0); }

// Fails in two ways: the column can't be read as an integer, or the number is not a code of E.
template <typename E>
Result<E> read_code(const Row& row, int i) {
    TAVO_TRY(std::int64_t code, row.i64(i));
    return data::from_code<E>(code);
}

}  // namespace

// The order is a contract with decode_scene, which reads these twelve columns as indexes 0 to 11.
// A column inserted in the middle moves every index after it.
const char* const kSceneColumns =
    "`scenes`.`asset_id`, `scenes`.`scene_id`, `scenes`.`distill_result`, "
    "`scenes`.`distill_rank`, `scenes`.`focus_score_calculation`, `scenes`.`focus_score`, "
    "`scenes`.`context_type`, `scenes`.`image_assessment_score_red`, "
    "`scenes`.`image_assessment_score_grey`, `scenes`.`relative_sharpness_score`, "
    "`scenes`.`scene_ranking_score`, `scenes`.`orientation`";

Result<data::Scene> decode_scene(const Row& row) {
    data::Scene s;
    TAVO_TRY(s.asset_id, row.uuid(0));
    TAVO_TRY(s.scene_id, row.i32(1));
    TAVO_TRY(s.distill_result, read_code<data::DistillFilter>(row, 2));
    TAVO_TRY(s.distill_rank, row.opt_i32(3));
    TAVO_TRY(s.focus_score_calculation, read_code<data::FocusScoreCalculation>(row, 4));
    TAVO_TRY(s.focus_score, row.opt_f32(5));
    TAVO_TRY(s.context_type, read_code<data::ContextType>(row, 6));
    TAVO_TRY(s.image_assessment_score_red, row.opt_f32(7));
    TAVO_TRY(s.image_assessment_score_grey, row.opt_f32(8));
    TAVO_TRY(s.relative_sharpness_score, row.opt_f32(9));
    TAVO_TRY(s.scene_ranking_score, row.opt_f32(10));
    TAVO_TRY(s.orientation, row.opt_text(11));
    return s;
}

Result<std::vector<data::Scene>> for_project(db::Connection& conn, const Uuid& project_id) {
    base::log::Span span(base::log::Level::Info, kTarget, "for_project",
                         {{"project_id", project_id.to_hyphenated()}});
    Sql sql;
    sql << "SELECT " << kSceneColumns << kScenesOfPhotos;
    return load<data::Scene>(conn, where_project(sql, project_id), decode_scene);
}

Result<SceneAssignments> scene_assignments_for_project(db::Connection& conn,
                                                       const Uuid& project_id) {
    base::log::Span span(base::log::Level::Info, kTarget, "scene_assignments_for_project",
                         {{"project_id", project_id.to_hyphenated()}});
    Sql sql;
    sql << "SELECT `scenes`.`scene_id`, `scenes`.`asset_id`" << kScenesOfPhotos;
    where_project(sql, project_id);
    // Photos without a capture time sort after those with one.
    sql << " ORDER BY `scenes`.`scene_id` ASC, (`assets`.`capture_time` IS NULL) ASC, "
           "`assets`.`capture_time` ASC, `assets`.`path` ASC";
    using Pair = std::pair<std::int32_t, Uuid>;
    auto rows = load<Pair>(conn, sql, [](const Row& row) -> Result<Pair> {
        TAVO_TRY(std::int32_t scene_id, row.i32(0));
        TAVO_TRY(Uuid asset_id, row.uuid(1));
        return Pair{scene_id, asset_id};
    });
    if (!rows.ok())
        return std::move(rows).error().context("Failed to load scene assignments for project");
    SceneAssignments out;
    // Rows arrive sorted by scene and then by capture time, with the path breaking ties, so
    // appending keeps that order in each list: (1, A), (1, B), (2, C) becomes 1: [A, B] and 2:
    // [C].
    for (const auto& [scene_id, asset_id] : *rows) out[scene_id].push_back(asset_id);
    return out;
}

Result<std::int64_t> scene_count_for_project(db::Connection& conn, const Uuid& project_id) {
    Sql sql;
    // `scenes` holds a row per photo, so DISTINCT is what makes this a count of scenes: three
    // photos in one scene and two in another give 2, not 5.
    sql << "SELECT count(DISTINCT `scenes`.`scene_id`)" << kScenesOfPhotos;
    TAVO_TRY(auto count,
             load_first<std::int64_t>(conn, where_project(sql, project_id), decode_count));
    // An aggregate without GROUP BY yields one row even when nothing matches, so a project without
    // scenes already reads 0; the fallback covers an empty result.
    return count.value_or(0);
}

Result<std::vector<std::int64_t>> scene_sizes_for_project(db::Connection& conn,
                                                          const Uuid& project_id) {
    Sql sql;
    sql << "SELECT COUNT(*)" << kScenesOfPhotos;
    where_project(sql, project_id);
    // One count per scene, without the scene's id: scenes of three and two photos give 3 and 2. No
    // ORDER BY is given, so callers can't tie a size to a scene by position. With no scenes the
    // grouped query has no rows and the list is empty.
    sql << " GROUP BY `scenes`.`scene_id`";
    return load<std::int64_t>(conn, sql, decode_count);
}

Result<std::optional<data::Scene>> scene_for_asset(db::Connection& conn, const Uuid& asset_id) {
    Sql sql;
    sql << "SELECT " << kSceneColumns << " FROM `scenes` WHERE (`scenes`.`asset_id` = ";
    sql.bind(asset_id);
    sql << ") LIMIT ";
    sql.bind(std::int64_t{1});
    return load_first<data::Scene>(conn, sql, decode_scene);
}

// Photos without a scene row are absent from the result, and order within a run is up to the
// database. Match the results by asset_id, not by their place in `asset_ids`.
Result<std::vector<data::Scene>> scenes_for_assets(db::Connection& conn,
                                                   std::span<const Uuid> asset_ids) {
    std::vector<data::Scene> out;
    for (const auto run : chunks(asset_ids)) {
        Sql sql;
        sql << "SELECT " << kSceneColumns << " FROM `scenes` WHERE ";
        sql.in_list<Uuid>("`scenes`.`asset_id`", run);
        TAVO_TRY(auto rows, load<data::Scene>(conn, sql, decode_scene));
        for (auto& s : rows) out.push_back(std::move(s));
    }
    return out;
}

Result<std::vector<data::Scene>> scenes_of_project(db::Connection& conn, const Uuid& project_id) {
    // A join rather than "IN (SELECT ...)", which first gathered the photos' ids into a
    // temporary index; the rows keep the order that gave them, that of the photos' ids.
    Sql sql;
    sql << "SELECT " << kSceneColumns
        << " FROM `assets` JOIN `scenes` ON `scenes`.`asset_id` = `assets`.`id` WHERE "
           "`assets`.`project_id` = ";
    sql.bind(project_id);
    sql << " ORDER BY `scenes`.`asset_id` ASC";
    return load<data::Scene>(conn, sql, decode_scene);
}

// REPLACE removes a row that conflicts on a unique key and inserts a new one, so values of the old
// row are not carried over. Pass a complete Scene, not just the changed fields. Enums go through
// code_of, the counterpart of the from_code used when reading.
Result<std::int64_t> replace_scene(db::Connection& conn, const data::Scene& s) {
    RowValues row;
    row.add("`asset_id`", s.asset_id);
    row.add("`scene_id`", s.scene_id);
    row.add("`distill_result`", data::code_of(s.distill_result));
    row.add_present("`distill_rank`", s.distill_rank);
    row.add("`focus_score_calculation`", data::code_of(s.focus_score_calculation));
    row.add_present("`focus_score`", s.focus_score);
    row.add("`context_type`", data::code_of(s.context_type));
    row.add_present("`image_assessment_score_red`", s.image_assessment_score_red);
    row.add_present("`image_assessment_score_grey`", s.image_assessment_score_grey);
    row.add_present("`relative_sharpness_score`", s.relative_sharpness_score);
    row.add_present("`scene_ranking_score`", s.scene_ranking_score);
    row.add_present("`orientation`", s.orientation);
    return execute(conn, std::move(row).write("REPLACE", "scenes"));
}

// ---------------------------------------------------------------------------------------------
// Scene identities

Result<std::vector<float>> decode_scene_identity(std::span<const std::uint8_t> blob) {
    // Each float takes four bytes: 8 bytes make two floats, 10 bytes are refused as damaged, and
    // an empty blob decodes to an empty vector.
    if (blob.size() % 4 != 0) return base::Error(kDamagedIdentity);
    std::vector<float> out;
    out.reserve(blob.size() / 4);
    for (std::size_t i = 0; i < blob.size(); i += 4) {
        // The first byte is the highest: 3F 80 00 00 becomes 0x3F800000, which is 1.0f. Shifting
        // makes the result independent of the host's byte order, and widening to 32 bits first
        // keeps the shift by 24 out of the sign bit of an int.
        const std::uint32_t bits = (std::uint32_t{blob[i]} << 24) |
                                   (std::uint32_t{blob[i + 1]} << 16) |
                                   (std::uint32_t{blob[i + 2]} << 8) | std::uint32_t{blob[i + 3]};
        out.push_back(std::bit_cast<float>(bits));
    }
    return out;
}

bool is_damaged_identity(const base::Error& error) {
    // Walks the whole cause chain because a caller may have wrapped the error in further context.
    // The match is on the message text, so the decoder has to keep reporting exactly
    // kDamagedIdentity.
    for (const base::Error* link = &error; link != nullptr; link = link->cause()) {
        if (link->message() == kDamagedIdentity) return true;
    }
    return false;
}

Result<void> drop_damaged_identity(db::Connection& conn, const Uuid& asset_id) {
    // Both deletes share a transaction, so a failure in the second doesn't leave the photo with
    // its scene row but no assessment. A table without a row for the photo deletes nothing and
    // still counts as success.
    return with_transaction(conn, [&]() -> Result<void> {
        for (const char* table : {"`scene_assessments`", "`scenes`"}) {
            Sql sql;
            // The table name can't be a bound parameter, so it is joined into the text; it comes
            // from the two literals above, while the id is bound.
            sql << "DELETE FROM " << table << " WHERE (" << table << ".`asset_id` = ";
            sql.bind(asset_id);
            TAVO_TRY(const std::int64_t deleted, execute(conn, sql << ")"));
            (void)deleted;
        }
        return {};
    });
}

Result<std::optional<std::vector<float>>> load_f32_blob_rows(db::Connection& conn,
                                                             const Uuid& asset_id) {
    Sql sql(
        "SELECT `scene_assessments`.`identity` FROM `scene_assessments` WHERE "
        "(`scene_assessments`.`asset_id` = ");
    sql.bind(asset_id);
    sql << ") LIMIT ";
    sql.bind(std::int64_t{1});
    TAVO_TRY(auto blob, load_first<Blob>(conn, sql, [](const Row& row) { return row.blob(0); }));
    // No row is an empty optional, which differs from a stored blob of zero bytes: that gives a
    // present but empty vector. Damaged bytes come back as an error that is_damaged_identity
    // recognises.
    if (!blob) return std::optional<std::vector<float>>{};
    TAVO_TRY(std::vector<float> identity, decode_scene_identity(*blob));
    return std::optional<std::vector<float>>(std::move(identity));
}

Result<std::unordered_map<Uuid, std::vector<float>>> scene_identities_for_assets(
    db::Connection& conn, std::span<const Uuid> asset_ids) {
    using Pair = std::pair<Uuid, Blob>;
    // Blobs from every run are gathered before decoding, so the map can be sized once. A failed
    // query ends the call, while a blob that won't decode costs only its own photo.
    std::vector<Pair> rows;
    for (const auto run : chunks(asset_ids)) {
        Sql sql(
            "SELECT `scene_assessments`.`asset_id`, `scene_assessments`.`identity` FROM "
            "`scene_assessments` WHERE ");
        sql.in_list<Uuid>("`scene_assessments`.`asset_id`", run);
        TAVO_TRY(auto chunk, load<Pair>(conn, sql, [](const Row& row) -> Result<Pair> {
                     TAVO_TRY(Uuid id, row.uuid(0));
                     TAVO_TRY(Blob blob, row.blob(1));
                     return Pair{id, std::move(blob)};
                 }));
        for (auto& p : chunk) rows.push_back(std::move(p));
    }
    std::unordered_map<Uuid, std::vector<float>> out;
    out.reserve(rows.size());
    for (auto& [id, blob] : rows) {
        // A damaged identity is left out rather than cut short: a shorter vector would be
        // compared as if it were whole.
        auto identity = decode_scene_identity(blob);
        if (!identity.ok()) {
            TAVO_WARN(kTarget, "Skipping scene identity for {}: {}", id.to_hyphenated(),
                      identity.error().chain());
            continue;
        }
        // An id listed twice can come back from two different runs; it ends up as one entry, the
        // later one winning.
        out.insert_or_assign(id, std::move(*identity));
    }
    return out;
}

}  // namespace tavo::query::scenes
