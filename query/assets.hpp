#pragma once
// Statements and queries over `assets`, the photos of the projects: reads by project and
// by id (ids in runs of 200), the style assignment of many photos, the partial and full
// updates of one photo, status changes, inserts, upserts and deletes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/pre_edit_style.hpp"
#include "db/sqlite.hpp"

namespace tavo::query {
class Row;
}

namespace tavo::query::assets {

using base::Result;
using base::Timestamp;
using base::Uuid;

// The 27 columns of an asset row, qualified, in stored order.
extern const char* const kAssetColumns;

// The error of an update that hit no row.
inline constexpr std::string_view kRecordNotFound = "Record not found";
// Whether `error` (or the error it was chained onto) is the not-found error.
bool is_not_found(const base::Error& error);

// Reads an asset row selected with kAssetColumns.
Result<data::Asset> decode_asset(const Row& row);

// ---- reads

// A page of a project's photos: those without a capture time first, then by capture time;
// equal keys by path.
Result<std::vector<data::Asset>> asset_page(db::Connection& conn, const Uuid& project_id,
                                            std::int64_t limit, std::int64_t offset);
// Every photo of a project, by path.
Result<std::vector<data::Asset>> assets_of_project(db::Connection& conn, const Uuid& project_id);
// The ids of the project's photos in the order assets_of_project gives them.
Result<std::vector<Uuid>> asset_ids_of_project(db::Connection& conn, const Uuid& project_id);
Result<std::optional<data::Asset>> asset_by_id(db::Connection& conn, const Uuid& id);
// The photos of the listed ids that exist, 200 ids to a statement, rows appended in run
// order. No ids: no statement. The first failing run fails the whole load.
Result<std::vector<data::Asset>> assets_by_ids_chunked(db::Connection& conn,
                                                       std::span<const Uuid> ids);
// The file rows of the listed photos, the same way.
Result<std::vector<data::File>> files_for_asset_ids_chunked(db::Connection& conn,
                                                            std::span<const Uuid> ids);
// The file rows of every photo of the project, in one statement prepared once per
// connection; each photo's files in the order files_for_asset_ids_chunked gives them.
Result<std::vector<data::File>> files_of_project(db::Connection& conn, const Uuid& project_id);
// The listed ids that have a row, 200 to a statement.
Result<std::vector<Uuid>> select_existing_asset_ids(db::Connection& conn,
                                                    std::span<const Uuid> ids);

Result<std::int64_t> count_assets_of_project(db::Connection& conn, const Uuid& project_id);
Result<std::vector<data::AssetStatus>> select_asset_statuses_for_project(db::Connection& conn,
                                                                         const Uuid& project_id);
// (camera model or none, photos) per distinct model of a project.
Result<std::vector<std::pair<std::optional<std::string>, std::int64_t>>>
select_camera_models_for_project(db::Connection& conn, const Uuid& project_id);
// Whether a photo of the project has this path, not counting `ignore` when given.
Result<bool> path_taken_in_project(db::Connection& conn, const Uuid& project_id,
                                   const std::string& path,
                                   const std::optional<Uuid>& ignore = std::nullopt);

// ---- style assignment

// Gives each listed photo its style (or none). A later pair for the same photo wins. In
// one immediate transaction (a savepoint inside an open one): one UPDATE per style and
// run of 200 photos. Returns the ids that have no row and the rows changed; missing ids
// do not undo the others. Any failure rolls everything back.
struct SetStylesResult {
    std::vector<Uuid> missing;
    std::int64_t changed = 0;
};
Result<SetStylesResult> set_styles(
    db::Connection& conn,
    std::span<const std::pair<Uuid, std::optional<data::PreEditStyle>>> styles);

// ---- updates of one photo

// A change of one column: absent (keep), or a value that may itself be none (clear).
template <typename T>
using Change = std::optional<std::optional<T>>;

// The columns a partial update can set, in the order they are written.
struct AssetChanges {
    Uuid id;
    std::optional<data::AssetStatus> status{};
    std::optional<std::string> path{};
    Change<Timestamp> capture_time{};
    Change<std::string> color{};
    Change<std::int32_t> rating{};
    Change<data::Rotation> rotation{};
    Change<bool> tagged{};
    Change<bool> hide{};
    Change<std::string> model{};
    Change<std::string> serial{};
    Change<std::string> lens{};
    Change<float> iso{};
    Change<float> crop_left{};
    Change<float> crop_top{};
    Change<float> crop_right{};
    Change<float> crop_bottom{};
    Change<float> crop_angle{};
    Change<float> hot_point_x{};
    Change<float> hot_point_y{};
    Change<float> hot_point_heat{};
    Change<float> sobel_score{};
    Change<float> laplacian_global{};
    Change<float> gradient_coherence{};
    Change<data::PreEditStyle> style{};
};

// Writes the given members. Nothing given: "There are no changes to save. This query cannot
// be built" before any SQL. No row changed: the not-found error; more than one: "Query
// updated more than one asset".
Result<void> execute_single_asset_update(db::Connection& conn, const AssetChanges& changes);
// Writes what the photo's file says: status, path, capture_time, color, rating, rotation,
// tagged, hide, model, serial, lens, iso and the crop; absent values clear their column.
// With `as_read`, the row as the caller read it before reading the file: color, rating,
// rotation, tagged and hide are written only where the stored value is still the one read,
// so that what the user set meanwhile stays.
Result<std::int64_t> update_metadata(db::Connection& conn, const data::Asset& asset,
                                     const data::Asset* as_read = nullptr);
Result<std::int64_t> update_status(db::Connection& conn, const Uuid& id, data::AssetStatus status);
// A photo scan's status, keeping the upload bits (ML_UPLOADED, CLOUD_UPLOADED) already stored:
// an upload beside the scan sets them after the scan has read the photo, and the scan's own
// status must not take them back.
Result<std::int64_t> update_scan_status(db::Connection& conn, const Uuid& id,
                                        data::AssetStatus status);
// The same status for every listed photo, 200 to a statement; no ids, no statement.
Result<void> update_status_for_ids(db::Connection& conn, std::span<const Uuid> ids,
                                   data::AssetStatus status);

// ---- inserts, upserts, deletes

// INSERT with the required columns and every optional one that has a value.
Result<std::int64_t> insert_asset(db::Connection& conn, const data::Asset& asset);
// INSERT of id ... pseudo_index, or, for an existing id, an update of status ...
// pseudo_index (never id or project_id; the other columns keep their values). With
// `as_read`, the row as the caller read it before working out `asset`: color, rating,
// rotation, tagged and hide are written only where the stored value is still the one read,
// so that what the user set meanwhile stays; and an upload bit (ML_UPLOADED,
// CLOUD_UPLOADED) set since the read stays on the status written.
Result<std::int64_t> upsert_asset_row(db::Connection& conn, const data::Asset& asset,
                                      const data::Asset* as_read = nullptr);
// upsert_asset_row for each photo in list order, all in one immediate transaction (a
// savepoint inside an open one); the first failure rolls every row back. A photo whose id
// is among `as_read` is written guarded by that row.
Result<void> upsert_multi(db::Connection& conn, std::span<const data::Asset> assets,
                          std::span<const data::Asset> as_read = {});
Result<std::int64_t> delete_asset(db::Connection& conn, const Uuid& id);
Result<std::int64_t> delete_project_assets(db::Connection& conn, const Uuid& project_id);
// Runs of 200 ids; returns the rows deleted.
Result<std::int64_t> delete_assets_by_ids(db::Connection& conn, std::span<const Uuid> ids);
// Clears tagged and hide of the listed photos, runs of 200; returns the rows changed.
Result<std::int64_t> clear_tagged_hide_by_ids(db::Connection& conn, std::span<const Uuid> ids);
// Adds status flags to the listed photos (flags already set stay), runs of 200 inside one
// immediate transaction; returns the rows changed.
Result<std::int64_t> add_asset_status_flags_by_ids(db::Connection& conn, std::span<const Uuid> ids,
                                                   data::AssetStatus flags);

}  // namespace tavo::query::assets
