#pragma once
// The scan's changes to the stored stage bits of projects and photos: the ones that read
// a row's bits and write them back changed, and the reset of many photos at once. Each
// runs in one immediate transaction (a savepoint inside an open one), so no other writer
// gets between its read and its write.

#include <span>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "db/sqlite.hpp"

namespace tavo::query::scan_status {

using base::Result;
using base::Uuid;

// The project's bits ANDed with `mask`. A missing project fails ("Project {} not found in
// the database"), as does a read or write of the row.
Result<void> mask_project_scan_status(db::Connection& conn, const Uuid& project_id,
                                      data::ProjectStatus mask);

// The project's bits ORed with `bits`; returns the new bits. A missing project fails as
// above.
Result<data::ProjectStatus> add_project_scan_status(db::Connection& conn, const Uuid& project_id,
                                                    data::ProjectStatus bits);

// Writes `status` into every listed photo, 200 ids to a statement, all or nothing. No ids,
// no statement.
Result<void> set_assets_scan_status(db::Connection& conn, std::span<const Uuid> asset_ids,
                                    data::AssetStatus status);

// Adds `bits` to the stored status of every listed photo without clearing any other bit,
// 200 ids to a statement, all or nothing. Photos that are not stored are passed over. No
// ids still opens and commits an (empty) transaction.
Result<void> add_asset_status_bits(db::Connection& conn, std::span<const Uuid> asset_ids,
                                   data::AssetStatus bits);

// Keeps only the photo's METADATAREAD bit. A missing photo fails ("Record not found").
Result<void> mask_asset_scan_status(db::Connection& conn, const Uuid& asset_id);

}  // namespace tavo::query::scan_status
