#pragma once
// The automatic pre-edit's database reads of photos: a project's photos in the pre-edit's
// order, widening a running pass's list to photos the project gained, and the one photo
// a styled request works on. Each takes its own pooled connection and returns it on every
// path; they are blocking and meant for the blocking pool.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "db/pool.hpp"

namespace tavo::engine::scan::project::pre_edit {

// The project's photos with their files, in file-name order (the order the pre-edit walks
// a project in). Failure: "Failed to get the project's asset groups" over the query's.
base::Result<std::vector<data::AssetGroup>> load_pre_edit_asset_groups(
    ::tavo::db::Connection& conn, const base::Uuid& project_id);

// The project's photos when it holds more than `known`, else nothing: a project that
// only lost photos never shrinks the caller's list. Failures: "Failed to get DB connection
// to widen pre-edit's assets", "Failed to count the project's assets for pre-edit", or the
// loader's.
base::Result<std::optional<std::vector<data::AssetGroup>>> widen_pre_edit_assets(
    ::tavo::db::ConnectionPool pool, const base::Uuid& project_id, std::uint64_t known);

// The photo with its files. Failures: "Failed to get DB connection for styled request", or
// the query's (a missing photo is its "Record not found").
base::Result<data::AssetGroup> load_styled_request_asset(::tavo::db::ConnectionPool pool,
                                                         const base::Uuid& asset_id);

}  // namespace tavo::engine::scan::project::pre_edit
