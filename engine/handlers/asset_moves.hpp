#pragma once
// The handlers of the assets routes that move photo files: renaming photos (POST
// /assets/move) and deleting a photo, with its files moved to the Trash when asked
// (DELETE /assets/{id}).

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/filters/route_groups.hpp"
#include "engine/operators/asset_files.hpp"

namespace tavo::engine::handlers::assets {

// POST /assets/move: a list of "asset" resources, each with the attribute `path` (the new
// path without extension). 204 once every file is renamed and recorded.
filters::Task move_(const filters::AssetsContext& context, http::JsonApiDocument body);

// DELETE /assets/{id}: 204 without `_trash`. With `_trash=true` the photo's files go to
// the Trash first: 200 with the trashed files, 207 with the trashed files and one error
// per file that stayed (and for a photo without files), 404 when every file stayed; the
// photo's row is deleted in every case.
filters::Task del(const filters::AssetsContext& context, base::Uuid id, filters::DeleteQuery query);

// The renames of a request body: 400 "Expected primary data to be a list of resources."
// for data that is not a list; 400 "Failed to convert document resources into valid
// assets" for a resource of another type, an id that is not a UUID or a `path` that is
// missing or not a string.
base::Result<std::vector<operators::AssetRename>> renames_from_document(
    const http::JsonApiDocument& body);

}  // namespace tavo::engine::handlers::assets
