#pragma once
// Statements over the ingest tables: the photos staged by an import (`assets_to_ingest`),
// their files (`files_to_ingest`), their links to ingestions (`ingestions_assets`), and
// the ingestions themselves.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/ingestion.hpp"
#include "db/sqlite.hpp"

namespace tavo::query::ingest {

using base::Result;
using base::Uuid;

// Photos per multi-row insert.
inline constexpr std::size_t kPhotosPerInsert = 200;

// Links each photo to the ingestion, one multi-row INSERT per run of 200 photos; returns
// the rows inserted by each statement. No photos: no statement, an empty list. The first
// failing statement ends the walk; earlier runs stay unless the caller rolls back.
Result<std::vector<std::int64_t>> insert_ingestions_assets(db::Connection& conn,
                                                           const Uuid& ingestion_id,
                                                           std::span<const Uuid> photo_ids);
// Stores the files of the photos (one list per photo), one multi-row INSERT per run of 200
// photos with a row for every file of those photos (id, asset_id, path, type, hash); a run
// whose photos have no file runs the empty form. Returns the rows inserted per statement.
Result<std::vector<std::int64_t>> insert_files_to_ingest(
    db::Connection& conn, std::span<const std::vector<data::File>> files_per_photo);
// Stores the staged photos in multi-row INSERTs of up to 200 photos. An absent `tagged` or
// `hide` is left out of the column list, so the column keeps its default (0); the photos of
// a run are therefore split by which of the two they carry. Returns the rows inserted.
Result<std::int64_t> insert_assets_to_ingest(db::Connection& conn,
                                             std::span<const data::IngestAsset> photos);

// Stores one ingestion; an absent source, destination or backup list leaves its column
// out. Returns the rows inserted.
Result<std::int64_t> insert_ingestion_query(db::Connection& conn, const data::Ingestion& ingestion);
// Sets the stored status of one ingestion; returns the rows changed (0 for an unknown id).
Result<std::int64_t> update_ingestion_status_query(db::Connection& conn, const Uuid& ingestion_id,
                                                   data::IngestStatus status);
// Sets the status of one staged photo (7 once it is copied and registered in its project);
// returns the rows changed.
Result<std::int64_t> update_asset_to_ingest_status_query(db::Connection& conn, const Uuid& photo_id,
                                                         std::int32_t status);

Result<std::vector<data::Ingestion>> select_ingestions_for_project(db::Connection& conn,
                                                                   const Uuid& project_id);
Result<std::vector<data::Ingestion>> select_ingestions_not_in_status(db::Connection& conn,
                                                                     data::IngestStatus status);
// The ingestions that are not complete (interrupted, undefined or copying).
Result<std::vector<data::Ingestion>> select_incomplete_ingestions(db::Connection& conn);
// One ingestion; a missing one is the not-found error ("Record not found").
Result<data::Ingestion> select_ingestion_by_id(db::Connection& conn, const Uuid& ingestion_id);

// The staged photos of an ingestion, by path.
Result<std::vector<data::IngestAsset>> select_ingestion_assets(db::Connection& conn,
                                                               const Uuid& ingestion_id);
// The staged files of the listed photos, 200 photos to a statement, appended in run order.
Result<std::vector<data::File>> select_files_to_ingest(db::Connection& conn,
                                                       std::span<const Uuid> photo_ids);

// Deletes the staged photos linked to any ingestion of the project.
Result<std::int64_t> delete_project_assets_to_ingest_query(db::Connection& conn,
                                                           const Uuid& project_id);
// In one immediate transaction: the project's staged photos, then the project row.
// Returns the projects deleted (0 or 1).
Result<std::int64_t> delete_project_with_assets_to_ingest(db::Connection& conn,
                                                          const Uuid& project_id);

Result<std::int64_t> delete_ingestion_assets_to_ingest_query(db::Connection& conn,
                                                             const Uuid& ingestion_id);
Result<std::int64_t> delete_ingestion_query(db::Connection& conn, const Uuid& ingestion_id);
// In one immediate transaction: the ingestion's staged photos, then the ingestion row
// (the photos are found through the links that go with the ingestion). Returns the
// ingestions deleted (0 or 1).
Result<std::int64_t> remove_ingestion(db::Connection& conn, const Uuid& ingestion_id);

}  // namespace tavo::query::ingest
