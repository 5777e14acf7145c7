#pragma once
// Reading staged photos and their files from the JSON:API resources of requests.

#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/resource_error.hpp"

namespace tavo::data {

struct Resource;

// A resource of type "asset" as a staged photo. Only a wrong type, a bad id, a missing or
// non-text `path` and a `capture_time` text not of the form "%FT%T" fail; optional
// attributes of the wrong kind are ignored.
ResourceResult<IngestAsset> parse_asset_attributes(const Resource& resource);

// A resource of type "file" as a file of the asset its `asset` relationship names.
ResourceResult<File> parse_asset_file_attributes(const Resource& resource);

// The asset id the `asset` relationship of `resource` names: MissingRelationship "asset"
// when there is no single identifier under it, InvalidRelationship "asset" when the
// identifier's type is not "asset" or its id is not a UUID.
ResourceResult<base::Uuid> asset_relationship(const Resource& resource);

}  // namespace tavo::data
