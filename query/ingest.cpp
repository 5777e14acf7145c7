/*
 * Builds the SQL that stages an import, reads it back and clears it away. Inserts cut their input
 * into runs and send multi-row statements; reads pair a fixed column list with a decoder that goes
 * by position, so the two must change together. Photos are tied to ingestions through link rows,
 * which both the photo lookup and the staged-photo deletes follow. For that reason the combined
 * deletes remove the staged photos first and their owner second, inside one transaction. The other
 * functions open none, so a caller that needs several of them to hold together must supply it.
 */
#include "query/ingest.hpp"

#include "query/assets.hpp"
#include "query/files.hpp"
#include "query/projects.hpp"
#include "query/sql.hpp"
#include "query/stored_values.hpp"
#include "query/transaction.hpp"

namespace tavo::query::ingest {
namespace {

// The order is a contract with decode_ingestion, which reads these columns as 0 to 7. A column
// added in the middle shifts every later index.
constexpr const char* kIngestionColumns =
    "`ingestions`.`id`, `ingestions`.`project_id`, `ingestions`.`status`, "
    "`ingestions`.`copy_duplicates`, `ingestions`.`flatten`, `ingestions`.`source`, "
    "`ingestions`.`destination`, `ingestions`.`backup_destinations`";

// Read by position in decode_staged_photo, from `id` at 0 to `lens` at 11.
constexpr const char* kStagedPhotoColumns =
    "`assets_to_ingest`.`id`, `assets_to_ingest`.`status`, `assets_to_ingest`.`path`, "
    "`assets_to_ingest`.`capture_time`, `assets_to_ingest`.`color`, "
    "`assets_to_ingest`.`rating`, `assets_to_ingest`.`rotation`, `assets_to_ingest`.`tagged`, "
    "`assets_to_ingest`.`hide`, `assets_to_ingest`.`model`, `assets_to_ingest`.`serial`, "
    "`assets_to_ingest`.`lens`";

// Decoded by files::decode_file, so the order has to stay that of kFileColumns, with only the
// table name differing.
constexpr const char* kStagedFileColumns =
    "`files_to_ingest`.`id`, `files_to_ingest`.`asset_id`, `files_to_ingest`.`path`, "
    "`files_to_ingest`.`type`, `files_to_ingest`.`hash`, `files_to_ingest`.`modified`, "
    "`files_to_ingest`.`style_id`";

// The first column that fails to read ends the decoding with its error, so a partly filled
// ingestion is never returned. Only the last two columns are read as optional.
Result<data::Ingestion> decode_ingestion(const Row& row) {
    data::Ingestion in;
    TAVO_TRY(in.id, row.uuid(0));
    TAVO_TRY(in.project_id, row.uuid(1));
    TAVO_TRY(in.status, read_ingest_status(row, 2));
    TAVO_TRY(in.copy_duplicates, row.boolean(3));
    TAVO_TRY(in.flatten, row.boolean(4));
    TAVO_TRY(in.source, row.text(5));
    TAVO_TRY(in.destination, row.opt_text(6));
    TAVO_TRY(in.backup_destinations, row.opt_text(7));
    return in;
}

// Id, status and path must be readable as plain values; capture time and the columns after it go
// through optional reads, so a photo staged without them still decodes.
Result<data::IngestAsset> decode_staged_photo(const Row& row) {
    data::IngestAsset a;
    TAVO_TRY(a.id, row.uuid(0));
    TAVO_TRY(a.status, read_asset_status(row, 1));
    TAVO_TRY(a.path, row.text(2));
    TAVO_TRY(a.capture_time, row.opt_timestamp(3));
    TAVO_TRY(a.color, row.opt_text(4));
    TAVO_TRY(a.rating, row.opt_i32(5));
    TAVO_TRY(a.rotation, read_optional_rotation(row, 6));
    TAVO_TRY(a.tagged, row.opt_bool(7));
    TAVO_TRY(a.hide, row.opt_bool(8));
    TAVO_TRY(a.model, row.opt_text(9));
    TAVO_TRY(a.serial, row.opt_text(10));
    TAVO_TRY(a.lens, row.opt_text(11));
    return a;
}

// The condition is left open: callers pass text such as "(`ingestions`.`id` = ", then bind the
// value and add the closing parenthesis themselves. This keeps values out of the SQL text.
Sql select_ingestions(std::string_view where) {
    Sql sql;
    sql << "SELECT " << kIngestionColumns << " FROM `ingestions` WHERE " << where;
    return sql;
}

}  // namespace

// With 450 photos the runs hold 200, 200 and 50, so three statements run and the list gets three
// counts in that order.
Result<std::vector<std::int64_t>> insert_ingestions_assets(db::Connection& conn,
                                                           const Uuid& ingestion_id,
                                                           std::span<const Uuid> photo_ids) {
    std::vector<std::int64_t> counts;
    for (const auto run : chunks(photo_ids, kPhotosPerInsert)) {
        Sql sql("INSERT INTO `ingestions_assets` (`ingestion_id`, `asset_id`) VALUES ");
        for (std::size_t i = 0; i < run.size(); ++i) {
            if (i > 0) sql << ", ";
            // Two values are bound per row, so a full run binds 400.
            sql.values_group({ingestion_id, run[i]});
        }
        TAVO_TRY(const std::int64_t inserted, execute(conn, sql));
        counts.push_back(inserted);
    }
    return counts;
}

Result<std::vector<std::int64_t>> insert_files_to_ingest(
    db::Connection& conn, std::span<const std::vector<data::File>> files_per_photo) {
    std::vector<std::int64_t> counts;
    // Runs are counted in photos, not files: 200 photos with two files each make one statement of
    // 400 rows and 2000 bound values.
    for (const auto run : chunks(files_per_photo, kPhotosPerInsert)) {
        Sql sql("INSERT INTO `files_to_ingest` (`id`, `asset_id`, `path`, `type`, `hash`) VALUES ");
        // Tracks the first row across all photos of the run. The position within one photo's list
        // could not tell, since earlier photos may have no files.
        bool any = false;
        for (const auto& files : run) {
            for (const auto& f : files) {
                if (any) sql << ", ";
                any = true;
                // Five values in the order of the column list above. The modification time and
                // style of a file are not among them, so they are not staged here.
                sql.values_group({f.id, f.asset_id, f.path, f.file_type.code(), Value(f.hash)});
            }
        }
        // An insert of no rows is written as a read that matches nothing.
        if (!any) sql = Sql("SELECT 1 FROM `files_to_ingest` WHERE 1=0");
        // A run without files also adds an entry, so entry i always stands for the run that starts
        // at photo 200 * i.
        TAVO_TRY(const std::int64_t inserted, execute(conn, sql));
        counts.push_back(inserted);
    }
    return counts;
}

// Goes over each run four times, once per pair of flag states, and inserts the photos that match.
// If one photo of a run carries both flags and two carry neither, two statements are sent and the
// other two pairs are skipped. Rows are therefore inserted by group, not in input order.
Result<std::int64_t> insert_assets_to_ingest(db::Connection& conn,
                                             std::span<const data::IngestAsset> photos) {
    std::int64_t total = 0;
    // Runs keep every statement well below SQLite's limit of bound values.
    for (const auto run : chunks(photos, kPhotosPerInsert)) {
        // One statement per combination of the two flags a photo carries, so that an absent
        // flag is not named and keeps the column's default.
        for (const bool with_tagged : {false, true}) {
            for (const bool with_hide : {false, true}) {
                // The column list built here and the binds below must keep the same order,
                // including the two optional columns between rotation and model.
                Sql sql(
                    "INSERT INTO `assets_to_ingest` (`id`, `status`, `path`, `capture_time`, "
                    "`color`, `rating`, `rotation`");
                if (with_tagged) sql << ", `tagged`";
                if (with_hide) sql << ", `hide`";
                sql << ", `model`, `serial`, `lens`) VALUES ";
                bool any = false;
                for (const auto& a : run) {
                    // Compares presence, not value: a photo with `tagged` set to false belongs to
                    // the group that names the column. Each photo matches exactly one of the four
                    // pairs, so it is inserted once.
                    if (a.tagged.has_value() != with_tagged || a.hide.has_value() != with_hide)
                        continue;
                    if (any) sql << ", ";
                    any = true;
                    sql << "(";
                    sql.bind(a.id) << ", ";
                    sql.bind(a.status.to_i32()) << ", ";
                    sql.bind(a.path) << ", ";
                    sql.bind(Value(a.capture_time)) << ", ";
                    sql.bind(Value(a.color)) << ", ";
                    sql.bind(Value(a.rating)) << ", ";
                    sql.bind(rotation_value(a.rotation));
                    // The filter above guarantees that the flag is present whenever its column is
                    // named, so it can be dereferenced.
                    if (with_tagged) sql.raw(", ").bind(*a.tagged);
                    if (with_hide) sql.raw(", ").bind(*a.hide);
                    sql << ", ";
                    sql.bind(Value(a.model)) << ", ";
                    sql.bind(Value(a.serial)) << ", ";
                    sql.bind(Value(a.lens)) << ")";
                }
                // A pair that no photo matches would leave VALUES without rows, which is not valid
                // SQL.
                if (!any) continue;
                TAVO_TRY(const std::int64_t inserted, execute(conn, sql));
                total += inserted;
            }
        }
    }
    return total;
}

// The optional columns are tested twice, once for the column list and once for the values. Both
// passes must use the same conditions in the same order, or the names and values no longer line
// up.
Result<std::int64_t> insert_ingestion_query(db::Connection& conn,
                                            const data::Ingestion& ingestion) {
    Sql sql(
        "INSERT INTO `ingestions` (`id`, `project_id`, `status`, `copy_duplicates`, `flatten`, "
        "`source`");
    if (ingestion.destination) sql << ", `destination`";
    if (ingestion.backup_destinations) sql << ", `backup_destinations`";
    sql << ") VALUES (";
    sql.bind(ingestion.id) << ", ";
    sql.bind(ingestion.project_id) << ", ";
    sql.bind(data::code_of(ingestion.status)) << ", ";
    sql.bind(ingestion.copy_duplicates) << ", ";
    sql.bind(ingestion.flatten) << ", ";
    sql.bind(ingestion.source);
    if (ingestion.destination) sql.raw(", ").bind(*ingestion.destination);
    if (ingestion.backup_destinations) sql.raw(", ").bind(*ingestion.backup_destinations);
    sql << ")";
    return execute(conn, sql);
}

Result<std::int64_t> update_ingestion_status_query(db::Connection& conn, const Uuid& ingestion_id,
                                                   data::IngestStatus status) {
    Sql sql("UPDATE `ingestions` SET `status` = ");
    sql.bind(data::code_of(status));
    sql << " WHERE (`ingestions`.`id` = ";
    sql.bind(ingestion_id);
    sql << ")";
    return execute(conn, sql);
}

// Takes the bare status number and stores it unchecked; it is interpreted when decode_staged_photo
// reads the row back.
Result<std::int64_t> update_asset_to_ingest_status_query(db::Connection& conn, const Uuid& photo_id,
                                                         std::int32_t status) {
    Sql sql("UPDATE `assets_to_ingest` SET `status` = ");
    sql.bind(status);
    sql << " WHERE (`assets_to_ingest`.`id` = ";
    sql.bind(photo_id);
    sql << ")";
    return execute(conn, sql);
}

Result<std::vector<data::Ingestion>> select_ingestions_for_project(db::Connection& conn,
                                                                   const Uuid& project_id) {
    Sql sql = select_ingestions("(`ingestions`.`project_id` = ");
    sql.bind(project_id);
    sql << ")";
    return load<data::Ingestion>(conn, sql, decode_ingestion);
}

// In SQL a comparison with NULL is not true, so a row whose status is NULL would not be returned.
Result<std::vector<data::Ingestion>> select_ingestions_not_in_status(db::Connection& conn,
                                                                     data::IngestStatus status) {
    Sql sql = select_ingestions("(`ingestions`.`status` != ");
    sql.bind(data::code_of(status));
    sql << ")";
    return load<data::Ingestion>(conn, sql, decode_ingestion);
}

Result<std::vector<data::Ingestion>> select_incomplete_ingestions(db::Connection& conn) {
    return select_ingestions_not_in_status(conn, data::IngestStatus::Complete);
}

Result<data::Ingestion> select_ingestion_by_id(db::Connection& conn, const Uuid& ingestion_id) {
    Sql sql = select_ingestions("(`ingestions`.`id` = ");
    sql.bind(ingestion_id);
    sql << ") LIMIT ";
    sql.bind(std::int64_t{1});
    TAVO_TRY(auto found, load_first<data::Ingestion>(conn, sql, decode_ingestion));
    // No row is an error here, unlike in the list reads, which return an empty vector. The text is
    // the shared constant from assets.
    if (!found) return base::Error(std::string(assets::kRecordNotFound));
    return std::move(*found);
}

Result<std::vector<data::IngestAsset>> select_ingestion_assets(db::Connection& conn,
                                                               const Uuid& ingestion_id) {
    // The inner join gives one row per link, so a staged photo without a link to this ingestion is
    // left out.
    Sql sql;
    sql << "SELECT " << kStagedPhotoColumns
        << " FROM (`assets_to_ingest` INNER JOIN `ingestions_assets` ON "
           "(`ingestions_assets`.`asset_id` = `assets_to_ingest`.`id`)) WHERE "
           "(`ingestions_assets`.`ingestion_id` = ";
    sql.bind(ingestion_id);
    sql << ") ORDER BY `assets_to_ingest`.`path` ASC";
    return load<data::IngestAsset>(conn, sql, decode_staged_photo);
}

// A failing run returns its error and drops the rows gathered so far. Files of one photo stay
// within one run, provided its id is listed once.
Result<std::vector<data::File>> select_files_to_ingest(db::Connection& conn,
                                                       std::span<const Uuid> photo_ids) {
    std::vector<data::File> out;
    for (const auto run : chunks(photo_ids)) {
        Sql sql;
        sql << "SELECT " << kStagedFileColumns << " FROM `files_to_ingest` WHERE ";
        sql.in_list<Uuid>("`files_to_ingest`.`asset_id`", run);
        TAVO_TRY(auto rows, load<data::File>(conn, sql, files::decode_file));
        for (auto& f : rows) out.push_back(std::move(f));
    }
    return out;
}

// Goes from the project to its ingestions, then to their links, then to the photos. A photo that
// is also linked to another project's ingestion is deleted too.
Result<std::int64_t> delete_project_assets_to_ingest_query(db::Connection& conn,
                                                           const Uuid& project_id) {
    Sql sql(
        "DELETE FROM `assets_to_ingest` WHERE (`assets_to_ingest`.`id` IN (SELECT "
        "`ingestions_assets`.`asset_id` FROM (`ingestions_assets` INNER JOIN `ingestions` ON "
        "(`ingestions`.`id` = `ingestions_assets`.`ingestion_id`)) WHERE "
        "(`ingestions`.`project_id` = ");
    sql.bind(project_id);
    // Closes the comparison, the subquery and the outer condition, in that order.
    sql << ")))";
    return execute(conn, sql);
}

Result<std::int64_t> delete_project_with_assets_to_ingest(db::Connection& conn,
                                                          const Uuid& project_id) {
    return with_immediate_transaction(conn, [&]() -> Result<std::int64_t> {
        // The photos are found through the project's ingestions, which go with the project.
        TAVO_TRY_VOID(delete_project_assets_to_ingest_query(conn, project_id));
        // Only this count is returned; the number of staged photos removed is dropped.
        return projects::delete_project_query(conn, project_id);
    });
}

// Needs no join, unlike the project form, because the link rows carry the ingestion id themselves.
Result<std::int64_t> delete_ingestion_assets_to_ingest_query(db::Connection& conn,
                                                             const Uuid& ingestion_id) {
    Sql sql(
        "DELETE FROM `assets_to_ingest` WHERE (`assets_to_ingest`.`id` IN (SELECT "
        "`ingestions_assets`.`asset_id` FROM `ingestions_assets` WHERE "
        "(`ingestions_assets`.`ingestion_id` = ");
    sql.bind(ingestion_id);
    sql << ")))";
    return execute(conn, sql);
}

// Names only the ingestion row. Use remove_ingestion when the staged photos must go as well.
Result<std::int64_t> delete_ingestion_query(db::Connection& conn, const Uuid& ingestion_id) {
    Sql sql("DELETE FROM `ingestions` WHERE (`ingestions`.`id` = ");
    sql.bind(ingestion_id);
    sql << ")";
    return execute(conn, sql);
}

// An error in the first delete ends the lambda before the ingestion is touched. An unknown id
// matches nothing in either statement and gives 0.
Result<std::int64_t> remove_ingestion(db::Connection& conn, const Uuid& ingestion_id) {
    return with_immediate_transaction(conn, [&]() -> Result<std::int64_t> {
        TAVO_TRY_VOID(delete_ingestion_assets_to_ingest_query(conn, ingestion_id));
        return delete_ingestion_query(conn, ingestion_id);
    });
}

}  // namespace tavo::query::ingest
