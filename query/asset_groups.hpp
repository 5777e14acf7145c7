#pragma once
// Photos loaded together with their file rows, as the scan and the preview runner carry
// them.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "db/sqlite.hpp"

namespace tavo::query::asset_groups {

using base::Result;
using base::Uuid;

// Every photo of a project (by path) with its file rows in stored order; the file rows
// are read 200 photos to a statement.
Result<std::vector<data::AssetGroup>> load_project_asset_groups(db::Connection& conn,
                                                                const Uuid& project_id);

// The listed photos with their file rows, 200 ids at a time: per run the photos' rows, then
// their files' rows; the groups come in the order the photo rows did, run after run. An id
// without a photo row is left out. The first failing query fails the whole load.
Result<std::vector<data::AssetGroup>> load_asset_groups(db::Connection& conn,
                                                        std::span<const Uuid> asset_ids);

// One photo with its file rows. A missing photo is the "Record not found" error.
Result<data::AssetGroup> load_asset_group(db::Connection& conn, const Uuid& asset_id);

}  // namespace tavo::query::asset_groups
