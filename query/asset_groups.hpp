#pragma once
// Photos loaded together with their file rows, as the scan and the preview runner carry
// them.

#include <cstdint>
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

// One photo with its file rows. A missing photo is the "Record not found" error.
Result<data::AssetGroup> load_asset_group(db::Connection& conn, const Uuid& asset_id);

}  // namespace tavo::query::asset_groups
