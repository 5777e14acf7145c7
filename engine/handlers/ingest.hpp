#pragma once
// The ingest routes' handlers: browsing a memory card or folder before an import (its
// photos as transient assets with their files, its folder tree, and the thumbnail and
// metadata of one photo that is not in the database).

#include <string>
#include <vector>

#include "engine/filters/route_groups.hpp"
#include "engine/scan/fs.hpp"

namespace tavo::engine::handlers::ingest {

// The ingest handler table with every handler built so far filled in.
filters::IngestHandlers handlers();

// GET /ingest/list?_path=P[&_recursive=B]: 200, a JSON:API document whose `data` holds one
// "asset" resource per photo found under P (fresh ids every time, in path order) and whose
// `included` holds their "file" resources. A folder that cannot be scanned answers the
// scan's error (404 when it does not exist).
filters::Task list(const filters::IngestContext& context, filters::IngestListQuery query);

// GET /ingest/directory_list?_path=P: 200 with the folder's listing as JSON text; 404
// "Specified directory does not exist" when nothing is found at P.
filters::Task directory_list(const filters::IngestContext& context, filters::IngestPathQuery query);

// GET /ingest/thumb?_asset=DOC[&_min_size=N]: the thumbnail of the photo the document
// describes, with the headers Original-Width and Original-Height (when known), Rotation
// (when not 0) and its content type. Nothing is kept in the engine's shared image caches.
filters::Task thumb(const filters::IngestContext& context, filters::IngestThumbQuery query);

// PATCH /ingest/metadata with the document of one photo: 200 with the photo's resource
// completed from its files' metadata, and the request's `included` as it came.
filters::Task metadata(const filters::IngestContext& context, http::JsonApiDocument body);

// The reply document of list: the assets in order, then every file of each in order.
std::string list_document(std::vector<scan::FoundAsset> found);

}  // namespace tavo::engine::handlers::ingest
