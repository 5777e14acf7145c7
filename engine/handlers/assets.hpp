#pragma once
// The handlers of the assets route set that read photos: one photo with its people, the
// files of a list of photos, and what the scan found in one photo (faces, people, objects,
// animals and the duplicate comparisons). Each runs its operator calls on the blocking
// pool, one after the other.

#include <string>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/jsonapi_resource.hpp"
#include "engine/filters/route_groups.hpp"

namespace tavo::engine::handlers::assets {

// The route set's handler table with the handlers built so far filled in.
filters::AssetsHandlers handlers();

// GET /assets/{id}: the asset resource; with `include` naming "people", its `people`
// relationship and the persons in `included`.
filters::Task get(const filters::AssetsContext& context, base::Uuid id, std::string query);
// POST /assets/files: the file resources of the listed assets; with `_check=true` only the
// files that are still on disk.
filters::Task files_multi(const filters::AssetsContext& context, filters::FilesQuery query,
                          http::JsonApiDocument body);
// GET /assets/{id}/faces: the faces, with the resources `include` asks for.
filters::Task faces(const filters::AssetsContext& context, base::Uuid asset_id, std::string query);
// GET /assets/{id}/people: 404 for an unknown photo, else its persons.
filters::Task people(const filters::AssetsContext& context, base::Uuid asset_id);
filters::Task objects(const filters::AssetsContext& context, base::Uuid asset_id);
filters::Task animals(const filters::AssetsContext& context, base::Uuid asset_id);
// GET /assets/{id}/duplicate-diagnostics: the stored comparisons, with the other photos
// of the pairs (once each, by id) in `included`.
filters::Task duplicate_diagnostics(const filters::AssetsContext& context, base::Uuid asset_id);

// The asset id of one request resource: "Condition failed: `resource._type == \"asset\"`
// (\"{type}\" vs \"asset\")" for another type, the UUID parser's error for a bad id.
base::Result<base::Uuid> asset_id_from_resource(const data::Resource& resource);

}  // namespace tavo::engine::handlers::assets
