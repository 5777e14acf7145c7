#pragma once
// Statements over `files`, the file rows of photos: inserts and replacements (one row or a
// batch that stands or falls as a whole), deletes by path and of styled renders, and the
// reads of a project's file types and styled files.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/pre_edit_style.hpp"
#include "db/sqlite.hpp"

namespace tavo::query {
class Row;
}

namespace tavo::query::files {

using base::Result;
using base::Uuid;

// The 7 columns of a file row, qualified, in stored order.
extern const char* const kFileColumns;

// Reads a file row selected with kFileColumns (or the same columns of `files_to_ingest`).
Result<data::File> decode_file(const Row& row);

// The file rows of one photo, in the database's order.
Result<std::vector<data::File>> files_for_asset(db::Connection& conn, const Uuid& asset_id);

// INSERT INTO files: id, asset_id, path, type, then hash, modified and style_id only when
// the file carries them. An existing id fails.
Result<std::int64_t> insert_file_query(db::Connection& conn, const data::File& file);
// The same as REPLACE INTO: an existing id is replaced as a whole.
Result<std::int64_t> replace_file_query(db::Connection& conn, const data::File& file);
// One statement per file inside one transaction (a savepoint inside an open one): the
// first failure rolls every file of the batch back. Returns the rows changed.
Result<std::int64_t> insert_files(db::Connection& conn, std::span<const data::File> files);
Result<std::int64_t> replace_files(db::Connection& conn, std::span<const data::File> files);

// Removes the rows of the listed ids, 200 to a DELETE statement, with no transaction of
// its own: runs already done stay done when a later one fails. No ids: no statement.
// Returns the rows deleted.
Result<std::int64_t> delete_files_by_ids(db::Connection& conn, std::span<const Uuid> ids);
// Removes every row with this path, whichever photo it belongs to.
Result<std::int64_t> delete_file_by_path_query(db::Connection& conn, const std::string& path);
// Removes every styled row (style_id not NULL) of a project's photos.
Result<std::int64_t> delete_styled_files_query(db::Connection& conn, const Uuid& project_id);
// The same, keeping the rows of one style.
Result<std::int64_t> delete_styled_files_except_query(db::Connection& conn, const Uuid& project_id,
                                                      const Uuid& keep_style_id);

// For every project: keeps the styled rows of its primary style (or none when it has
// none); unstyled rows are never touched. Returns the rows deleted.
Result<std::int64_t> sweep_styled_files(db::Connection& conn);

// (asset id, file type) of every file of a project's photos.
Result<std::vector<std::pair<Uuid, data::FileType>>> select_file_types_for_project(
    db::Connection& conn, const Uuid& project_id);

// (path, the photo's style) of the listed paths whose photo in the project has a style;
// the paths go 200 to a statement.
Result<std::vector<std::pair<std::string, data::PreEditStyle>>> select_styled_files_by_path(
    db::Connection& conn, const Uuid& project_id, std::span<const std::string> paths);

}  // namespace tavo::query::files
