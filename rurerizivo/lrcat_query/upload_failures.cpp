/*
 * Appends upload failures to a table inside a style's manifest database and reads them back. Both
 * functions open their own connection: the writer opens it read-write and creates the table when
 * needed, the reader opens it read-only and takes a manifest without the table as one without
 * failures. The column names and the timestamp text are the contract between the two, so a change
 * to the INSERT or the table needs the same change in the SELECT and its row callback.
 */
#include "rurerizivo/lrcat_query/upload_failures.hpp"

#include "base/utf8.hpp"
#include "rurerizivo/lrcat_query/import.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::rurerizivo::lrcat_query {

// The `id` of the passed record is not read; SQLite assigns the row's id, which is returned. Each
// failing step adds its own context, so the caller can tell opening, table creation and insertion
// apart.
base::Result<std::int64_t> record_upload_failure(const std::filesystem::path& manifest,
                                                 const UploadFailure& failure) {
    TAVO_TRY_CTX(LrcatConnection db, LrcatConnection::open_read_write(manifest.native()),
                 "Failed to open training assets manifest database");
    if (auto created = execute_batch(db,
                                     "CREATE TABLE IF NOT EXISTS main.upload_failures (\n"
                                     "    id INTEGER PRIMARY KEY,\n    timestamp TEXT,\n"
                                     "    error_description TEXT,\n    error_code INTEGER\n);");
        !created.ok()) {
        return std::move(created).error().context(
            "Failed to initialize upload failures table schema");
    }
    Params params = {base::format_rfc3339(failure.timestamp), failure.error_description};
    // Parameters carry no NULL: an absent code is written as the literal.
    std::string insert =
        "INSERT INTO upload_failures (timestamp, error_description, error_code) VALUES (?1, ?2, ";
    // The third parameter and its placeholder are added together, so the count of parameters
    // matches the statement in both branches.
    if (failure.error_code) {
        params.emplace_back(static_cast<std::int64_t>(*failure.error_code));
        insert += "?3)";
    } else {
        insert += "NULL)";
    }
    if (auto inserted = execute_single(db, insert, params); !inserted.ok()) {
        return std::move(inserted).error().context("Failed to insert upload failure");
    }
    // last_insert_rowid() belongs to the connection, so it has to run on the same `db` as the
    // insert and before any other insert there.
    TAVO_TRY_CTX(const std::int64_t id,
                 query_once(db, "SELECT last_insert_rowid() as id", {},
                            [](const Row& row) { return row.get_i64("id"); }),
                 "Failed to get ID of inserted upload failure");
    return id;
}

base::Result<std::vector<UploadFailure>> read_upload_failures(
    const std::filesystem::path& manifest) {
    if (!base::is_valid_utf8(manifest.native())) {
        return base::Error("Failed to convert path to string")
            .context("Failed to open training assets manifest database");
    }
    // The system's own file, possibly being written by another task: read with locks.
    TAVO_TRY_CTX(LrcatConnection db, LrcatConnection::open_own_read_only(manifest),
                 "Failed to open training assets manifest database");
    auto exists = query_once(db,
                             "SELECT count(*) > 0 AS exists_flag FROM sqlite_master\n"
                             "WHERE type='table' AND name='upload_failures'",
                             {}, [](const Row& row) { return row.get_i64("exists_flag"); });
    // A failed lookup is treated like an absent table: both give an empty list, not an error.
    if (!exists.ok() || *exists == 0) return std::vector<UploadFailure>();
    auto failures =
        query(db,
              "SELECT id, timestamp, error_description, error_code FROM upload_failures\n"
              "ORDER BY timestamp DESC",
              {}, [](const Row& row) -> base::Result<UploadFailure> {
                  UploadFailure failure;
                  TAVO_TRY(failure.id, row.get_i64("id"));
                  TAVO_TRY(const std::string text, row.get_text("timestamp"));
                  TAVO_TRY_CTX(const OffsetDateTime time, parse_rfc3339(text),
                               "Failed to parse timestamp");
                  failure.timestamp = time.utc;
                  TAVO_TRY(failure.error_description, row.get_text("error_description"));
                  TAVO_TRY(const auto code, row.get_optional_i64("error_code"));
                  // The writer widened this code from 32 bits, so narrowing a row it wrote loses
                  // nothing.
                  if (code) failure.error_code = static_cast<std::int32_t>(*code);
                  return failure;
              });
    if (!failures.ok())
        return std::move(failures).error().context("Failed to query upload failures");
    return std::move(failures).value();
}

}  // namespace tavo::rurerizivo::lrcat_query
