#pragma once
// The served JSON:API resource of one file of an asset.

#include "data/asset.hpp"
#include "data/jsonapi_resource.hpp"

namespace tavo::data {

// Type "file", the file id in compact form; attributes `path`, `type` (the FileType name)
// and, when known, `modified` ("%FT%TZ") and `style_id` (compact); the relationship `asset`
// names the file's asset (compact). Never fails.
Resource file_resource(const File& file);

}  // namespace tavo::data
