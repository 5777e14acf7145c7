/*
 * Builds and runs the SQL that reads, writes and deletes rows of `files`. Inserts and replaces of
 * one file or of a batch share one statement builder, and whole rows are read through one column
 * list and one decoder that must agree on order. Deletes of styled files share one condition that
 * limits them to a project, and the sweep applies it project by project. Values are bound in the
 * order their placeholders appear in the text, so a clause and its bind have to move together.
 */
#include "query/files.hpp"

#include "query/projects.hpp"
#include "query/sql.hpp"
#include "query/stored_values.hpp"
#include "query/transaction.hpp"

namespace tavo::query::files {
namespace {

// INSERT or REPLACE of one file, leaving absent optional columns out of the list.
Sql file_write(std::string_view verb, const data::File& file) {
    // The column list varies from file to file: one with a hash but no modified time or style
    // names `id`, `asset_id`, `path`, `type` and `hash` only. A column left out takes its table
    // default.
    RowValues row;
    row.add("`id`", file.id).add("`asset_id`", file.asset_id).add("`path`", file.path);
    row.add("`type`", file.file_type.code());
    row.add_present("`hash`", file.hash);
    row.add_present("`modified`", file.modified);
    row.add_present("`style_id`", file.style_id);
    return std::move(row).write(verb, "files");
}

Result<std::int64_t> write_batch(db::Connection& conn, std::string_view verb,
                                 std::span<const data::File> files) {
    return write_rows(conn, files, [&](const data::File& file) { return file_write(verb, file); });
}

// "((style_id IS NOT NULL) AND (asset_id IN (the project's photos)))".
void append_styled_condition(Sql& sql, const Uuid& project_id) {
    // Opens four parentheses that the last append closes, so the result is one balanced term that
    // a caller can extend with AND. The NULL test keeps files without a style out of both deletes.
    sql << "((`files`.`style_id` IS NOT NULL) AND (`files`.`asset_id` IN (SELECT `assets`.`id` "
           "FROM `assets` WHERE (`assets`.`project_id` = ";
    sql.bind(project_id);
    sql << "))))";
}

}  // namespace

// The order is a contract with decode_file, which reads by position: a column added or moved here
// needs the same change there.
const char* const kFileColumns =
    "`files`.`id`, `files`.`asset_id`, `files`.`path`, `files`.`type`, `files`.`hash`, "
    "`files`.`modified`, `files`.`style_id`";

Result<data::File> decode_file(const Row& row) {
    data::File f;
    TAVO_TRY(f.id, row.uuid(0));
    TAVO_TRY(f.asset_id, row.uuid(1));
    TAVO_TRY(f.path, row.text(2));
    TAVO_TRY(f.file_type, read_file_type(row, 3));
    TAVO_TRY(f.hash, row.opt_blob(4));
    TAVO_TRY(f.modified, row.opt_timestamp(5));
    TAVO_TRY(f.style_id, row.opt_uuid(6));
    return f;
}

Result<std::vector<data::File>> files_for_asset(db::Connection& conn, const Uuid& asset_id) {
    Sql sql;
    sql << "SELECT " << kFileColumns << " FROM `files` WHERE (`files`.`asset_id` = ";
    sql.bind(asset_id);
    sql << ")";
    return load<data::File>(conn, sql, decode_file);
}

Result<std::int64_t> insert_file_query(db::Connection& conn, const data::File& file) {
    return execute(conn, file_write("INSERT", file));
}

// REPLACE removes a row that conflicts on a primary key or unique index and then inserts the new
// one. An optional value absent from `file` is therefore not carried over from the old row.
Result<std::int64_t> replace_file_query(db::Connection& conn, const data::File& file) {
    return execute(conn, file_write("REPLACE", file));
}

Result<std::int64_t> insert_files(db::Connection& conn, std::span<const data::File> files) {
    return write_batch(conn, "INSERT", files);
}

Result<std::int64_t> replace_files(db::Connection& conn, std::span<const data::File> files) {
    return write_batch(conn, "REPLACE", files);
}

Result<std::int64_t> delete_files_by_ids(db::Connection& conn, std::span<const Uuid> ids) {
    std::int64_t total = 0;
    for (const auto run : chunks(ids)) {
        Sql sql("DELETE FROM files WHERE ");
        sql.in_list<Uuid>("files.id", run);
        TAVO_TRY(const std::int64_t deleted, execute(conn, sql));
        total += deleted;
    }
    return total;
}

// Matches on the path alone, so rows of any asset or project that hold this path are deleted.
Result<std::int64_t> delete_file_by_path_query(db::Connection& conn, const std::string& path) {
    Sql sql("DELETE FROM `files` WHERE (`files`.`path` = ");
    sql.bind(path);
    sql << ")";
    return execute(conn, sql);
}

Result<std::int64_t> delete_styled_files_query(db::Connection& conn, const Uuid& project_id) {
    Sql sql("DELETE FROM `files` WHERE ");
    append_styled_condition(sql, project_id);
    return execute(conn, sql);
}

Result<std::int64_t> delete_styled_files_except_query(db::Connection& conn, const Uuid& project_id,
                                                      const Uuid& keep_style_id) {
    // The extra outer parenthesis wraps the shared condition and the style test, and is closed
    // after the second bind.
    Sql sql("DELETE FROM `files` WHERE (");
    append_styled_condition(sql, project_id);
    sql << " AND (`files`.`style_id` != ";
    sql.bind(keep_style_id);
    sql << "))";
    return execute(conn, sql);
}

Result<std::int64_t> sweep_styled_files(db::Connection& conn) {
    TAVO_TRY(const auto projects, projects::select_project_primary_styles(conn));
    std::int64_t total = 0;
    for (const auto& project : projects) {
        // With primary style A, files styled B go while files styled A or without a style stay;
        // with no primary style, those styled A and B both go. The first project that fails ends
        // the sweep with its error.
        auto deleted = project.primary_style
                           ? delete_styled_files_except_query(conn, project.id,
                                                              project.primary_style->style_id)
                           : delete_styled_files_query(conn, project.id);
        if (!deleted.ok()) return std::move(deleted).error();
        total += *deleted;
    }
    return total;
}

Result<std::vector<std::pair<Uuid, data::FileType>>> select_file_types_for_project(
    db::Connection& conn, const Uuid& project_id) {
    // Gives one pair per file, so an asset with three files appears three times.
    Sql sql(
        "SELECT `assets`.`id`, `files`.`type` FROM (`files` INNER JOIN `assets` ON "
        "(`files`.`asset_id` = `assets`.`id`)) WHERE (`assets`.`project_id` = ");
    sql.bind(project_id);
    sql << ")";
    using Pair = std::pair<Uuid, data::FileType>;
    return load<Pair>(conn, sql, [](const Row& row) -> Result<Pair> {
        TAVO_TRY(Uuid id, row.uuid(0));
        TAVO_TRY(data::FileType type, read_file_type(row, 1));
        return Pair{id, type};
    });
}

Result<std::vector<std::pair<std::string, data::PreEditStyle>>> select_styled_files_by_path(
    db::Connection& conn, const Uuid& project_id, std::span<const std::string> paths) {
    using Pair = std::pair<std::string, data::PreEditStyle>;
    std::vector<Pair> out;
    for (const auto run : chunks(paths)) {
        // "Styled" here means that the asset has a style; the file's own `style_id` is not
        // consulted. Paths without a match add nothing and no order is requested, so callers must
        // pair results by the returned path, not by position.
        Sql sql(
            "SELECT `files`.`path`, `assets`.`style` FROM (`files` INNER JOIN `assets` ON "
            "(`files`.`asset_id` = `assets`.`id`)) WHERE ((`assets`.`project_id` = ");
        sql.bind(project_id);
        sql << ") AND ";
        sql.in_list<std::string>("`files`.`path`", run);
        sql << ") AND (`assets`.`style` IS NOT NULL)";
        TAVO_TRY(auto rows, load<Pair>(conn, sql, [](const Row& row) -> Result<Pair> {
                     TAVO_TRY(std::string path, row.text(0));
                     TAVO_TRY(auto style, read_optional_style(row, 1));
                     // The query already filters out NULL styles; this check turns an empty
                     // optional into an error before it is dereferenced.
                     if (!style) return base::Error("Unexpected null for non-null column");
                     return Pair{std::move(path), *style};
                 }));
        for (auto& r : rows) out.push_back(std::move(r));
    }
    return out;
}

}  // namespace tavo::query::files
