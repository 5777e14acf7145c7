#pragma once
// Reading an image's metadata record (the "meta" value of an upload document image) back
// into the data model's `Metadata`: the inverse of `data::Metadata::serialize`.

#include "base/error.hpp"
#include "data/metadata.hpp"
#include "engine/upload/json_fields.hpp"

namespace tavo::engine::upload {

// The record in its object form (keys in any order, unknown keys skipped, null or a
// missing key for no value) or its array form (the 29 values in field order). Any wrong
// value fails the whole record with its position; `asset_id` is left nil.
base::Result<data::Metadata> read_metadata(const json::Node& value);

}  // namespace tavo::engine::upload
